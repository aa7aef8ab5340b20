/*
 * Converts between raw bytes and hexadecimal text, in both directions through plain lookups.
 */
#include "base/crypto/hex.h"

namespace xbase {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Returns 0 to 15, or -1 for a non-digit, which FromHex uses as its stop signal.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string ToHex(const void* data, size_t len) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  std::string text;
  text.resize(len * 2);
  for (size_t i = 0; i < len; ++i) {
    text[2 * i] = kHexDigits[bytes[i] >> 4];
    text[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  return text;
}

std::string ToHex(const std::string& bytes) { return ToHex(bytes.data(), bytes.size()); }

std::string FromHex(const std::string& text) {
  std::string bytes;
  bytes.reserve(text.size() / 2);
  // Comparing i + 1 avoids size() - 1, which would wrap on empty text. "4aF" gives the single byte
  // 0x4a.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int high = DigitValue(text[i]);
    int low = DigitValue(text[i + 1]);
    if (high < 0 || low < 0) break;
    bytes.push_back(static_cast<char>((high << 4) | low));
  }
  return bytes;
}

}  // namespace xbase
