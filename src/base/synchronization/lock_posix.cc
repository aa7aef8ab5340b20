/*
 * Backs the lock with a recursive mutex and updates the owner record only while that mutex is
 * held.
 */
#include "base/synchronization/lock.h"

namespace xbase {

Lock::~Lock() = default;

void Lock::Acquire() {
  state_.lock();
  owner_.Acquired();
}

void Lock::Release() {
  owner_.Releasing();
  state_.unlock();
}

bool Lock::Try() {
  if (!state_.try_lock()) return false;
  owner_.Acquired();
  return true;
}

}  // namespace xbase
