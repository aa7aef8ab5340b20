#ifndef DEVICE_TOOL_H_
#define DEVICE_TOOL_H_

#include <cstdint>
#include <string>

// Each device fact, obtained once per process. A fact that came out empty is
// asked for again at the next call. `out` receives the cached UTF-8 text
// (empty when none was obtained); the result is 0 when the cache already
// held the text, else the result of CKVPCInfo::GetDevInfo (negative on
// failure, which is logged). Thread-safe.
namespace xbase {
namespace device {

int32_t GetDevInfoMac(std::string& out);
int32_t GetDevInfoHardDisk(std::string& out);
// The board serial, else the BIOS (product) serial.
int32_t GetDevInfoBIOS(std::string& out);
// The persistent device identifier.
int32_t GetDevInfoUUID(std::string& out);

// Forgets every cached fact, for tests that change the device tree.
void ResetDevInfoCachesForTesting();

}  // namespace device
}  // namespace xbase

#endif  // DEVICE_TOOL_H_
