#ifndef DEVICE_WINDOWS_FACTS_H_
#define DEVICE_WINDOWS_FACTS_H_

#include <string>

// Hardware facts from Windows' own sources: the registry and the network
// card's driver, the first disk's storage properties, and WMI. Each is
// empty when its source is missing or refuses (as some do under Wine).
// Built on Windows only.
namespace xbase {
namespace device {
namespace windows {

// The permanent address of the first physical network card, as
// "%02X:%02X:%02X:%02X:%02X:%02X", or "" (before the MAC filter).
std::string NetworkCardMac();
// The first disk's serial number and its "vendor product" text, as the
// disk reports them (untrimmed, unfiltered).
std::string DiskSerial();
std::string DiskIdentification();
// The first value of `property` in the rows of a WMI query on root\cimv2.
std::string WmiText(const wchar_t* query, const wchar_t* property);

}  // namespace windows
}  // namespace device
}  // namespace xbase

#endif  // DEVICE_WINDOWS_FACTS_H_
