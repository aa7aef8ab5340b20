#ifndef BASE_PLATFORM_PLATFORM_H_
#define BASE_PLATFORM_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <string>

// The operating-system calls the foundation needs. One implementation per
// platform (platform_posix.cc today); nothing above this layer calls the
// operating system for these.
namespace xbase {
namespace platform {

// Real monotonic time in microseconds since an arbitrary origin.
int64_t MonotonicMicros();
// Real wall-clock time in microseconds since 1970.
int64_t UnixMicros();
// The operating-system id of the calling thread.
uint32_t CurrentThreadId();
// Gives up the rest of the time slice (a wait of zero length).
void YieldThread();
// Names the calling thread for debuggers and tools (cut to what the system
// keeps: 15 bytes on Linux).
void SetCurrentThreadName(const std::string& name);
// Reads an environment variable; false when it is not set.
bool GetEnv(const char* name, std::string* value);
// Hands the heap's free pages back to the system. The allocator keeps what
// ended threads freed, spread over its per-thread arenas, for threads that
// may never come; a process whose threads come and go grows by it.
void ReleaseFreeHeap();

// Local calendar time (the system's time zone) of the current moment.
struct LocalTime {
  int year;
  int month;   // 1 to 12
  int day;     // 1 to 31
  int hour;
  int minute;
  int second;
  int millisecond;
};
LocalTime CurrentLocalTime();

// Files by UTF-8 path. Descriptors are -1 on failure; every call keeps the
// error number of its failure for LastError().
// Opens for appending, read-write, created when missing.
int FileOpenAppend(const std::string& path);
int FileOpenRead(const std::string& path);
// Opens for writing, created when missing, emptied when present.
int FileCreate(const std::string& path);
// Writes all bytes, retrying partial writes; false on an error.
bool FileWrite(int fd, const void* data, size_t size);
// Bytes read (0 at the end), or -1 on an error.
int64_t FileRead(int fd, void* data, size_t size);
// Size of an open file, or -1.
int64_t FileSize(int fd);
bool FileSeek(int fd, int64_t offset);
void FileClose(int fd);
bool FileDelete(const std::string& path);
// Replaces `to` if it exists.
bool FileRename(const std::string& from, const std::string& to);
bool FileExists(const std::string& path);
// Which file an open descriptor or a path stands for: equal ids, one file.
struct FileId {
  uint64_t volume = 0;
  uint64_t index = 0;
  bool operator==(const FileId& other) const {
    return volume == other.volume && index == other.index;
  }
};
bool FileIdOf(int fd, FileId* id);
bool PathFileId(const std::string& path, FileId* id);
// True where an appending writer may keep its file open between lines: the
// file can then still be replaced and its folder removed by others. Where
// an open file keeps its folder from being removed, writers reopen per line.
bool AppendKeepsFileOpen();
bool DirectoryExists(const std::string& path);
enum class CreateDirectoryResult { kCreated, kExists, kFailed };
// kExists only when a directory is already there (also when another
// process made it meanwhile); something else by that name is kFailed.
CreateDirectoryResult DirectoryCreate(const std::string& path);

// The calling thread's last error number and its text.
int LastError();
std::string ErrorText(int error);

}  // namespace platform
}  // namespace xbase

#endif  // BASE_PLATFORM_PLATFORM_H_
