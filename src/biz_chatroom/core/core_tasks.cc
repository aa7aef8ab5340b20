/*
 * Carries work onto the room core's thread: received frames, the delayed login step, disconnects,
 * timer control and the release of services. Tasks that know only a room id take a reference from
 * the registry for the length of one run, while the others use the core pointer they were given.
 * What a task owns is also settled in its destructor, so a task dropped unrun still gives back its
 * backlog share or its services.
 */
#include "biz_chatroom/core/core_tasks.h"

#include <utility>

#include "base/log/log.h"
#include "biz_chatroom/core/core_registry.h"
#include "biz_chatroom/core/iservice.h"
#include "biz_chatroom/core/vel_core_impl.h"

namespace xbiz {

// Members are initialised in the order the class declares them: `unpack_` and `backlog_bytes_`
// read `body_`, so it must stay declared before them.
PacketDispatchTask::PacketDispatchTask(const LinkFrame& frame, std::string body, int64_t room_id,
                                       InboundBacklog* backlog)
    : frame_(frame),
      body_(std::move(body)),
      unpack_(body_.data(), static_cast<uint32_t>(body_.size())),
      room_id_(room_id),
      backlog_(backlog),
      backlog_bytes_(body_.size()) {
  if (backlog_) backlog_->Add(backlog_bytes_);
}

PacketDispatchTask::~PacketDispatchTask() {
  // Takes off the stored count, so the amount always matches what the constructor added.
  if (backlog_) backlog_->Remove(backlog_bytes_);
}

void PacketDispatchTask::Run() {
  xbase::RefPtr<IVelCore> core = CoreRegistry::Find(room_id_);
  if (!core) {
    XLOG(xbase::kLogError, "core is nil");
    return;
  }
  // Any frame with the serial of a pending resend acknowledges it.
  core->RemoveResendable(frame_.ser);
  if (core->CompleteWaitable(frame_, unpack_)) {
    XLOG(xbase::kLogTrace, "Waitable LinkFrame SID %d CID  %d Handled", frame_.sid, frame_.cid);
    return;
  }
  IService* service = core->GetService(frame_.sid);
  if (service == nullptr) {
    XLOG(xbase::kLogError, "service is nil, service id is %d", frame_.sid);
    return;
  }
  // The whole body again: a waitable answer that was not consumed may have
  // been read in part.
  xbase::Unpack body(body_.data(), static_cast<uint32_t>(body_.size()));
  service->OnPacket(frame_, body);
}

LoginContextTask::LoginContextTask(std::unique_ptr<LoginContext> context, int32_t seconds_left,
                                   int64_t room_id)
    : context_(std::move(context)), seconds_left_(seconds_left), room_id_(room_id) {}

void LoginContextTask::Run() {
  xbase::RefPtr<IVelCore> core = CoreRegistry::Find(room_id_);
  if (!core || !context_) return;
  // Starting from 30, the task reposts itself with 28, 26 and so on down to 0; at 0 the context
  // runs even without a login, about 30 seconds after the first look.
  if (core->GetLoginState() == kLoginStateLogined || seconds_left_ < kStepSeconds) {
    std::unique_ptr<LoginContext> context = std::move(context_);
    context->Run();
    return;
  }
  core->PostDelayedTask(
      new LoginContextTask(std::move(context_), seconds_left_ - kStepSeconds, room_id_),
      kStepSeconds * 1000);
}

void DisConnectTask::Run() { core_->HandleDisconnect(code_); }

void ArmResendTickTask::Run() { core_->ArmResendTick(); }

void ThreadCleanTask::Run() {
  xbase::RefPtr<IVelCore> core = CoreRegistry::Find(room_id_);
  if (core) core->StopTimers();
}

ServiceReleaseTask::~ServiceReleaseTask() { ReleaseServices(); }

void ServiceReleaseTask::Run() {
  // Only a run touches the core; the destructor path just releases services.
  if (drop_timer_) core_->DropWaitableTimer();
  ReleaseServices();
}

void ServiceReleaseTask::ReleaseServices() {
  // Emptying the member first makes a second call harmless: after Run, the destructor finds
  // nothing left to release.
  std::vector<IService*> services = std::move(services_);
  services_.clear();
  for (IService* service : services) {
    // Must come before Release, which may destroy the service.
    service->OnUnregistered();
    service->Release();
  }
}

}  // namespace xbiz
