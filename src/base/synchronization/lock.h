#ifndef BASE_SYNCHRONIZATION_LOCK_H_
#define BASE_SYNCHRONIZATION_LOCK_H_

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/threading/thread_checker.h"

// Which lock to take. `Lock` is recursive: it guards the state of the
// library's shared objects (loops, threads, registries, room cores,
// services, the link, process-wide settings), where an operation that holds
// the lock may call another that takes it again. `std::mutex` is for a lock
// that one thread must never take twice: the mutex a condition variable
// waits on, and a small guard whose few statements call nothing that could
// come back to it (a callback slot, a table of the transport kit, a test
// seam), or whose re-entry would be a fault (the serialisation of init and
// clean-up). Neither kind is held while a task runs or an application
// callback is called.
namespace xbase {

namespace internal {

// Who holds a Lock and how deep, for AssertAcquired; kept only in builds
// with thread checks. Touched by the holder only, after taking the lock
// and before letting it go.
class LockOwner {
 public:
  constexpr LockOwner() = default;
  void Acquired();
  void Releasing();
  void AssertHeld(const char* file, int line) const;

 private:
  std::atomic<uint32_t> owner_{0};  // The holder's system thread id; 0: free.
  int32_t depth_ = 0;
};

class NoLockOwner {
 public:
  constexpr NoLockOwner() = default;
  void Acquired() {}
  void Releasing() {}
  void AssertHeld(const char*, int) const {}
};

#if VEL_THREAD_CHECKS_ON
using LockOwnerTracker = LockOwner;
#else
using LockOwnerTracker = NoLockOwner;
#endif

#if defined(_WIN32)
// A critical section (spin count 2000), set up on first use so that a lock
// at namespace scope works before its constructor has run. Kept opaque: this
// header does not pull in <windows.h>.
struct LockState {
  void* once = nullptr;  // an INIT_ONCE
  alignas(8) unsigned char section[48] = {};
};
#else
using LockState = std::recursive_mutex;
#endif
}  // namespace internal

// A recursive lock guarding one structure; never held while a task runs.
class Lock {
 public:
  Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();

  void Acquire();
  void Release();
  bool Try();

  // BasicLockable, for std::lock_guard and std::unique_lock.
  void lock() { Acquire(); }
  void unlock() { Release(); }

  // With thread checks: fails unless the calling thread holds the lock.
  void AssertAcquired(const char* file = __builtin_FILE(), int line = __builtin_LINE()) const {
    owner_.AssertHeld(file, line);
  }

 private:
  internal::LockState state_;
  internal::LockOwnerTracker owner_;
};

class AutoLock {
 public:
  explicit AutoLock(Lock& lock) : lock_(lock) { lock_.Acquire(); }
  AutoLock(const AutoLock&) = delete;
  AutoLock& operator=(const AutoLock&) = delete;
  ~AutoLock() { lock_.Release(); }

 private:
  Lock& lock_;
};

class AutoUnlock {
 public:
  explicit AutoUnlock(Lock& lock) : lock_(lock) { lock_.Release(); }
  AutoUnlock(const AutoUnlock&) = delete;
  AutoUnlock& operator=(const AutoUnlock&) = delete;
  ~AutoUnlock() { lock_.Acquire(); }

 private:
  Lock& lock_;
};

}  // namespace xbase

#endif  // BASE_SYNCHRONIZATION_LOCK_H_
