/*
 * Checks that a lock's owner may enter it repeatedly and that other threads get it only when no
 * entry is left.
 */
#include "base/synchronization/lock.h"

#include <gtest/gtest.h>

#include <thread>

namespace xbase {
namespace {

// Whether another thread gets the lock right now.
bool FreeForOtherThreads(Lock& lock) {
  bool got = false;
  // Needs a second thread, since Try succeeds again for the owner.
  std::thread other([&] {
    got = lock.Try();
    if (got) lock.Release();
  });
  other.join();
  return got;
}

TEST(Lock, IsRecursiveAndFreedOnlyByTheLastRelease) {
  Lock lock;
  lock.Acquire();
  ASSERT_TRUE(lock.Try());  // The owner enters again.
  {
    AutoLock third(lock);
    EXPECT_FALSE(FreeForOtherThreads(lock));
  }
  // The scope brought three entries down to two; this release leaves one.
  lock.Release();
  EXPECT_FALSE(FreeForOtherThreads(lock));
  lock.Release();
  EXPECT_TRUE(FreeForOtherThreads(lock));
}

TEST(Lock, AutoUnlockFreesItForItsScope) {
  Lock lock;
  AutoLock hold(lock);
  {
    AutoUnlock open(lock);
    EXPECT_TRUE(FreeForOtherThreads(lock));
  }
  EXPECT_FALSE(FreeForOtherThreads(lock));
}

}  // namespace
}  // namespace xbase
