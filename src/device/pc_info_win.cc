#include "device/pc_info.h"

#include "device/windows_facts.h"

// The facts from the registry, the drivers and WMI; the device root plays
// no part here.
namespace xbase {
namespace device {

using internal::TrimSpaces;

std::string CKVPCInfo::MacAddress() {
  std::string mac = FilterMac(windows::NetworkCardMac());
  if (!mac.empty()) return mac;
  return FilterMac(windows::AdapterListMac());
}

std::string CKVPCInfo::HardDiskSerial() {
  // Each way is tried only while the ones before found nothing; the last
  // is the closing SMART pass after the storage queries.
  using SerialSource = std::string (*)();
  static const SerialSource kSources[] = {windows::SmartIdentifySerial, windows::ScsiMiniportSerial,
                                          windows::StorageSerial, windows::SmartIdentifySerial};
  for (SerialSource source : kSources) {
    std::string raw = source();
    if (!raw.empty()) return FilterSerial(TrimSpaces(raw));
  }
  return "";
}

std::string CKVPCInfo::BoardSerial() {
  std::string board = FilterSerial(
      TrimSpaces(windows::WmiText(L"SELECT * FROM Win32_BaseBoard ", L"SerialNumber")));
  if (!board.empty()) return board;
  return FilterSerial(TrimSpaces(windows::WmiText(L"SELECT * FROM Win32_BIOS ", L"SerialNumber")));
}

std::string CKVPCInfo::FirstDiskIdentification() {
  return TrimSpaces(windows::DiskIdentification());
}

std::string CKVPCInfo::HardwareDescription() {
  struct WmiEntry {
    const char* label;
    const wchar_t* query;
    const wchar_t* property;
  };
  static const WmiEntry kWmiEntries[] = {
      {"System vendor: ", L"SELECT * FROM Win32_ComputerSystem", L"Manufacturer"},
      {"Product: ", L"SELECT * FROM Win32_ComputerSystem", L"Model"},
      {"Board vendor: ", L"SELECT * FROM Win32_BaseBoard", L"Manufacturer"},
      {"Board: ", L"SELECT * FROM Win32_BaseBoard", L"Product"},
      {"BIOS vendor: ", L"SELECT * FROM Win32_BIOS", L"Manufacturer"},
      {"Chassis vendor: ", L"SELECT * FROM Win32_SystemEnclosure", L"Manufacturer"},
  };
  std::string text;
  for (const WmiEntry& entry : kWmiEntries) {
    text += entry.label;
    text += TrimSpaces(windows::WmiText(entry.query, entry.property));
    text += "\n";
  }
  return text;
}

namespace internal {

bool MonitorSizeAt(int x, int y, int* width, int* height) {
  return windows::MonitorSize(x, y, width, height);
}

}  // namespace internal

}  // namespace device
}  // namespace xbase
