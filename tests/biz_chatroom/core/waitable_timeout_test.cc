/*
 * Measures when the core gives up on an unanswered request and when it runs a LoginContext. A test
 * starts the work, sleeps in real time, then compares the elapsed library time with a range, since
 * the core looks at its timers only at intervals. Limits such as 10 or 30 are therefore library
 * seconds, while the sleeps are real ones.
 */
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/time/time.h"
#include "biz_chatroom/core/core_test_support.h"
#include "biz_chatroom/protocol/protocol_ids.h"

// Runs with the library clock 100 times faster: 10 s of protocol time pass
// in 100 ms.

namespace xbiz {
namespace {

using testing_support::CoreHarness;
using testing_support::FakeService;
using testing_support::FrameRecord;
using testing_support::Journal;

// Both ends come from the library clock, so at a scale of 100 a real 100 ms reads as 10.0.
double ElapsedSeconds(xbase::MonotonicTime since) {
  return (xbase::MonotonicTime::Now() - since).InMicroseconds() / 1e6;
}

TEST(WaitableTimeout, UnansweredRequestGets408BetweenTenAndFifteenSeconds) {
  // At scale 10 the longest wait of 15 s takes 1.5 s of real time, which fits the 3000 ms below;
  // at normal speed it would not.
  ASSERT_GE(xbase::TimeScale(), 10.0) << "needs VEL_CHATROOM_TIME_SCALE";
  CoreHarness harness(6001, 61);
  auto journal = std::make_shared<Journal>();
  harness.core->CreateLinkService();
  harness.core->RegisterService(new FakeService(kServiceIdChatRoom, journal));
  harness.core->SetLoginState(kLoginStateLogined);
  harness.core->SetUid("me");

  xbase::MonotonicTime sent;
  ASSERT_TRUE(harness.RunOnCore([&] {
    xbase::Voidmable body;
    LinkFrame frame(kServiceIdChatRoom, chatroom_cid::kGetRoomInfo);
    // Stamped on the core thread just before the send, so time spent getting there is not counted.
    sent = xbase::MonotonicTime::Now();
    harness.core->SendWaitable(frame, body, std::any(5), 10);
  }));
  std::atomic<double> answered_after{-1};
  ASSERT_TRUE(journal->WaitFor([&] {
    // The predicate can run more than once; the -1 lets only the first sighting set the time.
    if (!journal->waitables.empty() && answered_after.load() < 0)
      answered_after = ElapsedSeconds(sent);
    return !journal->waitables.empty();
  }, 3000));
  // Recorded on the waiting side; the check runs every 5 s.
  EXPECT_GE(answered_after.load(), 9.9);
  // A request that comes due just after a check waits for the next one: 10 + 5 = 15, plus half a
  // second of slack.
  EXPECT_LE(answered_after.load(), 15.5);
  FrameRecord answer = journal->Read([&] { return journal->waitables[0]; });
  EXPECT_EQ(answer.res, kResultTimeout);
  // The frame was sent without a key; the answer carries the uid set above.
  EXPECT_EQ(answer.key, "me");
  EXPECT_EQ(std::any_cast<int>(answer.request), 5);
  EXPECT_TRUE(harness.RunOnCore([&] { EXPECT_EQ(harness.core->waitable_count(), 0u); }));
}

TEST(WaitableTimeout, AnswerNotConsumedIsOfferedAgainAtTheNextCheck) {
  CoreHarness harness(6002, 62);
  auto journal = std::make_shared<Journal>();
  auto* service = new FakeService(kServiceIdChatRoom, journal);
  // Leaves the request waiting after its answer is offered, which is what brings the second offer.
  service->consume_answers = false;
  harness.core->CreateLinkService();
  harness.core->RegisterService(service);
  harness.core->SetLoginState(kLoginStateLogined);
  ASSERT_TRUE(harness.RunOnCore([&] {
    xbase::Voidmable body;
    LinkFrame frame(kServiceIdChatRoom, chatroom_cid::kGetRoomInfo);
    harness.core->SendWaitable(frame, body, std::any(1), 5);
  }));
  EXPECT_TRUE(journal->WaitFor([&] { return journal->waitables.size() >= 2; }, 3000));
}

// Reports through a value the test holds, since the context is not touched again once Login has
// it. A negative value means it has not run.
struct FlagContext : LoginContext {
  FlagContext(std::atomic<double>* ran_after_out, xbase::MonotonicTime start_time)
      : ran_after(ran_after_out), start(start_time) {}
  void Run() override { *ran_after = ElapsedSeconds(start); }
  std::atomic<double>* ran_after;
  xbase::MonotonicTime start;
};

bool WaitForFlag(const std::atomic<double>& flag) {
  // At most 300 sleeps of 10 ms, so about 3 real seconds, or 300 library seconds at scale 100.
  for (int i = 0; i < 300 && flag.load() < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return flag.load() >= 0;
}

TEST(LoginContext, RunsAfterAboutThirtySecondsWhenNeverLoggedIn) {
  CoreHarness harness(6003, 63);
  std::atomic<double> ran_after{-1};
  harness.core->Login(new FlagContext(&ran_after, xbase::MonotonicTime::Now()));
  ASSERT_TRUE(WaitForFlag(ran_after));
  EXPECT_GE(ran_after.load(), 29.5);
  EXPECT_LE(ran_after.load(), 34.0);
}

TEST(LoginContext, RunsAtTheNextLookOnceLoggedIn) {
  CoreHarness harness(6004, 64);
  std::atomic<double> ran_after{-1};
  const xbase::MonotonicTime start = xbase::MonotonicTime::Now();
  harness.core->Login(new FlagContext(&ran_after, start));
  while (ElapsedSeconds(start) < 5.0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  harness.core->SetLoginState(kLoginStateLogined);
  ASSERT_TRUE(WaitForFlag(ran_after));
  // Below 5 the context would have run before the login; above 9 it would be drifting toward the
  // 30 s run of a core that never logs in.
  EXPECT_GE(ran_after.load(), 5.0);
  EXPECT_LE(ran_after.load(), 9.0);
}

}  // namespace
}  // namespace xbiz
