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
// and renames it over the old one, so a reader never sees half a file. The
// new file is private (see below).
bool WriteFileAtomically(const std::string& path, const std::string& data);
// True when the folder exists and the process may create files in it.
bool IsWritableDirectory(const std::string& path);
// Names in a folder (without "." and ".."), sorted; false when unreadable.
bool ListDirectory(const std::string& path, std::vector<std::string>* names);
// The target of a symbolic link, as stored in the link.
bool ReadSymbolicLink(const std::string& path, std::string* target);

// Files and folders that hold the user's data (the log, the key store, the
// device-id store) are made private: readable by the owner alone where the
// system has file modes (0600 files, 0700 folders). Only what these calls
// create gets that mode; files and folders already there keep theirs.
//
// FileOpenAppend and FileCreate of platform.h, creating a private file.
int PrivateFileOpenAppend(const std::string& path);
int PrivateFileCreate(const std::string& path);
// Creates the file, empty and private, when it is missing; true when it
// exists afterwards.
bool EnsurePrivateFile(const std::string& path);
// Creates every missing folder along `path`, each private; true when the
// whole path is a folder afterwards (also when another process made part
// of it meanwhile).
bool CreatePrivateDirectoryPath(const std::string& path);

// An exclusive lock on a lock file, shared by every process that opens the
// same file. The file is created when missing, private. Released on
// destruction.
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
