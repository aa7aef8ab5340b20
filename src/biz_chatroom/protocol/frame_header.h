#ifndef BIZ_CHATROOM_PROTOCOL_FRAME_HEADER_H_
#define BIZ_CHATROOM_PROTOCOL_FRAME_HEADER_H_

#include <cstdint>
#include <string>

#include "base/marshal/pack.h"
#include "biz_chatroom/protocol/protocol_ids.h"

namespace xbiz {

// Bits of LinkFrame::flags.
constexpr uint8_t kFrameFlagCompressed = 0x01;
constexpr uint8_t kFrameFlagHasResult = 0x02;
constexpr uint8_t kFrameFlagHasKey = 0x04;

// Bytes reserved in front of every packed header for the length prefix.
constexpr uint32_t kFramePrefixReserve = 4;
// The longest length prefix; its top bit per byte says "more follows".
constexpr uint32_t kFramePrefixMaxBytes = 4;
// Header and body of one frame stay below this: a 4-byte prefix carries
// 28 bits.
constexpr uint32_t kFramePrefixLimit = 1u << 28;
#ifndef VEL_LINK_MAX_FRAME_BYTES
#define VEL_LINK_MAX_FRAME_BYTES 4194304
#endif
// The largest frame (header and body after the prefix) the library sends
// or takes in; also the bound on the uncompressed body a peer may name. A
// build setting, far below what the prefix could carry: a chat frame needs
// a few MiB at most, and every byte of it may be held in memory more than
// once.
constexpr uint32_t kMaxFrameBytes = VEL_LINK_MAX_FRAME_BYTES;
static_assert(kMaxFrameBytes < kFramePrefixLimit, "a frame's length must fit its prefix");

// Header bytes after the prefix without `res` and `key`.
constexpr uint32_t kFrameHeaderBytes = 5;

// One frame header in memory. Written behind 4 reserved bytes that
// LinkPacker::Finish turns into the length prefix; read after skipping the
// received prefix. A plain value, used by one thread at a time.
class LinkFrame : public xbase::Marshallable {
 public:
  LinkFrame() = default;
  LinkFrame(uint8_t sid_in, uint8_t cid_in, uint16_t ser_in = 0, uint8_t flags_in = 0)
      : sid(sid_in), cid(cid_in), ser(ser_in), flags(flags_in) {}

  void marshal(xbase::Pack& p) const override;
  void unmarshal(const xbase::Unpack& up) override;
  // The header behind one zero byte, without the key. Unused by the link.
  virtual void marshal_short(xbase::Pack& p) const;

  bool compressed() const { return (flags & kFrameFlagCompressed) != 0; }
  bool has_result() const { return (flags & kFrameFlagHasResult) != 0; }
  bool has_key() const { return (flags & kFrameFlagHasKey) != 0; }
  // Bytes the header occupies after the prefix: 5, +2 with `res`, +8 with `key`.
  uint32_t HeaderSize() const;

  uint32_t length = 0;  // Placeholder for the prefix; never read back.
  uint8_t sid = 0;
  uint8_t cid = 0;
  uint16_t ser = 0;
  uint8_t flags = 0;
  uint16_t res = kFrameResultOk;
  std::string key;         // Unsigned decimal text; empty when absent.
  uint64_t notify_id = 0;  // Set on a frame taken out of a NotifyFrame.
};

// The key text as its 64-bit number (empty or non-numeric text gives 0).
uint64_t FrameKeyToNumber(const std::string& key);

}  // namespace xbiz

#endif  // BIZ_CHATROOM_PROTOCOL_FRAME_HEADER_H_
