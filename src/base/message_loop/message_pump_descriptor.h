#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_DESCRIPTOR_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_DESCRIPTOR_H_

#include <atomic>

#include "base/message_loop/message_loop.h"
#include "base/message_loop/message_pump.h"

namespace xbase {

// The default cycle, waiting in one system call for a wake-up descriptor
// and for the input of one watched descriptor: a thread that reads its own
// socket is woken once per answer, by the answer. Waits are in library
// time, as the default pump's. After each wait it leaves Run when the
// worker thread was asked to stop. It never spins: an idle loop sleeps in
// the kernel at once.
class DescriptorMessagePump : public MessagePump {
 public:
  // Null where the system has no such wait.
  static RefPtr<MessagePump> Create();

  void Run(Delegate* delegate) override;
  void Quit() override { should_quit_ = true; }
  void Wake() override;
  void WakeAt(MonotonicTime time) override { wake_time_ = time; }
  bool WatchDescriptor(int fd, RefPtr<DescriptorWatcher> watcher) override;
  void StopWatching(DescriptorWatcher* watcher) override;

 protected:
  ~DescriptorMessagePump() override;

 private:
  explicit DescriptorMessagePump(int wake) : wake_(wake) {}
  DescriptorMessagePump(const DescriptorMessagePump&) = delete;
  DescriptorMessagePump& operator=(const DescriptorMessagePump&) = delete;

  // Runs the watcher when the wait said its descriptor has input.
  bool HandleInput(bool input);

  const int wake_;
  // A wake-up is written and not yet drained: further ones need no call.
  std::atomic<bool> signalled_{false};
  bool should_quit_ = false;  // Loop thread only.
  MonotonicTime wake_time_;   // Loop thread only; 0 = no delayed work.
  int fd_ = -1;               // Loop thread only, with watcher_.
  RefPtr<DescriptorWatcher> watcher_;
};

// A loop of type kLoopTypeDescriptor; a default loop where the system has
// no descriptor wait.
MessageLoop* NewDescriptorMessageLoop();

}  // namespace xbase

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_DESCRIPTOR_H_
