/*
 * Runs the subclass's Run on a reserved thread and publishes two things around it: the stop flag,
 * through the worker's per-thread slot, and the worker's id.
 */
#include "base/threading/thread.h"

#include "base/platform/platform.h"
#include "base/threading/thread_local_data.h"

namespace xbase {

Thread::~Thread() {
  if (IsLaunched()) {
    RequestStop();
    Join();
  }
}

bool Thread::CurrentThreadStopRequested() {
  const std::atomic<bool>* flag = internal::CurrentThreadSlots().stop_request;
  return flag != nullptr && flag->load(std::memory_order_acquire);
}

bool Thread::Launch(const std::string& kind) {
  if (IsLaunched()) return false;
  // Cleared before the worker starts, or a request left from the previous run would stop the new
  // one at once.
  stop_requested_.store(false, std::memory_order_release);
  return worker_.Start([this] { ThreadMain(); }, kind);
}

void Thread::RequestStop() { stop_requested_.store(true, std::memory_order_release); }

void Thread::Join() {
  worker_.Join();
}

void Thread::ThreadMain() {
  // The slot points into this object, which must therefore outlive Run.
  internal::CurrentThreadSlots().stop_request = &stop_requested_;
  thread_id_.store(platform::CurrentThreadId(), std::memory_order_release);
  Run();
  thread_id_.store(0, std::memory_order_release);
  internal::CurrentThreadSlots().stop_request = nullptr;
}

}  // namespace xbase
