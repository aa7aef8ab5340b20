#ifndef DEVICE_PC_INFO_H_
#define DEVICE_PC_INFO_H_

#include <cstdint>
#include <string>

// Hardware facts that identify the machine. On POSIX they come from the
// kernel's device tree (sysfs, udev data and DMI) under a root folder: "/"
// in production, a fake tree in tests. On Windows they come from the
// registry, the network and disk drivers, WMI and the display.
namespace xbase {
namespace device {

// Fact selector bits of CKVPCInfo::GetDevInfo.
enum DevInfoFact : int {
  kDevInfoMac = 0x1,
  kDevInfoHardDisk = 0x2,
  kDevInfoBoard = 0x4,
  kDevInfoUuid = 0x8,
};

// Results, HRESULT style: negative is a failure.
constexpr int32_t kDevInfoOk = 0;
constexpr int32_t kDevInfoAccessDenied = static_cast<int32_t>(0x80070005u);
constexpr int32_t kDevInfoFail = static_cast<int32_t>(0x80004005u);

// Virtual-machine indicator bits of GetVirtualMachineFlags.
enum VirtualMachineFlag : int32_t {
  kVmMacVendor = 0x1,
  kVmScreenSize = 0x20,  // With kVmMacVendor only; never on POSIX (no display).
  kVmDiskProduct = 0x80,
  kVmHardwareText = 0x100,
};

// The folder that stands for "/" when reading device facts. Thread-safe.
void SetDeviceRoot(const std::string& root);
std::string DeviceRoot();

// The serial filter for disk and board serials: at most 79 characters; texts
// shorter than 6, all digits, or naming a placeholder ("unknow", "oem",
// "o.e.m", "invalid", "diy", any case) become empty.
std::string FilterSerial(const std::string& serial);
// The MAC filter: the broadcast address and texts containing
// "00:00:00:00:00:" become empty.
std::string FilterMac(const std::string& mac);
// True when `text` names a virtual-machine product (case-insensitive).
bool ContainsVirtualMachineSignature(const std::string& text);
// True when a drive's raw serial counts: its first character or its 20th
// (the identify block pads the 20 places with spaces) is a letter or digit.
bool SerialLooksReal(const std::string& raw);

// What the virtual-machine indicator looks at.
struct VirtualMachineEvidence {
  std::string mac;  // As CKVPCInfo::MacAddress gives it.
  // The monitor that holds the screen point (10, 10), when there is one.
  bool has_monitor = false;
  int monitor_width = 0;
  int monitor_height = 0;
  std::string disk_identification;
  std::string hardware_description;
};
// The indicator bits the evidence shows (see GetVirtualMachineFlags).
int32_t VirtualMachineFlagsFrom(const VirtualMachineEvidence& evidence);

class CKVPCInfo {
 public:
  // Reads under `root` (DeviceRoot() when empty).
  explicit CKVPCInfo(std::string root = std::string());

  // Fills `out` with the selected facts (one per set bit, in bit order,
  // joined by '\n'); a fact that cannot be read is empty. Returns
  // kDevInfoOk, or the device identifier's failure code.
  int32_t GetDevInfo(std::string& out, int flags);

  // Each fact is read by the platform's file (pc_info_posix.cc or
  // pc_info_win.cc); the MAC and serial filters are applied.
  // "%02X:%02X:%02X:%02X:%02X:%02X" of the first physical network card, or "".
  std::string MacAddress();
  std::string HardDiskSerial();
  // The board serial, else the product (BIOS) serial.
  std::string BoardSerial();
  // The identification text of the first disk (vendor and model).
  std::string FirstDiskIdentification();
  // The machine's hardware descriptions, each after a label.
  std::string HardwareDescription();

 private:
  std::string root_;  // The device tree's root (POSIX only).
};

// The virtual-machine indicator: 0 on ordinary hardware.
int32_t GetVirtualMachineFlags();

namespace internal {
// Removes spaces, tabs and line ends around `text`.
std::string TrimSpaces(const std::string& text);
// The size in pixels of the monitor that holds the screen point (x, y);
// false when no monitor holds it (always on POSIX: there is no display).
bool MonitorSizeAt(int x, int y, int* width, int* height);
}  // namespace internal

}  // namespace device
}  // namespace xbase

#endif  // DEVICE_PC_INFO_H_
