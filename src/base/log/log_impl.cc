#include "base/log/log_impl.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "base/lazy_singleton.h"
#include "base/platform/file_system.h"
#include "base/platform/platform.h"
#include "base/text/path.h"
#include "base/text/string_printf.h"
#include "base/text/utf.h"

namespace xbase {

namespace {

constexpr char kLogMagic[] = "XLOGv1.0";
constexpr int kDefaultFlags = kLogFlagDate | kLogFlagTime;
constexpr char kOldSuffix[] = ".old";
// The counted size is checked against the file itself after this many
// bytes of our own, so that lines other writers add are counted too.
constexpr int64_t kRemeasureBytes = 64 * 1024;
// A trim that failed is not tried again for this long (library clock).
constexpr int64_t kTrimRetryMicros = 1000000;
// How much of a repeated line its summary shows.
constexpr size_t kSummaryMessageBytes = 200;
// Set to anything but "" or "0", it copies every written line to stderr.
constexpr char kCopyToStderrVariable[] = "VEL_CHATROOM_LOG_STDERR";
constexpr int kStandardErrorFd = 2;

bool CopyToStderrWanted() {
  std::string value;
  return platform::GetEnv(kCopyToStderrVariable, &value) && !value.empty() && value != "0";
}

int64_t NowMicros() { return MonotonicTime::Now().InMicroseconds(); }

size_t SiteHash(const char* format, const char* file, int line) {
  uintptr_t h = reinterpret_cast<uintptr_t>(format) >> 3;
  h = h * 31 + (reinterpret_cast<uintptr_t>(file) >> 3);
  h = h * 31 + static_cast<uintptr_t>(static_cast<unsigned>(line));
  return static_cast<size_t>(h ^ (h >> 17));
}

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

Log_Impl::Log_Impl() : flags_(kDefaultFlags), copy_to_stderr_(CopyToStderrWanted()) {}

Log_Impl::~Log_Impl() {
  std::unique_lock<std::shared_mutex> gate(file_gate_);
  AutoLock hold(lock_);
  FlushSummariesLocked();
  CloseFileLocked();
}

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
  path_valid_ = false;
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
    path_valid_ = false;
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
    path_valid_ = false;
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
  const bool dated = !(flags & kLogFlagNoDatePrefix);
  int date = 0;
  platform::LocalTime now{};
  if (dated) {
    now = platform::CurrentLocalTime();
    date = now.year * 10000 + now.month * 100 + now.day;
  }
  std::wstring directory;
  std::wstring file_name;
  {
    // Built once per name and day: this runs for every line.
    std::lock_guard<std::mutex> hold(names_lock_);
    if (path_valid_ && path_date_ == date) return path_;
    directory = directory_;
    file_name = file_name_;
  }
  std::string name = WideToUtf8(file_name) + ".log";
  if (dated) {
    char prefix[32];
    std::snprintf(prefix, sizeof(prefix), "%04d%02d%02d_", now.year, now.month, now.day);
    name = prefix + name;
  }
  std::string path = ReplaceFileName(WideToUtf8(directory), name);
  std::lock_guard<std::mutex> hold(names_lock_);
  // Names that changed meanwhile leave the cache to the next call.
  if (directory == directory_ && file_name == file_name_) {
    path_ = path;
    path_date_ = date;
    path_valid_ = true;
  }
  return path;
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
  {
    // Counted before anything is built: a flood costs little.
    AutoLock hold(lock_);
    if (CountRepeat(format, file, line, NowMicros())) return;
  }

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
  const size_t header_size = text.size();
  if (format != nullptr) StringAppendV(&text, format, args);
  text.push_back('\n');

  {
    AutoLock hold(lock_);
    RepeatSlot& slot = repeats_[SiteHash(format, file, line) % kRepeatSlots];
    if (slot.format == format && slot.file == file && slot.line == line &&
        slot.message.empty()) {
      slot.message = text.substr(header_size, std::min(kSummaryMessageBytes,
                                                       text.size() - 1 - header_size));
    }
    if (!summaries_.empty()) text = TakeSummaries() + text;
    if (copy_to_stderr_) platform::FileWrite(kStandardErrorFd, text.data(), text.size());
    if (descriptor >= 0) {
      platform::FileWrite(descriptor, text.data(), text.size());
      return;
    }
  }
  Append(path, text);
}

void Log_Impl::Append(const std::string& path, const std::string& text) {
  {
    // The common case under the shared gate: threads that log at once do
    // not queue behind each other's system calls, and none can close or
    // replace the file meanwhile.
    std::shared_lock<std::shared_mutex> gate(file_gate_);
    if (AppendShared(path, text)) return;
  }
  // Opening, trimming, a file that has grown to its limit: one at a time.
  std::unique_lock<std::shared_mutex> gate(file_gate_);
  AutoLock hold(lock_);
  AppendLocked(path, text);
}

bool Log_Impl::AppendShared(const std::string& path, const std::string& text) {
  const int64_t size = static_cast<int64_t>(text.size());
  int fd = -1;
  platform::FileId id;
  bool measure = false;
  {
    AutoLock hold(lock_);
    if (open_fd_ < 0 || path != open_path_ || path != counted_path_) return false;
    fd = open_fd_;
    id = open_id_;
    measure = file_bytes_ < 0 || unmeasured_bytes_ >= kRemeasureBytes;
  }
  platform::FileId now;
  if (!platform::PathFileId(path, &now) || !(now == id)) return false;
  const int64_t measured = measure ? platform::FileSize(fd) : -1;
  {
    AutoLock hold(lock_);
    if (measure) {
      file_bytes_ = std::max<int64_t>(measured, 0);
      unmeasured_bytes_ = 0;
    }
    if (file_bytes_ < 0 || file_bytes_ + size > kLogSizeLimit) return false;
    // Counted before the write, so that threads writing at once see each
    // other's lines against the limit.
    file_bytes_ += size;
    unmeasured_bytes_ += size;
  }
  if (!platform::FileWrite(fd, text.data(), text.size())) {
    AutoLock hold(lock_);
    file_bytes_ = -1;
  }
  return true;
}

bool Log_Impl::CountRepeat(const char* format, const char* file, int line, int64_t now) {
  lock_.AssertAcquired();
  if (next_window_end_ >= 0 && now >= next_window_end_) QueueEndedWindows(now);
  RepeatSlot& slot = repeats_[SiteHash(format, file, line) % kRepeatSlots];
  const bool same_site =
      slot.lines > 0 && slot.format == format && slot.file == file && slot.line == line;
  if (same_site && now - slot.window_start < kLogRepeatWindowMicros) {
    if (++slot.lines <= kLogRepeatBurst) return false;
    ++slot.suppressed;
    const int64_t end = slot.window_start + kLogRepeatWindowMicros;
    if (next_window_end_ < 0 || end < next_window_end_) next_window_end_ = end;
    return true;
  }
  // Another site takes the slot, or this site's window has ended.
  QueueSummary(&slot);
  slot.format = format;
  slot.file = file;
  slot.line = line;
  slot.window_start = now;
  slot.lines = 1;
  slot.suppressed = 0;
  slot.message.clear();
  return false;
}

void Log_Impl::QueueSummary(RepeatSlot* slot) {
  lock_.AssertAcquired();
  if (slot->suppressed == 0) return;
  std::string text;
  if (slot->file != nullptr) text = BuildHeader(0);
  text += slot->message;
  char count[48];
  std::snprintf(count, sizeof(count), " ... repeated %u times\n", slot->suppressed);
  text += count;
  summaries_.push_back(std::move(text));
  slot->suppressed = 0;
}

void Log_Impl::QueueEndedWindows(int64_t now) {
  lock_.AssertAcquired();
  int64_t next = -1;
  for (RepeatSlot& slot : repeats_) {
    if (slot.suppressed == 0) continue;
    const int64_t end = slot.window_start + kLogRepeatWindowMicros;
    if (now >= 0 && now < end) {
      if (next < 0 || end < next) next = end;
      continue;
    }
    QueueSummary(&slot);
    // A window that has ended starts afresh with the site's next line.
    if (now >= 0) slot.lines = 0;
  }
  next_window_end_ = next;
}

std::string Log_Impl::TakeSummaries() {
  lock_.AssertAcquired();
  std::string text;
  for (const std::string& summary : summaries_) text += summary;
  summaries_.clear();
  return text;
}

void Log_Impl::FlushSummariesLocked() {
  lock_.AssertAcquired();
  QueueEndedWindows(-1);
  if (summaries_.empty()) return;
  std::string text = TakeSummaries();
  if (level_.load(std::memory_order_relaxed) == 0) return;  // Silenced.
  if (copy_to_stderr_) platform::FileWrite(kStandardErrorFd, text.data(), text.size());
  if (flags_.load() & kLogFlagDescriptor) {
    int descriptor = descriptor_.load();
    if (descriptor >= 0) platform::FileWrite(descriptor, text.data(), text.size());
    return;
  }
  std::string path = FilePath();
  if (!path.empty()) AppendLocked(path, text);
}

void Log_Impl::AppendLocked(const std::string& path, const std::string& text) {
  lock_.AssertAcquired();
  const int64_t size = static_cast<int64_t>(text.size());
  if (path != counted_path_) {
    counted_path_ = path;
    file_bytes_ = -1;
  }
  // Checked under the lock, so that a line never goes to a file a trim has
  // just replaced.
  int fd = FileForLocked(path);
  if (fd < 0) return;
  if (file_bytes_ < 0 || unmeasured_bytes_ >= kRemeasureBytes) {
    file_bytes_ = std::max<int64_t>(platform::FileSize(fd), 0);
    unmeasured_bytes_ = 0;
  }
  if (file_bytes_ + size > kLogSizeLimit) {
    // A file that is full and cannot be cut takes no more lines.
    if (!TrimForLimit(path)) return;
    fd = FileForLocked(path);
    if (fd < 0) return;
    file_bytes_ = std::max<int64_t>(platform::FileSize(fd), 0);
    unmeasured_bytes_ = 0;
  }
  const bool written = platform::FileWrite(fd, text.data(), text.size());
  if (!platform::AppendKeepsFileOpen()) CloseFileLocked();
  if (!written) {
    CloseFileLocked();
    file_bytes_ = -1;
    return;
  }
  file_bytes_ += size;
  unmeasured_bytes_ += size;
  // A single line longer than the room a trim leaves.
  if (file_bytes_ > kLogSizeLimit) TrimForLimit(path);
}

int Log_Impl::FileForLocked(const std::string& path) {
  lock_.AssertAcquired();
  if (open_fd_ >= 0) {
    platform::FileId now;
    if (path == open_path_ && platform::PathFileId(path, &now) && now == open_id_) {
      return open_fd_;
    }
    CloseFileLocked();
  }
  int fd = platform::PrivateFileOpenAppend(path);
  if (fd < 0) return -1;
  if (!platform::FileIdOf(fd, &open_id_)) {
    platform::FileClose(fd);
    return -1;
  }
  open_fd_ = fd;
  open_path_ = path;
  return fd;
}

void Log_Impl::CloseFileLocked() {
  if (open_fd_ < 0) return;
  platform::FileClose(open_fd_);
  open_fd_ = -1;
  open_path_.clear();
}

bool Log_Impl::TrimForLimit(const std::string& path) {
  lock_.AssertAcquired();
  const int64_t now = NowMicros();
  if (retry_trim_at_ != 0 && now < retry_trim_at_) return false;
  if (TrimLocked(path)) {
    retry_trim_at_ = 0;
    return true;
  }
  retry_trim_at_ = now + kTrimRetryMicros;
  return false;
}

bool Log_Impl::TrimLocked(const std::string& path) {
  lock_.AssertAcquired();
  file_bytes_ = -1;  // Measured again at the next line.
  CloseFileLocked();  // The file is about to be replaced.
  int in = platform::FileOpenRead(path);
  if (in < 0) return true;  // Nothing to cut.
  int64_t size = platform::FileSize(in);
  if (size <= kLogTrimKeep) {
    platform::FileClose(in);
    return true;
  }
  if (!platform::FileSeek(in, size - kLogTrimKeep)) {
    platform::FileClose(in);
    return false;
  }
  std::string old_path = path + kOldSuffix;
  int out = platform::PrivateFileCreate(old_path);
  if (out < 0) {
    platform::FileClose(in);
    return false;
  }
  bool replaced = CopyToEnd(in, out);
  platform::FileClose(out);
  platform::FileClose(in);
  replaced = replaced && platform::FileRename(old_path, path);
  if (!replaced) platform::FileDelete(old_path);
  return replaced;
}

void Log_Impl::TrimFile() {
  std::string path = FilePath();
  // Under the gate and the lock throughout: writers may trim too
  // (AppendLocked), and the copy is at most kLogTrimKeep bytes.
  std::unique_lock<std::shared_mutex> gate(file_gate_);
  AutoLock hold(lock_);
  FlushSummariesLocked();
  if (path.empty()) return;
  int in = platform::FileOpenRead(path);
  if (in < 0) {
    platform::EnsurePrivateFile(path);
    return;
  }
  int64_t size = platform::FileSize(in);
  platform::FileClose(in);
  if (size < kLogTrimThreshold) return;
  TrimLocked(path);
}

LogInterface* GetLog() { return GetLogImpl(); }

Log_Impl* GetLogImpl() { return LazySingleton<Log_Impl>::Get(); }

}  // namespace xbase
