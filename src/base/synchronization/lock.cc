#include "base/synchronization/lock.h"

#include "base/platform/platform.h"

namespace xbase {
namespace internal {

void LockOwner::Acquired() {
  // The lock is recursive: only the outermost acquisition names the holder.
  if (depth_++ == 0) owner_.store(platform::CurrentThreadId(), std::memory_order_relaxed);
}

void LockOwner::Releasing() {
  if (--depth_ == 0) owner_.store(0, std::memory_order_relaxed);
}

void LockOwner::AssertHeld(const char* file, int line) const {
  // Another thread may be taking or letting go meanwhile; it can never
  // store this thread's id, so the answer is right for the caller.
  if (owner_.load(std::memory_order_relaxed) != platform::CurrentThreadId()) {
    ReportThreadCheckFailure("lock acquired", file, line);
  }
}

}  // namespace internal
}  // namespace xbase
