/*
 * Builds version 4 GUIDs from random bytes and turns a GUID into text in two forms. RandomGuid
 * fills the fields low byte first and then overwrites the version and variant bits, so 122 bits
 * stay random. The two text forms order the bytes of the first three fields differently.
 */
#include "device/guid.h"

#include <cstdio>

#include "base/crypto/encrypt.h"
#include "base/crypto/hex.h"

namespace xbase {
namespace device {

namespace {
constexpr uint16_t kVersionMask = 0x0fff;
constexpr uint16_t kVersion4 = 0x4000;
constexpr uint8_t kVariantMask = 0x3f;
constexpr uint8_t kVariantRfc = 0x80;
}  // namespace

namespace internal {

bool RandomGuid(Guid* guid) {
  uint8_t bytes[16];
  if (!RandomBytes(bytes, sizeof(bytes))) return false;
  guid->data1 = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  guid->data2 = static_cast<uint16_t>(bytes[4] | bytes[5] << 8);
  // Random bytes 0xAB, 0xCD form 0xCDAB, which becomes 0x4DAB: the top digit is 4.
  guid->data3 = static_cast<uint16_t>(((bytes[6] | bytes[7] << 8) & kVersionMask) | kVersion4);
  for (int i = 0; i < 8; ++i) guid->data4[i] = bytes[8 + i];
  // The top two bits become 10, so 0xFF turns into 0xBF.
  guid->data4[0] = static_cast<uint8_t>((guid->data4[0] & kVariantMask) | kVariantRfc);
  return true;
}

}  // namespace internal

std::string GuidToText(const Guid& g) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                g.data1, g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3],
                g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

std::string GuidToHex(const Guid& g) {
  std::string bytes;
  // Low byte first: 0x01020304 gives 04030201 here but 01020304 in GuidToText.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(g.data1 >> (8 * i)));
  for (int i = 0; i < 2; ++i) bytes.push_back(static_cast<char>(g.data2 >> (8 * i)));
  for (int i = 0; i < 2; ++i) bytes.push_back(static_cast<char>(g.data3 >> (8 * i)));
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(g.data4[i]));
  return ToHex(bytes);
}

}  // namespace device
}  // namespace xbase
