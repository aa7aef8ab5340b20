#ifndef BASE_SYNCHRONIZATION_LOCK_H_
#define BASE_SYNCHRONIZATION_LOCK_H_

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/threading/thread_checker.h"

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

}  // namespace internal

#if defined(_WIN32)
// A recursive lock guarding one structure; never held while a task runs.
// On Windows a critical section (spin count 2000), set up on first use so
// that a lock at namespace scope works before its constructor has run. The
// section is kept opaque: this header does not pull in <windows.h>.
class Lock {
 public:
  constexpr Lock() = default;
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
  static constexpr unsigned kSectionBytes = 48;
  void* Section();

  void* once_ = nullptr;  // an INIT_ONCE
  alignas(8) unsigned char section_[kSectionBytes] = {};
  internal::LockOwnerTracker owner_;
};
#else
// A recursive lock guarding one structure; never held while a task runs.
class Lock {
 public:
  Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void Acquire() {
    mutex_.lock();
    owner_.Acquired();
  }
  void Release() {
    owner_.Releasing();
    mutex_.unlock();
  }
  bool Try() {
    if (!mutex_.try_lock()) return false;
    owner_.Acquired();
    return true;
  }

  // BasicLockable, for std::lock_guard and std::unique_lock.
  void lock() { Acquire(); }
  void unlock() { Release(); }

  // With thread checks: fails unless the calling thread holds the lock.
  void AssertAcquired(const char* file = __builtin_FILE(), int line = __builtin_LINE()) const {
    owner_.AssertHeld(file, line);
  }

 private:
  std::recursive_mutex mutex_;
  internal::LockOwnerTracker owner_;
};

#endif  // defined(_WIN32)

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
