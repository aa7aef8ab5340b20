#ifndef BASE_PLATFORM_FILE_SYSTEM_H_
#define BASE_PLATFORM_FILE_SYSTEM_H_

#include <cstddef>
#include <string>
#include <vector>

// File and folder operations of the operating system beyond those of
// platform.h. Paths are UTF-8 with '/' as the separator.
namespace xbase {
namespace platform {

// Reads at most `max_bytes` of a file; false when it cannot be opened or read.
bool ReadFileToString(const std::string& path, std::string* out,
                      size_t max_bytes = 1 << 20);
// Replaces the file's content in one step: writes a temporary file beside it
// and renames it over the old one, so a reader never sees half a file.
bool WriteFileAtomically(const std::string& path, const std::string& data);
// True when the folder exists and the process may create files in it.
bool IsWritableDirectory(const std::string& path);
// Names in a folder (without "." and ".."), sorted; false when unreadable.
bool ListDirectory(const std::string& path, std::vector<std::string>* names);
// The target of a symbolic link, as stored in the link.
bool ReadSymbolicLink(const std::string& path, std::string* target);

// An exclusive lock on a lock file, shared by every process that opens the
// same file. The file is created when missing. Released on destruction.
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Blocks until the lock is held; false when the file cannot be opened.
  bool Acquire(const std::string& path);
  void Release();

 private:
  int fd_ = -1;
};

}  // namespace platform
}  // namespace xbase

#endif  // BASE_PLATFORM_FILE_SYSTEM_H_
