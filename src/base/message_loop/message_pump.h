#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_H_

#include "base/memory/ref_count.h"
#include "base/memory/ref_ptr.h"
#include "base/time/time.h"

namespace xbase {

// Sleeps until there is work and drives its delegate (the loop) through one
// cycle of immediate, due delayed and idle work at a time. Run, Quit and
// WakeAt are called on the loop's thread; Wake from any thread.
class MessagePump : public ThreadSafeRefCount {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    // Runs at most one immediate task; true when it ran one.
    virtual bool HandleImmediateWork() = 0;
    // Runs at most one due delayed task; `next_run_time` receives the next
    // due time (0 = none). True when it ran one.
    virtual bool HandleDueDelayedWork(MonotonicTime* next_run_time) = 0;
    // Runs deferred work or acts on a pending quit; true when it ran a task.
    virtual bool HandleIdleWork() = 0;
  };

  // Reads one descriptor on the loop's thread, between the loop's tasks.
  class DescriptorWatcher : public ThreadSafeRefCount {
   public:
    // Whether the wait includes the descriptor now (false while its input
    // is held back).
    virtual bool WantsInput() = 0;
    // The descriptor has input, an error or a hang-up.
    virtual void OnInput() = 0;

   protected:
    ~DescriptorWatcher() override = default;
  };

  ~MessagePump() override = default;
  virtual void Run(Delegate* delegate) = 0;
  // Makes the innermost Run return at its next check.
  virtual void Quit() = 0;
  // There is new immediate work (any thread).
  virtual void Wake() = 0;
  // Delayed work is due at `time`.
  virtual void WakeAt(MonotonicTime time) = 0;
  // Loop thread only: the pump waits for `fd` too and calls `watcher` when
  // it has input, until StopWatching or another watch replaces it. False
  // where the pump cannot wait on descriptors.
  virtual bool WatchDescriptor(int fd, RefPtr<DescriptorWatcher> watcher) { return false; }
  virtual void StopWatching(DescriptorWatcher* watcher) {}
};

}  // namespace xbase

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_H_
