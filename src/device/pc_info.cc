#include "device/pc_info.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>

#include "base/platform/file_system.h"
#include "device/uuid_store.h"
#if defined(_WIN32)
#include "device/windows_facts.h"
#endif

namespace xbase {
namespace device {

namespace {

constexpr size_t kMaxSerialLength = 79;
constexpr size_t kMinSerialLength = 6;
// A drive's serial counts only when its first or its 20th character is a
// letter or a digit (the identify block pads the 20 characters with spaces).
constexpr size_t kSerialCheckIndex = 19;
constexpr char kArpEthernetType[] = "1";

const char* const kSerialPlaceholders[] = {"unknow", "oem", "o.e.m", "invalid", "diy"};
const char* const kVirtualMacPrefixes[] = {"00:05:69", "00:0C:29", "00:50:56"};
// Vendor and product texts of virtual machines, lowercase.
const char* const kVirtualMachineSignatures[] = {
    "vmware", "virtualbox", "vbox",     "innotek",         "qemu",         "kvm",
    "bochs",  "xen",        "parallels", "hyper-v", "virtual machine", "virtual disk"};

std::mutex g_root_lock;  // Guards g_root.
std::string g_root;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string Trim(const std::string& text) {
  const char* kSpace = " \t\r\n";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

// The file's text without its line end; empty when unreadable.
std::string ReadLine(const std::string& path) {
  std::string text;
  if (!platform::ReadFileToString(path, &text, 4096)) return "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

bool SerialLooksReal(const std::string& raw) {
  if (raw.empty()) return false;
  return IsAlnum(raw[0]) || (raw.size() > kSerialCheckIndex && IsAlnum(raw[kSerialCheckIndex]));
}

std::string UdevProperty(const std::string& data, const std::string& name) {
  std::string key = "E:" + name + "=";
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    if (end == std::string::npos) end = data.size();
    if (data.compare(pos, key.size(), key) == 0)
      return data.substr(pos + key.size(), end - pos - key.size());
    pos = end + 1;
  }
  return "";
}

}  // namespace

void SetDeviceRoot(const std::string& root) {
  std::lock_guard<std::mutex> hold(g_root_lock);
  g_root = root;
}

std::string DeviceRoot() {
  std::lock_guard<std::mutex> hold(g_root_lock);
  return g_root;
}

std::string FilterSerial(const std::string& serial) {
  std::string text = serial.substr(0, kMaxSerialLength);
  if (text.size() < kMinSerialLength) return "";
  if (std::all_of(text.begin(), text.end(),
                  [](unsigned char c) { return std::isdigit(c) != 0; }))
    return "";
  std::string lower = Lower(text);
  for (const char* placeholder : kSerialPlaceholders) {
    if (lower.find(placeholder) != std::string::npos) return "";
  }
  return text;
}

std::string FilterMac(const std::string& mac) {
  if (mac == "FF:FF:FF:FF:FF:FF" || mac.find("00:00:00:00:00:") != std::string::npos) return "";
  return mac;
}

bool ContainsVirtualMachineSignature(const std::string& text) {
  std::string lower = Lower(text);
  for (const char* signature : kVirtualMachineSignatures) {
    if (lower.find(signature) != std::string::npos) return true;
  }
  return false;
}

CKVPCInfo::CKVPCInfo(std::string root) : root_(root.empty() ? DeviceRoot() : std::move(root)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

std::string CKVPCInfo::Path(const std::string& absolute) const { return root_ + absolute; }

bool CKVPCInfo::IsVirtualDevice(const std::string& sysfs_link) const {
  std::string target;
  if (!platform::ReadSymbolicLink(sysfs_link, &target)) return false;
  return target.find("/devices/virtual/") != std::string::npos;
}

int32_t CKVPCInfo::GetDevInfo(std::string& out, int flags) {
  out.clear();
  int32_t result = kDevInfoOk;
  bool first = true;
  auto add = [&](const std::string& fact) {
    if (!first) out.push_back('\n');
    out += fact;
    first = false;
  };
  if (flags & kDevInfoMac) add(MacAddress());
  if (flags & kDevInfoHardDisk) add(HardDiskSerial());
  if (flags & kDevInfoBoard) add(BoardSerial());
  if (flags & kDevInfoUuid) {
    std::string uuid;
    result = CKVPUuid::Default()->GetUuid(&uuid);
    add(uuid);
  }
  return result;
}

std::string CKVPCInfo::MacAddress() {
#if defined(_WIN32)
  return FilterMac(windows::NetworkCardMac());
#endif
  std::string folder = Path("/sys/class/net/");
  std::vector<std::string> cards;
  platform::ListDirectory(folder, &cards);
  for (const std::string& card : cards) {
    std::string base = folder + card;
    if (IsVirtualDevice(base)) continue;
    std::string type = Trim(ReadLine(base + "/type"));
    if (!type.empty() && type != kArpEthernetType) continue;
    unsigned int b[6];
    char extra;
    std::string address = Trim(ReadLine(base + "/address"));
    if (std::sscanf(address.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3],
                    &b[4], &b[5], &extra) != 6)
      continue;
    char text[18];
    std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", b[0], b[1], b[2], b[3],
                  b[4], b[5]);
    // A card without a usable address (all zeros, broadcast) makes way for
    // the next physical card.
    std::string mac = FilterMac(text);
    if (!mac.empty()) return mac;
  }
  return "";
}

std::vector<std::string> CKVPCInfo::PhysicalDisks() const {
  std::string folder = Path("/sys/block/");
  std::vector<std::string> names;
  platform::ListDirectory(folder, &names);
  std::vector<std::string> disks;
  for (const std::string& name : names) {
    if (!IsVirtualDevice(folder + name)) disks.push_back(name);
  }
  return disks;
}

std::string CKVPCInfo::HardDiskSerial() {
#if defined(_WIN32)
  return FilterSerial(Trim(windows::DiskSerial()));
#endif
  std::vector<std::string> disks = PhysicalDisks();
  std::string found;
  // The device's own serial attribute first, then what udev recorded.
  for (const std::string& disk : disks) {
    std::string raw = ReadLine(Path("/sys/block/" + disk + "/device/serial"));
    if (SerialLooksReal(raw)) {
      found = raw;
      break;
    }
  }
  for (size_t i = 0; found.empty() && i < disks.size(); ++i) {
    std::string dev = Trim(ReadLine(Path("/sys/block/" + disks[i] + "/dev")));
    if (dev.empty()) continue;
    std::string data;
    if (!platform::ReadFileToString(Path("/run/udev/data/b" + dev), &data, 1 << 16)) continue;
    std::string raw = UdevProperty(data, "ID_SERIAL_SHORT");
    if (raw.empty()) raw = UdevProperty(data, "ID_SERIAL");
    if (SerialLooksReal(raw)) found = raw;
  }
  return FilterSerial(Trim(found));
}

std::string CKVPCInfo::BoardSerial() {
#if defined(_WIN32)
  std::string board =
      FilterSerial(Trim(windows::WmiText(L"SELECT * FROM Win32_BaseBoard ", L"SerialNumber")));
  if (!board.empty()) return board;
  return FilterSerial(Trim(windows::WmiText(L"SELECT * FROM Win32_BIOS ", L"SerialNumber")));
#endif
  std::string serial = FilterSerial(Trim(ReadLine(Path("/sys/class/dmi/id/board_serial"))));
  if (serial.empty())
    serial = FilterSerial(Trim(ReadLine(Path("/sys/class/dmi/id/product_serial"))));
  return serial;
}

std::string CKVPCInfo::FirstDiskIdentification() {
#if defined(_WIN32)
  return Trim(windows::DiskIdentification());
#endif
  std::vector<std::string> disks = PhysicalDisks();
  if (disks.empty()) return "";
  std::string device = Path("/sys/block/" + disks[0] + "/device/");
  return Trim(ReadLine(device + "vendor")) + " " + Trim(ReadLine(device + "model"));
}

std::string CKVPCInfo::HardwareDescription() {
#if defined(_WIN32)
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
  std::string wmi_text;
  for (const WmiEntry& entry : kWmiEntries) {
    wmi_text += entry.label;
    wmi_text += Trim(windows::WmiText(entry.query, entry.property));
    wmi_text += "\n";
  }
  return wmi_text;
#endif
  struct Entry {
    const char* label;
    const char* file;
  };
  static const Entry kEntries[] = {
      {"System vendor: ", "sys_vendor"},   {"Product: ", "product_name"},
      {"Board vendor: ", "board_vendor"},  {"Board: ", "board_name"},
      {"BIOS vendor: ", "bios_vendor"},    {"Chassis vendor: ", "chassis_vendor"},
  };
  std::string text;
  for (const Entry& entry : kEntries) {
    text += entry.label;
    text += Trim(ReadLine(Path(std::string("/sys/class/dmi/id/") + entry.file)));
    text += "\n";
  }
  return text;
}

int32_t GetVirtualMachineFlags() {
  CKVPCInfo info;
  int32_t flags = 0;
  std::string mac = info.MacAddress();
  for (const char* prefix : kVirtualMacPrefixes) {
    if (mac.compare(0, std::char_traits<char>::length(prefix), prefix) == 0) flags |= kVmMacVendor;
  }
  if (ContainsVirtualMachineSignature(info.FirstDiskIdentification())) flags |= kVmDiskProduct;
  if (ContainsVirtualMachineSignature(info.HardwareDescription())) flags |= kVmHardwareText;
  return flags;
}

}  // namespace device
}  // namespace xbase
