/*
 * Checks how the resend queue ages, resends and finally gives up requests that got no answer.
 * Tests add requests with an invented send time and tick the queue at chosen instants, so nothing
 * waits for real time to pass. Adds and ticks run on the core thread through the harness; sent
 * frames are read from the fake link's journal and dropped requests from the reports callback. A
 * request gets two resends, and the next tick after them drops it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/callback/bind.h"
#include "biz_chatroom/core/core_registry.h"
#include "biz_chatroom/core/core_test_support.h"
#include "biz_chatroom/core/resend_queue.h"
#include "biz_chatroom/protocol/protocol_ids.h"

namespace xbiz {
namespace {

using testing_support::CoreHarness;
using testing_support::FrameRecord;

constexpr int64_t kRoomId = 9001;
constexpr int64_t kStart = 1000000;  // A time, in seconds since 1970.

// The body is a single string, so a test can read it back from a sent frame and tell which request
// the frame came from.
class NoteBody : public xbase::Marshallable {
 public:
  explicit NoteBody(std::string note) : note_(std::move(note)) {}
  void marshal(xbase::Pack& p) const override { p.push_varstr(note_); }
  void unmarshal(const xbase::Unpack& up) override { note_ = up.pop_varstr(); }

 private:
  std::string note_;
};

struct Reports {
  std::vector<std::vector<uint16_t>> serials;
  std::vector<int64_t> rooms;
  // Entry i of serials and entry i of rooms come from the same report; one report can name several
  // serials.
  void OnGiveUp(IAsynCallbackParam* param) {
    auto* p = static_cast<ResendTimeoutParam*>(param);
    serials.push_back(p->serials);
    rooms.push_back(p->room_id);
  }
};

// A queue run on a real core thread (SendDirect goes to a fake link) at
// exact instants.
class ResendQueueTest : public ::testing::Test {
 protected:
  ResendQueueTest() : harness_(kRoomId, 91) {
    harness_.core->CreateLinkService();
    queue().SetTimeoutCallback(xbase::Bind(&Reports::OnGiveUp, xbase::Unretained(&reports_)));
  }

  ResendableRequestQueue& queue() { return harness_.core->resend_queue(); }

  void Add(uint16_t serial, int64_t sent_at, const std::string& note = "m") {
    ASSERT_TRUE(harness_.RunOnCore([&] {
      auto* request = new ResendableRequest(
          LinkFrame(kServiceIdChatRoom, chatroom_cid::kSendMsg, serial),
          std::make_unique<NoteBody>(note), kRoomId);
      // The test's time replaces the request's own base before the queue sees it, so the age at a
      // tick is now minus sent_at.
      request->due_base = sent_at;
      harness_.core->AddResendable(request);
      // Ticks are driven by the test.
      queue().StopTimer();
    }));
  }
  void TickAt(int64_t now, bool force = false) {
    ASSERT_TRUE(harness_.RunOnCore([&] { queue().TickAt(force, now); }));
  }
  std::vector<uint16_t> Sent() {
    auto& j = *harness_.link_journal;
    return j.Read([&] {
      std::vector<uint16_t> serials;
      for (const FrameRecord& r : j.sent) serials.push_back(r.ser);
      return serials;
    });
  }

  CoreHarness harness_;
  Reports reports_;
};

TEST_F(ResendQueueTest, ResendsTwiceThenReportsOnce) {
  Add(12, kStart);
  TickAt(kStart + 10);
  EXPECT_TRUE(Sent().empty());
  testing_support::LogCapture log;
  // The resend moves the base to 15, not to the tick's 20. With a base of 20 the request would be
  // only 10 old at 30 and the second resend would not come.
  TickAt(kStart + 20);  // 20 > 14: first resend, base 15.
  EXPECT_EQ(Sent(), (std::vector<uint16_t>{12}));
  EXPECT_TRUE(log.Contains("Resend Packet of 12, 1 Times Left"));
  TickAt(kStart + 29);  // 14 since the base: not yet.
  EXPECT_EQ(Sent().size(), 1u);
  TickAt(kStart + 30);  // Second resend, base 30.
  EXPECT_EQ(Sent(), (std::vector<uint16_t>{12, 12}));
  EXPECT_TRUE(reports_.serials.empty());
  // Only 10 have passed since the base of 30: a request with no resends left goes at the next
  // tick, due or not.
  TickAt(kStart + 40);  // No resends left: dropped and reported.
  ASSERT_EQ(reports_.serials.size(), 1u);
  EXPECT_EQ(reports_.serials[0], (std::vector<uint16_t>{12}));
  EXPECT_EQ(reports_.rooms[0], kRoomId);
  EXPECT_EQ(queue().size(), 0u);
  TickAt(kStart + 100);
  EXPECT_EQ(reports_.serials.size(), 1u);
  EXPECT_EQ(Sent().size(), 2u);
  // The resent frames carry the request's body.
  auto& j = *harness_.link_journal;
  std::string body = j.Read([&] { return j.sent[0].body; });
  xbase::Unpack up(body.data(), static_cast<uint32_t>(body.size()));
  EXPECT_EQ(up.pop_varstr(), "m");
}

TEST_F(ResendQueueTest, RemovedRequestIsNeitherResentNorReported) {
  Add(5, kStart);
  ASSERT_TRUE(harness_.RunOnCore([&] { harness_.core->RemoveResendable(5); }));
  harness_.core->RemoveResendable(6);  // Unknown serial: nothing.
  // Had the request stayed, these ticks would have resent it at 20 and 30 and reported it at 40.
  for (int64_t t = 10; t <= 60; t += 10) TickAt(kStart + t);
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(reports_.serials.empty());
}

TEST_F(ResendQueueTest, ResendAllSendsEverythingLeftAndReportsInAscendingOrder) {
  Add(30, kStart);
  Add(10, kStart);
  Add(20, kStart + 1000);  // Far from due.
  // Serial 20 goes out with the rest in spite of its later base. Each ResendAll still uses up one
  // resend per request: two rounds of three make six frames, and the third round sends nothing and
  // reports.
  ASSERT_TRUE(harness_.RunOnCore([&] { harness_.core->ResendAll(); }));
  EXPECT_EQ(Sent(), (std::vector<uint16_t>{10, 20, 30}));
  ASSERT_TRUE(harness_.RunOnCore([&] { harness_.core->ResendAll(); }));
  EXPECT_EQ(Sent().size(), 6u);
  EXPECT_TRUE(reports_.serials.empty());
  ASSERT_TRUE(harness_.RunOnCore([&] { harness_.core->ResendAll(); }));
  // One report for all records dropped by the same tick.
  ASSERT_EQ(reports_.serials.size(), 1u);
  EXPECT_EQ(reports_.serials[0], (std::vector<uint16_t>{10, 20, 30}));
  EXPECT_EQ(Sent().size(), 6u);
}

TEST_F(ResendQueueTest, DuplicateSerialKeepsTheQueuedRecord) {
  testing_support::LogCapture log;
  Add(7, kStart, "first");
  Add(7, kStart + 5, "second");  // Destroyed.
  EXPECT_EQ(queue().size(), 1u);
  EXPECT_EQ(log.Count("Bad Add Packet of 7"), 1);
  // The first record is 15 old here and the second would be only 10, so the single frame also
  // shows that the queued base was kept.
  TickAt(kStart + 15);  // Due for the first record only.
  ASSERT_EQ(Sent().size(), 1u);
  auto& j = *harness_.link_journal;
  std::string body = j.Read([&] { return j.sent[0].body; });
  xbase::Unpack up(body.data(), static_cast<uint32_t>(body.size()));
  EXPECT_EQ(up.pop_varstr(), "first");
}

TEST_F(ResendQueueTest, NothingIsSentWhileTheCoreCannotBeFound) {
  Add(3, kStart);
  CoreRegistry::Unregister(kRoomId);
  TickAt(kStart + 20);
  TickAt(kStart + 30);
  EXPECT_TRUE(Sent().empty());
  // The core is back before the last tick, so the silence there comes from the used-up resends and
  // not from a failed lookup.
  CoreRegistry::Register(kRoomId, harness_.core);
  TickAt(kStart + 40);  // Its resends were used up all the same.
  EXPECT_TRUE(Sent().empty());
  ASSERT_EQ(reports_.serials.size(), 1u);
}

TEST_F(ResendQueueTest, FirstAddArmsTheTickAndStopTimersStopsIt) {
  bool running = false;
  // The fixture's Add would stop the timer at once, so the request is queued directly. The timer
  // is read on the core thread before StopTimers, and the null body is never packed because no
  // tick runs.
  ASSERT_TRUE(harness_.RunOnCore([&] {
    harness_.core->AddResendable(new ResendableRequest(
        LinkFrame(kServiceIdChatRoom, chatroom_cid::kSendMsg, 1), nullptr, kRoomId));
    running = queue().TimerRunning();
    harness_.core->StopTimers();
  }));
  EXPECT_TRUE(running);
  EXPECT_FALSE(queue().TimerRunning());
  EXPECT_EQ(queue().size(), 1u);  // The records stay.
}

}  // namespace
}  // namespace xbiz
