// The device-id store and its lock are the owner's alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "device/fake_device_tree.h"
#include "device/uuid_store.h"

namespace xbase {
namespace device {
namespace {

// The mask keeps the permission bits and drops the file type. A failed stat gives -1, which equals
// no mode, so a missing file fails the comparison.
int ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(UuidStoreModes, StoreLockAndFolderArePrivate) {
  testing_device::TempDir dir;
  std::string folder = dir.path() + "/common/KorvaleWinDev";
  std::string id;
  // TempDir makes just its own root, so GetUuid has to create both folders as well as the files.
  ASSERT_EQ(0, CKVPUuid(folder + "/isc.dat").GetUuid(&id));
  EXPECT_EQ(0700, ModeOf(dir.path() + "/common"));
  EXPECT_EQ(0700, ModeOf(folder));
  EXPECT_EQ(0600, ModeOf(folder + "/isc.dat"));
  EXPECT_EQ(0600, ModeOf(folder + "/isc.dat.lock"));
}

}  // namespace
}  // namespace device
}  // namespace xbase
