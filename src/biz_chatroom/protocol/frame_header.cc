#include "biz_chatroom/protocol/frame_header.h"

#include <cstdlib>

namespace xbiz {

namespace {

// Reads past the received varint length prefix; its value is not needed,
// the frame's extent was fixed when the stream was cut.
void SkipLengthPrefix(const xbase::Unpack& up) {
  uint32_t read = 1;
  uint8_t b = up.pop_uint8();
  while ((b & 0x80) != 0 && read < kFramePrefixMaxBytes) {
    b = up.pop_uint8();
    ++read;
  }
}

}  // namespace

uint64_t FrameKeyToNumber(const std::string& key) {
  if (key.empty()) return 0;
  // Unsigned parse so keys above 2^63 - 1 survive a round trip; a leading
  // minus keeps the signed reading's two's-complement value.
  const char* text = key.c_str();
  char* end = nullptr;
  if (key[0] == '-') return static_cast<uint64_t>(std::strtoll(text, &end, 10));
  return std::strtoull(text, &end, 10);
}

uint32_t LinkFrame::HeaderSize() const {
  return kFrameHeaderBytes + (has_result() ? 2 : 0) + (has_key() ? 8 : 0);
}

void LinkFrame::marshal(xbase::Pack& p) const {
  p.push_uint32(length);
  p.push_uint8(sid);
  p.push_uint8(cid);
  p.push_uint16(ser);
  p.push_uint8(flags);
  if (has_result()) p.push_uint16(res);
  if (has_key()) p.push_uint64(FrameKeyToNumber(key));
}

void LinkFrame::unmarshal(const xbase::Unpack& up) {
  SkipLengthPrefix(up);
  sid = up.pop_uint8();
  cid = up.pop_uint8();
  ser = up.pop_uint16();
  flags = up.pop_uint8();
  res = has_result() ? up.pop_uint16() : kFrameResultOk;
  if (has_key()) {
    key = xbase::Uint64ToString(up.pop_uint64());
  } else {
    key.clear();
  }
}

void LinkFrame::marshal_short(xbase::Pack& p) const {
  p.push_uint8(0);
  p.push_uint8(sid);
  p.push_uint8(cid);
  p.push_uint16(ser);
  p.push_uint8(flags);
  if (has_result()) p.push_uint16(res);
}

}  // namespace xbiz
