#ifndef BASE_TEXT_UTF_H_
#define BASE_TEXT_UTF_H_

#include <string>

namespace xbase {

// Conversions between encodings. Malformed input (a stray or missing
// continuation byte, an overlong form, a truncated sequence) gives an empty
// result. Surrogate code points and values above U+10FFFF become U+FFFD;
// so does an unpaired surrogate in UTF-16 input.
std::u16string Utf8ToUtf16(const std::string& utf8);
std::string Utf16ToUtf8(const std::u16string& utf16);

// wchar_t text (UTF-32 on POSIX, UTF-16 where wchar_t has 16 bits), used
// for file and folder names; the file system sees UTF-8.
std::wstring Utf8ToWide(const std::string& utf8);
std::string WideToUtf8(const std::wstring& wide);

}  // namespace xbase

#endif  // BASE_TEXT_UTF_H_
