/*
 * Checks the process-wide lookups that remember a hardware fact once it has been found. Every test
 * starts with an empty device tree, its own data folder and cleared caches, because a value kept
 * from an earlier test would hide what the current tree holds. The tests then change the tree or
 * clear the caches between calls to tell a remembered answer from a fresh one.
 */
#include "device/tool.h"

#include <gtest/gtest.h>

#include <thread>

#include "device/pc_info.h"
#include "fake_device_tree.h"

namespace xbase {
namespace device {
namespace {

using testing_device::FakeDeviceTree;
using testing_device::TempDir;

class DevInfoWrappers : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VEL_CHATROOM_COMMON_DATA_DIR", data_.path().c_str(), 1);
    SetDeviceRoot(tree_.root());
    ResetDevInfoCachesForTesting();
  }
  void TearDown() override {
    ResetDevInfoCachesForTesting();
    SetDeviceRoot("");
    unsetenv("VEL_CHATROOM_COMMON_DATA_DIR");
  }
  TempDir data_;
  FakeDeviceTree tree_;
};

TEST_F(DevInfoWrappers, KeepEachFactOnceObtained) {
  tree_.AddNetCard("eth0", "00:1b:21:3a:4f:10");
  tree_.SetDmi("board_serial", "L1HF65E00X9");
  std::string mac;
  EXPECT_EQ(0, GetDevInfoMac(mac));
  EXPECT_EQ("00:1B:21:3A:4F:10", mac);
  tree_.AddNetCard("eth00", "00:1b:21:3a:4f:99");  // would sort first
  EXPECT_EQ(0, GetDevInfoMac(mac));
  EXPECT_EQ("00:1B:21:3A:4F:10", mac);
  std::string bios;
  EXPECT_EQ(0, GetDevInfoBIOS(bios));
  EXPECT_EQ("L1HF65E00X9", bios);
}

// An empty answer is reported as success but not kept, so a disk that shows up later is still
// found.
TEST_F(DevInfoWrappers, EmptyFactIsAskedForAgain) {
  std::string disk = "stale";
  EXPECT_EQ(0, GetDevInfoHardDisk(disk));
  EXPECT_EQ("", disk);
  tree_.AddDisk({"sda", "", "WD-WCC4N1234567", "ATA", "WDC", false, "8:0"});
  EXPECT_EQ(0, GetDevInfoHardDisk(disk));
  EXPECT_EQ("WD-WCC4N1234567", disk);
}

TEST_F(DevInfoWrappers, UuidIsSharedByConcurrentCallers) {
  std::string ids[4];
  std::vector<std::thread> threads;
  for (auto& id : ids) threads.emplace_back([&id] { GetDevInfoUUID(id); });
  for (auto& t : threads) t.join();
  // 36 characters of UUID text and 32 of MD5 in hex make 68.
  EXPECT_EQ(68u, ids[0].size());
  for (auto& id : ids) EXPECT_EQ(ids[0], id);
  // With the caches cleared, the next call has to get the identifier from the store, so equality
  // shows that it was saved.
  ResetDevInfoCachesForTesting();
  std::string reread;
  EXPECT_EQ(0, GetDevInfoUUID(reread));
  EXPECT_EQ(ids[0], reread);
}

TEST_F(DevInfoWrappers, UuidFailureLeavesEmptyAndNegative) {
  // A plain file takes the name of the store's folder, so the folder cannot be made.
  testing_device::WriteFile(data_.path() + "/KorvaleWinDev", "not a folder");
  std::string id = "stale";
  EXPECT_EQ(kDevInfoAccessDenied, GetDevInfoUUID(id));
  EXPECT_EQ("", id);
}

}  // namespace
}  // namespace device
}  // namespace xbase
