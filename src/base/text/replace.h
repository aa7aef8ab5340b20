#ifndef BASE_TEXT_REPLACE_H_
#define BASE_TEXT_REPLACE_H_

#include <string>

namespace xbase {

// Replaces every occurrence of `from` with `to`, scanning left to right;
// replaced text is not searched again. An empty `from` changes nothing.
std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to);

}  // namespace xbase

#endif  // BASE_TEXT_REPLACE_H_
