/*
 * Builds throwaway device folders on disk so that code reading /sys and /run/udev can be run
 * against chosen hardware. A tree owns one temporary folder, and its root is handed to the code
 * under test in place of the real one. Network cards and disks are written as plain files under
 * sys/devices and then linked from the class folders; DMI values are written straight into theirs.
 * Entries may be added or DMI values rewritten while a test runs, which lets it check whether
 * facts are read again.
 */
#ifndef TESTS_DEVICE_FAKE_DEVICE_TREE_H_
#define TESTS_DEVICE_FAKE_DEVICE_TREE_H_

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "base/platform/file_system.h"
#include "base/text/path.h"

namespace testing_device {

// A temporary folder, removed with its content when the object dies.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vel_device_test_XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The path needs a slash, since the part before the last one is created as the folder. An existing
// file is truncated, so a second call replaces its text.
inline void WriteFile(const std::string& path, const std::string& text) {
  xbase::CreateDirectoryPath(path.substr(0, path.rfind('/')));
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string ReadFile(const std::string& path) {
  std::string text;
  xbase::platform::ReadFileToString(path, &text, 64 << 20);
  return text;
}

// A device tree laid out like sysfs: class entries are links into
// /sys/devices, virtual devices live under /sys/devices/virtual.
class FakeDeviceTree {
 public:
  const std::string& root() const { return dir_.path(); }

  void AddNetCard(const std::string& name, const std::string& address, bool is_virtual = false,
                  const std::string& type = "1") {
    std::string device = is_virtual ? "virtual/net/" + name : "pci0000:00/0000:00:1f.6/net/" + name;
    std::string folder = root() + "/sys/devices/" + device;
    WriteFile(folder + "/address", address + "\n");
    WriteFile(folder + "/type", type + "\n");
    // The target is relative to the link's own folder: from /sys/class/net, two steps up is /sys,
    // so it resolves inside the temporary root and not in the machine's real /sys.
    Link("/sys/class/net/" + name, "../../devices/" + device);
  }

  struct Disk {
    std::string name;
    std::string serial;       // device/serial; none when empty
    std::string udev_serial;  // ID_SERIAL_SHORT in the udev data; none when empty
    std::string vendor;
    std::string model;
    bool is_virtual = false;
    std::string dev = "8:0";
  };

  void AddDisk(const Disk& disk) {
    std::string device = disk.is_virtual ? "virtual/block/" + disk.name
                                         : "pci0000:00/0000:00:17.0/block/" + disk.name;
    std::string folder = root() + "/sys/devices/" + device;
    WriteFile(folder + "/dev", disk.dev + "\n");
    if (!disk.serial.empty()) WriteFile(folder + "/device/serial", disk.serial + "\n");
    WriteFile(folder + "/device/vendor", disk.vendor + "\n");
    WriteFile(folder + "/device/model", disk.model + "\n");
    // The udev record is found by device number, not by disk name: dev "8:0" gives the file b8:0.
    // Disks that both carry a udev serial therefore need different dev values.
    if (!disk.udev_serial.empty())
      WriteFile(root() + "/run/udev/data/b" + disk.dev,
                "S:disk/by-id/x\nE:ID_TYPE=disk\nE:ID_SERIAL=Maker_" + disk.udev_serial +
                    "\nE:ID_SERIAL_SHORT=" + disk.udev_serial + "\n");
    // One step up here, not two as for network cards, because /sys/block lies one level higher
    // than /sys/class/net.
    Link("/sys/block/" + disk.name, "../devices/" + device);
  }

  void SetDmi(const std::string& file, const std::string& value) {
    WriteFile(root() + "/sys/class/dmi/id/" + file, value + "\n");
  }

 private:
  void Link(const std::string& at, const std::string& target) {
    std::string path = root() + at;
    xbase::CreateDirectoryPath(path.substr(0, path.rfind('/')));
    // symlink fails if the name exists, so adding the same card or disk twice to a tree aborts the
    // test program.
    if (symlink(target.c_str(), path.c_str()) != 0) std::abort();
  }

  TempDir dir_;
};

}  // namespace testing_device

#endif  // TESTS_DEVICE_FAKE_DEVICE_TREE_H_
