// Where the library keeps its files on Windows, and the system facts it
// reports there.
#include <gtest/gtest.h>

#include <windows.h>

#include <regex>
#include <string>

#include "base/platform/platform.h"
#include "base/platform/system_facts.h"
#include "chatroom/environment.h"

namespace vel_chatroom {
namespace {

// The path with '/' separators and no repeated ones.
std::string Forward(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '\\') c = '/';
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(c);
  }
  return out;
}

class WindowsDataLocation : public testing::Test {
 protected:
  void SetUp() override {
    DataLocationConf::GetInstance()->ResetForTesting();
    char base[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof(base), base), 0u);
    root_ = std::string(base) + "vel_env_" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(root_.c_str(), nullptr);
  }
  void TearDown() override { DataLocationConf::GetInstance()->ResetForTesting(); }
  std::string root_;
};

// A full path with backslashes names its folder; it is not a folder name.
TEST_F(WindowsDataLocation, BackslashPathNamesTheFolder) {
  ConfigureDataLocation(root_ + "\\app");
  DataLocationConf* conf = DataLocationConf::GetInstance();
  EXPECT_EQ(conf->folder_name(), "app");
  EXPECT_EQ(Forward(conf->base_directory()), Forward(root_) + "/");
  std::string folder = AppDataDirectory();
  EXPECT_EQ(Forward(folder), Forward(root_) + "/app/VEL/");
  EXPECT_TRUE(xbase::platform::DirectoryExists(folder));
  // The module's folder: the test program's own.
  std::string module = Forward(conf->module_directory());
  EXPECT_NE(module.find("/build-win/"), std::string::npos) << module;
  RemoveDirectoryA((root_ + "\\app\\VEL").c_str());
  RemoveDirectoryA((root_ + "\\app").c_str());
  RemoveDirectoryA(root_.c_str());
}

TEST_F(WindowsDataLocation, AFolderNameGoesUnderTheLocalApplicationData) {
  ConfigureDataLocation("VelWindowsTest");
  EXPECT_EQ(Forward(DataLocationConf::GetInstance()->base_directory()),
            Forward(LocalAppDataDirectory()));
  EXPECT_EQ(DataLocationConf::GetInstance()->folder_name(), "VelWindowsTest");
  RemoveDirectoryA(root_.c_str());
}

TEST(WindowsVersions, NtdllVersionAndOsVersionAreKnown) {
  EXPECT_TRUE(std::regex_match(NtdllVersion(), std::regex(R"(\d+\.\d+\.\d+\.\d+)")))
      << NtdllVersion();
  EXPECT_GE(OsVersionNumber(), 0);
  EXPECT_FALSE(xbase::platform::OsName().empty());
}

}  // namespace
}  // namespace vel_chatroom
