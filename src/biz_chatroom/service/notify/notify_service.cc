/*
 * Opens server notifications and routes the frame inside to the service it names. OnPacket filters
 * by result and command, unwraps the body, then has Deliver find the target through the room's
 * core and pass on what remains of the body. The target's result becomes the notification's own
 * result.
 */
#include "biz_chatroom/service/notify/notify_service.h"

#include "base/log/log.h"
#include "biz_chatroom/core/core_registry.h"
#include "biz_chatroom/core/iservice.h"
#include "biz_chatroom/protocol/notify_frame.h"
#include "biz_chatroom/protocol/protocol_ids.h"

namespace xbiz {

namespace {

// Any value not listed reads as "Success", so 0 and an unlisted 7 are logged alike.
const char* OutcomeName(int32_t result) {
  switch (result) {
    case kOnPacketCommandNotSupport:
      return "kOnPacketCommandNotSupport";
    case kOnPacketLinkFrameError:
      return "kOnPacketLinkFrameError";
    case kOnPacketLocalError:
      return "kOnPacketLocalError";
  }
  return "Success";
}

}  // namespace

int32_t NotifyService::OnPacket(LinkFrame& frame, xbase::Unpack& body) {
  const long long room = static_cast<long long>(room_id_.load());
  if (frame.res != kFrameResultOk) {
    XLOG(xbase::kLogProgress, "ChatRoom(%lld) Notify OnPacket Not Success", room);
    return kOnPacketSuccess;
  }
  if (frame.cid != notify_cid::kNotify && frame.cid != notify_cid::kNotifyOther) {
    return kOnPacketCommandNotSupport;
  }
  NotifyFrame notify;
  notify.Unwrap(frame, body);  // A short body leaves here: the core drops the frame.
  LinkFrame& inner = notify.frame;
  // Delivering this frame would lead back into OnPacket, so a notification nested in another is
  // dropped here and reported as handled.
  if (inner.sid == kServiceIdNotify) {
    XLOG(xbase::kLogProgress, "ChatRoom(%lld) NotifyService::OnPacket: serviceid is SVID_VEL_NOTIFY",
         room);
    return kOnPacketSuccess;
  }
  // Unwrap stays outside the try, so its exception reaches the core, while one thrown by the inner
  // service is logged and becomes kOnPacketCommandNotSupport.
  try {
    const int32_t result = Deliver(inner, body);
    XLOG(xbase::kLogProgress, "ChatRoom(%lld) NotifyService::OnPacket: %s, SID %d CID %d KEY %s",
         room, OutcomeName(result), inner.sid, inner.cid, inner.key.c_str());
    return result;
  } catch (...) {
    XLOG(xbase::kLogProgress,
         "-----------------ChatRoom(%lld) NotifyService::OnPacket "
         "error---------------------------SID %d CID %d",
         room, inner.sid, inner.cid);
    return kOnPacketCommandNotSupport;
  }
}

int32_t NotifyService::Deliver(LinkFrame& inner, xbase::Unpack& body) {
  // Until Init stores the id, the lookup uses room 0. The local reference holds the core while the
  // inner service runs.
  xbase::RefPtr<IVelCore> core = CoreRegistry::Find(room_id_.load());
  IService* service = core ? core->GetService(inner.sid) : nullptr;
  if (service == nullptr) {
    XLOG(xbase::kLogProgress, "ChatRoom(%lld) NotifyService::OnPacket: Service Not Found, SID: %d",
         static_cast<long long>(room_id_.load()), inner.sid);
    return kOnPacketCommandNotSupport;
  }
  return service->OnPacket(inner, body);
}

}  // namespace xbiz
