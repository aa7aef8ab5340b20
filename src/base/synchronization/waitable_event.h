#ifndef BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_
#define BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace xbase {

// A manual-reset event: stays signalled until Reset.
class WaitableEvent {
 public:
  explicit WaitableEvent(bool signaled = false) : signaled_(signaled), signaled_hint_(signaled) {}
  WaitableEvent(const WaitableEvent&) = delete;
  WaitableEvent& operator=(const WaitableEvent&) = delete;

  void Signal();
  void Reset();
  bool IsSignaled();
  // The state without taking the lock, for polling; may lag a moment.
  bool MaybeSignaled() const { return signaled_hint_.load(std::memory_order_acquire); }
  void Wait();
  // Waits at most `library_ms` milliseconds of library time (scaled);
  // true when signalled.
  bool TimedWait(int64_t library_ms);

 private:
  std::mutex mutex_;  // Guards signaled_.
  std::condition_variable cv_;
  bool signaled_;
  std::atomic<bool> signaled_hint_;  // Follows signaled_; written under mutex_.
};

}  // namespace xbase

#endif  // BASE_SYNCHRONIZATION_WAITABLE_EVENT_H_
