// Lost links, relogin and login timeouts through the public interface. The
// clock runs 100 times faster here: the 15-second network check and login
// timeout take 150 ms, the 2-second relogin delay 20 ms.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>

#include "api/api_client.h"
#include "vel_chatroom/vel_chatroom.h"

namespace apitest {
namespace {

constexpr int64_t kAlice = 1;
constexpr int kLoginSid = 13;
constexpr int kLoginCid = 2;

// Index of the first event matching `match` at or after `from`; -1 if none.
int IndexOf(const std::vector<ApiEvent>& events, const Match& match, size_t from = 0) {
  for (size_t i = from; i < events.size(); ++i) {
    if (match(events[i])) return static_cast<int>(i);
  }
  return -1;
}

// The callbacks in order, for failure messages.
std::string Describe(const std::vector<ApiEvent>& events) {
  static const char* const kKinds[] = {"enter", "exit", "condition", "ack", "receive",
                                       "notification", "query"};
  std::string text;
  for (const ApiEvent& e : events) {
    text += std::string("\n  ") + kKinds[e.kind] + " room " + std::to_string(e.room_id) +
            " step " + std::to_string(e.step) + " code " + std::to_string(e.code) + " detail " +
            std::to_string(e.detail);
  }
  return text;
}

class ReloginApiTest : public ApiTest {};

TEST_F(ReloginApiTest, ALostLinkIsReportedAndTheRoomLogsInAgain) {
  ASSERT_TRUE(Enter(kAlice, "alice"));
  ASSERT_EQ(server_.Control("close alice").rfind("ok", 0), 0u);
  ASSERT_TRUE(recorder_.WaitCount(EnterStep(kAlice, 5, 200), 2));
  ASSERT_TRUE(recorder_.WaitCount(Condition(kAlice, 0), 2));

  // After the loss: condition 1, then a whole enter again, then connected.
  std::vector<ApiEvent> events = recorder_.Events();
  int lost = IndexOf(events, Condition(kAlice, 1));
  ASSERT_GE(lost, 0);
  int step2 = IndexOf(events, EnterStep(kAlice, 2, 200), lost);
  int step3 = IndexOf(events, EnterStep(kAlice, 3, 200), lost);
  int step5 = IndexOf(events, EnterStep(kAlice, 5, 200), lost);
  int connected = IndexOf(events, Condition(kAlice, 0), lost);
  EXPECT_TRUE(lost < step2 && step2 < step3 && step3 < step5) << lost << step2 << step3 << step5;
  EXPECT_GT(connected, lost);
  // A relogin slower than the (scaled) login timeout is tried once more.
  EXPECT_GE(server_.Frames("recv", kLoginSid, kLoginCid).size(), 2u);

  vel_chatroom_send_msg(kAlice, R"({"msg_type":0,"msg_attach":"back","client_msg_id":"r-1"})");
  EXPECT_TRUE(recorder_.WaitFor(
      [](const ApiEvent& e) { return e.kind == ApiEvent::kSendAck && e.code == 200; }));
}

TEST_F(ReloginApiTest, DuringTheReloginWaitOperationsAnswer20001) {
  QueryTag waiting{&recorder_, "waiting"};
  ASSERT_TRUE(Enter(kAlice, "alice"));
  // Asked from the condition callback itself, so surely inside the wait.
  recorder_.SetHook([&](const ApiEvent& e) {
    if (Condition(kAlice, 1)(e)) {
      vel_chatroom_get_info_async(kAlice, nullptr, ApiRecorder::OnQuery, &waiting);
    }
  });
  server_.Control("close alice");
  ApiEvent answer;
  ASSERT_TRUE(recorder_.WaitFor(Query("waiting"), &answer));
  EXPECT_EQ(answer.code, 20001);
  EXPECT_TRUE(recorder_.WaitCount(EnterStep(kAlice, 5, 200), 2));
  recorder_.SetHook(nullptr);
}

TEST_F(ReloginApiTest, ExitDuringTheReloginWaitStopsTheRelogin) {
  ASSERT_TRUE(Enter(kAlice, "alice"));
  recorder_.SetHook([](const ApiEvent& e) {
    if (Condition(kAlice, 1)(e)) vel_chatroom_exit(kAlice);
  });
  server_.Control("close alice");
  ApiEvent exit;
  ASSERT_TRUE(recorder_.WaitFor(ExitOf(kAlice), &exit));
  EXPECT_EQ(exit.code, 20001);
  recorder_.SetHook(nullptr);
  // Many network checks and relogin delays long: nothing tries again.
  usleep(800 * 1000);
  EXPECT_EQ(server_.Frames("recv", kLoginSid, kLoginCid).size(), 1u);
  EXPECT_EQ(recorder_.Count(AnyEnterStep(kAlice, 2)), 1u);
  QueryTag after{&recorder_, "after"};
  vel_chatroom_get_info_async(kAlice, nullptr, ApiRecorder::OnQuery, &after);
  ApiEvent answer;
  ASSERT_TRUE(recorder_.WaitFor(Query("after"), &answer));
  EXPECT_EQ(answer.code, 20000);
}

// Three timeouts in a row keep the link server in use; the fourth drops it
// and the next login goes to the second address.
TEST_F(ReloginApiTest, TheFourthLoginTimeoutInARowDropsTheLinkServer) {
  testsupport::LinkServer silent;
  ASSERT_TRUE(silent.Start(dir_.path(), {"--no-answer", "2"}, 0, "silent.jsonl"));
  ASSERT_TRUE(StartEnter(kAlice, "alice", {silent.address(), server_.address()}));
  ApiEvent entered;
  ASSERT_TRUE(recorder_.WaitFor(EnterStep(kAlice, 5, 200), &entered));

  const std::string events = Describe(recorder_.Events());
  // On a loaded machine a login at the second server may outlast the
  // scaled timeout too; the silent one still gets exactly four tries.
  EXPECT_GE(recorder_.Count(EnterStep(kAlice, 5, 408)), 4u) << events;
  EXPECT_GE(recorder_.Count(Condition(kAlice, 1)), 4u) << events;
  EXPECT_EQ(recorder_.Count(Condition(kAlice, 2)), 0u) << events;
  EXPECT_EQ(silent.Frames("recv", kLoginSid, kLoginCid).size(), 4u) << events;
  EXPECT_GE(server_.Frames("recv", kLoginSid, kLoginCid).size(), 1u) << events;
  EXPECT_EQ(entered.json["my_info"]["account_id"].asString(), "alice");
}

TEST_F(ReloginApiTest, LoginTimeoutsAreRetriedUntilTheServerAnswers) {
  ASSERT_EQ(server_.Control("no-answer 2"), "ok");
  // The server answers again as soon as the first timeout is reported, well
  // before a fourth one could drop the only link server.
  std::atomic<bool> answering{false};
  recorder_.SetHook([&](const ApiEvent& e) {
    if (EnterStep(kAlice, 5, 408)(e) && !answering.exchange(true)) server_.Control("answer 2");
  });
  ASSERT_TRUE(StartEnter(kAlice, "alice"));
  ASSERT_TRUE(recorder_.WaitFor(EnterStep(kAlice, 5, 200)));
  recorder_.SetHook(nullptr);
  EXPECT_GE(recorder_.Count(EnterStep(kAlice, 5, 408)), 1u);
  std::vector<ApiEvent> events = recorder_.Events();
  int timeout = IndexOf(events, EnterStep(kAlice, 5, 408));
  EXPECT_GE(recorder_.Count(Condition(kAlice, 1)), 1u);
  EXPECT_GE(IndexOf(events, Condition(kAlice, 0), timeout), 0);
  EXPECT_GE(server_.Frames("recv", kLoginSid, kLoginCid).size(), 2u);
}

// Every address is tried (the list goes round more than once, with network
// checks between attempts); when none is left the link fails for good.
TEST_F(ReloginApiTest, AnUnreachableLinkServerEndsInAFailedLink) {
  const std::string closed = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  ASSERT_TRUE(StartEnter(kAlice, "alice", {closed}));
  ApiEvent connect;
  ASSERT_TRUE(recorder_.WaitFor(AnyEnterStep(kAlice, 3), &connect));
  EXPECT_EQ(connect.code, 10001);
  EXPECT_TRUE(recorder_.WaitFor(Condition(kAlice, 2)));
  EXPECT_EQ(recorder_.Count(AnyEnterStep(kAlice, 5)), 0u);
}

}  // namespace
}  // namespace apitest
