#include "base/synchronization/lock.h"

namespace xbase {

Lock::~Lock() = default;

void Lock::Acquire() { state_.lock(); }

void Lock::Release() { state_.unlock(); }

bool Lock::Try() { return state_.try_lock(); }

}  // namespace xbase
