/*
 * Checks one-shot and repeating timers against a real message loop. Each test points a timer at a
 * Receiver, whose Fire counts the calls and, if the test asked for it, logs them or stops or
 * restarts a timer from inside its own run. Nothing fires until RunFor runs the loop on the test's
 * thread, so set-up before it and checks after it need no locking. The last two tests do without
 * the fixture because they decide themselves whether a loop exists and when it goes away.
 */
#include "base/timer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/at_exit.h"
#include "base/callback/bind.h"
#include "base/message_loop/message_loop.h"

namespace xbase {
namespace {

using OneShot = Timer<class Receiver, 0>;
using Repeating = Timer<class Receiver, 1>;

// The target of the timers under test. It owns none of the objects it points to, and a null
// pointer or a zero count switches the matching behaviour off.
class Receiver {
 public:
  explicit Receiver(std::vector<std::string>* events = nullptr) : events_(events) {}

  void Fire() {
    ++fired;
    if (events_ != nullptr) events_->push_back("fire");
    // Sampled before the Stop and Start below, so it shows the timer's state on entry to the
    // callback. Each call overwrites the value of the one before.
    if (watched != nullptr) running_while_called = watched->IsRunning();
    if (stop_after > 0 && fired >= stop_after && repeating != nullptr) repeating->Stop();
    // The counter drops before the restart, so restarts_left = 2 gives three calls: the first
    // leaves 1, the second leaves 0 and the third starts nothing.
    if (restarts_left > 0 && one_shot != nullptr) {
      --restarts_left;
      one_shot->Start(Duration::FromMilliseconds(1), this, &Receiver::Fire);
    }
  }

  int fired = 0;
  int stop_after = 0;
  int restarts_left = 0;
  Repeating* repeating = nullptr;
  OneShot* one_shot = nullptr;
  TimerBase* watched = nullptr;
  bool running_while_called = false;

 private:
  std::vector<std::string>* events_;
};

void Record(std::vector<std::string>* events, const char* what) { events->push_back(what); }
void QuitLoop(MessageLoop* loop) { loop->Quit(); }

class TimerTest : public testing::Test {
 protected:
  // Runs the loop for about d. The quit is itself a delayed task, so timers due before it fire
  // first and those due later stay pending.
  void RunFor(Duration d) {
    loop_.PostDelayedTask(Bind(&QuitLoop, &loop_), d);
    loop_.Run();
  }

  // Declared before loop_, so it is built first and destroyed last.
  AtExitManager at_exit_;
  MessageLoop loop_;
};

TEST_F(TimerTest, StartOnRunningTimerRestartsIt) {
  std::vector<std::string> events;
  Receiver receiver(&events);
  OneShot timer;
  timer.Start(Duration::FromMilliseconds(40), &receiver, &Receiver::Fire);
  // The check is due when the first schedule would fire; the restart moves
  // the timer at least 60 ms past its own start, so after the check.
  loop_.PostDelayedTask(Bind(&Record, &events, "check"), Duration::FromMilliseconds(40));
  // The restart at 20 ms moves the run to 80 ms or later. Had the 40 ms schedule survived, an
  // extra "fire" would be in the log.
  loop_.PostDelayedTask(Bind([&] {
                          EXPECT_TRUE(timer.IsRunning());
                          timer.Start(Duration::FromMilliseconds(60), &receiver, &Receiver::Fire);
                        }),
                        Duration::FromMilliseconds(20));
  RunFor(Duration::FromMilliseconds(120));
  EXPECT_EQ(events, (std::vector<std::string>{"check", "fire"}));
  EXPECT_FALSE(timer.IsRunning());
}

TEST_F(TimerTest, StopThenStartRunsOnlyTheNewSchedule) {
  Receiver receiver;
  OneShot timer;
  timer.Start(Duration::FromMilliseconds(5), &receiver, &Receiver::Fire);
  timer.Stop();
  EXPECT_FALSE(timer.IsRunning());
  timer.Start(Duration::FromMilliseconds(5), &receiver, &Receiver::Fire);
  RunFor(Duration::FromMilliseconds(30));
  // Both schedules have the same delay, so a count of 2 would mean that the stopped one ran as
  // well.
  EXPECT_EQ(receiver.fired, 1);
}

// Judges the delay by order, not by clock: a timer with no delay runs between the two posted
// tasks, while one that waits even 1 ms is overtaken by "after".
TEST_F(TimerTest, DelayIsRoundedUpToWholeMilliseconds) {
  struct Case {
    int64_t delay_us;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {0, {"before", "fire", "after"}},  // At once, in posting order.
      {-7, {"before", "fire", "after"}},
      {1, {"before", "after", "fire"}},  // 1 us is 1 ms, not 0.
      {999, {"before", "after", "fire"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> events;
    Receiver receiver(&events);
    OneShot timer;
    loop_.PostTask(Bind(&Record, &events, "before"));
    timer.Start(Duration::FromMicroseconds(c.delay_us), &receiver, &Receiver::Fire);
    loop_.PostTask(Bind(&Record, &events, "after"));
    RunFor(Duration::FromMilliseconds(10));
    EXPECT_EQ(events, c.expected) << c.delay_us;
  }
}

TEST_F(TimerTest, RepeatingTimerStoppedByItsMethodNeverRunsAgain) {
  Receiver receiver;
  Repeating timer;
  receiver.repeating = &timer;
  receiver.watched = &timer;
  receiver.stop_after = 3;
  timer.Start(Duration::FromMilliseconds(1), &receiver, &Receiver::Fire);
  // 40 ms has room for far more than three runs at 1 ms, so a count of exactly 3 shows that the
  // Stop held.
  RunFor(Duration::FromMilliseconds(40));
  EXPECT_EQ(receiver.fired, 3);
  EXPECT_TRUE(receiver.running_while_called);  // Next run already scheduled.
  EXPECT_FALSE(timer.IsRunning());
}

TEST_F(TimerTest, OneShotTimerMayStartItselfAgain) {
  Receiver receiver;
  OneShot timer;
  receiver.one_shot = &timer;
  receiver.watched = &timer;
  receiver.restarts_left = 2;
  timer.Start(Duration::FromMilliseconds(1), &receiver, &Receiver::Fire);
  RunFor(Duration::FromMilliseconds(40));
  EXPECT_EQ(receiver.fired, 3);
  EXPECT_FALSE(timer.IsRunning());
}

TEST_F(TimerTest, DestroyedTimerNeverFires) {
  Receiver receiver;
  {
    OneShot timer;
    // The timer goes out of scope while its task is still pending in the loop, and RunFor then
    // goes past the due time.
    timer.Start(Duration::FromMilliseconds(1), &receiver, &Receiver::Fire);
  }
  RunFor(Duration::FromMilliseconds(10));
  EXPECT_EQ(receiver.fired, 0);
}

// The timers are declared outside the loop's scope and outlive it. With a delay of an hour their
// tasks are still queued when the loop is destroyed, and IsRunning must then report false although
// nobody called Stop.
TEST(TimerLoopTest, TasksDroppedWithTheLoopUnlinkFromTheirTimers) {
  AtExitManager at_exit;
  Receiver receiver;
  OneShot one_shot;
  Repeating repeating;
  {
    MessageLoop loop;
    one_shot.Start(Duration::FromSeconds(3600), &receiver, &Receiver::Fire);
    repeating.Start(Duration::FromSeconds(3600), &receiver, &Receiver::Fire);
    EXPECT_TRUE(one_shot.IsRunning());
    EXPECT_TRUE(repeating.IsRunning());
  }
  EXPECT_FALSE(one_shot.IsRunning());
  EXPECT_FALSE(repeating.IsRunning());
  EXPECT_EQ(receiver.fired, 0);
}

// No MessageLoop exists on this thread, so Start has nowhere to post its task.
TEST(TimerLoopTest, StartWithoutLoopLeavesTimerStopped) {
  AtExitManager at_exit;
  Receiver receiver;
  OneShot timer;
  timer.Start(Duration::FromMilliseconds(1), &receiver, &Receiver::Fire);
  EXPECT_FALSE(timer.IsRunning());
}

}  // namespace
}  // namespace xbase
