// Timing rules of the chatroom service, run with the library clock sped up
// (its suite runs with VEL_CHATROOM_TIME_SCALE=100).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/callback/bind.h"
#include "biz_chatroom/protocol/protocol_ids.h"
#include "biz_chatroom/service/service_fixture.h"

namespace svctest {
namespace {

namespace msg_tag = xbiz::msg_tag;
using Clock = std::chrono::steady_clock;

// Library seconds as real time at the test's speed-up.
constexpr int kTimeScale = 100;
// At a scale of 100, 9 library seconds become 9 * 1000 / 100 = 90 real milliseconds. The cast
// drops any fraction of a millisecond.
std::chrono::milliseconds Scaled(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 / kTimeScale));
}

class ChatRoomTimingTest : public ServiceTest {
 protected:
  // Returns void because ASSERT_TRUE can only be used in such a function.
  void StartServer(const std::vector<std::string>& args) {
    ASSERT_TRUE(server_.Start(dir_.path(), args));
  }
  // A fixture member, so it outlives the Room each test keeps as a local: the client side is gone
  // before the server stops.
  LinkServer server_;
};

// The server drops the first copy and answers the second. The sender must see a single
// acknowledgement, as if nothing had been lost.
TEST_F(ChatRoomTimingTest, IgnoredMessageIsResentWithTheFlagAndAcknowledged) {
  StartServer({"--drop-messages", "1"});
  Room alice(601);
  ASSERT_TRUE(alice.Enter({server_.address()}, "alice"));
  alice.chatroom()->SendMessage(Message("m-again"));
  ServiceEvent ack;
  ASSERT_TRUE(alice.recorder().WaitFor(ServiceEvent::kAck, nullptr, &ack));
  alice.Sync();
  EXPECT_EQ(ack.code, 200);
  EXPECT_EQ(ack.first.Get(msg_tag::kClientMsgId), "m-again");

  std::vector<Json::Value> copies = server_.Frames("recv", 13, 6);
  ASSERT_EQ(copies.size(), 2u);
  // The resend keeps the serial of the first copy, which lets an answer to either one match the
  // same pending message.
  EXPECT_EQ(copies[0]["ser"], copies[1]["ser"]);
  EXPECT_EQ(copies[1]["ser"].asInt(), ack.ser);
  // Field "5" marks a resend: it is absent from the first copy and "1" in the second.
  EXPECT_FALSE(copies[0]["record"]["msg"].isMember("5"));
  EXPECT_EQ(copies[1]["record"]["msg"]["5"].asString(), "1");
  EXPECT_EQ(alice.recorder().Of(ServiceEvent::kAck).size(), 1u);
  EXPECT_EQ(alice.chatroom()->pending_message_count(), 0u);
}

// Dropping three copies covers the message and both resends, so no answer ever comes and the
// library has to end the wait itself.
TEST_F(ChatRoomTimingTest, MessageNeverAcknowledgedReports408WithItsClientId) {
  StartServer({"--drop-messages", "3"});
  Room alice(602);
  ASSERT_TRUE(alice.Enter({server_.address()}, "alice"));
  alice.chatroom()->SendMessage(Message("m-lost"));
  ServiceEvent ack;
  ASSERT_TRUE(alice.recorder().WaitFor(ServiceEvent::kAck, nullptr, &ack));
  alice.Sync();
  EXPECT_EQ(ack.code, 408);
  EXPECT_EQ(ack.room_id, 602);
  EXPECT_EQ(ack.first.Get(msg_tag::kClientMsgId), "m-lost");
  std::vector<Json::Value> copies = server_.Frames("recv", 13, 6);
  ASSERT_EQ(copies.size(), 3u);  // the message and its two resends
  EXPECT_EQ(copies[0]["ser"].asInt(), ack.ser);
  EXPECT_EQ(alice.chatroom()->pending_message_count(), 0u);
  // The resend queue is checked next to the pending count, since an entry left there could send
  // the message again after its failure was reported.
  EXPECT_EQ(alice.core()->resend_queue().size(), 0u);
}

// Request results that only show they travelled with the request.
xbiz::ChatRoomResultCallback ResultCallback() {
  return xbase::Bind([](int64_t, int32_t, const std::unique_ptr<std::string>&,
                        const std::unique_ptr<std::string>&) {});
}
xbiz::ChatRoomSingleResultCallback SingleCallback() {
  return xbase::Bind([](int64_t, int32_t, const std::unique_ptr<std::string>&) {});
}

// Silences the eight operation commands and starts them all at once, so their time-outs run side
// by side and the test waits for about one time-out, not eight.
TEST_F(ChatRoomTimingTest, OperationsTheServerIgnoresAnswer408OnceAfterTheirTimeOut) {
  const std::vector<std::string> silent = {"8", "9", "11", "12", "13", "16", "17", "19"};
  std::vector<std::string> args;
  for (const std::string& cid : silent) {
    args.push_back("--no-answer");
    args.push_back(cid);
  }
  StartServer(args);
  Room alice(603);
  ASSERT_TRUE(alice.Enter({server_.address()}, "alice"));
  AsynCallback handler = alice.recorder().Handler();
  // Taken before the first request, so the measured time covers the full wait of every operation.
  const Clock::time_point start = Clock::now();
  alice.chatroom()->GetMembers({0, 0, 10}, handler, ResultCallback());
  alice.chatroom()->GetMsgHistory(0, 10, handler, ResultCallback());
  alice.chatroom()->SetMemberAttribute({"alice", 1, true, 0, ""}, handler, ResultCallback());
  alice.chatroom()->CloseRoom("bye", handler, SingleCallback());
  alice.chatroom()->GetRoomInfo(handler, ResultCallback());
  alice.chatroom()->GetMembersByIds({"alice"}, handler, ResultCallback());
  // Bob never entered, which does not matter here: the server stays silent on this command.
  alice.chatroom()->KickMember("bob", "", handler, SingleCallback());
  alice.chatroom()->TempMuteMember("bob", 60, true, "n", handler, ResultCallback());
  // Returns at the eighth report; the exact count after the pause is what rules out a ninth.
  ASSERT_TRUE(alice.recorder().WaitCount(ServiceEvent::kOperation, silent.size()));
  const auto elapsed = Clock::now() - start;
  // Not before the 10-second time-out (whole seconds: up to one early).
  EXPECT_GE(elapsed, Scaled(9));

  // Another two checks of the table report nothing more.
  std::this_thread::sleep_for(Scaled(10));
  alice.Sync();
  std::vector<ServiceEvent> results = alice.recorder().Of(ServiceEvent::kOperation);
  ASSERT_EQ(results.size(), silent.size());
  for (const ServiceEvent& e : results) {
    EXPECT_EQ(e.code, 408) << e.operation;
    EXPECT_TRUE(e.has_callback) << e.operation;
    EXPECT_TRUE(e.list.empty() && e.first.empty()) << e.operation;
  }
  for (const std::string& cid : silent) {
    // One frame per command: unlike a chat message, an unanswered operation is not sent again
    // before it fails.
    EXPECT_EQ(server_.Frames("recv", 13, std::stoi(cid)).size(), 1u) << cid;
  }
}

// Logs in by hand with Init and PostLogin, since the other tests require Enter to succeed and this
// login must fail.
TEST_F(ChatRoomTimingTest, UnansweredLoginReports408AtStep5) {
  StartServer({"--no-answer", "2"});
  Room room(604);
  room.Init({server_.address()}, "alice");
  const Clock::time_point start = Clock::now();
  room.chatroom()->PostLogin();
  ServiceEvent answer;
  // Enter events also arrive for earlier steps, such as step 2, so the predicate holds out for
  // step 5, where the login's outcome is reported.
  ASSERT_TRUE(room.recorder().WaitFor(
      ServiceEvent::kEnter, [](const ServiceEvent& e) { return e.step == 5; }, &answer));
  // A lower bound of 140 real milliseconds, to catch a login that is given up too early.
  EXPECT_GE(Clock::now() - start, Scaled(14));
  EXPECT_EQ(answer.code, 408);
  EXPECT_TRUE(answer.first.empty());
  // A failed login must leave no account id behind in the core.
  EXPECT_EQ(room.core()->GetUid(), "");
}

// A login posted while the room is still leaving is put off, not refused: nothing is reported and
// no connection is begun until the state changes, and then it goes ahead without a second
// PostLogin.
TEST_F(ChatRoomTimingTest, PostponedLoginLooksAgainEvery2Seconds) {
  LogCapture log(dir_.path());
  StartServer({});
  Room room(605);
  room.Init({server_.address()}, "alice");
  // Set before PostLogin, so that its very first look already finds a state that forbids the
  // login.
  room.core()->SetLoginState(xbiz::kLoginStateLeaving);
  room.chatroom()->PostLogin();
  // Seven library seconds are 70 real milliseconds, enough for looks at 2, 4 and 6 seconds to pass
  // without effect.
  std::this_thread::sleep_for(Scaled(7));
  room.Sync();
  EXPECT_TRUE(room.recorder().Events().empty());
  EXPECT_EQ(log.Count("Begin to Connect Link Server"), 0u);

  // Once the state allows it, the next look starts the login.
  const Clock::time_point released = Clock::now();
  room.core()->SetLoginState(xbiz::kLoginStateUnLogined);
  ASSERT_TRUE(room.recorder().WaitFor(ServiceEvent::kEnter,
                                      [](const ServiceEvent& e) { return e.step == 2; }));
  // The next look is due within 20 real milliseconds; the two whole seconds on top are slack for a
  // slow machine.
  EXPECT_LE(Clock::now() - released, Scaled(2) + std::chrono::seconds(2));
  ASSERT_TRUE(room.recorder().WaitFor(
      ServiceEvent::kEnter, [](const ServiceEvent& e) { return e.step == 5 && e.code == 200; }));
}

}  // namespace
}  // namespace svctest
