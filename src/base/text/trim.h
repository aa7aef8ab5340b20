#ifndef BASE_TEXT_TRIM_H_
#define BASE_TEXT_TRIM_H_

#include <string>

namespace xbase {

// Removes leading and trailing spaces and bytes below 30 (tabs, line ends
// and other control bytes). Bytes inside the text are kept.
std::string Trim(const std::string& text);

}  // namespace xbase

#endif  // BASE_TEXT_TRIM_H_
