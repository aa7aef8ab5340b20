// Stop() with a long queue: the worker leaves after the task in hand and
// the rest is destroyed without running.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "base/at_exit.h"
#include "base/callback/bind.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/framework_thread.h"

namespace xbase {
namespace {

TEST(FrameworkThreadStopTest, StopDoesNotWorkOffTheQueue) {
  AtExitManager at_exit;
  FrameworkThread thread("stop_test");
  ASSERT_TRUE(thread.StartWithLoop());
  RefPtr<MessageLoopProxy> proxy = thread.loop_proxy();
  std::atomic<int> ran{0};
  WaitableEvent first_runs;
  // Worked off one by one, the queue would take 20 s.
  constexpr int kQueued = 10000;
  for (int i = 0; i < kQueued; ++i) {
    proxy->PostTask(Bind([&] {
      ++ran;
      first_runs.Signal();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }));
  }
  first_runs.Wait();

  const auto start = std::chrono::steady_clock::now();
  thread.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_LT(ran, kQueued / 2);
  EXPECT_FALSE(proxy->PostTask(Bind([] {})));
}

}  // namespace
}  // namespace xbase
