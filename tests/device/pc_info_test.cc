/*
 * Checks how hardware facts are chosen and cleaned, from the bare rules up to whole lookups. The
 * first tests feed strings and evidence records directly to the filter and flag functions. The
 * later ones build a fake device tree and read the MAC address, disk serial and board serial
 * through CKVPCInfo, which takes the tree's root as an argument. The virtual machine lookup takes
 * no root, so its fixture switches the shared device root instead and puts it back afterwards.
 */
#include "device/pc_info.h"

#include <gtest/gtest.h>

#include "fake_device_tree.h"

namespace xbase {
namespace device {
namespace {

using testing_device::FakeDeviceTree;

// The shortest serial kept here has six characters and a letter ("12345a"); five characters
// ("abcde") are too few, and nine digits without a letter are dropped as well. Placeholder texts
// are refused despite being long enough.
TEST(SerialFilter, KeepsRealSerialsAndDropsPlaceholders) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"S4EWNX0N123456", "S4EWNX0N123456"},
      {"12345a", "12345a"},
      {"123456789", ""},  // digits only
      {"ABC", ""},        // too short
      {"abcde", ""},
      {"To be filled by O.E.M.", ""},
      {"Default string OEM", ""},
      {"UNKNOWN-SERIAL", ""},
      {"Invalid-00001", ""},
      {"DIY-Board-77", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, FilterSerial(c.input)) << c.input;
  // An overlong serial is cut to its first 79 characters, not rejected.
  std::string long_serial(100, 'x');
  EXPECT_EQ(std::string(79, 'x'), FilterSerial(long_serial));
}

TEST(SerialFilter, MacFilterDropsBroadcastAndNearZero) {
  EXPECT_EQ("", FilterMac("00:00:00:00:00:E1"));
  EXPECT_EQ("", FilterMac("FF:FF:FF:FF:FF:FF"));
  EXPECT_EQ("00:1B:21:3A:4F:10", FilterMac("00:1B:21:3A:4F:10"));
}

// Works on the raw text before trimming, so leading spaces count as places. Six spaces and the 14
// characters of "WD-WCC4N123456" put the final 6 at the 20th place, which passes. With one
// character fewer and a trailing space, both the first and the 20th place hold a space, which
// fails.
TEST(SerialFilter, DriveSerialNeedsAlnumFirstOrTwentieth) {
  struct Case {
    std::string raw;
    bool real;
  } cases[] = {
      {"WD-WCC4N1234567", true},
      {"      WD-WCC4N123456", true},   // right-aligned: the 20th counts
      {"      WD-WCC4N12345 ", false},  // neither
      {"-ABCDEFGHIJKLMNOPQR", false},
      {"-ABCDEFGHIJKLMNOPQRS", true},
      {"                   Z", true},
      {"  ABC", false},  // too short for a 20th character
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.real, SerialLooksReal(c.raw)) << '"' << c.raw << '"';
}

// The screen size counts only on top of a matching MAC prefix: 1024x768 with an ordinary card
// gives 0, because such a screen alone proves nothing. Without a monitor the size is ignored even
// when the numbers fit.
TEST(VirtualMachineEvidenceRules, ScreenBitNeedsVendorMacAnd1024By768) {
  struct Case {
    const char* mac;
    bool has_monitor;
    int width;
    int height;
    int32_t expected;
  } cases[] = {
      {"00:0C:29:AA:BB:CC", true, 1024, 768, kVmMacVendor | kVmScreenSize},
      {"00:0C:29:AA:BB:CC", true, 1280, 768, kVmMacVendor},
      {"00:0C:29:AA:BB:CC", true, 1024, 600, kVmMacVendor},
      {"00:0C:29:AA:BB:CC", false, 1024, 768, kVmMacVendor},
      {"00:1B:21:3A:4F:10", true, 1024, 768, 0},
      {"00:0c:29:aa:bb:cc", true, 1024, 768, 0},  // compared as written
      {"", true, 1024, 768, 0},
  };
  for (const Case& c : cases) {
    VirtualMachineEvidence evidence;
    evidence.mac = c.mac;
    evidence.has_monitor = c.has_monitor;
    evidence.monitor_width = c.width;
    evidence.monitor_height = c.height;
    EXPECT_EQ(c.expected, VirtualMachineFlagsFrom(evidence))
        << c.mac << " " << c.width << "x" << c.height;
  }
  // The address and screen fields keep their defaults, so this shows that the disk and hardware
  // texts each set their flag without help from a MAC match.
  VirtualMachineEvidence texts;
  texts.disk_identification = "VMware Virtual S";
  texts.hardware_description = "System vendor: QEMU\n";
  EXPECT_EQ(kVmDiskProduct | kVmHardwareText, VirtualMachineFlagsFrom(texts));
}

// Each card that must lose has a different reason: lo and docker0 are virtual, and fw0 is physical
// but has type 24, not 1. eth1 is added before eth0 to show that the name decides, not the order
// of creation. The result comes back in upper case.
TEST(PcInfoMac, TakesFirstPhysicalEthernetCardInNameOrder) {
  FakeDeviceTree tree;
  tree.AddNetCard("lo", "00:00:00:00:00:00", true, "772");
  tree.AddNetCard("docker0", "02:42:ac:11:00:01", true);
  tree.AddNetCard("fw0", "00:11:22:33:44:55", false, "24");  // firewire
  tree.AddNetCard("eth1", "00:1b:21:3a:4f:11");
  tree.AddNetCard("eth0", "00:1b:21:3a:4f:10");
  CKVPCInfo info(tree.root());
  EXPECT_EQ("00:1B:21:3A:4F:10", info.MacAddress());
  std::string out;
  EXPECT_EQ(kDevInfoOk, info.GetDevInfo(out, kDevInfoMac));
  EXPECT_EQ("00:1B:21:3A:4F:10", out);
}

// One CKVPCInfo object sees cards added after it was made, so it reads the tree again on each
// call. A near-zero address and an unparsable one are passed over, and the search goes on to eth2.
TEST(PcInfoMac, UnusableAddressesGiveWayOrLeaveEmpty) {
  FakeDeviceTree tree;
  tree.AddNetCard("eth0", "00:00:00:00:00:e1");
  CKVPCInfo info(tree.root());
  EXPECT_EQ("", info.MacAddress());
  tree.AddNetCard("eth1", "garbage");
  EXPECT_EQ("", info.MacAddress());
  tree.AddNetCard("eth2", "52:54:00:12:34:56");
  EXPECT_EQ("52:54:00:12:34:56", info.MacAddress());
}

TEST(PcInfoMac, NoDeviceTreeGivesEmptyWithoutError) {
  CKVPCInfo info("/nonexistent/vel/device/root");
  std::string out = "stale";
  EXPECT_EQ(kDevInfoOk, info.GetDevInfo(out, kDevInfoMac | kDevInfoHardDisk | kDevInfoBoard));
  // Three empty facts are joined by two line breaks, so a missing fact still keeps its place. The
  // old content of the string is replaced.
  EXPECT_EQ("\n\n", out);
}

// loop0 has a serial of its own but is virtual, so it loses to sda, whose serial is known only to
// udev. The padded NVMe serial is returned without its trailing spaces.
TEST(PcInfoDisk, SerialFromSysfsThenUdevSkippingVirtualDisks) {
  FakeDeviceTree tree;
  tree.AddDisk({"loop0", "LOOPSERIAL1", "", "", "", true, "7:0"});
  tree.AddDisk({"sda", "", "WD-WCC4N1234567", "ATA", "WDC WD10EZEX", false, "8:0"});
  CKVPCInfo info(tree.root());
  EXPECT_EQ("WD-WCC4N1234567", info.HardDiskSerial());
  // A disk reporting its own serial is preferred over udev's record.
  tree.AddDisk({"nvme0n1", "S4EWNX0N123456      ", "", "", "", false, "259:0"});
  EXPECT_EQ("S4EWNX0N123456", info.HardDiskSerial());
}

TEST(PcInfoDisk, SerialNeedsAlnumAtFirstOrTwentiethPlace) {
  FakeDeviceTree tree;
  // Right-aligned in 20 places: the 20th character counts.
  tree.AddDisk({"sda", "      WD-WCC4N123456", "", "", "", false, "8:0"});
  EXPECT_EQ("WD-WCC4N123456", CKVPCInfo(tree.root()).HardDiskSerial());

  FakeDeviceTree padded;
  // The first place is a space and the text has just 11 characters, so there is no 20th; the
  // disk's own serial is refused and the udev one is used.
  padded.AddDisk({"sda", "   SHORTPAD", "UDEV-SERIAL-9", "", "", false, "8:0"});
  EXPECT_EQ("UDEV-SERIAL-9", CKVPCInfo(padded.root()).HardDiskSerial());

  FakeDeviceTree digits;
  // The first place is a digit, which meets the place rule, but a serial made up of digits alone
  // is still dropped.
  digits.AddDisk({"sda", "123456789", "", "", "", false, "8:0"});
  EXPECT_EQ("", CKVPCInfo(digits.root()).HardDiskSerial());
}

// A placeholder counts as no serial, so the product serial steps in. Once the board has a usable
// serial it wins, trimmed of its spaces. With "0" and a placeholder, neither source is usable and
// the result is empty.
TEST(PcInfoBoard, FallsBackToProductSerial) {
  FakeDeviceTree tree;
  tree.SetDmi("board_serial", "To be filled by O.E.M.");
  tree.SetDmi("product_serial", "PF0ABCDE");
  CKVPCInfo info(tree.root());
  EXPECT_EQ("PF0ABCDE", info.BoardSerial());
  tree.SetDmi("board_serial", "  L1HF65E00X9  ");
  EXPECT_EQ("L1HF65E00X9", info.BoardSerial());
  tree.SetDmi("board_serial", "0");
  tree.SetDmi("product_serial", "System Serial Number OEM");
  EXPECT_EQ("", info.BoardSerial());
}

// The device root is shared by the whole process. TearDown resets it before tree_ is destroyed, so
// later tests do not look into a removed folder.
class VirtualMachineFlags : public ::testing::Test {
 protected:
  void SetUp() override { SetDeviceRoot(tree_.root()); }
  void TearDown() override { SetDeviceRoot(""); }
  FakeDeviceTree tree_;
};

// Of the prefixes listed, 00:0c:29, 00:50:56 and 00:05:69 set the MAC flag; the other virtual
// machines are recognised by their disk model or DMI texts alone. Addresses are written in lower
// case here and still match, unlike in the bare rule, because the lookup turns them into upper
// case first.
TEST_F(VirtualMachineFlags, VendorDetectionTable) {
  struct Case {
    const char* mac;
    const char* disk_model;
    const char* sys_vendor;
    const char* product;
    int32_t expected;
  } cases[] = {
      {"00:1b:21:3a:4f:10", "Samsung SSD 870", "Dell Inc.", "OptiPlex 7090", 0},
      {"00:0c:29:aa:bb:cc", "Samsung SSD 870", "Dell Inc.", "OptiPlex 7090", kVmMacVendor},
      {"00:50:56:aa:bb:cc", "Samsung SSD 870", "Dell Inc.", "OptiPlex 7090", kVmMacVendor},
      {"00:05:69:aa:bb:cc", "VMware Virtual S", "VMware, Inc.", "VMware Virtual Platform",
       kVmMacVendor | kVmDiskProduct | kVmHardwareText},
      {"08:00:27:aa:bb:cc", "VBOX HARDDISK", "innotek GmbH", "VirtualBox",
       kVmDiskProduct | kVmHardwareText},
      {"52:54:00:12:34:56", "QEMU HARDDISK", "QEMU", "Standard PC (Q35 + ICH9, 2009)",
       kVmDiskProduct | kVmHardwareText},
      {"00:15:5d:01:02:03", "Virtual Disk", "Microsoft Corporation", "Virtual Machine",
       kVmDiskProduct | kVmHardwareText},
      {"00:1b:21:3a:4f:10", "Samsung SSD 870", "Xen", "HVM domU", kVmHardwareText},
  };
  for (const Case& c : cases) {
    FakeDeviceTree tree;
    tree.AddNetCard("eth0", c.mac);
    tree.AddDisk({"sda", "", "", "ATA", c.disk_model, false, "8:0"});
    tree.SetDmi("sys_vendor", c.sys_vendor);
    tree.SetDmi("product_name", c.product);
    // The tree lives for one round of the loop, so the root has to be moved to the new one before
    // the flags are read.
    SetDeviceRoot(tree.root());
    EXPECT_EQ(c.expected, GetVirtualMachineFlags()) << c.sys_vendor << " / " << c.mac;
  }
}

TEST_F(VirtualMachineFlags, EmptyTreeIsOrdinaryHardware) {
  EXPECT_EQ(0, GetVirtualMachineFlags());
}

}  // namespace
}  // namespace device
}  // namespace xbase
