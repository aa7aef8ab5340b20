#ifndef BIZ_CHATROOM_SERVICE_NOTIFY_NOTIFY_SERVICE_H_
#define BIZ_CHATROOM_SERVICE_NOTIFY_NOTIFY_SERVICE_H_

#include <any>
#include <atomic>
#include <cstdint>

#include "base/memory/weak_ptr.h"
#include "biz_chatroom/service/notify/inotify_service.h"

namespace xbiz {

// The room's notify service. OnPacket runs on the core thread, like the
// inner service it hands each unwrapped frame to; Init may come from the
// chatroom layer's thread.
class NotifyService : public INotifyService, public xbase::SupportsWeakPtr<NotifyService> {
 public:
  NotifyService() = default;

  // IService.
  bool OnRegistered() override { return true; }
  void OnUnregistered() override {}
  // Unwraps a notification (cid 10 or 11) and delivers the inner frame,
  // with the outer frame's serial, to the room's service it names. A body
  // too short for the notification raises NException.
  int32_t OnPacket(LinkFrame& frame, xbase::Unpack& body) override;
  bool OnWaitablePacket(LinkFrame&, xbase::Unpack&, std::any&) override { return false; }

  // INotifyService.
  void Init(int64_t room_id) override { room_id_.store(room_id); }

 protected:
  ~NotifyService() override = default;

 private:
  // The inner service's result, or 2 when the room has no such service.
  int32_t Deliver(LinkFrame& inner, xbase::Unpack& body);

  std::atomic<int64_t> room_id_{0};
};

}  // namespace xbiz

#endif  // BIZ_CHATROOM_SERVICE_NOTIFY_NOTIFY_SERVICE_H_
