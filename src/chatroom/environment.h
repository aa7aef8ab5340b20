#ifndef CHATROOM_ENVIRONMENT_H_
#define CHATROOM_ENVIRONMENT_H_

#include <cstdint>
#include <functional>
#include <string>

#include "base/synchronization/lock.h"
#include "base/time/time.h"

// Where the library keeps its files, how its log is set up, and the system
// facts it reports. Paths are UTF-8 and use '/' as the separator.
namespace vel_chatroom {

// The folder name used when the application gives none.
extern const char kDefaultDataFolderName[];
// The sub-folder of the application's folder that holds the library's files.
extern const char kLibraryDataFolder[];
extern const char kLogFileName[];
// The time between two log maintenance runs (ten minutes).
extern const xbase::Duration kLogTrimInterval;

// The process-wide record of where the application-data folder lies: the
// folder the application named, the folder that holds it, and the folder of
// the library's own module. Set at the first enter, read afterwards from any
// thread.
class DataLocationConf {
 public:
  static DataLocationConf* GetInstance();

  DataLocationConf() = default;
  DataLocationConf(const DataLocationConf&) = delete;
  DataLocationConf& operator=(const DataLocationConf&) = delete;
  virtual ~DataLocationConf() = default;

  // Both append '/' to a non-empty text that lacks one.
  void SetBaseDirectory(const std::string& directory);
  void SetModuleDirectory(const std::string& directory);
  void SetFolderName(const std::string& name);

  std::string folder_name() const;
  std::string base_directory() const;
  std::string module_directory() const;

  // Forgets everything, for tests.
  void ResetForTesting();

 private:
  mutable xbase::Lock lock_;  // Guards the three texts.
  std::string folder_name_;
  std::string base_directory_;
  std::string module_directory_;
};

// Takes the application's folder text (the enter request's "102"): a bare
// name becomes a folder in the per-user data folder; a full path (see
// internal::IsFullPathText) names its last component as the folder. Also
// records the library's module folder.
void ConfigureDataLocation(const std::string& text);

// base directory + folder name + "/VEL/", created on the way. Never empty;
// a creation failure is logged and the path returned anyway.
std::string AppDataDirectory();

// The per-user local application-data folder, ending with '/'; empty when
// the system gives none.
std::string LocalAppDataDirectory();

// Points the log at "vel_chatroom.log" in the application-data folder with
// the given level.
void SetupLog(uint32_t level);

// Runs the log maintenance once, then hands itself to `post_delayed` to run
// again after kLogTrimInterval (the caller posts it to the global thread;
// the chain ends when that thread no longer runs tasks).
using DelayedPoster = std::function<void(std::function<void()> task, xbase::Duration delay)>;
void TrimLogPeriodically(const DelayedPoster& post_delayed);

// major × 100 + minor of the kernel release; -1 when unknown (asked again
// at the next call until it succeeds).
int32_t OsVersionNumber();
// The C library's version as four numbers joined by dots ("2.36.0.0"), or
// empty. It stands where the system library's file version is reported.
std::string NtdllVersion();

// Sets the process locale the first enter asks for: "chs" on Windows;
// nothing on POSIX, which has no such locale.
void SetProcessLocale();

namespace internal {
// True when the folder text is a full path: it holds a backslash on
// Windows (a '/' alone is part of a folder name there), a '/' on POSIX.
bool IsFullPathText(const std::string& text);
// The version number of a kernel release text ("6.1.0-18-amd64" -> 601), -1
// when it does not start with major.minor.
int32_t OsVersionNumberFromRelease(const std::string& release);
// "2.36" -> "2.36.0.0"; empty for a text that does not start with a number.
std::string FourPartVersion(const std::string& version);
}  // namespace internal

}  // namespace vel_chatroom

#endif  // CHATROOM_ENVIRONMENT_H_
