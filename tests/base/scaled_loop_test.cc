/*
 * Measures timers and delayed tasks against real time to show that their waits follow the
 * library's faster clock. The bounds used here hold only at a scale of 100, which the first test
 * asserts.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/at_exit.h"
#include "base/callback/bind.h"
#include "base/message_loop/message_loop.h"
#include "base/synchronization/waitable_event.h"
#include "base/threading/framework_thread.h"
#include "base/time/time.h"
#include "base/timer.h"

// Runs with the library clock 100 times faster than real time.
namespace xbase {
namespace {

using RealClock = std::chrono::steady_clock;

double RealSecondsSince(RealClock::time_point start) {
  return std::chrono::duration<double>(RealClock::now() - start).count();
}

class Ticker {
 public:
  void Tick() { ++ticks; }
  int ticks = 0;
};

void QuitLoop(MessageLoop* loop) { loop->Quit(); }

TEST(ScaledLoopTest, ClockRunsAHundredTimesFaster) { EXPECT_DOUBLE_EQ(TimeScale(), 100.0); }

TEST(ScaledLoopTest, RepeatingTimerTicksAtTheScaledRate) {
  AtExitManager at_exit;
  MessageLoop loop;
  Ticker ticker;
  Timer<Ticker, 1> timer;
  RealClock::time_point start = RealClock::now();
  timer.Start(Duration::FromSeconds(10), &ticker, &Ticker::Tick);
  // 60 library seconds: 0.6 real seconds.
  loop.PostDelayedTask(Bind(&QuitLoop, &loop), Duration::FromSeconds(60));
  loop.Run();
  double real = RealSecondsSince(start);
  // Ticks fall due at 10, 20 and so on up to 60 library seconds, so six is the most that fit
  // before the quit; the lower bound allows for a slow machine.
  EXPECT_GE(ticker.ticks, 3);
  EXPECT_LE(ticker.ticks, 6);
  EXPECT_GT(real, 0.4);
  // Without scaling the run would take 60 real seconds and fail here.
  EXPECT_LT(real, 5.0);
}

TEST(ScaledLoopTest, PumpSleepForADelayedTaskScales) {
  AtExitManager at_exit;
  FrameworkThread thread("scaled");
  ASSERT_TRUE(thread.StartWithLoop());
  WaitableEvent ran;
  RealClock::time_point start = RealClock::now();
  MonotonicTime posted = MonotonicTime::Now();
  MonotonicTime ran_at;
  ASSERT_TRUE(thread.loop_proxy()->PostDelayedTask(Bind([&] {
                                                      ran_at = MonotonicTime::Now();
                                                      ran.Signal();
                                                    }),
                                                    Duration::FromSeconds(10)));
  // Returns after the closure has stored ran_at, so reading it below cannot race with the write.
  ran.Wait();
  double real = RealSecondsSince(start);
  // In library time the task may be late but never early.
  EXPECT_GE((ran_at - posted).InMicroseconds(), Duration::FromSeconds(10).InMicroseconds());
  EXPECT_GT(real, 0.08);  // 10 library seconds are 0.1 real seconds.
  EXPECT_LT(real, 3.0);
  thread.Stop();
}

}  // namespace
}  // namespace xbase
