#ifndef LOAD_DELIVERY_STAMP_H_
#define LOAD_DELIVERY_STAMP_H_

#include <cstddef>
#include <cstdint>

namespace vel_load {

// The first bytes of a message's attachment as vel_load sends it: the
// sender's server (its --server position) and the send time on the
// monotonic clock, so that every member receiving the message times its
// delivery. Senders and receivers are one process: the clock is the same.
// Text (hex digits), so that the attachment stays printable in wire logs.
constexpr size_t kStampBytes = 16;

// Writes kStampBytes: 2 hex digits of `server` (below 256), 14 of the time
// in nanoseconds, modulo 2^56.
void WriteStamp(uint32_t server, int64_t sent_ns, char* out);
// Reads a stamp from the start of an attachment; false when there is none
// (too short, or not hex: another sender's message).
bool ReadStamp(const char* data, size_t size, uint32_t* server, int64_t* sent_ns);
// Nanoseconds from a stamp's time to `now_ns`, across the wrap of its bits.
int64_t StampAge(int64_t sent_ns, int64_t now_ns);

// The attachment (tag 3) of the message map at the front of `body`, found
// without building the map; false when the map has none or is cut short.
bool FindAttachment(const char* body, size_t size, const char** data, uint32_t* length);

}  // namespace vel_load

#endif  // LOAD_DELIVERY_STAMP_H_
