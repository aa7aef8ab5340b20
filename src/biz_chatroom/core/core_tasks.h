#ifndef BIZ_CHATROOM_CORE_CORE_TASKS_H_
#define BIZ_CHATROOM_CORE_CORE_TASKS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/marshal/pack.h"
#include "base/memory/ref_ptr.h"
#include "biz_chatroom/core/inbound_backlog.h"
#include "biz_chatroom/core/ivel_core.h"
#include "biz_chatroom/core/vel_task.h"
#include "biz_chatroom/protocol/frame_header.h"

namespace xbiz {

class IService;
class VelCore_Impl;

// Tasks of the room core, run on its thread. Those carrying a room id look
// the core up when they run and do nothing when it is gone.

// Hands one received frame to the core's dispatch: resend queue, waitable
// table, then the frame's service. Counts in `backlog` (when given) from
// its making until it is destroyed, run or not.
class PacketDispatchTask : public VelTask {
 public:
  PacketDispatchTask(const LinkFrame& frame, std::string body, int64_t room_id,
                     InboundBacklog* backlog = nullptr);
  ~PacketDispatchTask() override;
  void Run() override;

 private:
  LinkFrame frame_;
  std::string body_;
  xbase::Unpack unpack_;  // Over body_.
  int64_t room_id_;
  const xbase::RefPtr<InboundBacklog> backlog_;
  const uint64_t backlog_bytes_;
};

// Runs the login context once the room is logged in, looking every
// 2 seconds, or when fewer than 2 of its seconds are left.
class LoginContextTask : public VelTask {
 public:
  LoginContextTask(std::unique_ptr<LoginContext> context, int32_t seconds_left, int64_t room_id);
  void Run() override;

  static constexpr int32_t kInitialSeconds = 30;
  static constexpr int32_t kStepSeconds = 2;

 private:
  std::unique_ptr<LoginContext> context_;
  int32_t seconds_left_;
  int64_t room_id_;
};

// Turns one link loss into the core's disconnect handling. Lives in the
// core's own loop, which never outlives the core, so it holds the core.
class DisConnectTask : public VelTask {
 public:
  DisConnectTask(VelCore_Impl* core, int32_t code) : core_(core), code_(code) {}
  void Run() override;

 private:
  VelCore_Impl* core_;
  int32_t code_;
};

// Starts the resend tick of a record added on another thread. Lives in the
// core's own loop, so it holds the core.
class ArmResendTickTask : public VelTask {
 public:
  explicit ArmResendTickTask(VelCore_Impl* core) : core_(core) {}
  void Run() override;

 private:
  VelCore_Impl* core_;
};

// Stops the core's timers on their own thread.
class ThreadCleanTask : public VelTask {
 public:
  explicit ThreadCleanTask(int64_t room_id) : room_id_(room_id) {}
  void Run() override;

 private:
  int64_t room_id_;
};

// Releases services taken out of a core's registry once the call that was
// running on the core thread has returned; releases them also when it is
// destroyed unrun (the loop went away first). Also drops the core's
// waitable timer on its thread. Lives in the core's own loop.
class ServiceReleaseTask : public VelTask {
 public:
  ServiceReleaseTask(VelCore_Impl* core, std::vector<IService*> services, bool drop_timer)
      : core_(core), services_(std::move(services)), drop_timer_(drop_timer) {}
  ~ServiceReleaseTask() override;
  void Run() override;

 private:
  void ReleaseServices();

  VelCore_Impl* core_;
  std::vector<IService*> services_;
  bool drop_timer_;
};

}  // namespace xbiz

#endif  // BIZ_CHATROOM_CORE_CORE_TASKS_H_
