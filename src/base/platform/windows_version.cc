/*
 * Looks a version number up in a small fixed table by linear search and falls back to the number
 * in brackets.
 */
#include "base/platform/windows_version.h"

#include <cstdio>

namespace xbase {
namespace platform {

namespace {

struct VersionName {
  int32_t number;
  const char* name;
};

const VersionName kVersionNames[] = {
    {500, "Windows 2000"}, {501, "Windows XP"}, {502, "Windows Server 2003"},
    {600, "Windows Vista"}, {601, "Windows 7"},  {602, "Windows 8"},
};

}  // namespace

std::string WindowsVersionName(int32_t number) {
  for (const VersionName& entry : kVersionNames) {
    if (entry.number == number) return entry.name;
  }
  // Sixteen bytes hold even the longest case, "[-2147483648]", with its terminator. Unknown
  // numbers stay readable this way: 603 gives "[603]".
  char text[16];
  std::snprintf(text, sizeof(text), "[%d]", static_cast<int>(number));
  return text;
}

}  // namespace platform
}  // namespace xbase
