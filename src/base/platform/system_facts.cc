/*
 * Turns a release text into a comparable number and into the readable system name, with no system
 * calls of its own. OsNameFrom relies on ReleaseNumber to decide whether the release is usable,
 * and ReleaseNumber takes its two parts through ReadDecimal, which moves a shared position along
 * the text.
 */
#include "base/platform/system_facts.h"

#include <cstdio>

namespace xbase {
namespace platform {
namespace internal {

bool ReadDecimal(const std::string& text, size_t* pos, long* value) {
  size_t start = *pos;
  long v = 0;
  // The bound on v stops overflow: "1234567" yields 123456 and leaves the position on the 7.
  while (*pos < text.size() && text[*pos] >= '0' && text[*pos] <= '9' && v < 100000) {
    v = v * 10 + (text[*pos] - '0');
    ++*pos;
  }
  *value = v;
  return *pos > start;
}

int32_t ReleaseNumber(const std::string& release) {
  size_t pos = 0;
  long major = 0;
  long minor = 0;
  if (!ReadDecimal(release, &pos, &major) || pos >= release.size() || release[pos] != '.') return -1;
  ++pos;
  if (!ReadDecimal(release, &pos, &minor)) return -1;
  return static_cast<int32_t>(major * 100 + minor);
}

std::string OsNameFrom(const std::string& system_name, const std::string& release) {
  const int32_t number = ReleaseNumber(release);
  // An empty name with release "6.1.0" gives "[601]"; an unparsable release gives "[-1]".
  if (system_name.empty() || number < 0) {
    char text[24];
    std::snprintf(text, sizeof(text), "[%d]", static_cast<int>(number));
    return text;
  }
  // "6.1.0-18-amd64" is cut at the first '-'. An all-numeric release gives npos, which keeps the
  // whole text.
  size_t end = release.find_first_not_of("0123456789.");
  std::string numeric = release.substr(0, end);
  while (!numeric.empty() && numeric.back() == '.') numeric.pop_back();
  return system_name + " " + numeric;
}

}  // namespace internal
}  // namespace platform
}  // namespace xbase
