/*
 * Checks that known version numbers map to Windows product names and that unlisted ones, zero and
 * negatives included, come back in brackets: 601 gives "Windows 7", 603 gives "[603]".
 */
#include "base/platform/windows_version.h"

#include <gtest/gtest.h>

namespace xbase {
namespace platform {
namespace {

TEST(WindowsVersionName, NamesTheTableAndBracketsEveryOtherNumber) {
  struct Case {
    int32_t number;
    const char* name;
  } cases[] = {
      {500, "Windows 2000"}, {501, "Windows XP"}, {502, "Windows Server 2003"},
      {600, "Windows Vista"}, {601, "Windows 7"}, {602, "Windows 8"},
      {603, "[603]"},         {1000, "[1000]"},   {-1, "[-1]"},
      {0, "[0]"},             {499, "[499]"},
  };
  // The number is streamed so that a failure identifies its row.
  for (const Case& c : cases) EXPECT_EQ(c.name, WindowsVersionName(c.number)) << c.number;
}

}  // namespace
}  // namespace platform
}  // namespace xbase
