/*
 * Converts text between UTF-8, UTF-16 and wchar_t one code point at a time. UTF-8 input is first
 * decoded whole into a u32string, so a single malformed sequence discards the entire result, while
 * UTF-16 and wide input is encoded as it is read and cannot be rejected. Values that may be
 * surrogates or too large pass through Sanitise before they reach an Append function, which
 * therefore does no range check of its own.
 */
#include "base/text/utf.h"

#include <cstdint>

namespace xbase {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr char32_t kSurrogateFirst = 0xD800;
constexpr char32_t kLowSurrogateFirst = 0xDC00;
constexpr char32_t kSurrogateLast = 0xDFFF;

bool IsSurrogate(char32_t c) { return c >= kSurrogateFirst && c <= kSurrogateLast; }

// Surrogates and values beyond Unicode are representable in the encodings
// but are not characters.
char32_t Sanitise(char32_t c) { return IsSurrogate(c) || c > kMaxCodePoint ? kReplacement : c; }

// Decodes UTF-8 into sanitised code points. The long forms of up to six
// bytes are read (their values are beyond Unicode); false on malformed input.
bool DecodeUtf8(const std::string& in, std::u32string* out) {
  // Each code point takes at least one byte, so the byte count is an upper bound and the pushes
  // below never reallocate.
  out->reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    uint8_t lead = static_cast<uint8_t>(in[i]);
    if (lead < 0x80) {
      out->push_back(lead);
      ++i;
      continue;
    }
    int extra;
    char32_t value;
    char32_t minimum;
    if (lead < 0xC0) {
      return false;  // A continuation byte without a lead.
    } else if (lead < 0xE0) {
      // For 0xC3 0xA9 the lead leaves 0x03, and the loop below makes (0x03 << 6) | 0x29 = 0xE9,
      // which passes the minimum of 0x80.
      extra = 1, value = lead & 0x1F, minimum = 0x80;
    } else if (lead < 0xF0) {
      extra = 2, value = lead & 0x0F, minimum = 0x800;
    } else if (lead < 0xF8) {
      extra = 3, value = lead & 0x07, minimum = 0x10000;
    } else if (lead < 0xFC) {
      extra = 4, value = lead & 0x03, minimum = 0x200000;
    } else if (lead < 0xFE) {
      extra = 5, value = lead & 0x01, minimum = 0x4000000;
    } else {
      return false;
    }
    // Since i < in.size(), the subtraction cannot wrap; without this test the loop below would
    // read past a truncated sequence.
    if (in.size() - i - 1 < static_cast<size_t>(extra)) return false;
    for (int k = 1; k <= extra; ++k) {
      uint8_t next = static_cast<uint8_t>(in[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // The longest form carries 1 + 5 * 6 = 31 bits, so the shifts never overflow char32_t.
      value = (value << 6) | (next & 0x3F);
    }
    // 0xC0 0x80, for example, decodes to 0, which belongs in one byte.
    if (value < minimum) return false;  // Overlong.
    out->push_back(Sanitise(value));
    i += 1 + extra;
  }
  return true;
}

// Expects c to be at most 0x10FFFF: the four-byte lead has room for three value bits only.
void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

template <typename Char>
void AppendUtf16(char32_t c, std::basic_string<Char>* out) {
  if (c < 0x10000) {
    out->push_back(static_cast<Char>(c));
  } else {
    // U+1F600 becomes 0xF600 here; its upper bits 0x3D give 0xD83D and its lower ten bits 0x200
    // give 0xDE00.
    c -= 0x10000;
    out->push_back(static_cast<Char>(kSurrogateFirst + (c >> 10)));
    out->push_back(static_cast<Char>(kLowSurrogateFirst + (c & 0x3FF)));
  }
}

// UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD.
template <typename Char>
std::string Utf16UnitsToUtf8(const std::basic_string<Char>& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // The mask undoes any sign extension from a signed Char.
    char32_t c = static_cast<char32_t>(in[i]) & 0xFFFF;
    // A surrogate that finds no partner stays in c for Sanitise to replace, and the unit after it
    // is read on its own in the next round.
    if (c >= kSurrogateFirst && c < kLowSurrogateFirst && i + 1 < in.size()) {
      char32_t low = static_cast<char32_t>(in[i + 1]) & 0xFFFF;
      if (low >= kLowSurrogateFirst && low <= kSurrogateLast) {
        c = 0x10000 + ((c - kSurrogateFirst) << 10) + (low - kLowSurrogateFirst);
        // Skips the low half, which the pair has used up.
        ++i;
      }
    }
    AppendUtf8(Sanitise(c), &out);
  }
  return out;
}

}  // namespace

std::u16string Utf8ToUtf16(const std::string& utf8) {
  std::u32string points;
  // Callers cannot tell malformed input from empty input by the result.
  if (!DecodeUtf8(utf8, &points)) return std::u16string();
  std::u16string out;
  out.reserve(points.size());
  for (char32_t c : points) AppendUtf16(c, &out);
  return out;
}

std::string Utf16ToUtf8(const std::u16string& utf16) { return Utf16UnitsToUtf8(utf16); }

std::wstring Utf8ToWide(const std::string& utf8) {
  std::u32string points;
  if (!DecodeUtf8(utf8, &points)) return std::wstring();
  std::wstring out;
  out.reserve(points.size());
  for (char32_t c : points) {
    if constexpr (sizeof(wchar_t) == 2) {
      AppendUtf16(c, &out);
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

std::string WideToUtf8(const std::wstring& wide) {
  if constexpr (sizeof(wchar_t) == 2) {
    return Utf16UnitsToUtf8(wide);
  } else {
    std::string out;
    out.reserve(wide.size());
    // Going through uint32_t turns a negative wchar_t into a huge value, which Sanitise replaces.
    for (wchar_t c : wide) AppendUtf8(Sanitise(static_cast<char32_t>(static_cast<uint32_t>(c))), &out);
    return out;
  }
}

}  // namespace xbase
