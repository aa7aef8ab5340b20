#include "load/delivery_stamp.h"

#include "biz_chatroom/protocol/protocol_ids.h"

namespace vel_load {

namespace {

constexpr size_t kServerDigits = 2;
constexpr size_t kTimeDigits = kStampBytes - kServerDigits;
constexpr uint64_t kTimeMask = (uint64_t{1} << (4 * kTimeDigits)) - 1;
constexpr char kHexDigits[] = "0123456789abcdef";

// Digit values by byte, -1 for a byte that is no lower-case hex digit: a
// table, as this runs for every delivery of a load.
struct HexTable {
  int8_t value[256];
  constexpr HexTable() : value() {
    for (int c = 0; c < 256; ++c) {
      value[c] = c >= '0' && c <= '9' ? static_cast<int8_t>(c - '0')
                 : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
                                        : int8_t{-1};
    }
  }
};
constexpr HexTable kHex;

// Writes `digits` hex digits of v, most significant first.
void PutHex(uint64_t v, size_t digits, char* out) {
  for (size_t k = digits; k-- > 0;) {
    out[k] = kHexDigits[v & 0xF];
    v >>= 4;
  }
}

bool GetHex(const char* in, size_t digits, uint64_t* v) {
  *v = 0;
  for (size_t k = 0; k < digits; ++k) {
    const int d = kHex.value[static_cast<uint8_t>(in[k])];
    if (d < 0) return false;
    *v = (*v << 4) | static_cast<uint64_t>(d);
  }
  return true;
}

// The marshalling's varint (7 bits a byte, at most 4 bytes), read in place:
// this runs for every delivery of a load.
bool ReadVarint(const char** at, const char* end, uint32_t* value) {
  *value = 0;
  for (int k = 0; k < 4; ++k) {
    if (*at == end) return false;
    const uint8_t byte = static_cast<uint8_t>(*(*at)++);
    *value |= static_cast<uint32_t>(byte & 0x7F) << (7 * k);
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

}  // namespace

void WriteStamp(uint32_t server, int64_t sent_ns, char* out) {
  PutHex(server, kServerDigits, out);
  PutHex(static_cast<uint64_t>(sent_ns) & kTimeMask, kTimeDigits, out + kServerDigits);
}

bool ReadStamp(const char* data, size_t size, uint32_t* server, int64_t* sent_ns) {
  uint64_t s = 0;
  uint64_t t = 0;
  if (size < kStampBytes || !GetHex(data, kServerDigits, &s) ||
      !GetHex(data + kServerDigits, kTimeDigits, &t)) {
    return false;
  }
  *server = static_cast<uint32_t>(s);
  *sent_ns = static_cast<int64_t>(t);
  return true;
}

int64_t StampAge(int64_t sent_ns, int64_t now_ns) {
  const uint64_t age = (static_cast<uint64_t>(now_ns) - static_cast<uint64_t>(sent_ns)) & kTimeMask;
  // Past half the range the stamp is from after `now_ns` (read by another
  // thread a moment later): no time at all.
  return age > kTimeMask / 2 ? 0 : static_cast<int64_t>(age);
}

bool FindAttachment(const char* body, size_t size, const char** data, uint32_t* length) {
  const char* at = body;
  const char* const end = body + size;
  uint32_t entries = 0;
  if (!ReadVarint(&at, end, &entries)) return false;
  for (uint32_t k = 0; k < entries; ++k) {
    uint32_t tag = 0;
    uint32_t bytes = 0;
    if (!ReadVarint(&at, end, &tag) || !ReadVarint(&at, end, &bytes) ||
        bytes > static_cast<size_t>(end - at)) {
      return false;
    }
    if (tag == xbiz::msg_tag::kMsgAttach) {
      *data = at;
      *length = bytes;
      return true;
    }
    at += bytes;
  }
  return false;
}

}  // namespace vel_load
