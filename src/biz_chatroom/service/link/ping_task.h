#ifndef BIZ_CHATROOM_SERVICE_LINK_PING_TASK_H_
#define BIZ_CHATROOM_SERVICE_LINK_PING_TASK_H_

#include <cstdint>

#include "biz_chatroom/core/vel_task.h"

namespace xbiz {

// Sends a heartbeat on the core thread when the room is logged in; in any
// other state, or without the room's core, nothing is sent.
class PingTask : public VelTask {
 public:
  explicit PingTask(int64_t room_id) : room_id_(room_id) {}
  void Run() override;

 private:
  const int64_t room_id_;
};

}  // namespace xbiz

#endif  // BIZ_CHATROOM_SERVICE_LINK_PING_TASK_H_
