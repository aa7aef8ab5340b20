#ifndef BASE_TEXT_SPLIT_H_
#define BASE_TEXT_SPLIT_H_

#include <string>
#include <vector>

namespace xbase {

// The separator of link server addresses ("host:port").
constexpr char kAddressSeparator = ':';

// Splits at every separator; empty pieces are skipped.
std::vector<std::string> SplitString(const std::string& text, char separator = kAddressSeparator);

}  // namespace xbase

#endif  // BASE_TEXT_SPLIT_H_
