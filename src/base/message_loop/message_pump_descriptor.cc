#include "base/message_loop/message_pump_descriptor.h"

#include <cmath>

#include "base/platform/descriptor_wait.h"
#include "base/threading/thread.h"

namespace xbase {

namespace {

// While tasks keep coming, the watched descriptor is still looked at after
// this many of them, so that its input does not wait behind a long queue.
constexpr int kTasksPerLook = 32;

// The pump whose Run is on the calling thread's stack: a post from inside
// its own tasks needs no wake-up, as the loop looks at its queue before
// it waits.
thread_local const DescriptorMessagePump* t_running_pump = nullptr;

class DescriptorMessageLoop : public MessageLoop {
 public:
  explicit DescriptorMessageLoop(RefPtr<MessagePump> pump)
      : MessageLoop(kLoopTypeDescriptor, std::move(pump)) {}
};

}  // namespace

RefPtr<MessagePump> DescriptorMessagePump::Create() {
  if (!platform::HasDescriptorWait()) return nullptr;
  const int wake = platform::OpenWakeDescriptor();
  if (wake < 0) return nullptr;
  return RefPtr<MessagePump>(new DescriptorMessagePump(wake));
}

DescriptorMessagePump::~DescriptorMessagePump() { platform::CloseWakeDescriptor(wake_); }

void DescriptorMessagePump::Wake() {
  if (t_running_pump == this) return;
  if (!signalled_.exchange(true, std::memory_order_acq_rel)) {
    platform::SignalWakeDescriptor(wake_);
  }
}

bool DescriptorMessagePump::WatchDescriptor(int fd, RefPtr<DescriptorWatcher> watcher) {
  if (fd < 0 || !watcher) return false;
  fd_ = fd;
  watcher_ = std::move(watcher);
  return true;
}

void DescriptorMessagePump::StopWatching(DescriptorWatcher* watcher) {
  if (watcher_.get() != watcher) return;
  watcher_ = nullptr;
  fd_ = -1;
}

bool DescriptorMessagePump::HandleInput(bool input) {
  // Held back while the wait ran: the input stays for a later wait.
  if (!input || !watcher_ || !watcher_->WantsInput()) return false;
  // The watcher may end its own watch from inside.
  RefPtr<DescriptorWatcher> watcher = watcher_;
  watcher->OnInput();
  return true;
}

void DescriptorMessagePump::Run(Delegate* delegate) {
  // A stop request ends the run after the task in hand, however much work
  // is queued: the owner is waiting, and what is left is dropped unrun.
  auto leave = [this] { return should_quit_ || Thread::CurrentThreadStopRequested(); };
  const DescriptorMessagePump* outer = t_running_pump;
  t_running_pump = this;
  bool did_work = delegate->HandleImmediateWork();
  int tasks_since_look = 0;
  for (;;) {
    if (leave()) break;
    did_work |= delegate->HandleDueDelayedWork(&wake_time_);
    if (leave()) break;
    if (!did_work) {
      did_work = delegate->HandleIdleWork();
      if (leave()) break;
    }
    // -1: no limit; otherwise real microseconds.
    int64_t wait_us = -1;
    bool wait = true;
    if (did_work) {
      wait = ++tasks_since_look >= kTasksPerLook;
      wait_us = 0;
    } else if (!wake_time_.is_null()) {
      const int64_t delay_us = (wake_time_ - MonotonicTime::Now()).InMicroseconds();
      if (delay_us > 0) {
        wait_us = static_cast<int64_t>(std::ceil(static_cast<double>(delay_us) / TimeScale()));
      } else {
        wake_time_ = MonotonicTime();
        wait = false;
      }
    }
    bool input = false;
    if (wait) {
      tasks_since_look = 0;
      // Checked before and after the wait: a stop request that comes
      // between the check after a wait and the drain is seen here.
      if (Thread::CurrentThreadStopRequested()) break;
      const bool want_input = watcher_ && watcher_->WantsInput();
      bool woken = false;
      platform::WaitWakeOrInput(wake_, want_input ? fd_ : -1, wait_us, &woken, &input);
      if (Thread::CurrentThreadStopRequested()) break;
      if (woken) {
        // Drained before the flag is cleared: a wake-up that comes in
        // between is then found in the queue, and a later one signals.
        platform::DrainWakeDescriptor(wake_);
        signalled_.store(false, std::memory_order_release);
      }
      input = want_input && HandleInput(input);
      if (leave()) break;
    }
    const bool posted = delegate->HandleImmediateWork();
    did_work = posted || input;
  }
  t_running_pump = outer;
  should_quit_ = false;
}

MessageLoop* NewDescriptorMessageLoop() {
  RefPtr<MessagePump> pump = DescriptorMessagePump::Create();
  if (!pump) return new MessageLoop(kLoopTypeDefault);
  return new DescriptorMessageLoop(std::move(pump));
}

}  // namespace xbase
