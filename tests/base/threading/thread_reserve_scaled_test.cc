// Runs with the library clock 100 times faster than real time.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/threading/thread_reserve.h"
#include "base/time/time.h"

namespace xbase {
namespace {

using RealClock = std::chrono::steady_clock;

TEST(ThreadReserveScaledTest, AnUnusedThreadEndsAfterItsIdleLife) {
  ASSERT_DOUBLE_EQ(TimeScale(), 100.0);
  EndIdleThreads();
  ReservedThread run;
  ASSERT_TRUE(run.Start([] {}));
  run.Join();
  const RealClock::time_point parked = RealClock::now();
  ASSERT_EQ(IdleThreadCount(), 1u);
  // 60 library seconds: 0.6 real seconds.
  while (IdleThreadCount() != 0 && RealClock::now() - parked < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double waited = std::chrono::duration<double>(RealClock::now() - parked).count();
  EXPECT_EQ(IdleThreadCount(), 0u);
  EXPECT_GT(waited, 0.5);
  EXPECT_LT(waited, 3.0);

  // The next run gets a new thread.
  bool ran = false;
  ASSERT_TRUE(run.Start([&ran] { ran = true; }));
  run.Join();
  EXPECT_TRUE(ran);
  EndIdleThreads();
}

}  // namespace
}  // namespace xbase
