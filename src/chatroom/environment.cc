/*
 * Works out the folder that holds the library's files, points the log at it and reads system
 * version numbers. ConfigureDataLocation() splits the application's text into a base and a folder
 * name and stores both in the single DataLocationConf; AppDataDirectory() later joins them, and
 * SetupLog() builds on that path. Configuration therefore has to come before SetupLog(), or the
 * log is pointed below the current directory. Each setter and getter takes the record's lock for
 * its own call, and the version cache has a separate lock.
 */
#include "chatroom/environment.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/lazy_singleton.h"
#include "base/log/log.h"
#include "base/log/log_impl.h"
#include "base/platform/file_system.h"
#include "base/platform/platform.h"
#include "base/platform/system_facts.h"
#include "base/text/path.h"
#include "base/text/utf.h"

namespace vel_chatroom {

const char kDefaultDataFolderName[] = "Korvale";
const char kLibraryDataFolder[] = "VEL/";
const char kLogFileName[] = "vel_chatroom.log";
const xbase::Duration kLogTrimInterval = xbase::Duration::FromSeconds(600);

namespace {

const wchar_t kLogBaseName[] = L"vel_chatroom";
// Before the location is configured the library's folder is relative to the
// current directory.
const char kCurrentDirectory[] = "./";

// Empty stays empty: a slash added to an unset base would turn the relative path into one at the
// file system's root.
std::string WithTrailingSlash(const std::string& directory) {
  if (!directory.empty() && directory.back() != '/') return directory + "/";
  return directory;
}

// What the operating-system version query remembers once it has succeeded.
struct OsVersionCache {
  xbase::Lock lock;  // Guards known and number.
  bool known = false;
  int32_t number = -1;
};

// The cache is made at the first call and never deleted, so a thread still running during the
// process's teardown finds its lock intact.
OsVersionCache& OsVersion() {
  static OsVersionCache* cache = new OsVersionCache();
  return *cache;
}

}  // namespace

DataLocationConf* DataLocationConf::GetInstance() {
  return xbase::LazySingleton<DataLocationConf>::Get();
}

void DataLocationConf::SetBaseDirectory(const std::string& directory) {
  xbase::AutoLock hold(lock_);
  base_directory_ = WithTrailingSlash(directory);
}

void DataLocationConf::SetModuleDirectory(const std::string& directory) {
  xbase::AutoLock hold(lock_);
  module_directory_ = WithTrailingSlash(directory);
}

void DataLocationConf::SetFolderName(const std::string& name) {
  xbase::AutoLock hold(lock_);
  folder_name_ = name;
}

std::string DataLocationConf::folder_name() const {
  xbase::AutoLock hold(lock_);
  return folder_name_;
}

std::string DataLocationConf::base_directory() const {
  xbase::AutoLock hold(lock_);
  return base_directory_;
}

std::string DataLocationConf::module_directory() const {
  xbase::AutoLock hold(lock_);
  return module_directory_;
}

void DataLocationConf::ResetForTesting() {
  xbase::AutoLock hold(lock_);
  folder_name_.clear();
  base_directory_.clear();
  module_directory_.clear();
}

void ConfigureDataLocation(const std::string& text) {
  DataLocationConf* conf = DataLocationConf::GetInstance();
  if (!internal::IsFullPathText(text)) {
    conf->SetBaseDirectory(LocalAppDataDirectory());
    conf->SetFolderName(text.empty() ? kDefaultDataFolderName : text);
  } else {
    // A full path whose last component is the folder; either separator
    // splits it. Components keep the separator that followed them, written
    // as '/'.
    std::vector<std::string> components = xbase::SplitPath(text);
    for (std::string& component : components)
      std::replace(component.begin(), component.end(), '\\', '/');
    // For a bare root there is no component to use as the folder, so the base and folder name
    // already recorded stay as they are.
    bool only_root = components.size() == 1 && components[0] == "/";
    if (!components.empty() && !only_root) {
      std::string base;
      // Everything but the last component forms the base: "C:\", "data\" and "Foo" give the base
      // "C:/data/" and the folder "Foo".
      for (size_t i = 0; i + 1 < components.size(); ++i) base += components[i];
      // A single component after the root keeps the root as its base.
      if (components.size() == 1 && components[0][0] == '/') base = "/";
      conf->SetBaseDirectory(base);
      std::string folder;
      // The last component may still carry a leading or trailing separator; "/Foo" and "Foo/" both
      // become "Foo". If nothing remains, the default name is used.
      for (char c : components.back()) {
        if (c != '/') folder.push_back(c);
      }
      conf->SetFolderName(folder.empty() ? kDefaultDataFolderName : folder);
    }
  }
  // Done for every kind of text, even a bare root. Replacing the file name with nothing leaves
  // just the module's directory.
  conf->SetModuleDirectory(xbase::ReplaceFileName(xbase::platform::ModuleFilePath(), ""));
}

std::string AppDataDirectory() {
  DataLocationConf* conf = DataLocationConf::GetInstance();
  std::string prefix = conf->base_directory() + conf->folder_name();
  // Base "/home/u/" and folder "Foo" give "/home/u/Foo/VEL/"; with both empty the result is
  // "./VEL/".
  std::string path = (prefix.empty() ? kCurrentDirectory : prefix + "/") + kLibraryDataFolder;
  if (xbase::platform::DirectoryExists(path)) return path;
  // Private: the log there holds the device's identifiers.
  if (!xbase::platform::CreatePrivateDirectoryPath(path))
    XLOG(xbase::kLogError, "Failed to create app data directory!!!");
  return path;
}

std::string LocalAppDataDirectory() { return xbase::platform::LocalAppDataDirectory(); }

void SetupLog(uint32_t level) {
  std::string log_path = AppDataDirectory() + kLogFileName;
  // The path contains at least the '/' that ends kLibraryDataFolder, so rfind() finds one; the + 1
  // keeps that slash in the directory.
  std::string directory = log_path.substr(0, log_path.rfind('/') + 1);
  xbase::LogInterface* log = xbase::GetLog();
  log->SetDirectory(xbase::Utf8ToWide(directory).c_str());
  log->SetFileName(kLogBaseName);
  log->SetFlags(xbase::kLogFlagNoDatePrefix);
  log->SetLevel(level);
}

void TrimLogPeriodically(const DelayedPoster& post_delayed) {
  xbase::GetLogImpl()->TrimFile();
  // An empty poster means a single trim with no repetition.
  if (!post_delayed) return;
  // The task runs after this call has returned, so it owns a copy of the poster instead of
  // referring to the caller's.
  DelayedPoster again = post_delayed;
  post_delayed([again] { TrimLogPeriodically(again); }, kLogTrimInterval);
}

int32_t OsVersionNumber() {
  OsVersionCache& cache = OsVersion();
  // Held during the query as well, so threads that arrive together ask the system once and share a
  // successful answer.
  xbase::AutoLock hold(cache.lock);
  if (!cache.known) {
    std::string name;
    std::string release;
    if (xbase::platform::OsRelease(&name, &release)) {
      cache.number = internal::OsVersionNumberFromRelease(release);
      // A release text that cannot be parsed counts as a failure and is not remembered.
      cache.known = cache.number >= 0;
    }
  }
  return cache.known ? cache.number : -1;
}

std::string NtdllVersion() { return internal::FourPartVersion(xbase::platform::CLibraryVersion()); }

namespace internal {

int32_t OsVersionNumberFromRelease(const std::string& release) {
  return xbase::platform::internal::ReleaseNumber(release);
}

std::string FourPartVersion(const std::string& version) {
  long parts[4] = {0, 0, 0, 0};
  size_t pos = 0;
  if (!xbase::platform::internal::ReadDecimal(version, &pos, &parts[0])) return "";
  for (int i = 1; i < 4 && pos < version.size() && version[pos] == '.'; ++i) {
    ++pos;
    if (!xbase::platform::internal::ReadDecimal(version, &pos, &parts[i])) break;
  }
  char text[64];
  std::snprintf(text, sizeof(text), "%ld.%ld.%ld.%ld", parts[0], parts[1], parts[2], parts[3]);
  return text;
}

}  // namespace internal

}  // namespace vel_chatroom
