/*
 * Copies the stretches between matches into a new string, so the input stays untouched.
 */
#include "base/text/replace.h"

namespace xbase {

std::string ReplaceAll(const std::string& text, const std::string& from, const std::string& to) {
  // An empty pattern would match at the same place forever.
  if (from.empty()) return text;
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, start)) {
    out.append(text, start, hit - start);
    out.append(to);
    // Matches never overlap: replacing "aa" in "aaa" leaves the last 'a'.
    start = hit + from.size();
  }
  out.append(text, start, std::string::npos);
  return out;
}

}  // namespace xbase
