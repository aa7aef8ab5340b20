/*
 * Checks the helpers that tie an object to one thread: ThreadCheckerImpl, the VEL_DCHECK macros
 * and Lock::AssertAcquired. The macro tests install a hook that counts failures in place of the
 * abort and restore the former hook afterwards, while the death test keeps the default and expects
 * the process to end. Apart from the race between first callers, other threads are joined inside
 * OnOtherThread, so what they wrote by reference can be read as soon as it returns.
 */
#include "base/threading/thread_checker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/message_loop/message_loop.h"
#include "base/synchronization/lock.h"

namespace xbase {
namespace {

// Runs `f` on a thread of its own and waits for it.
template <typename F>
void OnOtherThread(F f) {
  std::thread thread(f);
  thread.join();
}

TEST(ThreadChecker, BindsToTheFirstCallerAndRefusesOthersUntilDetached) {
  ThreadCheckerImpl checker;
  bool other_first = false;
  // Unbound, it takes whichever thread asks first: here another one.
  OnOtherThread([&] { other_first = checker.CalledOnValidThread(); });
  EXPECT_TRUE(other_first);
  EXPECT_FALSE(checker.CalledOnValidThread());

  // Detached, it follows the object to its new thread.
  checker.DetachFromThread();
  // The first call binds the checker to this thread and the second finds it bound already.
  EXPECT_TRUE(checker.CalledOnValidThread());
  EXPECT_TRUE(checker.CalledOnValidThread());
  bool other_later = true;
  OnOtherThread([&] { other_later = checker.CalledOnValidThread(); });
  EXPECT_FALSE(other_later);
}

TEST(ThreadChecker, CompetingFirstCallersBindExactlyOne) {
  ThreadCheckerImpl checker;
  std::atomic<int> bound{0};
  // Holds the threads back until all are created, so that their first calls overlap.
  std::atomic<bool> go{false};
  constexpr int kThreads = 8;
  std::thread threads[kThreads];
  for (std::thread& t : threads) {
    t = std::thread([&] {
      while (!go.load()) std::this_thread::yield();
      // One thread wins the binding; the others are refused, so the count ends at 1.
      if (checker.CalledOnValidThread()) ++bound;
    });
  }
  go.store(true);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bound.load(), 1);
}

// The macros report through the hook; every failure is counted and the
// last place kept.
class ThreadCheckMacros : public testing::Test {
 protected:
  void SetUp() override {
    // The skip returns before the hook is installed, which is why TearDown tests the same
    // condition before restoring it.
    if (!VEL_THREAD_CHECKS_ON) GTEST_SKIP() << "built without VEL_THREAD_CHECKS";
    failures_ = 0;
    last_what_.clear();
    previous_ = internal::SetThreadCheckFailureHookForTesting(&Record);
  }
  void TearDown() override {
    if (VEL_THREAD_CHECKS_ON) internal::SetThreadCheckFailureHookForTesting(previous_);
  }

  // Static because the hook is a plain function pointer with no object behind it, which makes the
  // fields it writes static too. They outlast a single test and are reset in SetUp.
  static void Record(const char* what, const char*, int) {
    ++failures_;
    last_what_ = what;
  }

  static std::atomic<int> failures_;
  // A plain string, so reports must not overlap; each test joins the reporting thread before
  // reading it.
  static std::string last_what_;
  internal::ThreadCheckFailureHook previous_ = nullptr;
};

std::atomic<int> ThreadCheckMacros::failures_{0};
std::string ThreadCheckMacros::last_what_;

TEST_F(ThreadCheckMacros, CalledOnReportsAWrongThreadOnly) {
  ThreadChecker checker;
  VEL_DCHECK_CALLED_ON(checker);
  EXPECT_EQ(failures_.load(), 0);
  OnOtherThread([&] { VEL_DCHECK_CALLED_ON(checker); });
  EXPECT_EQ(failures_.load(), 1);
  // The message contains the macro's argument as written, so it depends on the local's name.
  EXPECT_EQ(last_what_, "called on checker");
}

TEST_F(ThreadCheckMacros, OnLoopHoldsOnlyOnTheLoopsThread) {
  MessageLoop loop;
  VEL_DCHECK_ON_LOOP(&loop);
  EXPECT_EQ(failures_.load(), 0);
  OnOtherThread([&] { VEL_DCHECK_ON_LOOP(&loop); });
  EXPECT_EQ(failures_.load(), 1);
  // No loop is nobody's thread.
  const MessageLoop* none = nullptr;
  VEL_DCHECK_ON_LOOP(none);
  EXPECT_EQ(failures_.load(), 2);
}

// The running total shows which checks fail: 1 while the lock is free, 2 from a thread that does
// not hold it, 3 inside the AutoUnlock and 4 after the last release. Checks made by the holder add
// nothing.
TEST_F(ThreadCheckMacros, AssertAcquiredFollowsTheHolderThroughRecursion) {
  Lock lock;
  lock.AssertAcquired();  // Free.
  EXPECT_EQ(failures_.load(), 1);
  {
    AutoLock outer(lock);
    {
      AutoLock inner(lock);
      lock.AssertAcquired();
    }
    // The inner release leaves the outer hold in place.
    lock.AssertAcquired();
    EXPECT_EQ(failures_.load(), 1);
    // Held, but by another thread.
    OnOtherThread([&] { lock.AssertAcquired(); });
    EXPECT_EQ(failures_.load(), 2);
    {
      AutoUnlock unlocked(lock);
      lock.AssertAcquired();
      EXPECT_EQ(failures_.load(), 3);
    }
  }
  lock.AssertAcquired();
  EXPECT_EQ(failures_.load(), 4);
  // Taking the lock through Try makes this thread the holder as well, so the total stays at 4.
  ASSERT_TRUE(lock.Try());
  lock.AssertAcquired();
  lock.Release();
  EXPECT_EQ(failures_.load(), 4);
}

TEST(ThreadCheckDeathTest, AWrongThreadAbortsNamingThePlace) {
  if (!VEL_THREAD_CHECKS_ON) GTEST_SKIP() << "built without VEL_THREAD_CHECKS";
  // In this style the child process runs the test again from its start, which suits a statement
  // that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ThreadChecker checker;
  // Binds the checker to this thread, which makes the thread in the next statement the wrong one.
  VEL_DCHECK_CALLED_ON(checker);
  EXPECT_DEATH(OnOtherThread([&] { VEL_DCHECK_CALLED_ON(checker); }),
               "thread check failed: called on checker at .*thread_checker_test.cc");
}

}  // namespace
}  // namespace xbase
