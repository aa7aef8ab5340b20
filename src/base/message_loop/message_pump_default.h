#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_DEFAULT_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_DEFAULT_H_

#include "base/message_loop/message_pump.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/watch_after_work.h"

namespace xbase {

// Waits on a manual-reset event, with a time-out for the next delayed task.
// Waits are in library time (they shrink with the clock's speed factor).
// After each wait it leaves Run when the worker thread was asked to stop.
// A loop that has just run posted tasks may watch its event a moment
// before it sleeps, where that pays (WatchAfterWork); after timer tasks
// alone it sleeps at once.
class DefaultMessagePump : public MessagePump {
 public:
  DefaultMessagePump() = default;
  DefaultMessagePump(const DefaultMessagePump&) = delete;
  DefaultMessagePump& operator=(const DefaultMessagePump&) = delete;

  void Run(Delegate* delegate) override;
  void Quit() override { should_quit_ = true; }
  void Wake() override { event_.Signal(); }
  void WakeAt(MonotonicTime time) override { wake_time_ = time; }

 protected:
  ~DefaultMessagePump() override = default;

 private:
  WaitableEvent event_;
  bool should_quit_ = false;  // Loop thread only.
  MonotonicTime wake_time_;   // Loop thread only; 0 = no delayed work.
  WatchAfterWork watch_;      // Loop thread only.
};

}  // namespace xbase

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_DEFAULT_H_
