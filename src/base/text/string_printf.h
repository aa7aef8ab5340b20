#ifndef BASE_TEXT_STRING_PRINTF_H_
#define BASE_TEXT_STRING_PRINTF_H_

#include <cstdarg>
#include <cstddef>
#include <string>

namespace xbase {

// Formatting tries a buffer of this size first, then doubles it up to the
// largest size; a text that does not fit the largest buffer is not produced.
constexpr size_t kPrintfFirstBufferSize = 1024;
constexpr size_t kPrintfMaxBufferSize = 32u * 1024 * 1024;

// printf into a string; empty when the text does not fit or the format fails.
std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string StringPrintV(const char* format, va_list args);

// Appends the formatted text to `out`. Returns false, appending nothing,
// when the text does not fit kPrintfMaxBufferSize (with its terminator) or
// the format fails. `args` is not consumed (it is copied).
bool StringAppendV(std::string* out, const char* format, va_list args);

}  // namespace xbase

#endif  // BASE_TEXT_STRING_PRINTF_H_
