#include "base/log/log_impl.h"

#include <cstdio>

#include "base/lazy_singleton.h"
#include "base/platform/platform.h"
#include "base/text/path.h"
#include "base/text/string_printf.h"
#include "base/text/utf.h"

namespace xbase {

namespace {

constexpr char kLogMagic[] = "XLOGv1.0";
constexpr int kDefaultFlags = kLogFlagDate | kLogFlagTime;
constexpr char kOldSuffix[] = ".old";

// Copies everything from the reader's position to its end.
bool CopyToEnd(int from, int to) {
  char chunk[kLogTrimCopyChunk];
  for (;;) {
    int64_t n = platform::FileRead(from, chunk, sizeof(chunk));
    if (n < 0) return false;
    if (n == 0) return true;
    if (!platform::FileWrite(to, chunk, static_cast<size_t>(n))) return false;
  }
}

}  // namespace

Log_Impl::Log_Impl() : flags_(kDefaultFlags) {}

Log_Impl::~Log_Impl() = default;

const char* Log_Impl::Magic() { return kLogMagic; }

void Log_Impl::SetFlags(int bits) {
  if (bits & kLogFlagDescriptor) return;  // Only SetDescriptor enters that mode.
  flags_.fetch_or(bits);
}

void Log_Impl::ClearFlags(int bits) {
  if (bits & kLogFlagDescriptor) return;  // Only SetDirectory leaves that mode.
  flags_.fetch_and(~bits);
}

void Log_Impl::SetLevel(uint32_t level) { level_.store(level); }

uint32_t Log_Impl::GetLevel() { return level_.load(std::memory_order_relaxed); }

void Log_Impl::SetFileName(const wchar_t* name) {
  if (name == nullptr) return;
  std::lock_guard<std::mutex> hold(names_lock_);
  file_name_ = name;
}

const wchar_t* Log_Impl::GetDirectory() {
  if (flags_.load() & kLogFlagDescriptor) return nullptr;
  std::lock_guard<std::mutex> hold(names_lock_);
  return directory_.c_str();
}

void Log_Impl::SetDirectory(const wchar_t* directory) {
  if (directory == nullptr) return;
  {
    std::lock_guard<std::mutex> hold(names_lock_);
    directory_ = directory;
  }
  descriptor_.store(-1);
  flags_.fetch_and(~kLogFlagDescriptor);
}

void Log_Impl::SetDescriptor(int descriptor) {
  if (descriptor < 0) return;
  {
    std::lock_guard<std::mutex> hold(names_lock_);
    directory_.clear();
    file_name_.clear();
  }
  descriptor_.store(descriptor);
  flags_.fetch_or(kLogFlagDescriptor);
}

int Log_Impl::GetDescriptor() {
  return (flags_.load() & kLogFlagDescriptor) ? descriptor_.load() : -1;
}

void Log_Impl::Write(uint32_t level, const char* file, int line, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteV(level, file, line, format, args);
  va_end(args);
}

std::string Log_Impl::FilePath() {
  int flags = flags_.load();
  if (flags & kLogFlagDescriptor) return std::string();
  std::wstring directory;
  std::wstring file_name;
  {
    std::lock_guard<std::mutex> hold(names_lock_);
    directory = directory_;
    file_name = file_name_;
  }
  std::string name = WideToUtf8(file_name) + ".log";
  if (!(flags & kLogFlagNoDatePrefix)) {
    platform::LocalTime now = platform::CurrentLocalTime();
    char prefix[32];
    std::snprintf(prefix, sizeof(prefix), "%04d%02d%02d_", now.year, now.month, now.day);
    name = prefix + name;
  }
  return ReplaceFileName(WideToUtf8(directory), name);
}

std::string Log_Impl::BuildHeader(int saved_errno) {
  int flags = flags_.load();
  platform::LocalTime now = platform::CurrentLocalTime();
  char part[64];
  std::string header = "[";
  if (flags & kLogFlagMilliseconds) {
    std::snprintf(part, sizeof(part), "%02d-%02d %02d:%02d:%02d:%03d", now.month, now.day,
                  now.hour, now.minute, now.second, now.millisecond);
    header += part;
  } else {
    bool date = (flags & kLogFlagDate) != 0;
    if (date) {
      std::snprintf(part, sizeof(part), "%02d-%02d", now.month, now.day);
      header += part;
    }
    if (flags & kLogFlagTime) {
      std::snprintf(part, sizeof(part), "%s%02d:%02d:%02d", date ? " " : "", now.hour,
                    now.minute, now.second);
      header += part;
    }
  }
  std::snprintf(part, sizeof(part), " %u", platform::CurrentThreadId());
  header += part;
  if (flags & kLogFlagErrnoText) {
    std::snprintf(part, sizeof(part), " {%d:", saved_errno);
    header += part + platform::ErrorText(saved_errno) + "}";
  } else if (flags & kLogFlagErrno) {
    std::snprintf(part, sizeof(part), " {%d}", saved_errno);
    header += part;
  }
  header += "] ";
  return header;
}

void Log_Impl::WriteV(uint32_t level, const char* file, int line, const char* format,
                      va_list args) {
  int saved_errno = platform::LastError();
  uint32_t threshold = level_.load(std::memory_order_relaxed);
  if (threshold == 0 || level > threshold) return;

  int descriptor = -1;
  std::string path;
  if (flags_.load() & kLogFlagDescriptor) {
    descriptor = descriptor_.load();
    if (descriptor < 0) return;
  } else {
    path = FilePath();
    if (path.empty()) return;
  }

  // Formatting stays outside the lock. A message too long to format is
  // dropped; its header and line end are still written.
  std::string text;
  if (file != nullptr) text = BuildHeader(saved_errno);
  if (format != nullptr) StringAppendV(&text, format, args);
  text.push_back('\n');

  AutoLock hold(lock_);
  if (descriptor >= 0) {
    platform::FileWrite(descriptor, text.data(), text.size());
    return;
  }
  // Opened under the lock, so that a line never goes to a file TrimFile
  // has just replaced.
  int fd = platform::FileOpenAppend(path);
  if (fd < 0) return;
  platform::FileWrite(fd, text.data(), text.size());
  platform::FileClose(fd);
}

void Log_Impl::TrimFile() {
  std::string path = FilePath();
  if (path.empty()) return;
  int in = platform::FileOpenRead(path);
  if (in < 0) {
    platform::FileClose(platform::FileOpenAppend(path));
    return;
  }
  int64_t size = platform::FileSize(in);
  if (size < kLogTrimThreshold || !platform::FileSeek(in, size - kLogTrimKeep)) {
    platform::FileClose(in);
    return;
  }
  std::string old_path = path + kOldSuffix;
  int out = platform::FileCreate(old_path);
  if (out < 0) {
    platform::FileClose(in);
    return;
  }
  bool replaced = false;
  if (CopyToEnd(in, out)) {
    AutoLock hold(lock_);
    // Lines written during the copy belong to the new file too.
    replaced = CopyToEnd(in, out) && platform::FileRename(old_path, path);
  }
  platform::FileClose(out);
  platform::FileClose(in);
  if (!replaced) platform::FileDelete(old_path);
}

LogInterface* GetLog() { return GetLogImpl(); }

Log_Impl* GetLogImpl() { return LazySingleton<Log_Impl>::Get(); }

}  // namespace xbase
