/*
 * Answers the same queries from the Windows API. OsRelease formats the kernel's version numbers as
 * text, and OsName parses that text back into one number for the version table. Folder queries go
 * through ShellFolder, and CLibraryVersion uses the system folder found that way to read the
 * version resource of ntdll.dll. The two run-queue queries have no answer here and report -1.
 */
#include "base/platform/system_facts.h"

#include "base/platform/windows_version.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <vector>

#include "base/platform/platform.h"
#include "base/text/utf.h"

namespace xbase {
namespace platform {

namespace {

const char kCommonDataDirVariable[] = "VEL_CHATROOM_COMMON_DATA_DIR";

std::string WithTrailingSeparator(std::string path) {
  // An empty path stays empty, so a failure in ShellFolder still reaches the caller as empty.
  // Either separator counts as already present.
  if (!path.empty() && path.back() != '\\' && path.back() != '/') path.push_back('\\');
  return path;
}

// A shell folder by its CSIDL, created when missing; empty on failure.
std::string ShellFolder(int csidl) {
  wchar_t buffer[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, csidl | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT,
                              buffer))) {
    return "";
  }
  return WideToUtf8(buffer);
}

using RtlGetVersionFunction = LONG(WINAPI*)(OSVERSIONINFOW*);

}  // namespace

// Both outputs are written only after the query has succeeded.
bool OsRelease(std::string* system_name, std::string* release) {
  // The version query of ntdll tells the truth where GetVersionEx is
  // shimmed for programs without a manifest.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto query = ntdll ? reinterpret_cast<RtlGetVersionFunction>(
                           reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                     : nullptr;
  if (query == nullptr) return false;
  OSVERSIONINFOW info = {};
  // The size must be set before the call, since the API uses it to tell which structure it was
  // given.
  info.dwOSVersionInfoSize = sizeof(info);
  // The query returns an NTSTATUS, where 0 means success; this is the reverse of the BOOL
  // convention used by most calls here.
  if (query(&info) != 0) return false;
  *system_name = "Windows";
  char text[64];
  std::snprintf(text, sizeof(text), "%lu.%lu.%lu", static_cast<unsigned long>(info.dwMajorVersion),
                static_cast<unsigned long>(info.dwMinorVersion),
                static_cast<unsigned long>(info.dwBuildNumber));
  *release = text;
  return true;
}

// The version table's name for major × 100 + minor ("Windows 7" for
// 601); -1 when the version cannot be read.
std::string OsName() {
  std::string name;
  std::string release;
  if (!OsRelease(&name, &release)) return WindowsVersionName(-1);
  // Release "6.1.7601" becomes 601, and the build number plays no part in the name.
  return WindowsVersionName(internal::ReleaseNumber(release));
}

std::string CLibraryName() { return "Windows ntdll"; }

// The file version of the system's ntdll.dll, "a.b.c.d"; empty on failure.
std::string CLibraryVersion() {
  std::string folder = ShellFolder(CSIDL_SYSTEM);
  if (folder.empty()) return "";
  std::wstring path = Utf8ToWide(WithTrailingSeparator(folder) + "ntdll.dll");
  DWORD ignored = 0;
  // The resource's size has to be asked for first, as it sets the buffer for the next call; 0
  // means failure.
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return "";
  std::vector<unsigned char> data(size);
  if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return "";
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The path "\\" selects the root block with the fixed version data. The pointer received points
  // into data, so it is valid only while that vector lives unchanged.
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) ||
      fixed == nullptr || length < sizeof(VS_FIXEDFILEINFO)) {
    return "";
  }
  char text[64];
  // Each 32-bit half packs two 16-bit parts: a high half of 0x000A0000 prints as "10.0".
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u",
                static_cast<unsigned>(HIWORD(fixed->dwFileVersionMS)),
                static_cast<unsigned>(LOWORD(fixed->dwFileVersionMS)),
                static_cast<unsigned>(HIWORD(fixed->dwFileVersionLS)),
                static_cast<unsigned>(LOWORD(fixed->dwFileVersionLS)));
  return text;
}

std::string ModuleFilePath() {
  HMODULE module = nullptr;
  // Looking the module up by this function's address finds the DLL or program that contains the
  // code. The reference count is left unchanged, so the handle must not be freed.
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&ModuleFilePath), &module)) {
    return "";
  }
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD got = GetModuleFileNameW(module, &buffer[0], static_cast<DWORD>(buffer.size()));
    if (got == 0) return "";
    // A result that fills the buffer means the path was truncated, so only a shorter one is
    // accepted. Otherwise the buffer doubles, from 260 to 520 and so on, and the call is repeated.
    if (got < buffer.size()) {
      buffer.resize(got);
      return WideToUtf8(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string LocalAppDataDirectory() { return WithTrailingSeparator(ShellFolder(CSIDL_LOCAL_APPDATA)); }

std::string CommonAppDataDirectory() {
  std::string value;
  // A non-empty override wins and is not created here, unlike the shell folder below.
  if (GetEnv(kCommonDataDirVariable, &value) && !value.empty()) return WithTrailingSeparator(value);
  return WithTrailingSeparator(ShellFolder(CSIDL_COMMON_APPDATA));
}

int UsableCpuCount() {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  // The mask can be 0 even on success, when the process has threads in several processor groups;
  // the system's processor count is used then.
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    int count = 0;
    // Each step clears the lowest set bit, so the loop runs once per usable CPU: 1011 goes to
    // 1010, 1000 and 0, giving 3.
    for (; process != 0; process &= process - 1) ++count;
    return count;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

int MachineCpuCount() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

// Windows counts no involuntary switches per thread.
int64_t ThreadPreemptions() { return -1; }

// Windows keeps no machine-wide run-queue figure that is cheap to read.
int RunnableThreadCount() { return -1; }

}  // namespace platform
}  // namespace xbase
