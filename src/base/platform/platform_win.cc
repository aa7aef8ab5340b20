#include "base/platform/platform.h"

#include <windows.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "base/text/utf.h"

namespace xbase {
namespace platform {

namespace {

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kEpochDifference100ns = 116444736000000000LL;

std::wstring Wide(const std::string& path) { return Utf8ToWide(path); }

// Opens through CreateFileW so that every handle shares delete access: a
// file may then be renamed or replaced while another part holds it open,
// as the log's trim does. The descriptor owns the handle.
int OpenDescriptor(const std::string& path, DWORD access, DWORD disposition, int flags) {
  HANDLE file = CreateFileW(Wide(path).c_str(), access,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    errno = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT
            : error == ERROR_FILE_EXISTS                                  ? EEXIST
                                                                          : EACCES;
    return -1;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), flags | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) CloseHandle(file);
  return fd;
}

}  // namespace

int64_t MonotonicMicros() {
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  int64_t ticks = now.QuadPart;
  return ticks / frequency * 1000000 + ticks % frequency * 1000000 / frequency;
}

int64_t UnixMicros() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  ULARGE_INTEGER value;
  value.LowPart = ft.dwLowDateTime;
  value.HighPart = ft.dwHighDateTime;
  return (static_cast<int64_t>(value.QuadPart) - kEpochDifference100ns) / 10;
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(GetCurrentThreadId()); }

void YieldThread() { Sleep(0); }

// The process heap gives free pages back by itself.
void ReleaseFreeHeap() {}

void SetCurrentThreadName(const std::string& name) {
  // SetThreadDescription exists from Windows 10 1607 on: looked up, not
  // imported, so older systems (and Wine without it) just skip the name.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static SetDescription set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"),
                                             "SetThreadDescription")));
  if (set_description == nullptr) return;
  std::wstring wide = Utf8ToWide(name);
  set_description(GetCurrentThread(), wide.c_str());
}

bool GetEnv(const char* name, std::string* value) {
  std::wstring wide_name = Utf8ToWide(name);
  DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) {
    // Set but empty, or not set at all.
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    value->clear();
    return true;
  }
  std::wstring buffer(size, L'\0');
  DWORD got = GetEnvironmentVariableW(wide_name.c_str(), &buffer[0], size);
  if (got == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
  buffer.resize(got);
  *value = WideToUtf8(buffer);
  return true;
}

LocalTime CurrentLocalTime() {
  SYSTEMTIME st;
  GetLocalTime(&st);
  return LocalTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond,
                   st.wMilliseconds};
}

int FileOpenAppend(const std::string& path) {
  // Append-only access: the system puts every write at the end, whoever
  // else writes the file meanwhile.
  return OpenDescriptor(path, GENERIC_READ | FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, _O_APPEND);
}

int FileOpenRead(const std::string& path) {
  return OpenDescriptor(path, GENERIC_READ, OPEN_EXISTING, _O_RDONLY);
}

int FileCreate(const std::string& path) {
  return OpenDescriptor(path, GENERIC_WRITE, CREATE_ALWAYS, 0);
}

// Reads and writes go to the system handle itself: the C runtime's own
// end-of-file mark would hide what other handles append after a read
// reached the end once.
HANDLE SystemHandle(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

bool FileWrite(int fd, const void* data, size_t size) {
  HANDLE file = SystemHandle(fd);
  if (file == INVALID_HANDLE_VALUE) return false;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(file, p, chunk, &written, nullptr)) {
      errno = EIO;
      return false;
    }
    p += written;
    size -= written;
  }
  return true;
}

int64_t FileRead(int fd, void* data, size_t size) {
  HANDLE file = SystemHandle(fd);
  if (file == INVALID_HANDLE_VALUE) return -1;
  DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!ReadFile(file, data, chunk, &got, nullptr)) {
    if (GetLastError() == ERROR_HANDLE_EOF || GetLastError() == ERROR_BROKEN_PIPE) return 0;
    errno = EIO;
    return -1;
  }
  return got;
}

int64_t FileSize(int fd) {
  LARGE_INTEGER size;
  HANDLE file = SystemHandle(fd);
  if (file == INVALID_HANDLE_VALUE || !GetFileSizeEx(file, &size)) return -1;
  return size.QuadPart;
}

bool FileSeek(int fd, int64_t offset) {
  HANDLE file = SystemHandle(fd);
  LARGE_INTEGER to;
  to.QuadPart = offset;
  return file != INVALID_HANDLE_VALUE && SetFilePointerEx(file, to, nullptr, FILE_BEGIN);
}

void FileClose(int fd) {
  if (fd >= 0) _close(fd);
}

bool FileDelete(const std::string& path) { return _wunlink(Wide(path).c_str()) == 0; }

bool FileRename(const std::string& from, const std::string& to) {
  std::wstring wide_from = Wide(from);
  std::wstring wide_to = Wide(to);
  if (MoveFileExW(wide_from.c_str(), wide_to.c_str(),
                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED && GetFileAttributesW(wide_to.c_str()) != INVALID_FILE_ATTRIBUTES) {
    // A target held open (with shared delete access) cannot be replaced,
    // but it can be moved aside and deleted once its last handle closes.
    std::wstring aside = wide_to + L".replaced" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                         std::to_wstring(GetCurrentThreadId());
    if (MoveFileExW(wide_to.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      if (MoveFileExW(wide_from.c_str(), wide_to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(aside.c_str());
        return true;
      }
      error = GetLastError();
      MoveFileExW(aside.c_str(), wide_to.c_str(), 0);
    }
  }
  errno = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
  return false;
}

namespace {

bool HandleFileId(HANDLE file, FileId* id) {
  BY_HANDLE_FILE_INFORMATION info;
  if (file == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(file, &info)) return false;
  id->volume = info.dwVolumeSerialNumber;
  id->index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

}  // namespace

bool FileIdOf(int fd, FileId* id) { return HandleFileId(SystemHandle(fd), id); }

bool PathFileId(const std::string& path, FileId* id) {
  HANDLE file = CreateFileW(Wide(path).c_str(), 0,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool known = HandleFileId(file, id);
  CloseHandle(file);
  return known;
}

// An open file keeps its folder from being removed (a pending delete holds
// the folder until the last handle closes).
bool AppendKeepsFileOpen() { return false; }

bool FileExists(const std::string& path) {
  DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool DirectoryExists(const std::string& path) {
  DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

CreateDirectoryResult DirectoryCreate(const std::string& path) {
  if (CreateDirectoryW(Wide(path).c_str(), nullptr)) return CreateDirectoryResult::kCreated;
  DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS && DirectoryExists(path)) return CreateDirectoryResult::kExists;
  errno = error == ERROR_ALREADY_EXISTS ? EEXIST
          : error == ERROR_PATH_NOT_FOUND ? ENOENT
                                          : EACCES;
  return CreateDirectoryResult::kFailed;
}

int LastError() { return errno; }

std::string ErrorText(int error) {
  char buffer[256];
  if (strerror_s(buffer, sizeof(buffer), error) != 0) return "";
  return buffer;
}

}  // namespace platform
}  // namespace xbase
