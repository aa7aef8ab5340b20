/*
 * Runs SystemInfo against a fake device tree and a temporary data folder and compares the strings
 * it reports with fixed expectations. Set-up points the process at both before a test asks for the
 * instance, and tear-down takes them away again. The device root and the environment variable are
 * shared by the whole process, so one test's machine must not be left standing for the next.
 */
#include "biz_chatroom/core/system_info.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/at_exit.h"
#include "base/platform/system_facts.h"
#include "device/device_crypto.h"
#include "device/fake_device_tree.h"
#include "device/pc_info.h"
#include "device/tool.h"

namespace xbiz {
namespace {

using testing_device::FakeDeviceTree;
using testing_device::TempDir;

class SystemInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VEL_CHATROOM_COMMON_DATA_DIR", data_.path().c_str(), 1);
    xbase::device::SetDeviceRoot(tree_.root());
    // Device facts may still be cached from an earlier root; dropping them here makes the test
    // read its own tree.
    xbase::device::ResetDevInfoCachesForTesting();
  }
  void TearDown() override {
    xbase::device::ResetDevInfoCachesForTesting();
    xbase::device::SetDeviceRoot("");
    unsetenv("VEL_CHATROOM_COMMON_DATA_DIR");
  }

  // The two callers differ in the address: 00:1b:21 is expected to report VirtualPC false,
  // 00:0c:29 true.
  void OrdinaryMachine(const std::string& mac) {
    tree_.AddNetCard("eth0", mac);
    tree_.AddDisk({"sda", "", "WD-WCC4N1234567", "ATA", "WDC WD10EZEX", false, "8:0"});
    tree_.SetDmi("board_serial", "L1HF65E00X9");
    tree_.SetDmi("sys_vendor", "Dell Inc.");
  }

  // Declared first, so it is destroyed last, after the folder and the tree.
  xbase::AtExitManager at_exit_;
  TempDir data_;
  FakeDeviceTree tree_;
};

TEST_F(SystemInfoTest, FingerprintIsCompactJsonInKeyOrder) {
  OrdinaryMachine("00:1b:21:3a:4f:10");
  SystemInfo* info = SystemInfo::GetInstance();
  // The fingerprint carries the MD5 of this id and not the id itself, so the expected text is
  // built from it.
  std::string uuid = info->GetDeviceId();
  ASSERT_EQ(68u, uuid.size());
  EXPECT_EQ(
      "{\"VirtualPC\":false,"
      "\"bios\":{\"code\":\"00000000\",\"id\":\"L1HF65E00X9\"},"
      "\"harddisk\":{\"code\":\"00000000\",\"id\":\"WD-WCC4N1234567\"},"
      "\"mac\":{\"code\":\"00000000\",\"id\":\"00:1B:21:3A:4F:10\"},"
      "\"uuid\":{\"code\":\"00000000\",\"id\":\"" +
          xbase::device::Md5Hex(uuid) + "\"}}\n",
      info->GetFingerprint());
  EXPECT_EQ("00:1B:21:3A:4F:10", info->GetMacAddress());
}

TEST_F(SystemInfoTest, MissingIdentifierFallsBackToMac) {
  OrdinaryMachine("00:0c:29:3a:4f:10");
  // A plain file holds the name, so no folder can be made or opened there. The device id then
  // falls back to the MAC, while the uuid entry keeps an error code and does not take the digest
  // of that MAC.
  testing_device::WriteFile(data_.path() + "/KorvaleWinDev", "not a folder");
  SystemInfo* info = SystemInfo::GetInstance();
  EXPECT_EQ("00:0C:29:3A:4F:10", info->GetDeviceId());
  std::string fingerprint = info->GetFingerprint();
  EXPECT_NE(std::string::npos, fingerprint.find("\"VirtualPC\":true"));
  EXPECT_NE(std::string::npos,
            fingerprint.find("\"uuid\":{\"code\":\"80070005\","
                             "\"id\":\"d41d8cd98f00b204e9800998ecf8427e\"}"))
      << fingerprint;
}

TEST_F(SystemInfoTest, SessionIdsAreFreshVersion4Guids) {
  SystemInfo* info = SystemInfo::GetInstance();
  std::string a = info->NewClientSessionId();
  std::string b = info->NewClientSessionId();
  // Memory order: the version nibble is the high half of byte 7.
  std::regex form("[0-9a-f]{14}4[0-9a-f][89ab][0-9a-f]{15}");
  // 14 + 1 + 1 + 1 + 15 makes 32 lower-case digits, and a full match leaves no room for dashes or
  // braces.
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
}

TEST_F(SystemInfoTest, OsNameIsTheKernelName) {
  EXPECT_EQ(xbase::platform::OsName(), SystemInfo::GetInstance()->GetOsName());
  EXPECT_NE('[', SystemInfo::GetInstance()->GetOsName()[0]);
}

}  // namespace
}  // namespace xbiz
