/*
 * Converts between hex text, raw bytes and marshalled records so that tests can compare frames as
 * readable strings. Bytes takes either case; Hex writes upper-case pairs with single spaces.
 */
#ifndef TESTS_BIZ_CHATROOM_PROTOCOL_BYTES_SUPPORT_H_
#define TESTS_BIZ_CHATROOM_PROTOCOL_BYTES_SUPPORT_H_

#include <cstdint>
#include <string>

#include "base/marshal/block_buffer.h"
#include "base/marshal/pack.h"

namespace xbiz {
namespace testing_support {

// "0D 02 c8" -> bytes; spaces are ignored.
inline std::string Bytes(const std::string& hex) {
  std::string out;
  // Holds the first digit of a pair, or -1 between pairs: "c8" gives 12 * 16 + 8 = 200. A last
  // digit without a partner adds nothing.
  int high = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that C8 shifts to 12 and not to a negative index.
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

// The bytes a record marshals to.
inline std::string Marshal(const xbase::Marshallable& m) {
  xbase::Buffer buffer;
  xbase::Pack p(buffer);
  m.marshal(p);
  return std::string(p.data(), p.size());
}

}  // namespace testing_support
}  // namespace xbiz

#endif  // TESTS_BIZ_CHATROOM_PROTOCOL_BYTES_SUPPORT_H_
