#ifndef DEVICE_GUID_H_
#define DEVICE_GUID_H_

#include <cstdint>
#include <string>

namespace xbase {
namespace device {

// A globally unique identifier in the usual four-field layout.
struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {0};
};

// A random (version 4) GUID: the system's own where it makes them, else one
// from the library's random generator. False when neither succeeds.
bool CreateGuid(Guid* guid);

// "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x" (36 characters).
std::string GuidToText(const Guid& guid);

// The 16 bytes in memory order (fields little-endian) as 32 lowercase
// hexadecimal digits.
std::string GuidToHex(const Guid& guid);

namespace internal {
// A version 4 GUID from the library's random generator; false when it fails.
bool RandomGuid(Guid* guid);
}  // namespace internal

}  // namespace device
}  // namespace xbase

#endif  // DEVICE_GUID_H_
