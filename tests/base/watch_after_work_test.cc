// When a thread that has just worked may watch for more before it sleeps.

#include "base/threading/watch_after_work.h"

#include <gtest/gtest.h>

#include "base/platform/system_facts.h"

namespace xbase {
namespace {

class WatchAfterWorkTest : public testing::Test {
 protected:
  void TearDown() override { SetWatchingAllowedForTesting(-1); }
};

// Watching only pays where the thread waited for runs on another CPU.
TEST_F(WatchAfterWorkTest, TheMachineDecidesWhetherWatchingIsAllowed) {
  SetWatchingAllowedForTesting(-1);
  const bool allowed = WatchingAllowed();
  if (platform::UsableCpuCount() < kWatchMinCpus) {
    EXPECT_FALSE(allowed);
  }
  EXPECT_GE(platform::UsableCpuCount(), 1);
  const int runnable = platform::RunnableThreadCount();
  EXPECT_TRUE(runnable == -1 || runnable >= 1) << runnable;  // this thread runs
  SetWatchingAllowedForTesting(0);
  WatchAfterWork watch;
  EXPECT_FALSE(watch.ShouldWatch());
}

// Watches that keep finding nothing stop for a growing number of waits;
// one that finds work starts afresh.
TEST_F(WatchAfterWorkTest, WatchesThatDoNotPayBackOff) {
  SetWatchingAllowedForTesting(1);
  WatchAfterWork watch;
  // Counts the waits, from now, that sleep at once before the next watch.
  auto skipped = [&watch] {
    int n = 0;
    while (!watch.ShouldWatch()) ++n;
    return n;
  };
  auto miss = [&watch](int times) {
    for (int i = 0; i < times; ++i) {
      ASSERT_TRUE(watch.ShouldWatch());
      watch.Record(false);
    }
  };
  miss(3);
  EXPECT_EQ(0, skipped()) << "three misses are tolerated";
  watch.Record(false);  // the fourth
  EXPECT_EQ(16, skipped());
  watch.Record(false);
  miss(3);
  EXPECT_EQ(32, skipped()) << "each run of misses doubles the pause";
  for (int round = 0; round < 10; ++round) {
    watch.Record(false);
    miss(3);
    skipped();
  }
  watch.Record(false);
  miss(3);
  EXPECT_EQ(1024, skipped()) << "up to a bound";
  watch.Record(true);
  miss(3);
  watch.Record(false);
  EXPECT_EQ(16, skipped()) << "a watch that found work started afresh";
}

}  // namespace
}  // namespace xbase
