#ifndef DEVICE_WINDOWS_FACT_RULES_H_
#define DEVICE_WINDOWS_FACT_RULES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// How the Windows device facts turn what the drivers answer into texts.
// Nothing here asks the system, so every platform builds and tests it.
namespace xbase {
namespace device {
namespace windows {

// ATA commands of the drive-data request.
constexpr uint8_t kAtaIdentify = 0xEC;
constexpr uint8_t kAtapiIdentify = 0xA1;
// The adapter type of an Ethernet card in the adapter list.
constexpr unsigned kEthernetAdapterType = 6;
constexpr size_t kMacBytes = 6;

// "%02X:%02X:%02X:%02X:%02X:%02X" of six bytes.
std::string FormatMac(const unsigned char* bytes);

// The serial of an IDENTIFY block (little-endian 16-bit words): words 10 to
// 19, each word's high byte first, 20 characters; a zero byte ends it early.
// Empty when the block is shorter than those words.
std::string SerialFromIdentifyData(const unsigned char* data, size_t size);

// The IDENTIFY command for `drive` from the SMART version's device map
// (bits 0-3: ATA devices, bits 4-7: ATAPI devices, one per channel slot);
// 0 when the map reports no IDE device there.
uint8_t IdentifyCommandFor(uint8_t ide_device_map, int drive);

// One entry of the adapter list, as the list reports it.
struct AdapterEntry {
  unsigned type = 0;
  std::string first_ip;        // The first IP address text ("10.0.0.5").
  std::string name;            // The device name ("{GUID}").
  std::string current_address; // The current hardware address bytes.
};

// The MAC of the first Ethernet adapter whose first IP address is
// `host_ip`: the permanent address `permanent(name)` gives, else the
// adapter's current address. Empty when no adapter yields one.
std::string AdapterListMac(const std::vector<AdapterEntry>& adapters, const std::string& host_ip,
                           const std::function<std::string(const std::string&)>& permanent);

}  // namespace windows
}  // namespace device
}  // namespace xbase

#endif  // DEVICE_WINDOWS_FACT_RULES_H_
