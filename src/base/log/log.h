#ifndef BASE_LOG_LOG_H_
#define BASE_LOG_LOG_H_

#include <cstdarg>
#include <cstdint>

namespace xbase {

// Log levels: 1 misuse of the library's machinery, 2 failures, 3 warnings,
// 4 notable events, 5 progress, 6 detailed tracing. A line is written when
// its level is at most the threshold; threshold 0 writes nothing.
enum LogLevel : uint32_t {
  kLogMisuse = 1,
  kLogError = 2,
  kLogWarning = 3,
  kLogNotice = 4,
  kLogProgress = 5,
  kLogTrace = 6,
};

// Header flags.
enum LogFlags : int {
  kLogFlagDate = 0x1,
  kLogFlagTime = 0x2,
  kLogFlagMilliseconds = 0x4,
  kLogFlagErrno = 0x20,
  kLogFlagErrnoText = 0x40,
  kLogFlagDescriptor = 0x100,
  kLogFlagNoDatePrefix = 0x200,
};

class LogInterface {
 public:
  virtual const char* Magic() = 0;
  virtual void SetFlags(int bits) = 0;
  virtual void ClearFlags(int bits) = 0;
  virtual void SetLevel(uint32_t level) = 0;
  virtual uint32_t GetLevel() = 0;
  virtual void SetFileName(const wchar_t* name) = 0;
  virtual const wchar_t* GetDirectory() = 0;
  virtual void SetDirectory(const wchar_t* directory) = 0;
  virtual void SetDescriptor(int descriptor) = 0;
  virtual int GetDescriptor() = 0;
  virtual void Write(uint32_t level, const char* file, int line, const char* format, ...)
      __attribute__((format(printf, 5, 6))) = 0;
  virtual void WriteV(uint32_t level, const char* file, int line, const char* format,
                      va_list args) = 0;
  virtual ~LogInterface() = default;
};

// The process-wide log (a lazy singleton).
LogInterface* GetLog();

// Writes when the threshold is at least `level`.
void LogWrite(uint32_t level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

struct LogRecord {
  uint32_t level;
  int line;
  const char* file;
};
// Writes without testing the level; the caller has tested it.
void LogWriteRecord(const LogRecord& record, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// The current threshold, for callers that test before building arguments.
uint32_t LogThreshold();

}  // namespace xbase

// Tests the level before the arguments are evaluated.
#define XLOG(level, ...)                                                       \
  do {                                                                         \
    if (::xbase::LogThreshold() >= static_cast<uint32_t>(level))               \
      ::xbase::LogWriteRecord(::xbase::LogRecord{static_cast<uint32_t>(level), \
                                                 __LINE__, __FILE__},          \
                              __VA_ARGS__);                                    \
  } while (0)

#endif  // BASE_LOG_LOG_H_
