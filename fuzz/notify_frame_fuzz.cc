// A received notification frame: the outer header, then the notify id and a
// whole inner frame. It is unwrapped as the receiver does, its inner body
// inflated when flagged, and wrapped again to be read back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "biz_chatroom/protocol/frame_compression.h"
#include "biz_chatroom/protocol/frame_header.h"
#include "biz_chatroom/protocol/link_packer.h"
#include "biz_chatroom/protocol/notify_frame.h"
#include "fuzz_support.h"

namespace {

using vel_fuzz::Check;

bool SameHeader(const xbiz::LinkFrame& a, const xbiz::LinkFrame& b) {
  return a.sid == b.sid && a.cid == b.cid && a.ser == b.ser && a.flags == b.flags &&
         a.res == b.res && a.key == b.key && a.notify_id == b.notify_id;
}

// Reads outer header and notification; false when the bytes do not hold them.
bool Unwrap(const char* data, uint32_t size, xbiz::LinkFrame* outer, xbiz::NotifyFrame* notify,
            std::string* inner_body) {
  xbase::Unpack up(data, size);
  try {
    outer->unmarshal(up);
    notify->Unwrap(*outer, up);
  } catch (const xbase::NException&) {
    return false;
  }
  inner_body->assign(up.data(), up.size());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  xbiz::LinkFrame outer;
  xbiz::NotifyFrame notify;
  std::string body;
  if (!Unwrap(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), &outer, &notify,
              &body)) {
    return 0;
  }
  Check(notify.frame.notify_id == notify.notify_id, "the inner frame lacks the notify id");
  Check(notify.frame.ser == outer.ser, "the inner frame lacks the outer serial number");
  if (notify.frame.compressed()) {
    std::string inflated;
    if (xbiz::InflateBody(body.data(), static_cast<uint32_t>(body.size()), &inflated) !=
        xbiz::InflateResult::kOk) {
      Check(inflated.empty(), "a failed inflation leaves bytes");
    }
  }

  xbiz::LinkPacker packer;
  xbiz::WrapNotifyFrame(outer, notify.notify_id, notify.frame,
                        xbase::Rawmable(body.data(), static_cast<uint32_t>(body.size())), &packer);
  xbiz::LinkFrame outer2;
  xbiz::NotifyFrame notify2;
  std::string body2;
  Check(Unwrap(packer.data(), packer.size(), &outer2, &notify2, &body2),
        "a wrapped notification does not unwrap");
  Check(SameHeader(outer, outer2), "the outer header reads back differently");
  Check(notify2.notify_id == notify.notify_id, "the notify id reads back differently");
  Check(SameHeader(notify.frame, notify2.frame), "the inner header reads back differently");
  Check(body2 == body, "the inner body reads back differently");
  return 0;
}
