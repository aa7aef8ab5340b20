#include "base/text/string_printf.h"

#include <cstdio>
#include <vector>

namespace xbase {

bool StringAppendV(std::string* out, const char* format, va_list args) {
  char first[kPrintfFirstBufferSize];
  va_list copy;
  va_copy(copy, args);
  int needed = std::vsnprintf(first, sizeof(first), format, copy);
  va_end(copy);
  if (needed < 0) return false;
  size_t length = static_cast<size_t>(needed);
  if (length < sizeof(first)) {
    out->append(first, length);
    return true;
  }
  // The doubling rule fixes which texts are produced at all; the size that
  // fits is known, so the formatting runs once more only.
  size_t size = kPrintfFirstBufferSize;
  while (size <= length && size < kPrintfMaxBufferSize) size *= 2;
  if (size <= length) return false;
  std::vector<char> buffer(size);
  va_copy(copy, args);
  needed = std::vsnprintf(buffer.data(), buffer.size(), format, copy);
  va_end(copy);
  if (needed < 0 || static_cast<size_t>(needed) != length) return false;
  out->append(buffer.data(), length);
  return true;
}

std::string StringPrintV(const char* format, va_list args) {
  std::string out;
  StringAppendV(&out, format, args);
  return out;
}

std::string StringPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = StringPrintV(format, args);
  va_end(args);
  return out;
}

}  // namespace xbase
