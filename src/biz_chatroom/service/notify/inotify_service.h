#ifndef BIZ_CHATROOM_SERVICE_NOTIFY_INOTIFY_SERVICE_H_
#define BIZ_CHATROOM_SERVICE_NOTIFY_INOTIFY_SERVICE_H_

#include <cstdint>

#include "biz_chatroom/core/iservice.h"
#include "biz_chatroom/protocol/protocol_ids.h"

namespace xbiz {

// Service 4 of a room's core: unwraps frames the server pushes inside a
// notification and hands each inner frame to the room's service it names.
class INotifyService : public IService {
 public:
  INotifyService() : IService(kServiceIdNotify) {}

  // Called by the chatroom layer right after the chatroom service's Init.
  virtual void Init(int64_t room_id) = 0;

 protected:
  ~INotifyService() override = default;
};

}  // namespace xbiz

#endif  // BIZ_CHATROOM_SERVICE_NOTIFY_INOTIFY_SERVICE_H_
