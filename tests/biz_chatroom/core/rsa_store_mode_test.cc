// The store of the server's keys is the owner's alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "biz_chatroom/core/rsa_config_db.h"
#include "device/fake_device_tree.h"

namespace xbiz {
namespace {

int ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(RsaStoreModes, ANewStoreIsPrivate) {
  testing_device::TempDir dir;
  std::string path = dir.path() + "/room_test_config.db";
  {
    RSAConfDB db;
    ASSERT_TRUE(db.Open(path));
    db.Close();
  }
  EXPECT_EQ(0600, ModeOf(path));
  // Reopening the store it made keeps it usable.
  RSAConfDB again;
  EXPECT_TRUE(again.Open(path));
}

}  // namespace
}  // namespace xbiz
