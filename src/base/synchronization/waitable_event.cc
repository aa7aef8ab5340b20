/*
 * Keeps the state under a mutex and wakes waiters through a condition variable, with an atomic
 * copy updated under the same mutex for polling.
 */
#include "base/synchronization/waitable_event.h"

#include <chrono>

#include "base/time/time.h"

namespace xbase {

void WaitableEvent::Signal() {
  std::lock_guard<std::mutex> hold(mutex_);
  signaled_ = true;
  signaled_hint_.store(true, std::memory_order_release);
  // Everyone is woken because the signal is not consumed by a waiter.
  cv_.notify_all();
}

void WaitableEvent::Reset() {
  std::lock_guard<std::mutex> hold(mutex_);
  signaled_ = false;
  signaled_hint_.store(false, std::memory_order_release);
}

bool WaitableEvent::IsSignaled() {
  std::lock_guard<std::mutex> hold(mutex_);
  return signaled_;
}

void WaitableEvent::Wait() {
  std::unique_lock<std::mutex> hold(mutex_);
  // The condition covers spurious wake-ups and an event that is already signalled.
  cv_.wait(hold, [this] { return signaled_; });
}

bool WaitableEvent::TimedWait(int64_t library_ms) {
  std::unique_lock<std::mutex> hold(mutex_);
  auto real = std::chrono::milliseconds(RealWaitMilliseconds(library_ms));
  // The state is checked once more at the deadline, so a signal arriving just then still returns
  // true.
  return cv_.wait_for(hold, real, [this] { return signaled_; });
}

}  // namespace xbase
