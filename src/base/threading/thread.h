#ifndef BASE_THREADING_THREAD_H_
#define BASE_THREADING_THREAD_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "base/threading/thread_reserve.h"

namespace xbase {

// One worker thread running Run(), a thread of the reserve. The owner launches it, may ask it to
// stop (a flag the worker's message pump checks after each wait) and joins
// it. Launch, RequestStop and Join are for the owner's thread, never the
// worker's.
class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Asks a still running worker to stop and joins it. Subclasses stop their
  // worker in their own destructor, before their members go.
  virtual ~Thread();

  // The thread body; empty here.
  virtual void Run() {}

  // The operating-system id of the worker while it runs, else 0.
  uint32_t thread_id() const { return thread_id_.load(std::memory_order_acquire); }

  // True on a worker whose owner asked it to stop.
  static bool CurrentThreadStopRequested();

 protected:
  // Starts a worker running Run(), on a kept thread of the same `kind`
  // when one waits. False when one was launched and not yet joined, or
  // when the system refuses a thread.
  bool Launch(const std::string& kind = std::string());
  void RequestStop();
  // Waits until the worker has finished; nothing when none was launched.
  void Join();
  bool IsLaunched() const { return worker_.joinable(); }

 private:
  void ThreadMain();

  ReservedThread worker_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<uint32_t> thread_id_{0};
};

}  // namespace xbase

#endif  // BASE_THREADING_THREAD_H_
