/*
 * Holds the platform-neutral half of hardware identification: the serial and MAC filters, the
 * joining of selected facts into one text and the scoring of virtual-machine evidence. A CKVPCInfo
 * fixes its root folder when it is made, and GetDevInfo then calls the platform's readers and, for
 * the identifier, the shared CKVPUuid. GetVirtualMachineFlags gathers evidence through such an
 * object and leaves the decision to VirtualMachineFlagsFrom, which touches no hardware.
 */
#include "device/pc_info.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "device/uuid_store.h"

namespace xbase {
namespace device {

namespace {

constexpr size_t kMaxSerialLength = 79;
constexpr size_t kMinSerialLength = 6;
// The serial of an identify block fills 20 places.
constexpr size_t kSerialCheckIndex = 19;
// The screen point whose monitor is measured, and the size a virtual
// machine's display has by default.
constexpr int kMonitorProbeX = 10;
constexpr int kMonitorProbeY = 10;
constexpr int kVirtualMonitorWidth = 1024;
constexpr int kVirtualMonitorHeight = 768;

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

bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// Objects already made keep their root; call this before constructing the CKVPCInfo it should
// affect.
void SetDeviceRoot(const std::string& root) {
  std::lock_guard<std::mutex> hold(g_root_lock);
  g_root = root;
}

std::string DeviceRoot() {
  std::lock_guard<std::mutex> hold(g_root_lock);
  return g_root;
}

// Cuts first, so the later checks see just the first 79 characters. A placeholder counts anywhere
// in the text: "OEM-4471X" becomes empty, and so does "12345678" for being all digits.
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
  // The last octet is free in the second test, so 00:00:00:00:00:01 is dropped too.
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

bool SerialLooksReal(const std::string& raw) {
  if (raw.empty()) return false;
  // The size test must come before the index: a 19-character text has no place 19.
  return IsAlnum(raw[0]) || (raw.size() > kSerialCheckIndex && IsAlnum(raw[kSerialCheckIndex]));
}

int32_t VirtualMachineFlagsFrom(const VirtualMachineEvidence& evidence) {
  int32_t flags = 0;
  for (const char* prefix : kVirtualMacPrefixes) {
    // An empty or short address compares unequal, so it sets no bit.
    if (evidence.mac.compare(0, std::char_traits<char>::length(prefix), prefix) == 0)
      flags |= kVmMacVendor;
  }
  // A 1024x768 monitor counts only beside a matching MAC: together they give 0x21, the size alone
  // 0.
  if ((flags & kVmMacVendor) && evidence.has_monitor &&
      evidence.monitor_width == kVirtualMonitorWidth &&
      evidence.monitor_height == kVirtualMonitorHeight) {
    flags |= kVmScreenSize;
  }
  if (ContainsVirtualMachineSignature(evidence.disk_identification)) flags |= kVmDiskProduct;
  if (ContainsVirtualMachineSignature(evidence.hardware_description)) flags |= kVmHardwareText;
  return flags;
}

// Paths are appended with a leading slash, so trailing ones are cut: "/" becomes "" and
// "/tmp/tree/" becomes "/tmp/tree".
CKVPCInfo::CKVPCInfo(std::string root) : root_(root.empty() ? DeviceRoot() : std::move(root)) {
  while (!root_.empty() && root_.back() == '/') root_.pop_back();
}

int32_t CKVPCInfo::GetDevInfo(std::string& out, int flags) {
  out.clear();
  int32_t result = kDevInfoOk;
  bool first = true;
  // Separators depend on first, not on out being empty, so an unread fact keeps its place: flags
  // 0x3 with no MAC and the serial WD-4471X give an empty line, then the serial.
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
    // Only this fact can change the result; on failure the empty identifier is still added and the
    // earlier facts stay in out.
    result = CKVPUuid::Default()->GetUuid(&uuid);
    add(uuid);
  }
  return result;
}

int32_t GetVirtualMachineFlags() {
  CKVPCInfo info;
  VirtualMachineEvidence evidence;
  evidence.mac = info.MacAddress();
  evidence.has_monitor = internal::MonitorSizeAt(kMonitorProbeX, kMonitorProbeY,
                                                 &evidence.monitor_width, &evidence.monitor_height);
  evidence.disk_identification = info.FirstDiskIdentification();
  evidence.hardware_description = info.HardwareDescription();
  return VirtualMachineFlagsFrom(evidence);
}

namespace internal {

std::string TrimSpaces(const std::string& text) {
  const char* kSpace = " \t\r\n";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

}  // namespace internal

}  // namespace device
}  // namespace xbase
