/*
 * Forwards printf-style lines to the process-wide log, which GetLog creates on first use.
 */
#include "base/log/log.h"

namespace xbase {

uint32_t LogThreshold() { return GetLog()->GetLevel(); }

void LogWrite(uint32_t level, const char* file, int line, const char* format, ...) {
  LogInterface* log = GetLog();
  if (log->GetLevel() < level) return;
  va_list args;
  va_start(args, format);
  log->WriteV(level, file, line, format, args);
  va_end(args);
}

void LogWriteRecord(const LogRecord& record, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // WriteV tests the level again, so a threshold lowered after XLOG's check still drops the line.
  GetLog()->WriteV(record.level, record.file, record.line, format, args);
  va_end(args);
}

}  // namespace xbase
