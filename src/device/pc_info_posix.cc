/*
 * Reads hardware facts from text files and links under root_, choosing physical devices and
 * passing MAC addresses and serials through the shared filters. Network cards and disks are listed
 * from sysfs, and IsVirtualDevice drops those that exist in software alone; board facts come
 * straight from DMI files. A file that cannot be read yields empty text, so a missing fact leads
 * to the next source or to an empty value rather than an error.
 */
#include "device/pc_info.h"

#include <cstdio>
#include <vector>

#include "base/platform/file_system.h"

// The facts from sysfs, udev's records and DMI, under the reader's root.
namespace xbase {
namespace device {

using internal::TrimSpaces;

namespace {

constexpr char kArpEthernetType[] = "1";

// The file's text without its line end; empty when unreadable.
std::string ReadLine(const std::string& path) {
  std::string text;
  if (!platform::ReadFileToString(path, &text, 4096)) return "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A sysfs entry links to its device, as in "../../devices/virtual/net/lo" for the loopback card.
// An entry whose link cannot be read counts as physical.
bool IsVirtualDevice(const std::string& sysfs_link) {
  std::string target;
  if (!platform::ReadSymbolicLink(sysfs_link, &target)) return false;
  return target.find("/devices/virtual/") != std::string::npos;
}

std::vector<std::string> PhysicalDisks(const std::string& root) {
  std::string folder = root + "/sys/block/";
  std::vector<std::string> names;
  platform::ListDirectory(folder, &names);
  std::vector<std::string> disks;
  for (const std::string& name : names) {
    if (!IsVirtualDevice(folder + name)) disks.push_back(name);
  }
  return disks;
}

// Scans line by line for "E:NAME=value". The key ends in "=", so ID_SERIAL does not match an
// ID_SERIAL_SHORT line; an absent property gives empty text.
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

std::string CKVPCInfo::MacAddress() {
  std::string folder = root_ + "/sys/class/net/";
  std::vector<std::string> cards;
  platform::ListDirectory(folder, &cards);
  for (const std::string& card : cards) {
    std::string base = folder + card;
    if (IsVirtualDevice(base)) continue;
    std::string type = TrimSpaces(ReadLine(base + "/type"));
    // A card without a readable type is still tried; a known type other than Ethernet is skipped.
    if (!type.empty() && type != kArpEthernetType) continue;
    unsigned int b[6];
    char extra;
    std::string address = TrimSpaces(ReadLine(base + "/address"));
    // The trailing %c catches longer addresses: a seventh conversion makes the result 7, so
    // exactly six octets pass, as in "00:0c:29:3e:01:7f".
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

std::string CKVPCInfo::HardDiskSerial() {
  std::vector<std::string> disks = PhysicalDisks(root_);
  std::string found;
  // The device's own serial attribute first, then what udev recorded.
  for (const std::string& disk : disks) {
    // Left untrimmed, because SerialLooksReal judges by character position.
    std::string raw = ReadLine(root_ + "/sys/block/" + disk + "/device/serial");
    if (SerialLooksReal(raw)) {
      found = raw;
      break;
    }
  }
  for (size_t i = 0; found.empty() && i < disks.size(); ++i) {
    // The dev file holds the major and minor numbers, so "8:0" leads to the udev record b8:0.
    std::string dev = TrimSpaces(ReadLine(root_ + "/sys/block/" + disks[i] + "/dev"));
    if (dev.empty()) continue;
    std::string data;
    if (!platform::ReadFileToString(root_ + "/run/udev/data/b" + dev, &data, 1 << 16)) continue;
    std::string raw = UdevProperty(data, "ID_SERIAL_SHORT");
    if (raw.empty()) raw = UdevProperty(data, "ID_SERIAL");
    if (SerialLooksReal(raw)) found = raw;
  }
  return FilterSerial(TrimSpaces(found));
}

std::string CKVPCInfo::BoardSerial() {
  // Filtering comes before the fallback, so a board serial of "To be filled by O.E.M." gives way
  // to the product serial.
  std::string serial = FilterSerial(TrimSpaces(ReadLine(root_ + "/sys/class/dmi/id/board_serial")));
  if (serial.empty())
    serial = FilterSerial(TrimSpaces(ReadLine(root_ + "/sys/class/dmi/id/product_serial")));
  return serial;
}

std::string CKVPCInfo::FirstDiskIdentification() {
  std::vector<std::string> disks = PhysicalDisks(root_);
  if (disks.empty()) return "";
  std::string device = root_ + "/sys/block/" + disks[0] + "/device/";
  return TrimSpaces(ReadLine(device + "vendor")) + " " + TrimSpaces(ReadLine(device + "model"));
}

std::string CKVPCInfo::HardwareDescription() {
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
  // A label is written even when its file is missing, so there are six lines.
  // ContainsVirtualMachineSignature searches the whole text, so no label may contain a signature.
  for (const Entry& entry : kEntries) {
    text += entry.label;
    text += TrimSpaces(ReadLine(root_ + "/sys/class/dmi/id/" + entry.file));
    text += "\n";
  }
  return text;
}

namespace internal {

bool MonitorSizeAt(int, int, int*, int*) { return false; }

}  // namespace internal

}  // namespace device
}  // namespace xbase
