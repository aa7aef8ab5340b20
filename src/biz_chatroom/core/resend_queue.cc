/*
 * Holds sent requests by serial until Remove takes them out, sends them again on a timer and
 * reports those that ran out of tries. Each timer beat goes through Tick and TickAt to ResendDue,
 * which works under the lock; TickAt then runs the callback without it. Add calls Arm while
 * holding the lock, so the lock must stay one a thread can take again.
 */
#include "biz_chatroom/core/resend_queue.h"

#include <utility>

#include "base/log/log.h"
#include "base/time/time.h"
#include "biz_chatroom/core/core_registry.h"

namespace xbiz {

ResendableRequest::ResendableRequest(const LinkFrame& frame_in,
                                     std::unique_ptr<xbase::Marshallable> body_in,
                                     int64_t room_id_in)
    : due_base(xbase::UnixTimeSeconds()),
      times_left(kResendTimes),
      frame(frame_in),
      body(std::move(body_in)),
      room_id(room_id_in) {}

ResendableRequestQueue::~ResendableRequestQueue() {
  xbase::AutoLock hold(lock_);
  timer_.reset();
  records_.clear();
  timeout_callback_.Reset();
}

void ResendableRequestQueue::Add(ResendableRequest* request, bool arm) {
  std::unique_ptr<ResendableRequest> owned(request);
  if (!owned) return;
  const uint16_t serial = owned->frame.ser;
  std::unique_ptr<ResendableRequest> discarded;
  xbase::AutoLock hold(lock_);
  auto it = records_.find(serial);
  if (it == records_.end()) {
    records_.emplace(serial, std::move(owned));
  } else {
    // The record already queued keeps its resend schedule.
    XLOG(xbase::kLogError, "Bad Add Packet of %d", serial);
    discarded = std::move(owned);
  }
  XLOG(xbase::kLogTrace, "Add Packet For Resend %d", serial);
  if (arm) Arm();
}

bool ResendableRequestQueue::Armed() {
  xbase::AutoLock hold(lock_);
  return timer_ != nullptr;
}

void ResendableRequestQueue::Arm() {
  xbase::AutoLock hold(lock_);
  if (timer_) return;
  // An earlier timer, stopped since, may have been armed on another thread, so the checker lets go
  // of that thread before binding to the caller.
  tick_checker_.DetachFromThread();
  VEL_DCHECK_CALLED_ON(tick_checker_);  // Binds.
  timer_.reset(new xbase::Timer<ResendableRequestQueue, 1>());
  timer_->Start(xbase::Duration::FromSeconds(kResendTickSeconds), this,
                &ResendableRequestQueue::OnTick);
}

void ResendableRequestQueue::Remove(uint16_t serial) {
  // Declared before the lock holder, so the request and its body are destroyed only after the lock
  // is released.
  std::unique_ptr<ResendableRequest> removed;
  xbase::AutoLock hold(lock_);
  auto it = records_.find(serial);
  if (it == records_.end()) return;
  XLOG(xbase::kLogTrace, "Clean Packet of %d", serial);
  removed = std::move(it->second);
  records_.erase(it);
}

void ResendableRequestQueue::Tick(bool force) { TickAt(force, xbase::UnixTimeSeconds()); }

void ResendableRequestQueue::TickAt(bool force, int64_t now_seconds) {
  int64_t room_id = 0;
  std::vector<uint16_t> dropped = ResendDue(force, now_seconds, &room_id);
  if (dropped.empty()) return;
  AsynCallback callback;
  {
    // The callback is copied under the lock but run outside it, so other threads can use the queue
    // meanwhile.
    xbase::AutoLock hold(lock_);
    callback = timeout_callback_;
  }
  if (callback.is_null()) return;
  ResendTimeoutParam param;
  param.room_id = room_id;
  param.serials = std::move(dropped);
  callback.Run(&param);
}

std::vector<uint16_t> ResendableRequestQueue::ResendDue(bool force, int64_t now_seconds,
                                                        int64_t* room_id) {
  std::vector<uint16_t> dropped;
  std::vector<std::unique_ptr<ResendableRequest>> destroyed;
  xbase::RefPtr<IVelCore> core;  // Released after the lock.
  xbase::AutoLock hold(lock_);
  for (auto it = records_.begin(); it != records_.end();) {
    ResendableRequest& record = *it->second;
    // The first core found serves the rest of the pass, which relies on the queued records
    // belonging to one room.
    if (!core) core = CoreRegistry::Find(record.room_id);
    if (record.times_left > 0) {
      // In whole seconds this holds from an age of 15. A request added at 0, with ticks at 10, 20,
      // 30 and 40, goes out again at 20 and, its base now 15, at 30; the tick at 40 drops it.
      if (force || now_seconds - record.due_base > kResendAfterSeconds - 1) {
        record.due_base += kResendAfterSeconds;
        // A try is used up even when no core was found, so records of a room that is gone still
        // run out.
        --record.times_left;
        if (core) {
          xbase::Voidmable empty;
          core->SendDirect(record.frame, record.body ? *record.body : empty);
        }
        XLOG(xbase::kLogTrace, "Resend Packet of %d, %d Times Left", it->first, record.times_left);
      }
      ++it;
    } else {
      *room_id = record.room_id;
      dropped.push_back(it->first);
      destroyed.push_back(std::move(it->second));
      it = records_.erase(it);
    }
  }
  return dropped;
}

void ResendableRequestQueue::StopTimer() {
  xbase::AutoLock hold(lock_);
  timer_.reset();
}

void ResendableRequestQueue::SetTimeoutCallback(const AsynCallback& callback) {
  xbase::AutoLock hold(lock_);
  timeout_callback_ = callback;
}

size_t ResendableRequestQueue::size() {
  xbase::AutoLock hold(lock_);
  return records_.size();
}

bool ResendableRequestQueue::Contains(uint16_t serial) {
  xbase::AutoLock hold(lock_);
  return records_.count(serial) != 0;
}

bool ResendableRequestQueue::TimerRunning() {
  xbase::AutoLock hold(lock_);
  return timer_ && timer_->IsRunning();
}

}  // namespace xbiz
