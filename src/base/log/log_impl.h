#ifndef BASE_LOG_LOG_IMPL_H_
#define BASE_LOG_LOG_IMPL_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/log/log.h"
#include "base/synchronization/lock.h"

namespace xbase {

// Size rules of the log file's maintenance.
constexpr int64_t kLogTrimThreshold = 4 * 1024 * 1024;  // Trim at this size.
constexpr int64_t kLogTrimKeep = 2 * 1024 * 1024;       // Keep this many last bytes.
constexpr size_t kLogTrimCopyChunk = 12288;

// The process-wide text log. Each line is appended to the file (opened and
// closed per line) or to a descriptor the owner keeps open.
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

  // Cuts a file of kLogTrimThreshold bytes or more down to its last
  // kLogTrimKeep bytes; creates a missing file empty.
  void TrimFile();

  // The UTF-8 path of today's file; empty when it cannot be built (descriptor
  // mode, or a directory without a separator).
  std::string FilePath();

 private:
  std::string BuildHeader(int saved_errno);

  std::atomic<int> flags_;
  std::atomic<int> descriptor_{-1};
  std::atomic<uint32_t> level_{0};
  Lock lock_;  // Serialises writes and the replacement of the file by TrimFile.
  std::mutex names_lock_;  // Guards directory_ and file_name_.
  std::wstring directory_;
  std::wstring file_name_;
};

// The process-wide log as its implementation (for TrimFile).
Log_Impl* GetLogImpl();

}  // namespace xbase

#endif  // BASE_LOG_LOG_IMPL_H_
