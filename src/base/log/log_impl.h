#ifndef BASE_LOG_LOG_IMPL_H_
#define BASE_LOG_LOG_IMPL_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/platform/platform.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace xbase {

// Size rules of the log file's maintenance.
constexpr int64_t kLogTrimThreshold = 4 * 1024 * 1024;  // Trim at this size.
constexpr int64_t kLogTrimKeep = 2 * 1024 * 1024;       // Keep this many last bytes.
constexpr size_t kLogTrimCopyChunk = 12288;
// The file never grows past this, whatever the rate of lines: a line that
// would take it further trims it first (to its last kLogTrimKeep bytes).
constexpr int64_t kLogSizeLimit = 2 * kLogTrimThreshold;

// Repeated lines. Within one window the first kLogRepeatBurst lines of a
// call site (the same format, file and line) are written; the rest are
// counted, and one line "... repeated N times" after the window stands for
// them. The window runs on the library clock.
constexpr int64_t kLogRepeatWindowMicros = 1000000;
constexpr uint32_t kLogRepeatBurst = 20;

// The process-wide text log. Each line is appended, with one write, to the
// file or to a descriptor the owner keeps open. The file stays open
// between lines; before each line the log checks that the path still names
// the file it holds (another process sharing it may have trimmed it, which
// puts a new file in its place, or it was moved or removed) and opens the
// path again when not. The file is
// private to the user (it holds the device's identifiers).
//
// Any thread may write. Flags, level, directory and file name are set at
// start-up before other threads log. The file's name is converted to UTF-8
// for the file system.
class Log_Impl : public LogInterface {
 public:
  Log_Impl();
  Log_Impl(const Log_Impl&) = delete;
  Log_Impl& operator=(const Log_Impl&) = delete;
  ~Log_Impl() override;

  const char* Magic() override;
  void SetFlags(int bits) override;
  void ClearFlags(int bits) override;
  void SetLevel(uint32_t level) override;
  uint32_t GetLevel() override;
  void SetFileName(const wchar_t* name) override;
  // Valid until the next SetDirectory or SetDescriptor; null in descriptor mode.
  const wchar_t* GetDirectory() override;
  void SetDirectory(const wchar_t* directory) override;
  // The descriptor stays the caller's: the log never closes it.
  void SetDescriptor(int descriptor) override;
  int GetDescriptor() override;
  void Write(uint32_t level, const char* file, int line, const char* format, ...) override
      __attribute__((format(printf, 5, 6)));
  void WriteV(uint32_t level, const char* file, int line, const char* format,
              va_list args) override;

  // Writes the pending "repeated" lines, then cuts a file of
  // kLogTrimThreshold bytes or more down to its last kLogTrimKeep bytes;
  // creates a missing file empty.
  void TrimFile();

  // The UTF-8 path of today's file; empty when it cannot be built (descriptor
  // mode, or a directory without a separator).
  std::string FilePath();

 private:
  // One call site's window of repeats.
  struct RepeatSlot {
    const char* format = nullptr;
    const char* file = nullptr;
    int line = 0;
    int64_t window_start = 0;  // Library clock, microseconds.
    uint32_t lines = 0;        // Lines of this site in the window.
    uint32_t suppressed = 0;   // Of those, the ones not written.
    std::string message;       // The start of the window's first message.
  };
  static constexpr size_t kRepeatSlots = 64;

  std::string BuildHeader(int saved_errno);
  // Under lock_: true when the line is one repeat too many and only counted.
  bool CountRepeat(const char* format, const char* file, int line, int64_t now);
  // Under lock_: queues the summary of the slot's suppressed lines.
  void QueueSummary(RepeatSlot* slot);
  // Under lock_: queues the summaries of windows that ended before `now`
  // (all of them when `now` is negative).
  void QueueEndedWindows(int64_t now);
  // Under lock_: the queued summaries as text, emptying the queue.
  std::string TakeSummaries();
  // Under lock_: writes every pending summary.
  void FlushSummariesLocked();
  // Appends `text` to the file at `path`: under the shared gate when the
  // open file is still the path's and the line fits, else AppendLocked
  // under the whole gate.
  void Append(const std::string& path, const std::string& text);
  // Under the shared gate: false when the line must take the slow way.
  bool AppendShared(const std::string& path, const std::string& text);
  // Under the whole gate and lock_: appends `text` to the file at `path`,
  // trimming first when it would pass kLogSizeLimit.
  void AppendLocked(const std::string& path, const std::string& text);
  // Under lock_: the descriptor of the file at `path`, opened again when the
  // path names another file than the one held; -1 when it cannot be opened.
  int FileForLocked(const std::string& path);
  void CloseFileLocked();
  // Under lock_: TrimLocked, not retried for a while after a failure.
  bool TrimForLimit(const std::string& path);
  // Under lock_: cuts the file to its last kLogTrimKeep bytes; false when
  // it is left as it was.
  bool TrimLocked(const std::string& path);

  std::atomic<int> flags_;
  std::atomic<int> descriptor_{-1};
  // Every line written also goes to the standard error stream (set from the
  // environment when the log is made).
  const bool copy_to_stderr_;
  std::atomic<uint32_t> level_{0};
  // Writes to the open file hold it shared; opening, closing, replacing or
  // trimming the file hold it whole. Taken before lock_.
  std::shared_mutex file_gate_;
  Lock lock_;  // Guards the repeats, the summaries, the sizes and the open file's fields.
  std::mutex names_lock_;  // Guards directory_, file_name_ and the path_ fields.
  std::wstring directory_;
  std::wstring file_name_;
  // FilePath's last result: for the current names and, with a date prefix,
  // the day path_date_ (0 without the prefix).
  bool path_valid_ = false;
  int path_date_ = 0;
  std::string path_;

  // Guarded by lock_.
  RepeatSlot repeats_[kRepeatSlots];
  int64_t next_window_end_ = -1;  // Earliest end of a window with suppressed lines.
  std::vector<std::string> summaries_;
  int open_fd_ = -1;            // The file lines go to, kept open; -1: none.
  std::string open_path_;      // Its path when opened.
  platform::FileId open_id_;   // Which file it is.
  std::string counted_path_;   // The file file_bytes_ counts.
  int64_t file_bytes_ = -1;    // Its size; -1 when it is to be measured.
  int64_t unmeasured_bytes_ = 0;  // Written since it was last measured.
  int64_t retry_trim_at_ = 0;  // After a failed trim, the next attempt.
};

// The process-wide log as its implementation (for TrimFile).
Log_Impl* GetLogImpl();

}  // namespace xbase

#endif  // BASE_LOG_LOG_IMPL_H_
