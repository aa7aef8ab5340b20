#ifndef DEVICE_PC_INFO_H_
#define DEVICE_PC_INFO_H_

#include <cstdint>
#include <string>
#include <vector>

// Hardware facts that identify the machine, read from the kernel's device
// tree (sysfs, udev data and DMI) under a root folder. The root is "/" in
// production; tests point it at a fake tree.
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
  kVmScreenSize = 0x20,  // Never set here: there is no display to ask.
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

class CKVPCInfo {
 public:
  // Reads under `root` (DeviceRoot() when empty).
  explicit CKVPCInfo(std::string root = std::string());

  // Fills `out` with the selected facts (one per set bit, in bit order,
  // joined by '\n'); a fact that cannot be read is empty. Returns
  // kDevInfoOk, or the device identifier's failure code.
  int32_t GetDevInfo(std::string& out, int flags);

  // "%02X:%02X:%02X:%02X:%02X:%02X" of the first physical network card, or "".
  std::string MacAddress();
  std::string HardDiskSerial();
  // The board serial, else the product (BIOS) serial.
  std::string BoardSerial();
  // The identification text of the first disk (vendor and model).
  std::string FirstDiskIdentification();
  // The DMI descriptions of the machine, each after a label.
  std::string HardwareDescription();

 private:
  std::string Path(const std::string& absolute) const;
  bool IsVirtualDevice(const std::string& sysfs_link) const;
  std::vector<std::string> PhysicalDisks() const;

  std::string root_;
};

// The virtual-machine indicator: 0 on ordinary hardware.
int32_t GetVirtualMachineFlags();

}  // namespace device
}  // namespace xbase

#endif  // DEVICE_PC_INFO_H_
