#ifndef BASE_THREADING_FRAMEWORK_THREAD_H_
#define BASE_THREADING_FRAMEWORK_THREAD_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "base/callback/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/message_loop/message_loop.h"
#include "base/message_loop/message_loop_proxy.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/thread.h"

namespace xbase {

class FrameworkThread;

// Per-worker data of a framework thread, reachable only through the
// worker's own per-thread slot and touched only by that thread.
struct FrameworkThreadTlsData {
  FrameworkThread* thread = nullptr;
  bool quit_properly = false;      // The quit step ran.
  int32_t managed_count = 0;       // Registrations not yet undone.
  int32_t managed_identifier = -1;  // The registered identifier, -1 = none.
};

// A worker thread running one MessageLoop. Subclasses override Init() and
// CleanUp(), which run on the worker before and after the loop runs (this is
// where a thread registers and unregisters its ThreadManager identifier).
//
// A subclass calls Stop() in its own destructor: CleanUp() runs on the
// worker and must not meet a half-destroyed object.
//
// StartWithLoop, Stop, loop_proxy and the destructor belong to the owner's
// thread; StopSoon may also be called on the worker.
class FrameworkThread : public Thread {
 public:
  // Makes the loop of a kLoopTypeCustom thread, on the worker. The thread
  // owns and destroys the loop.
  using LoopFactory = Callback<MessageLoop*()>;

  explicit FrameworkThread(const std::string& name);
  // Performs Stop().
  ~FrameworkThread() override;

  // Starts the worker and returns once its loop exists and Init() has run.
  // False when the thread already has a loop or no thread could be made.
  bool StartWithLoop(LoopType type = kLoopTypeDefault);
  // Posts one quit step: the loop ends once no immediate or due work is left.
  void StopSoon();
  // StopSoon, then asks the worker to leave its wait and joins it. Work still
  // queued is destroyed with the loop without running. Never on the worker.
  void Stop();

  // The worker's loop while the body runs, else null. Use the loop's proxy
  // to post from other threads.
  MessageLoop* message_loop() const { return message_loop_.load(std::memory_order_acquire); }
  // The loop's proxy from start to Stop (null otherwise); its posts fail
  // once the loop is gone.
  RefPtr<MessageLoopProxy> loop_proxy() const { return proxy_; }
  const std::string& name() const { return name_; }
  bool IsRunning() const { return running_; }

  void SetLoopFactory(LoopFactory factory) { loop_factory_ = factory; }

  // True when the caller runs on the worker of any framework thread, where
  // waiting for the library's threads could mean waiting for itself.
  static bool CurrentThreadIsWorker();

 protected:
  virtual void Init() {}
  virtual void CleanUp() {}

 private:
  void Run() override;
  MessageLoop* CreateLoop();
  // False when a quit step was posted before or there is no loop.
  bool PostQuitStep();
  void QuitStep();

  const std::string name_;
  bool running_ = false;  // Owner's thread only.
  std::atomic<bool> stopping_{false};
  LoopType loop_type_ = kLoopTypeDefault;
  std::atomic<MessageLoop*> message_loop_{nullptr};
  // Set by the worker before `started_` is signalled, dropped by Stop().
  RefPtr<MessageLoopProxy> proxy_;
  WaitableEvent started_;
  LoopFactory loop_factory_;
};

}  // namespace xbase

#endif  // BASE_THREADING_FRAMEWORK_THREAD_H_
