/*
 * Reads and replaces whole files, lists folders and locks between processes through POSIX calls.
 * Opens that may create a file go through one helper with the owner-only mode, which the kernel
 * applies at creation and ignores for a file already there. Interrupted reads, writes and lock
 * waits are repeated; other failures come back as false or -1.
 */
#include "base/platform/file_system.h"

#include "base/platform/platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <climits>

namespace xbase {
namespace platform {

namespace {

constexpr mode_t kPrivateFileMode = 0600;
constexpr mode_t kPrivateFolderMode = 0700;

int OpenRetrying(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A write may take fewer bytes than asked, so the loop steps past those taken and asks again.
// After false, part of the data may already be written.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool ReadFileToString(const std::string& path, std::string* out, size_t max_bytes) {
  out->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  bool ok = true;
  // A longer file is cut at the limit and still counts as read: with a limit of 5000, a full first
  // read of 4096 leaves 904 to ask for.
  while (out->size() < max_bytes) {
    size_t want = std::min(sizeof(buffer), max_bytes - out->size());
    ssize_t n = read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    out->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

bool WriteFileAtomically(const std::string& path, const std::string& data) {
  std::string temp = path + ".tmp" + std::to_string(getpid());
  int fd = OpenRetrying(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return false;
  // The data is flushed before the rename, or a crash could leave the final name on a file with
  // missing content.
  bool ok = WriteAll(fd, data.data(), data.size()) && fsync(fd) == 0;
  // close stands first so that it also runs after a failed write.
  ok = close(fd) == 0 && ok;
  if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temp.c_str());
  return ok;
}

bool IsWritableDirectory(const std::string& path) {
  return DirectoryExists(path) && access(path.c_str(), W_OK | X_OK) == 0;
}

bool ListDirectory(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return false;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    names->push_back(name);
  }
  closedir(dir);
  std::sort(names->begin(), names->end());
  return true;
}

bool ReadSymbolicLink(const std::string& path, std::string* target) {
  char buffer[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buffer, sizeof(buffer));
  // readlink cuts a long target without an error, so a result that fills the buffer is refused as
  // possibly cut.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(buffer)) return false;
  target->assign(buffer, static_cast<size_t>(n));
  return true;
}

int PrivateFileOpenAppend(const std::string& path) {
  return OpenRetrying(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, kPrivateFileMode);
}

int PrivateFileCreate(const std::string& path) {
  return OpenRetrying(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
}

bool EnsurePrivateFile(const std::string& path) {
  // Without O_TRUNC, a file already there keeps its content.
  int fd = OpenRetrying(path, O_WRONLY | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Makes the folders from the outermost inwards: "/a//b" tries "/a", then "/a//b". Folders made
// before a failure stay.
bool CreatePrivateDirectoryPath(const std::string& path) {
  if (path.empty()) return false;
  if (DirectoryExists(path)) return true;
  // Every prefix that ends before a separator, then the whole path.
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    if (path[i - 1] == '/') continue;  // Repeated separators, or the root.
    std::string prefix = path.substr(0, i);
    if (mkdir(prefix.c_str(), kPrivateFolderMode) == 0) continue;
    // The check below calls stat, which may overwrite errno; the caller should see mkdir's error.
    int error = errno;
    if (error == EEXIST && DirectoryExists(prefix)) continue;
    errno = error;
    return false;
  }
  return true;
}

FileLock::~FileLock() { Release(); }

// The lock belongs to this open of the file, so a second FileLock on the same path waits even
// within one process. Acquiring again first drops the lock already held.
bool FileLock::Acquire(const std::string& path) {
  Release();
  int fd = OpenRetrying(path, O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return false;
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd);
      return false;
    }
  }
  fd_ = fd;
  return true;
}

void FileLock::Release() {
  if (fd_ < 0) return;
  flock(fd_, LOCK_UN);
  close(fd_);
  fd_ = -1;
}

}  // namespace platform
}  // namespace xbase
