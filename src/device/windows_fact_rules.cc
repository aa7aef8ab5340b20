/*
 * Turns raw driver answers into texts and command codes for the Windows queries. Each function
 * works on its arguments alone, keeps no state, and reports missing or short input as an empty
 * text or 0. AdapterListMac takes the driver query as a callback and falls back to FormatMac on
 * the listed address.
 */
#include "device/windows_fact_rules.h"

#include <cstdio>

namespace xbase {
namespace device {
namespace windows {

namespace {
constexpr size_t kSerialFirstWord = 10;
constexpr size_t kSerialWords = 10;
constexpr int kChannelSlots = 4;
constexpr int kAtapiMapShift = 4;
}  // namespace

std::string FormatMac(const unsigned char* bytes) {
  // Six pairs of digits and five colons take 17 characters, and the last one holds the terminating
  // zero.
  char text[18];
  std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2],
                bytes[3], bytes[4], bytes[5]);
  return text;
}

std::string SerialFromIdentifyData(const unsigned char* data, size_t size) {
  // Words 10 to 19 end at byte 40, so a 39-byte block is refused.
  if (data == nullptr || size < 2 * (kSerialFirstWord + kSerialWords)) return "";
  std::string serial;
  for (size_t word = kSerialFirstWord; word < kSerialFirstWord + kSerialWords; ++word) {
    const unsigned char low = data[2 * word];
    const unsigned char high = data[2 * word + 1];
    for (unsigned char c : {high, low}) {
      if (c == 0) return serial;
      serial.push_back(static_cast<char>(c));
    }
  }
  return serial;
}

uint8_t IdentifyCommandFor(uint8_t ide_device_map, int drive) {
  if (drive < 0) return 0;
  // Drive 5 gives slot 1: ATAPI bit 5 is tested first, then ATA bit 1.
  const int slot = drive % kChannelSlots;
  if (ide_device_map & (1u << (slot + kAtapiMapShift))) return kAtapiIdentify;
  if (ide_device_map & (1u << slot)) return kAtaIdentify;
  return 0;
}

std::string AdapterListMac(const std::vector<AdapterEntry>& adapters, const std::string& host_ip,
                           const std::function<std::string(const std::string&)>& permanent) {
  if (host_ip.empty()) return "";
  for (const AdapterEntry& adapter : adapters) {
    if (adapter.type != kEthernetAdapterType || adapter.first_ip != host_ip) continue;
    // Calling an empty std::function throws, hence the test.
    std::string mac = permanent ? permanent(adapter.name) : std::string();
    if (mac.empty() && adapter.current_address.size() >= kMacBytes)
      mac = FormatMac(reinterpret_cast<const unsigned char*>(adapter.current_address.data()));
    if (!mac.empty()) return mac;
  }
  return "";
}

}  // namespace windows
}  // namespace device
}  // namespace xbase
