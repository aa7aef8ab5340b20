// Where the library keeps its files on Windows, and the system facts it
// reports there.
#include <gtest/gtest.h>

#include <windows.h>

#include <clocale>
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

// Only a backslash makes a full path; a '/' alone is part of the name.
TEST_F(WindowsDataLocation, OnlyABackslashMakesAFullPath) {
  const std::string local = Forward(LocalAppDataDirectory());
  struct Case {
    std::string text;
    std::string base;
    std::string folder;
  } cases[] = {
      {"Vel/Sub", local, "Vel/Sub"},
      {"C:/vel/app", local, "C:/vel/app"},
      {root_ + "\\data/app", Forward(root_) + "/data/", "app"},
      {root_ + "\\app\\", Forward(root_) + "/", "app"},
  };
  for (const Case& c : cases) {
    DataLocationConf::GetInstance()->ResetForTesting();
    ConfigureDataLocation(c.text);
    DataLocationConf* conf = DataLocationConf::GetInstance();
    EXPECT_EQ(Forward(conf->base_directory()), c.base) << c.text;
    EXPECT_EQ(conf->folder_name(), c.folder) << c.text;
  }
  RemoveDirectoryA(root_.c_str());
}

// The number and the name come from the version the system reports, the
// name by the table of known versions.
TEST(WindowsVersions, NameIsTheTablesForTheReportedVersion) {
  using VersionQuery = LONG(WINAPI*)(OSVERSIONINFOW*);
  auto query = reinterpret_cast<VersionQuery>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  ASSERT_NE(query, nullptr);
  OSVERSIONINFOW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  ASSERT_EQ(query(&info), 0);
  const int number = static_cast<int>(info.dwMajorVersion * 100 + info.dwMinorVersion);
  struct Known {
    int number;
    const char* name;
  } const known[] = {{500, "Windows 2000"}, {501, "Windows XP"}, {502, "Windows Server 2003"},
                     {600, "Windows Vista"}, {601, "Windows 7"}, {602, "Windows 8"}};
  std::string expected = "[" + std::to_string(number) + "]";
  for (const Known& k : known) {
    if (k.number == number) expected = k.name;
  }
  EXPECT_EQ(OsVersionNumber(), number);
  EXPECT_EQ(xbase::platform::OsName(), expected);
  EXPECT_TRUE(std::regex_match(NtdllVersion(), std::regex(R"(\d+\.\d+\.\d+\.\d+)")))
      << NtdllVersion();
}

// The first enter's locale: Chinese (Simplified), code page 936. The test
// puts the program's locale back.
TEST(WindowsLocale, ProcessLocaleIsChineseSimplified) {
  const std::string before = std::setlocale(LC_ALL, nullptr);
  SetProcessLocale();
  const std::string after = std::setlocale(LC_ALL, nullptr);
  std::setlocale(LC_ALL, before.c_str());
  EXPECT_NE(after.find("Chinese"), std::string::npos) << after;
  EXPECT_NE(after.find(".936"), std::string::npos) << after;
}

}  // namespace
}  // namespace vel_chatroom
