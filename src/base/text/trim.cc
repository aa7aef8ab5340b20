/*
 * Two indexes close in from the ends and the text between them is copied out; a text with nothing
 * to keep gives an empty string.
 */
#include "base/text/trim.h"

namespace xbase {

namespace {
constexpr unsigned char kFirstKeptControl = 30;

bool IsTrimmed(char c) {
  // Where char is signed, a UTF-8 byte such as 0xC3 would compare as negative and be trimmed.
  unsigned char byte = static_cast<unsigned char>(c);
  return byte == ' ' || byte < kFirstKeptControl;
}
}  // namespace

std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsTrimmed(text[begin])) ++begin;
  while (end > begin && IsTrimmed(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace xbase
