/*
 * Checks folder choice and creation, log setup and version texts against a real file system under
 * a temporary directory. The fixture points the environment variables for the data folders into
 * that directory and puts them back afterwards. ConfigureDataLocation splits the application's
 * text into a base and a folder name kept in the DataLocationConf singleton; AppDataDirectory adds
 * VEL/ and creates the result, and SetupLog writes vel_chatroom.log there. Because the singleton
 * is shared, a test that tries several texts resets it between them, and configuring has to come
 * before the folder or the log is used.
 */
#include "chatroom/environment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <optional>

#include "base/at_exit.h"
#include "base/log/log.h"
#include "base/platform/file_system.h"
#include "base/platform/platform.h"
#include "base/platform/system_facts.h"
#include "device/fake_device_tree.h"

namespace vel_chatroom {
namespace {

using testing_device::TempDir;

// Remembers an environment variable and puts it back afterwards.
class ScopedEnv {
 public:
  // The old value is copied before Set runs, because the pointer from getenv may not survive a
  // change to the environment. An empty old_ means the variable was unset, which differs from set
  // to "".
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }

 private:
  void Set(const std::optional<std::string>& value) {
    if (value)
      setenv(name_, value->c_str(), 1);
    else
      unsetenv(name_);
  }
  // Just the pointer is kept, so the name must outlive this object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

class Environment : public ::testing::Test {
 protected:
  std::string Home() const { return dir_.path() + "/home"; }
  std::string Xdg() const { return dir_.path() + "/xdg"; }

  // Declared first because the variables below build their values from its path. Destruction runs
  // in reverse, so the environment is restored before the directory object goes.
  TempDir dir_;
  xbase::AtExitManager at_exit_;
  ScopedEnv home_{"HOME", Home()};
  ScopedEnv xdg_{"XDG_DATA_HOME", Xdg()};
  ScopedEnv common_{"VEL_CHATROOM_COMMON_DATA_DIR", dir_.path() + "/common"};
};

// An absolute XDG_DATA_HOME wins and ends up with one trailing slash. A relative, empty or unset
// one falls back to .local/share under HOME, and with neither variable the result is empty.
TEST_F(Environment, PerUserFolderSelection) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;
  } cases[] = {
      {Xdg(), Home(), Xdg() + "/"},
      {Xdg() + "/", Home(), Xdg() + "/"},
      {std::string("relative/data"), Home(), Home() + "/.local/share/"},
      {std::string(""), Home(), Home() + "/.local/share/"},
      {std::nullopt, Home() + "/", Home() + "/.local/share/"},
      {std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // These override the fixture's values for one round and put them back at its end.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    std::string folder = LocalAppDataDirectory();
    EXPECT_EQ(c.expected, folder) << c.xdg.value_or("(unset)");
    // Choosing the folder also creates it, so a path that is not empty must exist by now.
    if (!folder.empty()) {
      EXPECT_TRUE(xbase::platform::DirectoryExists(folder));
    }
  }
}

TEST_F(Environment, MachineWideFolderSelection) {
  EXPECT_EQ(dir_.path() + "/common/", xbase::platform::CommonAppDataDirectory());
  ScopedEnv unset("VEL_CHATROOM_COMMON_DATA_DIR", std::nullopt);
  // The expectation is worked out on the running machine: an account that may write to /var/lib
  // gets that folder, others get the per-user one.
  std::string expected = xbase::platform::IsWritableDirectory("/var/lib")
                             ? "/var/lib/"
                             : xbase::platform::LocalAppDataDirectory();
  EXPECT_EQ(expected, xbase::platform::CommonAppDataDirectory());
}

TEST_F(Environment, DataFolderFromApplicationText) {
  std::string root = dir_.path();
  struct Case {
    std::string text;
    std::string base;
    std::string folder;
  } cases[] = {
      {"MyApp", Xdg() + "/", "MyApp"},
      {"", Xdg() + "/", "Korvale"},
      {"My\\App", Xdg() + "/", "My\\App"},  // no '/': taken whole
      {root + "/data/MyApp/", root + "/data/", "MyApp"},
      {root + "/data//MyApp", root + "/data/", "MyApp"},
      {root + "/data\\MyApp\\", root + "/data/", "MyApp"},
      {"/MyApp", "/", "MyApp"},
  };
  for (const Case& c : cases) {
    // Some neighbouring rows expect the same values, so without the reset a text that changed
    // nothing could pass on the previous round's result.
    DataLocationConf::GetInstance()->ResetForTesting();
    ConfigureDataLocation(c.text);
    DataLocationConf* conf = DataLocationConf::GetInstance();
    EXPECT_EQ(c.base, conf->base_directory()) << c.text;
    EXPECT_EQ(c.folder, conf->folder_name()) << c.text;
  }
}

TEST_F(Environment, SeparatorsOnlyChangeNothing) {
  ConfigureDataLocation(dir_.path() + "/data/MyApp");
  // No folder name is left once the separators are dropped, so the earlier configuration stays.
  ConfigureDataLocation("///");
  EXPECT_EQ(dir_.path() + "/data/", DataLocationConf::GetInstance()->base_directory());
  EXPECT_EQ("MyApp", DataLocationConf::GetInstance()->folder_name());
}

TEST_F(Environment, ModuleDirectoryIsTheFolderOfOurCode) {
  ConfigureDataLocation("MyApp");
  char exe[4096];
  // readlink adds no terminating zero, so the string below is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  ASSERT_GT(n, 0);
  std::string path(exe, n);
  // The test program links the library statically: its code is in the program.
  EXPECT_EQ(path.substr(0, path.rfind('/') + 1),
            DataLocationConf::GetInstance()->module_directory());
}

TEST_F(Environment, AppDataDirectoryIsCreated) {
  ConfigureDataLocation(dir_.path() + "/a/b/MyApp");
  std::string expected = dir_.path() + "/a/b/MyApp/VEL/";
  EXPECT_EQ(expected, AppDataDirectory());
  EXPECT_TRUE(xbase::platform::DirectoryExists(expected));
  // A second call finds the folder already there and must give the same path.
  EXPECT_EQ(expected, AppDataDirectory());
}

// Returns the permission bits with setuid, setgid and sticky but without the file type, or -1 if
// stat fails, which matches no expected mode.
int ModeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The folders hold the log (with the device's identifiers) and the key
// store: what the library creates is the owner's alone; what was there
// keeps its mode.
TEST_F(Environment, CreatedFoldersAndTheLogArePrivate) {
  // Success also shows that the folder was not there before, so its mode comes from this call and
  // not from the library.
  ASSERT_EQ(0, mkdir(Xdg().c_str(), 0755));  // The user's own folder.
  ConfigureDataLocation("MyApp");
  EXPECT_EQ(Xdg() + "/MyApp/VEL/", AppDataDirectory());
  EXPECT_EQ(0755, ModeOf(Xdg()));
  EXPECT_EQ(0700, ModeOf(Xdg() + "/MyApp"));
  EXPECT_EQ(0700, ModeOf(Xdg() + "/MyApp/VEL"));

  // A full path: every folder made on the way is private.
  DataLocationConf::GetInstance()->ResetForTesting();
  ConfigureDataLocation(dir_.path() + "/made/by/us/App");
  // Called for its effect of creating the folders; the path does not matter here.
  AppDataDirectory();
  EXPECT_EQ(0700, ModeOf(dir_.path() + "/made"));
  EXPECT_EQ(0700, ModeOf(dir_.path() + "/made/by/us/App"));
  EXPECT_EQ(0700, ModeOf(dir_.path() + "/made/by/us/App/VEL"));

  SetupLog(xbase::kLogProgress);
  // A line is written before the mode is read, so the check looks at a log in use.
  XLOG(xbase::kLogProgress, "a line with the device's identifiers");
  EXPECT_EQ(0600, ModeOf(dir_.path() + "/made/by/us/App/VEL/vel_chatroom.log"));
}

TEST_F(Environment, UnconfiguredFolderIsRelativeToTheCurrentDirectory) {
  char old_directory[4096];
  ASSERT_NE(nullptr, getcwd(old_directory, sizeof(old_directory)));
  // The current directory belongs to the whole process, so it has to be set back before the
  // temporary one goes away, or later tests would run in a removed folder.
  ASSERT_EQ(0, chdir(dir_.path().c_str()));
  EXPECT_EQ("./VEL/", AppDataDirectory());
  EXPECT_TRUE(xbase::platform::DirectoryExists(dir_.path() + "/VEL"));
  ASSERT_EQ(0, chdir(old_directory));
}

TEST_F(Environment, AppDataDirectoryFailureStillGivesThePath) {
  // A plain file stands where a folder is needed, so nothing can be created below it. The path is
  // returned all the same, which means callers cannot take it as proof that the folder exists.
  testing_device::WriteFile(dir_.path() + "/blocked", "a file");
  ConfigureDataLocation(dir_.path() + "/blocked/MyApp");
  EXPECT_EQ(dir_.path() + "/blocked/MyApp/VEL/", AppDataDirectory());
  EXPECT_FALSE(xbase::platform::DirectoryExists(dir_.path() + "/blocked/MyApp"));
}

// The number is major * 100 + minor: 5.15.0 gives 515 and 10.0 gives 1000. A release without a
// minor number gives -1. The name keeps the leading dotted numbers and drops what follows, so
// 6.1.0-18-amd64 becomes Linux 6.1.0.
TEST_F(Environment, OsVersionFromKernelRelease) {
  struct Case {
    const char* release;
    int32_t number;
    const char* name;
  } cases[] = {
      {"6.1.0-18-amd64", 601, "Linux 6.1.0"},
      {"5.15.0", 515, "Linux 5.15.0"},
      {"10.0", 1000, "Linux 10.0"},
      {"6.8-rc1", 608, "Linux 6.8"},
      {"6", -1, "[-1]"},
      {"unknown", -1, "[-1]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.number, internal::OsVersionNumberFromRelease(c.release)) << c.release;
    EXPECT_EQ(c.name, xbase::platform::internal::OsNameFrom("Linux", c.release)) << c.release;
  }
  std::string name, release;
  ASSERT_TRUE(xbase::platform::OsRelease(&name, &release));
  EXPECT_EQ(internal::OsVersionNumberFromRelease(release), OsVersionNumber());
  // Position 0 means that the text starts with the system name and a space.
  EXPECT_EQ(0u, xbase::platform::OsName().find(name + " "));
  EXPECT_EQ("[-1]", xbase::platform::internal::OsNameFrom("", ""));
}

// POSIX has no "chs": the host's locale stays as it was.
TEST_F(Environment, ProcessLocaleIsLeftToTheHost) {
  // With a null locale setlocale only queries. The result is copied because a later call may
  // overwrite the buffer it points to.
  const std::string before = std::setlocale(LC_ALL, nullptr);
  SetProcessLocale();
  EXPECT_EQ(before, std::setlocale(LC_ALL, nullptr));
}

// Missing parts are filled with 0 and parts after the fourth are cut off; a text without a version
// gives an empty string.
TEST_F(Environment, LibraryVersionHasFourNumbers) {
  EXPECT_EQ("2.36.0.0", internal::FourPartVersion("2.36"));
  EXPECT_EQ("2.36.1.2", internal::FourPartVersion("2.36.1.2.9"));
  EXPECT_EQ("", internal::FourPartVersion("glibc"));
  EXPECT_EQ(internal::FourPartVersion(xbase::platform::CLibraryVersion()), NtdllVersion());
  // The comparison above would also hold for two empty strings, so this rules that out.
  EXPECT_FALSE(NtdllVersion().empty());
}

TEST_F(Environment, LogGoesToTheAppDataFolder) {
  ConfigureDataLocation(dir_.path() + "/logs/MyApp");
  SetupLog(xbase::kLogProgress);
  XLOG(xbase::kLogProgress, "environment test line %d", 42);
  // Trace is more detailed than the level set above, so this line must not reach the file.
  XLOG(xbase::kLogTrace, "too detailed");
  std::string text =
      testing_device::ReadFile(dir_.path() + "/logs/MyApp/VEL/vel_chatroom.log");
  EXPECT_NE(std::string::npos, text.find("environment test line 42")) << text;
  EXPECT_EQ(std::string::npos, text.find("too detailed"));
  EXPECT_EQ(static_cast<uint32_t>(xbase::kLogProgress), xbase::GetLog()->GetLevel());
}

TEST_F(Environment, LogMaintenanceReschedulesItself) {
  ConfigureDataLocation(dir_.path() + "/logs/MyApp");
  SetupLog(xbase::kLogProgress);
  std::string log_path = dir_.path() + "/logs/MyApp/VEL/vel_chatroom.log";
  // Replaces the log's content with 5 MiB, enough for the trim to have something to cut.
  testing_device::WriteFile(log_path, std::string(5 * 1024 * 1024, 'x'));
  std::vector<std::function<void()>> posted;
  std::vector<xbase::Duration> delays;
  // Collects tasks and delays without running them, so the test need not wait out the real
  // interval.
  DelayedPoster poster = [&](std::function<void()> task, xbase::Duration delay) {
    posted.push_back(std::move(task));
    delays.push_back(delay);
  };
  TrimLogPeriodically(poster);
  // Trimming happens within the call itself and leaves 2 MiB of the 5.
  EXPECT_EQ(2u * 1024 * 1024, testing_device::ReadFile(log_path).size());
  ASSERT_EQ(1u, posted.size());
  // 600000000 microseconds are 600 seconds, so the next trim is due in ten minutes.
  EXPECT_EQ(xbase::Duration::FromMicroseconds(600000000), delays[0]);
  posted[0]();
  ASSERT_EQ(2u, posted.size());
  EXPECT_EQ(xbase::Duration::FromSeconds(600), delays[1]);
}

}  // namespace
}  // namespace vel_chatroom
