#ifndef BIZ_CHATROOM_PROTOCOL_NOTIFY_FRAME_H_
#define BIZ_CHATROOM_PROTOCOL_NOTIFY_FRAME_H_

#include <cstdint>

#include "base/marshal/pack.h"
#include "biz_chatroom/protocol/frame_header.h"
#include "biz_chatroom/protocol/link_packer.h"

namespace xbiz {

// Body of a notify frame: a 64-bit id and a whole inner frame (its own
// prefix, header and body) running to the end of the outer frame.
class NotifyFrame : public xbase::Marshallable {
 public:
  // Writes the id and the inner header with its 4 reserved prefix bytes, not
  // a finished inner prefix; WrapNotifyFrame builds a complete notification.
  void marshal(xbase::Pack& p) const override;
  // Reads the id and the inner header; `up` is left at the inner body.
  // The inner frame's notify_id takes the id read.
  void unmarshal(const xbase::Unpack& up) override;

  // unmarshal, then the inner frame takes the outer frame's serial number,
  // as the receiver of a notification treats it.
  void Unwrap(const LinkFrame& outer, const xbase::Unpack& up);

  uint64_t notify_id = 0;
  LinkFrame frame;
};

// Packs a complete notification into the empty `packer` and finishes it:
// `outer` header, `notify_id`, then the finished inner frame of `inner` and
// `inner_body`. For peers that push notifications (the client never does).
void WrapNotifyFrame(const LinkFrame& outer, uint64_t notify_id, const LinkFrame& inner,
                     const xbase::Marshallable& inner_body, LinkPacker* packer);

}  // namespace xbiz

#endif  // BIZ_CHATROOM_PROTOCOL_NOTIFY_FRAME_H_
