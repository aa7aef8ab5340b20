/*
 * Supplies clocks, thread helpers and descriptor-based file access from POSIX and Linux calls. The
 * functions keep no state of their own: a failed file call leaves its reason in errno, which
 * LastError reads, so a caller must ask before another call changes it. File opens, reads and
 * writes interrupted by a signal are started again, so callers do not see EINTR from them.
 */
#include "base/platform/platform.h"

#include <errno.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace xbase {
namespace platform {

int64_t MonotonicMicros() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds and nanoseconds join as microseconds: 3 s and 5000000 ns give 3005000.
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

int64_t UnixMicros() {
  timespec ts;
  // This clock jumps when the system time is set, so measure durations with MonotonicMicros
  // instead.
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

uint32_t CurrentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

void YieldThread() { sched_yield(); }

void ReleaseFreeHeap() {
#if defined(__GLIBC__)
  // The argument 0 asks for no spare room to be kept at the top of the heap.
  malloc_trim(0);
#endif
}

void SetCurrentThreadName(const std::string& name) {
  // Linux keeps 15 bytes and a terminator; a longer name is refused whole.
  constexpr size_t kMaxThreadName = 15;
  pthread_setname_np(pthread_self(), name.substr(0, kMaxThreadName).c_str());
}

bool GetEnv(const char* name, std::string* value) {
  const char* v = std::getenv(name);
  // A variable set to nothing still returns true, with an empty value.
  if (v == nullptr) return false;
  *value = v;
  return true;
}

LocalTime CurrentLocalTime() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm parts;
  localtime_r(&ts.tv_sec, &parts);
  // tm counts years from 1900 and months from 0, so 125 and 0 become 2025 and 1. The milliseconds
  // come from the same clock reading as the seconds, so the two agree.
  return LocalTime{parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                   parts.tm_min,         parts.tm_sec,     static_cast<int>(ts.tv_nsec / 1000000)};
}

int FileOpenAppend(const std::string& path) {
  int fd;
  do {
    // With O_APPEND the system moves to the current end before each write, so lines from several
    // writers do not overwrite one another on a local file system. The mode is further cut by the
    // process's umask.
    fd = open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int FileOpenRead(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int FileCreate(const std::string& path) {
  int fd;
  do {
    fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool FileWrite(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// May return fewer bytes than asked before the end of the file; a caller that needs them all reads
// on until 0.
int64_t FileRead(int fd, void* data, size_t size) {
  ssize_t n;
  do {
    n = read(fd, data, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

int64_t FileSize(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

bool FileSeek(int fd, int64_t offset) { return lseek(fd, offset, SEEK_SET) == offset; }

void FileClose(int fd) {
  // A failed open's -1 can be passed here and is ignored.
  if (fd >= 0) close(fd);
}

bool FileDelete(const std::string& path) { return unlink(path.c_str()) == 0; }

bool FileRename(const std::string& from, const std::string& to) {
  // rename swaps the name in one step but fails when the two paths lie on different file systems.
  return rename(from.c_str(), to.c_str()) == 0;
}

bool FileIdOf(int fd, FileId* id) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  // Device and inode together name the file, so the id survives a rename and is shared by hard
  // links.
  id->volume = static_cast<uint64_t>(st.st_dev);
  id->index = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool PathFileId(const std::string& path, FileId* id) {
  struct stat st;
  // stat follows symbolic links, so a link's path yields its target's id, matching what FileIdOf
  // gives for a descriptor opened through that link.
  if (stat(path.c_str(), &st) != 0) return false;
  id->volume = static_cast<uint64_t>(st.st_dev);
  id->index = static_cast<uint64_t>(st.st_ino);
  return true;
}

bool AppendKeepsFileOpen() { return true; }

bool FileExists(const std::string& path) {
  struct stat st;
  // Folders, devices and pipes by that name give false; a link counts by its target.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

CreateDirectoryResult DirectoryCreate(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0) return CreateDirectoryResult::kCreated;
  // DirectoryExists may change errno, so mkdir's error is kept and put back for LastError.
  int error = errno;
  if (error == EEXIST && DirectoryExists(path)) return CreateDirectoryResult::kExists;
  errno = error;
  return CreateDirectoryResult::kFailed;
}

int LastError() { return errno; }

std::string ErrorText(int error) {
  char buffer[256];
  // The GNU form returns the text, which may not be in the buffer.
  const char* text = strerror_r(error, buffer, sizeof(buffer));
  return text != nullptr ? text : "";
}

}  // namespace platform
}  // namespace xbase
