#include "biz_chatroom/core/inbound_backlog.h"

namespace xbiz {

void InboundBacklog::Attach(Valve* valve) {
  xbase::AutoLock hold(lock_);
  valve_ = valve;
  held_.store(false);
}

void InboundBacklog::Detach(Valve* valve) {
  xbase::AutoLock hold(lock_);
  if (valve_ != valve) return;
  valve_ = nullptr;
  held_.store(false);
}

void InboundBacklog::Hold() {
  xbase::AutoLock hold(lock_);
  if (valve_ == nullptr || held_.load()) return;
  held_.store(true);
  // Looked at again after the flag is up: a Remove that ran before saw no
  // hold, so its drain must show here.
  if (!Full()) {
    held_.store(false);
    return;
  }
  valve_->HoldInput(true);
}

void InboundBacklog::ReleaseIfDrained() {
  xbase::AutoLock hold(lock_);
  if (!held_.load() || !Drained()) return;
  held_.store(false);
  if (valve_ != nullptr) valve_->HoldInput(false);
}

}  // namespace xbiz
