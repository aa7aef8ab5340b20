/*
 * Checks the text helpers: printf-style formatting, conversion between UTF-8, UTF-16 and wide
 * text, trimming, replacing, splitting and path handling. Most tests walk a table that pairs an
 * input with its exact output, and SCOPED_TRACE puts the row into a failure message. The tests
 * that create folders work on disk, inside a temporary directory made for each test and removed
 * after it.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/text/path.h"
#include "base/text/replace.h"
#include "base/text/split.h"
#include "base/text/string_printf.h"
#include "base/text/trim.h"
#include "base/text/utf.h"

namespace xbase {
namespace {

// StringAppendV takes a va_list, which only a variadic function can build from its own arguments.
// The result is kept in a local so that va_end runs before the return.
bool AppendFormatted(std::string* out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = StringAppendV(out, format, args);
  va_end(args);
  return ok;
}

TEST(StringPrintf, FormatsLikePrintf) {
  EXPECT_EQ(StringPrintf("%s", ""), "");
  // The last field is padded with zeros to width 5. 2.25 is an exact tie and rounds to the even
  // digit, giving 002.2.
  EXPECT_EQ(StringPrintf("%d-%s-%05.1f", 7, "ab", 2.25), "7-ab-002.2");
  // This is 2^53 + 1 in size, which a double cannot hold, so a detour through floating point would
  // change the last digit.
  EXPECT_EQ(StringPrintf("%lld", -9007199254740993LL), "-9007199254740993");
}

TEST(StringPrintf, LongTextsAreWhole) {
  // Around the first buffer, and well into the doubled ones.
  for (size_t length : {1023u, 1024u, 1025u, 2048u, 4097u, 1u << 20}) {
    SCOPED_TRACE(length);
    std::string text(length, 'x');
    // A different last character exposes a text that lost its end.
    text.back() = 'y';
    EXPECT_EQ(StringPrintf("%s", text.c_str()), text);
  }
}

TEST(StringPrintf, TextBeyondTheLargestBufferIsNotProduced) {
  // One byte of the buffer goes to the terminating zero, so this is the longest text that fits.
  std::string fits(kPrintfMaxBufferSize - 1, 'a');
  EXPECT_EQ(StringPrintf("%s", fits.c_str()).size(), fits.size());

  std::string too_long(kPrintfMaxBufferSize, 'a');
  EXPECT_EQ(StringPrintf("%s", too_long.c_str()), "");
  std::string out = "kept";
  EXPECT_FALSE(AppendFormatted(&out, "%s", too_long.c_str()));
  // A failed append leaves the target as it was, with no partial text added.
  EXPECT_EQ(out, "kept");
}

TEST(StringPrintf, AppendKeepsWhatWasThere) {
  std::string out = "a=";
  EXPECT_TRUE(AppendFormatted(&out, "%d, long=%s", 1, std::string(3000, 'z').c_str()));
  EXPECT_EQ(out, "a=1, long=" + std::string(3000, 'z'));
}

// Two kinds of bad input are told apart. A sequence with a sound byte pattern but a forbidden
// value becomes one U+FFFD: ED A0 80 decodes to 0xD800, a surrogate, and F4 90 80 80 to 0x110000,
// one past the last code point. A broken or overlong pattern empties the whole result, even when
// good text came first, as in "ab" followed by 80.
TEST(Utf, Utf8ToUtf16) {
  struct Case {
    const char* name;
    // A std::string with an explicit length can carry the zero byte that would end a plain
    // literal.
    std::string in;
    std::u16string out;
  } cases[] = {
      {"empty", "", u""},
      {"ascii", "abc", u"abc"},
      {"two bytes", "\xC3\xA9", u"\u00E9"},
      {"three bytes", "\xE2\x82\xAC", u"\u20AC"},
      {"four bytes", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"largest", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"surrogate", "a\xED\xA0\x80z", u"a\uFFFDz"},
      {"low surrogate", "\xED\xBF\xBF", u"\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD"},
      {"five-byte form", "\xF8\x88\x80\x80\x80", u"\uFFFD"},
      {"zero byte inside", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      // Malformed input gives nothing at all.
      {"stray continuation", "ab\x80", u""},
      {"truncated", "ab\xC3", u""},
      {"truncated four", "\xF0\x9F\x98", u""},
      {"bad continuation", "\xC3(", u""},
      {"overlong two", "\xC0\x80", u""},
      {"overlong three", "\xE0\x80\xAF", u""},
      {"overlong four", "\xF0\x80\x80\xAF", u""},
      {"invalid byte", "\xFF", u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToUtf16(c.in), c.out);
  }
}

// Bad UTF-16 never empties the result. Each unpaired unit becomes EF BF BD, the UTF-8 form of
// U+FFFD, and conversion goes on with the next unit: D83D before a letter keeps the letter, and a
// reversed pair gives two replacements.
TEST(Utf, Utf16ToUtf8) {
  struct Case {
    const char* name;
    std::u16string in;
    std::string out;
  } cases[] = {
      {"empty", u"", ""},
      {"ascii", u"abc", "abc"},
      {"two bytes", u"\u00E9", "\xC3\xA9"},
      {"three bytes", u"\u20AC", "\xE2\x82\xAC"},
      {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"lone high", std::u16string(1, char16_t(0xD800)), "\xEF\xBF\xBD"},
      {"lone low", std::u16string(1, char16_t(0xDC00)), "\xEF\xBF\xBD"},
      {"high then letter", std::u16string{char16_t(0xD83D), u'a'}, "\xEF\xBF\xBD" "a"},
      {"reversed pair", std::u16string{char16_t(0xDE00), char16_t(0xD83D)},
       "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf16ToUtf8(c.in), c.out);
  }
}

TEST(Utf, RoundTripsAndWideText) {
  const std::string mixed = "Room \xD0\xB6\xD1\x83\xD1\x80\xD0\xBD\xD0\xB0\xD0\xBB \xE2\x82\xAC "
                            "\xF0\x9F\x98\x80.";
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(mixed)), mixed);
  EXPECT_EQ(WideToUtf8(Utf8ToWide(mixed)), mixed);
  EXPECT_EQ(Utf8ToWide("\xD0\xB6"), L"\u0436");
  EXPECT_EQ(Utf8ToWide("\xC3("), L"");
  // One unit where wchar_t has 32 bits and a surrogate pair where it has 16; the UTF-8 has to be
  // the same.
  EXPECT_EQ(WideToUtf8(L"\U0001F600"), "\xF0\x9F\x98\x80");
  // Values a 32-bit wchar_t can hold that are not characters.
  if (sizeof(wchar_t) == 4) {
    EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))), "\xEF\xBF\xBD");
    EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800))), "\xEF\xBF\xBD");
  }
}

// Strips bytes 0 to 29 and the space from the ends and leaves inner ones alone: 1D (29) goes, 1E
// (30) stays. Bytes from 80 up must not be compared as signed values, or FF would count as low and
// be removed.
TEST(Trim, RemovesSpacesAndLowBytesAtBothEnds) {
  // Some literals below are split after a hex escape, because a following "a" would otherwise be
  // read as one more hex digit.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"  abc  ", "abc"},
      {"\t\r\nabc\n\x01", "abc"},
      {std::string("\0x\0", 3), "x"},
      {"a b\tc", "a b\tc"},
      {"\x1d" "a\x1d", "a"},
      // 30 and above stay, as do bytes of multi-byte characters.
      {"\x1e" "a\x1f", "\x1e" "a\x1f"},
      {" \xC3\xA9 ", "\xC3\xA9"},
      {"\xFF", "\xFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Trim(c.in), c.out);
  }
}

// Matches are taken from the left and do not overlap: in "aaa", "aa" matches at 0 and the search
// resumes at 2, which leaves "ba". An empty search text matches nothing, so the input comes back
// unchanged.
TEST(ReplaceAll, ReplacesEveryOccurrence) {
  struct Case {
    std::string text, from, to, out;
  } cases[] = {
      {"aaa", "a", "b", "bbb"},
      {"aaa", "aa", "b", "ba"},
      {"abc", "b", "bb", "abbc"},  // Inserted text is not searched again.
      {"a.b.c", ".", "", "abc"},
      {"abc", "d", "x", "abc"},
      {"abc", "", "x", "abc"},
      {"", "a", "b", ""},
      {"xyxy", "xy", "xy!", "xy!xy!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.from);
    EXPECT_EQ(ReplaceAll(c.text, c.from, c.to), c.out);
  }
}

// Separators at either end or in a row add no empty strings, so "::a::b:" gives just "a" and "b",
// and a lone ":" gives an empty list.
TEST(SplitString, SkipsEmptyPieces) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {"127.0.0.1:8080", {"127.0.0.1", "8080"}},
      {"::a::b:", {"a", "b"}},
      {"abc", {"abc"}},
      {":", {}},
      {"", {}},
      {"a:b:c", {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SplitString(c.in), c.out);
  }
  EXPECT_EQ(SplitString("a,,b", ','), (std::vector<std::string>{"a", "b"}));
}

// Keeps everything up to the last separator of either kind and appends the new name, so "a\b/c"
// becomes "a\b/x". A path without a separator has no directory to keep and gives an empty result,
// not the bare new name.
TEST(PathText, ReplaceFileName) {
  struct Case {
    std::string path, name, out;
  } cases[] = {
      {"/a/b/c.txt", "d.log", "/a/b/d.log"},
      {"/a/b/", "x", "/a/b/x"},
      {"C:\\dir\\f.exe", "", "C:\\dir\\"},
      {"a\\b/c", "x", "a\\b/x"},
      {"a/b\\c", "x", "a/b\\x"},
      {"/", "x", "/x"},
      {"name", "x", ""},
      {"", "x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ReplaceFileName(c.path, c.name), c.out);
  }
  EXPECT_EQ(ReplaceFileName(std::wstring(L"/d/\u0436.dll"), std::wstring(L"x")), L"/d/x");
  EXPECT_EQ(ReplaceFileName(std::wstring(L"bare"), std::wstring(L"x")), L"");
}

// Each piece keeps its separator, so joining the pieces gives a usable path again. A run of
// separators shrinks to its first one, as "a\/b" gives "a\" and "b", and a leading separator stays
// with the first name, as in "/home/".
TEST(PathText, SplitPath) {
  struct Case {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {"D:\\data\\MyApp\\", {"D:\\", "data\\", "MyApp\\"}},
      {"/home/u/x", {"/home/", "u/", "x"}},
      {"a//b/", {"a/", "b/"}},
      {"a\\/b", {"a\\", "b"}},
      {"//srv/share", {"/srv/", "share"}},
      {"/", {"/"}},
      {"MyApp", {"MyApp"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SplitPath(c.in), c.out);
  }
  EXPECT_EQ(SplitPath(std::wstring(L"/a/b")), (std::vector<std::wstring>{L"/a/", L"b"}));
}

class CreateDirectoryPathTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "text_test.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and
    // pattern then holds the real path.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static bool IsDirectory(const std::string& path) { return std::filesystem::is_directory(path); }

  std::string root_;
};

TEST_F(CreateDirectoryPathTest, CreatesEveryMissingComponent) {
  // The doubled and the trailing slash must not count as components of their own.
  std::string path = root_ + "/a/b//c/";
  EXPECT_TRUE(CreateDirectoryPath(path));
  EXPECT_TRUE(IsDirectory(root_ + "/a/b/c"));
  // Existing components, and the whole path existing, are fine.
  EXPECT_TRUE(CreateDirectoryPath(path));
  EXPECT_TRUE(CreateDirectoryPath(root_ + "/a/d"));
  EXPECT_TRUE(IsDirectory(root_ + "/a/d"));
}

TEST_F(CreateDirectoryPathTest, WideTextIsUtf8OnDisk) {
  EXPECT_TRUE(CreateDirectoryPath(Utf8ToWide(root_) + L"/\u0436/VEL/"));
  // D0 B6 is the UTF-8 form of U+0436, so the folder is looked up by its bytes on disk.
  EXPECT_TRUE(IsDirectory(root_ + "/\xD0\xB6/VEL"));
}

TEST_F(CreateDirectoryPathTest, FileInTheWayEndsTheAttempt) {
  std::ofstream(root_ + "/file") << "x";
  EXPECT_FALSE(CreateDirectoryPath(root_ + "/file"));
  // A plain file blocks the path in the middle as well as at its end.
  EXPECT_FALSE(CreateDirectoryPath(root_ + "/file/sub"));
  EXPECT_FALSE(IsDirectory(root_ + "/file/sub"));
  EXPECT_FALSE(CreateDirectoryPath(""));
}

}  // namespace
}  // namespace xbase
