#include "device/windows_fact_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xbase {
namespace device {
namespace windows {
namespace {

// A 512-byte IDENTIFY block whose serial words carry `serial` the way a
// drive stores it: two characters per little-endian word, the first in the
// high byte; padded with spaces to 20.
std::vector<unsigned char> IdentifyBlock(std::string serial) {
  std::vector<unsigned char> block(512, 0xEE);
  serial.resize(20, ' ');
  for (size_t i = 0; i < 20; i += 2) {
    block[20 + i] = static_cast<unsigned char>(serial[i + 1]);
    block[20 + i + 1] = static_cast<unsigned char>(serial[i]);
  }
  return block;
}

TEST(IdentifySerial, WordsTenToNineteenHighByteFirst) {
  struct Case {
    std::string stored;
    std::string expected;
  } cases[] = {
      {"WD-WCC4N1234567", "WD-WCC4N1234567     "},
      {"      S4EWNX0N1234", "      S4EWNX0N1234  "},
      {"ABCDEFGHIJKLMNOPQRST", "ABCDEFGHIJKLMNOPQRST"},
      {std::string("AB\0CD", 5), "AB"},  // a zero byte ends the text
      {std::string("A\0", 2), "A"},      // also in a word's low byte
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> block = IdentifyBlock(c.stored);
    EXPECT_EQ(c.expected, SerialFromIdentifyData(block.data(), block.size())) << c.stored;
  }
  // Only words 10 to 19 count: the bytes around them are not part of it.
  std::vector<unsigned char> block = IdentifyBlock("X");
  EXPECT_EQ('X', SerialFromIdentifyData(block.data(), block.size())[0]);
  EXPECT_EQ(20u, SerialFromIdentifyData(block.data(), 40).size());
  EXPECT_EQ("", SerialFromIdentifyData(block.data(), 39));
  EXPECT_EQ("", SerialFromIdentifyData(nullptr, 512));
}

TEST(IdentifySerial, CommandFollowsTheSmartDeviceMap) {
  struct Case {
    uint8_t map;
    int drive;
    uint8_t expected;
  } cases[] = {
      {0x01, 0, kAtaIdentify},   {0x01, 1, 0},   {0x02, 1, kAtaIdentify},
      {0x10, 0, kAtapiIdentify}, {0x11, 0, kAtapiIdentify}, {0x80, 3, kAtapiIdentify},
      {0x08, 7, kAtaIdentify},   {0x00, 0, 0},   {0xFF, -1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, IdentifyCommandFor(c.map, c.drive))
        << "map " << int(c.map) << " drive " << c.drive;
  }
}

class AdapterList : public testing::Test {
 protected:
  static AdapterEntry Ethernet(const std::string& ip, const std::string& name,
                               const std::string& address) {
    return AdapterEntry{kEthernetAdapterType, ip, name, address};
  }
  // The driver answers for the named devices only.
  std::string Permanent(const std::string& name) {
    asked_.push_back(name);
    return name == "{card-with-driver}" ? "00:1B:21:3A:4F:10" : "";
  }
  std::string Mac(const std::vector<AdapterEntry>& adapters, const std::string& host) {
    return AdapterListMac(adapters, host, [this](const std::string& n) { return Permanent(n); });
  }
  std::vector<std::string> asked_;
};

TEST_F(AdapterList, TakesTheHostAddressesEthernetAdapter) {
  const std::string current("\x52\x54\x00\x12\x34\x56", 6);
  std::vector<AdapterEntry> adapters = {
      {71, "10.0.0.5", "{wireless}", current},          // not Ethernet
      Ethernet("192.168.1.9", "{other-net}", current),  // another address
      Ethernet("10.0.0.5", "{card}", current),
      Ethernet("10.0.0.5", "{card-with-driver}", current),
  };
  // The first match has no driver answer: its current address.
  EXPECT_EQ("52:54:00:12:34:56", Mac(adapters, "10.0.0.5"));
  EXPECT_EQ((std::vector<std::string>{"{card}"}), asked_);
  // The permanent address wins over the current one.
  adapters.erase(adapters.begin() + 2);
  EXPECT_EQ("00:1B:21:3A:4F:10", Mac(adapters, "10.0.0.5"));
}

TEST_F(AdapterList, NothingUsableGivesEmpty) {
  std::vector<AdapterEntry> adapters = {
      Ethernet("10.0.0.5", "{short-address}", std::string("\x01\x02\x03", 3)),
      Ethernet("", "{no-address}", std::string(6, '\x01')),
  };
  EXPECT_EQ("", Mac(adapters, "10.0.0.5"));
  EXPECT_EQ("", Mac(adapters, ""));  // no host address: nothing matches
  EXPECT_EQ("", Mac({}, "10.0.0.5"));
}

}  // namespace
}  // namespace windows
}  // namespace device
}  // namespace xbase
