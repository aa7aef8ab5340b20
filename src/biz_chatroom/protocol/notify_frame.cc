/*
 * Builds and opens notifications, which carry a whole frame inside another. Packing uses two
 * packers: the inner frame is finished first, then copied behind the id as the outer frame's body.
 * Reading stops after the inner header, so the caller goes on with the inner body from the same
 * Unpack.
 */
#include "biz_chatroom/protocol/notify_frame.h"

#include "biz_chatroom/protocol/link_packer.h"

namespace xbiz {

namespace {

// The notification body once the inner frame is finished: id, inner bytes.
class WrappedBody : public xbase::Marshallable {
 public:
  WrappedBody(uint64_t notify_id, const LinkPacker& inner) : notify_id_(notify_id), inner_(inner) {}
  void marshal(xbase::Pack& p) const override {
    p.push_uint64(notify_id_);
    p.push_raw(inner_.data(), inner_.size());
  }
  void unmarshal(const xbase::Unpack&) override {}

 private:
  uint64_t notify_id_;
  // Held by reference, so the inner packer must outlive this body.
  const LinkPacker& inner_;
};

}  // namespace

void NotifyFrame::marshal(xbase::Pack& p) const {
  p.push_uint64(notify_id);
  frame.marshal(p);
}

void NotifyFrame::unmarshal(const xbase::Unpack& up) {
  notify_id = up.pop_uint64();
  frame.unmarshal(up);
  frame.notify_id = notify_id;
}

void NotifyFrame::Unwrap(const LinkFrame& outer, const xbase::Unpack& up) {
  unmarshal(up);
  frame.ser = outer.ser;
}

void WrapNotifyFrame(const LinkFrame& outer, uint64_t notify_id, const LinkFrame& inner,
                     const xbase::Marshallable& inner_body, LinkPacker* packer) {
  LinkPacker inner_packer;
  // Finished first, because only then do data() and size() start at the inner length prefix.
  PackFrame(inner, inner_body, &inner_packer);
  PackFrame(outer, WrappedBody(notify_id, inner_packer), packer);
}

}  // namespace xbiz
