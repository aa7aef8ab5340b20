#include "base/message_loop/message_pump_default.h"

#include <chrono>
#include <cmath>

#include "base/threading/thread.h"
#include "base/threading/watch_after_work.h"

namespace xbase {

namespace {

bool SpinForSignal(const WaitableEvent& event) {
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::microseconds(kWatchAfterWorkMicros);
  do {
    if (event.MaybeSignaled()) return true;
    CpuRelax();
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

}  // namespace

void DefaultMessagePump::Run(Delegate* delegate) {
  // A stop request ends the run after the task in hand, however much work
  // is queued: the owner is waiting, and what is left is dropped unrun.
  auto leave = [this] { return should_quit_ || Thread::CurrentThreadStopRequested(); };
  bool did_work = delegate->HandleImmediateWork();
  // Posted tasks since the last wait: only they make a watch worth it (a
  // timer tick has no answer coming).
  bool posted_since_wait = did_work;
  for (;;) {
    if (leave()) break;
    did_work |= delegate->HandleDueDelayedWork(&wake_time_);
    if (leave()) break;
    if (!did_work) {
      did_work = delegate->HandleIdleWork();
      if (leave()) break;
    }
    if (!did_work) {
      // Checked before and after the wait: a stop request that comes between
      // the check after a wait and the event's reset is seen here.
      if (Thread::CurrentThreadStopRequested()) break;
      bool found = false;
      if (posted_since_wait && watch_.ShouldWatch()) {
        found = SpinForSignal(event_);  // posted to while watching: no sleep
        watch_.Record(found);
      }
      if (found) {
      } else if (wake_time_.is_null()) {
        event_.Wait();
      } else {
        int64_t delay_us = (wake_time_ - MonotonicTime::Now()).InMicroseconds();
        if (delay_us > 0) {
          event_.TimedWait(static_cast<int64_t>(std::ceil(delay_us / 1000.0)));
        } else {
          wake_time_ = MonotonicTime();
        }
      }
      posted_since_wait = false;
      if (Thread::CurrentThreadStopRequested()) break;
      event_.Reset();
    }
    const bool posted = delegate->HandleImmediateWork();
    posted_since_wait |= posted;
    did_work = posted;
  }
  should_quit_ = false;
}

}  // namespace xbase
