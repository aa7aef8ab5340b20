#include "base/message_loop/message_pump_default.h"

#include <cmath>

#include "base/threading/thread.h"

namespace xbase {

void DefaultMessagePump::Run(Delegate* delegate) {
  bool did_work = delegate->HandleImmediateWork();
  for (;;) {
    if (should_quit_) break;
    did_work |= delegate->HandleDueDelayedWork(&wake_time_);
    if (should_quit_) break;
    if (!did_work) {
      did_work = delegate->HandleIdleWork();
      if (should_quit_) break;
    }
    if (!did_work) {
      // Checked before and after the wait: a stop request that comes between
      // the check after a wait and the event's reset is seen here.
      if (Thread::CurrentThreadStopRequested()) break;
      if (wake_time_.is_null()) {
        event_.Wait();
      } else {
        int64_t delay_us = (wake_time_ - MonotonicTime::Now()).InMicroseconds();
        if (delay_us > 0) {
          event_.TimedWait(static_cast<int64_t>(std::ceil(delay_us / 1000.0)));
        } else {
          wake_time_ = MonotonicTime();
        }
      }
      if (Thread::CurrentThreadStopRequested()) break;
      event_.Reset();
    }
    did_work = delegate->HandleImmediateWork();
  }
  should_quit_ = false;
}

}  // namespace xbase
