/*
 * Does the file, folder and lock work through the wide-character Windows API, converting UTF-8
 * paths on the way in and listed names on the way out. Whole-file reads and writes use system
 * handles directly, while the private-file calls and the lock build on the descriptor functions of
 * platform.h. A lock therefore keeps a descriptor and asks for its system handle when it locks and
 * unlocks.
 */
#include "base/platform/file_system.h"

#include <windows.h>
#include <io.h>

#include <algorithm>

#include "base/platform/platform.h"
#include "base/text/path.h"
#include "base/text/utf.h"

namespace xbase {
namespace platform {

namespace {

std::wstring Wide(const std::string& path) { return Utf8ToWide(path); }

// WriteFile takes a 32-bit count, so large data goes out in pieces of at most 1 GiB: 2.5 GiB takes
// pieces of 1, 1 and 0.5 when each is written in full.
bool WriteAll(HANDLE file, const char* data, size_t size) {
  while (size > 0) {
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(file, data, chunk, &written, nullptr)) return false;
    data += written;
    size -= written;
  }
  return true;
}

}  // namespace

bool ReadFileToString(const std::string& path, std::string* out, size_t max_bytes) {
  out->clear();
  // Sharing read, write and delete lets others go on writing, renaming or replacing the file
  // during the read.
  HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  char buffer[4096];
  bool ok = true;
  while (out->size() < max_bytes) {
    DWORD want = static_cast<DWORD>(std::min(sizeof(buffer), max_bytes - out->size()));
    DWORD got = 0;
    if (!ReadFile(file, buffer, want, &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    out->append(buffer, got);
  }
  CloseHandle(file);
  return ok;
}

bool WriteFileAtomically(const std::string& path, const std::string& data) {
  std::string temp = path + ".tmp" + std::to_string(GetCurrentProcessId());
  std::wstring wide_temp = Wide(temp);
  // A share mode of 0 keeps others from opening the temporary file while it is being filled.
  HANDLE file = CreateFileW(wide_temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = WriteAll(file, data.data(), data.size()) && FlushFileBuffers(file);
  // The handle must be closed before the move, because it shares no delete access and an open one
  // would make the rename fail. CloseHandle stands first so that it also runs after a failed
  // write.
  ok = CloseHandle(file) && ok;
  if (ok) {
    ok = MoveFileExW(wide_temp.c_str(), Wide(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  }
  if (!ok) DeleteFileW(wide_temp.c_str());
  return ok;
}

bool IsWritableDirectory(const std::string& path) {
  DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY))
    return false;
  // The read-only attribute says nothing about folders; a probe file does.
  std::string probe = path;
  if (!probe.empty() && probe.back() != '\\' && probe.back() != '/') probe.push_back('\\');
  // Process and thread ids keep probes that run at the same time from meeting under one name.
  probe += ".probe" + std::to_string(GetCurrentProcessId()) + "_" +
           std::to_string(GetCurrentThreadId());
  // CREATE_NEW fails rather than touch a file already there, and the system deletes the probe when
  // its handle closes.
  HANDLE file = CreateFileW(Wide(probe).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

bool ListDirectory(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  std::string pattern = path;
  if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern.push_back('\\');
  // The search needs a wildcard: "C:/logs" becomes "C:/logs\*", and an empty path becomes "*", the
  // current folder.
  pattern.push_back('*');
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(Wide(pattern).c_str(), &entry);
  // A folder without a single entry, such as an empty drive root, reports "file not found" and
  // counts as an empty list; other errors mean that it is unreadable.
  if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
  do {
    std::string name = WideToUtf8(entry.cFileName);
    if (name == "." || name == "..") continue;
    names->push_back(name);
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  std::sort(names->begin(), names->end());
  return true;
}

bool ReadSymbolicLink(const std::string& path, std::string* target) {
  // Links are not part of this system's data on Windows.
  return false;
}

// Windows has no file modes: the library's folders lie in the user's own
// profile, whose access list every file inherits, which already keeps them
// from other users.
int PrivateFileOpenAppend(const std::string& path) { return FileOpenAppend(path); }

int PrivateFileCreate(const std::string& path) { return FileCreate(path); }

bool EnsurePrivateFile(const std::string& path) {
  if (FileExists(path)) return true;
  // Opening for append creates the file but does not empty one that another process made since the
  // check.
  int fd = FileOpenAppend(path);
  if (fd < 0) return false;
  FileClose(fd);
  return true;
}

bool CreatePrivateDirectoryPath(const std::string& path) { return xbase::CreateDirectoryPath(path); }

FileLock::~FileLock() { Release(); }

bool FileLock::Acquire(const std::string& path) {
  Release();
  int fd = FileOpenAppend(path);
  if (fd < 0) return false;
  HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  // The zeroed structure starts the range at offset 0, and the two maximum halves stretch it over
  // any length. A range may lie past the end of the file, so an empty lock file works. Without the
  // fail-immediately flag the call waits for the holder.
  OVERLAPPED at = {};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at)) {
    FileClose(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

void FileLock::Release() {
  if (fd_ < 0) return;
  HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
  OVERLAPPED at = {};
  // Unlocking must name the very range that was locked. The descriptor owns the handle, so closing
  // the descriptor is enough.
  UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &at);
  FileClose(fd_);
  fd_ = -1;
}

}  // namespace platform
}  // namespace xbase
