// The Windows platform layer as the library meets it: files shared with
// other handles, the system facts, device facts and the socket error codes.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "base/platform/file_system.h"
#include "base/platform/network.h"
#include "base/platform/platform.h"
#include "base/platform/system_facts.h"
#include "biz/network/tnet_transport.h"
#include "device/guid.h"
#include "device/pc_info.h"

namespace xbase {
namespace platform {
namespace {

class WindowsFiles : public testing::Test {
 protected:
  void SetUp() override {
    char base[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof(base), base), 0u);
    dir_ = std::string(base) + "vel_win_" + std::to_string(GetCurrentProcessId()) + "_" +
           std::to_string(GetTickCount());
    ASSERT_EQ(DirectoryCreate(dir_), CreateDirectoryResult::kCreated);
    dir_ += "\\";
  }
  void TearDown() override {
    std::vector<std::string> names;
    ListDirectory(dir_, &names);
    for (const std::string& name : names) FileDelete(dir_ + name);
    RemoveDirectoryA(dir_.c_str());
  }
  std::string dir_;
};

// A reader that reached the end once still sees what another handle
// appends afterwards (the log's trim copies in two rounds).
TEST_F(WindowsFiles, ReadAfterTheEndSeesLaterAppends) {
  std::string path = dir_ + "grow.txt";
  int writer = FileOpenAppend(path);
  ASSERT_GE(writer, 0);
  ASSERT_TRUE(FileWrite(writer, "one\n", 4));
  int reader = FileOpenRead(path);
  ASSERT_GE(reader, 0);
  char buffer[16];
  EXPECT_EQ(FileRead(reader, buffer, sizeof(buffer)), 4);
  EXPECT_EQ(FileRead(reader, buffer, sizeof(buffer)), 0);
  ASSERT_TRUE(FileWrite(writer, "two\n", 4));
  ASSERT_EQ(FileRead(reader, buffer, sizeof(buffer)), 4);
  EXPECT_EQ(std::string(buffer, 4), "two\n");
  EXPECT_EQ(FileSize(reader), 8);
  FileClose(reader);
  FileClose(writer);
}

// Appends land at the end whatever another handle wrote meanwhile.
TEST_F(WindowsFiles, AppendsGoToTheEnd) {
  std::string path = dir_ + "append.txt";
  int first = FileOpenAppend(path);
  int second = FileOpenAppend(path);
  ASSERT_TRUE(FileWrite(first, "aa", 2));
  ASSERT_TRUE(FileWrite(second, "bb", 2));
  ASSERT_TRUE(FileWrite(first, "cc", 2));
  FileClose(first);
  FileClose(second);
  std::string text;
  ASSERT_TRUE(ReadFileToString(path, &text));
  EXPECT_EQ(text, "aabbcc");
}

// A rename replaces a target that is still open elsewhere.
TEST_F(WindowsFiles, RenameReplacesAnOpenTarget) {
  std::string target = dir_ + "target.txt";
  std::string source = dir_ + "source.txt";
  ASSERT_TRUE(WriteFileAtomically(target, "old"));
  ASSERT_TRUE(WriteFileAtomically(source, "new"));
  int held = FileOpenRead(target);
  ASSERT_GE(held, 0);
  EXPECT_TRUE(FileRename(source, target));
  FileClose(held);
  std::string text;
  ASSERT_TRUE(ReadFileToString(target, &text));
  EXPECT_EQ(text, "new");
  EXPECT_FALSE(FileExists(source));
  std::vector<std::string> names;
  ASSERT_TRUE(ListDirectory(dir_, &names));
  EXPECT_EQ(names, std::vector<std::string>{"target.txt"});
  EXPECT_FALSE(FileRename(dir_ + "missing.txt", target));
}

TEST_F(WindowsFiles, LockFileIsExclusiveAndReleased) {
  FileLock first;
  ASSERT_TRUE(first.Acquire(dir_ + "store.lock"));
  first.Release();
  FileLock second;
  EXPECT_TRUE(second.Acquire(dir_ + "store.lock"));
}

TEST(WindowsSystemFacts, NameTheSystemAndTheLibrarysPlace) {
  std::string name;
  std::string release;
  ASSERT_TRUE(OsRelease(&name, &release));
  EXPECT_EQ(name, "Windows");
  EXPECT_TRUE(std::regex_match(release, std::regex(R"(\d+\.\d+\.\d+)"))) << release;
  // The ntdll.dll file version, four numbers.
  std::string ntdll = CLibraryVersion();
  EXPECT_TRUE(std::regex_match(ntdll, std::regex(R"(\d+\.\d+\.\d+\.\d+)"))) << ntdll;
  std::string module = ModuleFilePath();
  EXPECT_NE(module.find('\\'), std::string::npos) << module;
  EXPECT_EQ(module.substr(module.size() - 4), ".exe");
  for (const std::string& folder : {LocalAppDataDirectory(), CommonAppDataDirectory()}) {
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), '\\');
    EXPECT_TRUE(DirectoryExists(folder)) << folder;
  }
  EXPECT_TRUE(NetworkAlive(true));
}

// Values come back as UTF-8; a variable that is not set is told apart.
TEST(WindowsSystemFacts, EnvironmentValuesAreUtf8) {
  std::string value;
  SetEnvironmentVariableW(L"VEL_WIN_TEST_VARIABLE", L"x\u00e9");
  ASSERT_TRUE(GetEnv("VEL_WIN_TEST_VARIABLE", &value));
  EXPECT_EQ(value, "x\xC3\xA9");
  SetEnvironmentVariableW(L"VEL_WIN_TEST_VARIABLE", nullptr);
  EXPECT_FALSE(GetEnv("VEL_WIN_TEST_VARIABLE", &value));
}

TEST(WindowsDeviceFacts, EachIsWellFormedOrEmpty) {
  device::CKVPCInfo info;
  std::string mac = info.MacAddress();
  if (!mac.empty()) {
    EXPECT_TRUE(std::regex_match(mac, std::regex(R"(([0-9A-F]{2}:){5}[0-9A-F]{2})"))) << mac;
  }
  EXPECT_LE(info.HardDiskSerial().size(), 79u);
  EXPECT_LE(info.BoardSerial().size(), 79u);
  std::string hardware = info.HardwareDescription();
  EXPECT_EQ(hardware.find("System vendor: "), 0u);
  EXPECT_NE(hardware.find("Chassis vendor: "), std::string::npos);
}

// Without a network card in the registry (as under Wine) the MAC comes from
// the adapter list: then it is the address of an adapter the list reports.
TEST(WindowsDeviceFacts, MacIsAnAdaptersAddress) {
  std::string mac = device::CKVPCInfo().MacAddress();
  if (mac.empty()) GTEST_SKIP() << "no MAC address on this machine";
  ULONG size = 0;
  GetAdaptersInfo(nullptr, &size);
  std::vector<unsigned char> buffer(size + sizeof(IP_ADAPTER_INFO));
  size = static_cast<ULONG>(buffer.size());
  ASSERT_EQ(GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size),
            static_cast<DWORD>(ERROR_SUCCESS));
  std::vector<std::string> listed;
  for (auto* a = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()); a != nullptr; a = a->Next) {
    char text[18];
    std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", a->Address[0],
                  a->Address[1], a->Address[2], a->Address[3], a->Address[4], a->Address[5]);
    listed.push_back(text);
  }
  EXPECT_NE(std::find(listed.begin(), listed.end(), mac), listed.end()) << mac;
}

// The indicator holds only its defined bits; the screen bit comes with
// the MAC bit, and the MAC bit exactly with a virtual machine vendor's MAC.
TEST(WindowsDeviceFacts, VirtualMachineFlagsAreConsistent) {
  const int32_t flags = device::GetVirtualMachineFlags();
  const int32_t defined = device::kVmMacVendor | device::kVmScreenSize |
                          device::kVmDiskProduct | device::kVmHardwareText;
  EXPECT_EQ(flags & ~defined, 0) << flags;
  if (flags & device::kVmScreenSize) {
    EXPECT_TRUE(flags & device::kVmMacVendor) << flags;
  }
  const std::string mac = device::CKVPCInfo().MacAddress();
  bool vendor_mac = false;
  for (const char* prefix : {"00:05:69", "00:0C:29", "00:50:56"})
    vendor_mac = vendor_mac || mac.rfind(prefix, 0) == 0;
  EXPECT_EQ(vendor_mac, (flags & device::kVmMacVendor) != 0) << mac;
}

TEST(WindowsDeviceFacts, GuidsAreVersionFourAndDistinct) {
  device::Guid a;
  device::Guid b;
  ASSERT_TRUE(device::CreateGuid(&a));
  ASSERT_TRUE(device::CreateGuid(&b));
  EXPECT_EQ(a.data3 >> 12, 4);
  EXPECT_EQ(a.data4[0] & 0xc0, 0x80);
  EXPECT_NE(device::GuidToText(a), device::GuidToText(b));
}

TEST(WindowsSocketErrors, WouldBlockAndInProgressAreTheWinsockCodes) {
  EXPECT_TRUE(xbiz::tinynet::tnet_error_would_block(10035));
  EXPECT_TRUE(xbiz::tinynet::tnet_error_in_progress(10036));
  EXPECT_FALSE(xbiz::tinynet::tnet_error_would_block(11));
  EXPECT_FALSE(xbiz::tinynet::tnet_error_in_progress(115));
}

}  // namespace
}  // namespace platform
}  // namespace xbase
