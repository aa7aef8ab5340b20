// The file modes of what the library creates for the user's data.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/platform/file_system.h"
#include "base/platform/platform.h"

namespace xbase {
namespace platform {
namespace {

// Keeps the permission, set-id and sticky bits and drops the file type. A failed stat() gives -1,
// which equals none of the modes compared with here, so a missing file fails an equality check.
int ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class FileModes : public testing::Test {
 protected:
  void SetUp() override {
    // The mode must not depend on a lenient umask.
    old_umask_ = umask(0);
    // mkdtemp() replaces the X's in place, so it needs the string's own writable buffer;
    // afterwards `pattern` holds the real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "modes.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The umask belongs to the whole process, so the value saved in SetUp() goes back for whatever
    // runs next.
    umask(old_umask_);
    std::filesystem::remove_all(dir_);
  }
  mode_t old_umask_ = 0;
  std::string dir_;
};

TEST_F(FileModes, CreatedFilesAreTheOwnersAlone) {
  struct Case {
    const char* name;
    bool (*create)(const std::string& path);
  } cases[] = {
      {"append", [](const std::string& p) {
         // The descriptor is closed before the result is given; only its number is compared, with
         // a negative one meaning the open failed.
         int fd = PrivateFileOpenAppend(p);
         FileClose(fd);
         return fd >= 0;
       }},
      {"create", [](const std::string& p) {
         int fd = PrivateFileCreate(p);
         FileClose(fd);
         return fd >= 0;
       }},
      {"ensure", [](const std::string& p) { return EnsurePrivateFile(p); }},
      {"atomic write", [](const std::string& p) { return WriteFileAtomically(p, "data"); }},
      {"lock file", [](const std::string& p) {
         // The lock object is gone when this returns, but its file has to remain, because the mode
         // is read afterwards.
         FileLock lock;
         return lock.Acquire(p);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_ + "/" + c.name;
    ASSERT_TRUE(c.create(path));
    EXPECT_EQ(0600, ModeOf(path));
  }
  // An atomic write replaces a readable file with a private one.
  std::string shared = dir_ + "/shared";
  int fd = FileCreate(shared);
  FileClose(fd);
  // Makes sure the file starts out readable by group or others; otherwise the 0600 below would not
  // show that the mode changed.
  ASSERT_NE(0, ModeOf(shared) & 0044);
  ASSERT_TRUE(WriteFileAtomically(shared, "new"));
  EXPECT_EQ(0600, ModeOf(shared));
}

TEST_F(FileModes, AFileThatExistsKeepsItsModeAndContent) {
  std::string path = dir_ + "/kept";
  ASSERT_TRUE(WriteFileAtomically(path, "content"));
  // 0640 differs from the 0600 given to new files, so a call that reset the mode would be noticed.
  ASSERT_EQ(0, chmod(path.c_str(), 0640));
  EXPECT_TRUE(EnsurePrivateFile(path));
  EXPECT_EQ(0640, ModeOf(path));
  std::string text;
  ASSERT_TRUE(ReadFileToString(path, &text));
  EXPECT_EQ("content", text);
  FileClose(PrivateFileOpenAppend(path));
  EXPECT_EQ(0640, ModeOf(path));
}

TEST_F(FileModes, CreatedFoldersAreTheOwnersAloneAndOthersKeepTheirs) {
  std::string users = dir_ + "/users";
  ASSERT_EQ(0, mkdir(users.c_str(), 0755));
  // The doubled and the trailing slash must not count as folders: the path adds three levels, a, b
  // and c, below an existing one.
  ASSERT_TRUE(CreatePrivateDirectoryPath(users + "/a//b/c/"));
  EXPECT_EQ(0755, ModeOf(users));
  for (const char* made : {"/a", "/a/b", "/a/b/c"}) EXPECT_EQ(0700, ModeOf(users + made)) << made;
  // Already there: true, nothing changed.
  ASSERT_EQ(0, chmod((users + "/a").c_str(), 0750));
  EXPECT_TRUE(CreatePrivateDirectoryPath(users + "/a/b"));
  EXPECT_EQ(0750, ModeOf(users + "/a"));

  // A file in the way, and an empty path.
  ASSERT_TRUE(EnsurePrivateFile(users + "/file"));
  // The path would have to lead through a regular file, so it cannot be created.
  EXPECT_FALSE(CreatePrivateDirectoryPath(users + "/file/sub"));
  EXPECT_FALSE(CreatePrivateDirectoryPath(""));
}

}  // namespace
}  // namespace platform
}  // namespace xbase
