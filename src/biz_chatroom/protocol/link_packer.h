#ifndef BIZ_CHATROOM_PROTOCOL_LINK_PACKER_H_
#define BIZ_CHATROOM_PROTOCOL_LINK_PACKER_H_

#include <cstdint>
#include <string>

#include "base/marshal/block_buffer.h"
#include "base/marshal/pack.h"
#include "biz_chatroom/protocol/frame_header.h"

namespace xbiz {

namespace internal {
// Lets the packer's own buffer exist before its Pack base is built.
struct LinkPackerStorage {
  xbase::Buffer storage_;
};
}  // namespace internal

// A little-endian Pack over a buffer of its own. Marshal a LinkFrame and a
// body into it, then Finish: header and body are written once and only the
// reserved prefix bytes are rewritten.
class LinkPacker : private internal::LinkPackerStorage, public xbase::Pack {
 public:
  LinkPacker() : xbase::Pack(storage_, 0, false) {}
  LinkPacker(const LinkPacker&) = delete;
  LinkPacker& operator=(const LinkPacker&) = delete;

  // Writes the varint length prefix into the tail of the 4 reserved bytes
  // and moves the start offset to it; data()/size() are then the frame.
  // Raises NException (5005) when the packer holds no header or the frame
  // is too big for a 4-byte prefix. Calling it again changes nothing.
  void Finish();

  // The finished frame's bytes, copied.
  std::string ToString() const { return std::string(data(), size()); }
};

// Packs `frame` and `body` into `packer` (which must be empty) and finishes.
void PackFrame(const LinkFrame& frame, const xbase::Marshallable& body, LinkPacker* packer);

}  // namespace xbiz

#endif  // BIZ_CHATROOM_PROTOCOL_LINK_PACKER_H_
