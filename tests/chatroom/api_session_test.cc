// The C interface end to end against the reference link server.
#include <gtest/gtest.h>

#include "biz_chatroom/service/service_fixture.h"
#include "chatroom/api_session.h"
#include "vel_chatroom/vel_chatroom.h"

namespace apitest {
namespace {

// The room number the server knows, sent inside the enter request. kAlice and kBob are the ids the
// application passes to the C interface, so two sessions in the same server room stay apart in the
// recorder.
constexpr uint64_t kServerRoom = 42;
constexpr int64_t kAlice = 1;
constexpr int64_t kBob = 2;

// Compares kind, room and step but not the code, so an entry that fails at step 5 also ends the
// wait and Enter can then look at its code.
auto Entered(int64_t room) {
  return [room](const ApiEvent& e) {
    return e.kind == ApiEvent::kEnter && e.room_id == room && e.step == 5;
  };
}

auto Query(const std::string& tag) {
  return [tag](const ApiEvent& e) { return e.kind == ApiEvent::kQuery && e.tag == tag; };
}

// Each test gets its own server, data directory and recorder. The recorder is a member, so it
// outlives TearDown and still exists for callbacks that come during cleanup.
class ApiSessionTest : public ::testing::Test {
 protected:
  // Registration follows init because a new manager starts with empty slots.
  void SetUp() override {
    ASSERT_TRUE(server_.Start(dir_.path()));
    vel_chatroom_init();
    recorder_.Register();
  }
  // The library is cleaned up while the server is still running.
  void TearDown() override {
    vel_chatroom_cleanup();
    server_.Stop();
  }

  // Enters and waits for step 5 with code 200. WaitFor gives the first match among all events kept
  // so far, so a second call for the same room in one test would see the first entry's event.
  bool Enter(int64_t room, const std::string& account) {
    std::string request = MakeEnterRequest({server_.address()}, account, kServerRoom);
    // The adjacent literals join to {"nick":"N-x"}. A false return ends the helper at once instead
    // of waiting for step 5.
    if (!vel_chatroom_enter(room, request.c_str(), R"({"nick":"N-)" "x" R"("})")) return false;
    ApiEvent entered;
    return recorder_.WaitFor(Entered(room), &entered) && entered.code == 200;
  }

  svctest::TempDir dir_;
  svctest::LinkServer server_;
  ApiRecorder recorder_;
};

TEST_F(ApiSessionTest, EnterReportsEachStepAndTheRoomAsJson) {
  ASSERT_TRUE(Enter(kAlice, "alice"));
  for (int step : {2, 3}) {
    EXPECT_TRUE(recorder_.WaitFor([step](const ApiEvent& e) {
      return e.kind == ApiEvent::kEnter && e.step == step && e.code == 200;
    })) << step;
  }
  EXPECT_TRUE(recorder_.WaitFor(
      [](const ApiEvent& e) { return e.kind == ApiEvent::kLinkCondition && e.detail == 0; }));
  ApiEvent entered;
  ASSERT_TRUE(recorder_.WaitFor(Entered(kAlice), &entered));
  EXPECT_EQ(entered.json["room_info"]["id"].asUInt64(), kServerRoom);
  EXPECT_EQ(entered.json["my_info"]["account_id"].asString(), "alice");
  EXPECT_EQ(entered.result.back(), '\n');

  // Entering again while logged in reports step 2 with 200 and no login.
  std::string request = MakeEnterRequest({server_.address()}, "alice", kServerRoom);
  EXPECT_TRUE(vel_chatroom_enter(kAlice, request.c_str(), nullptr));
  // Counted without a wait, so the second enter has to report step 2 before it returns. The two
  // events are one from the fixture's Enter and one from the call above.
  EXPECT_EQ(recorder_.Count([](const ApiEvent& e) {
    return e.kind == ApiEvent::kEnter && e.step == 2 && e.code == 200;
  }), 2u);
  // Still the single frame of the first entry: the second enter sent the server no further one.
  EXPECT_EQ(server_.Frames("recv", 13, 2).size(), 1u);
}

TEST_F(ApiSessionTest, AMessageIsAcknowledgedAndReachesTheOtherMember) {
  ASSERT_TRUE(Enter(kAlice, "alice"));
  ASSERT_TRUE(Enter(kBob, "bob"));
  vel_chatroom_send_msg(kAlice, R"({"msg_type":0,"msg_attach":"hello bob","client_msg_id":"c-1"})");

  ApiEvent ack;
  ASSERT_TRUE(recorder_.WaitFor([](const ApiEvent& e) { return e.kind == ApiEvent::kSendAck; },
                                &ack));
  EXPECT_EQ(ack.room_id, kAlice);
  EXPECT_EQ(ack.code, 200);
  EXPECT_EQ(ack.json["client_msg_id"].asString(), "c-1");

  ApiEvent received;
  // Both sessions report to one recorder, so the room id is what makes this Bob's copy.
  ASSERT_TRUE(recorder_.WaitFor(
      [](const ApiEvent& e) { return e.kind == ApiEvent::kReceive && e.room_id == kBob; },
      &received));
  EXPECT_EQ(received.json["msg_attach"].asString(), "hello bob");
  EXPECT_EQ(received.json["from_id"].asString(), "alice");

  vel_chatroom_send_msg(kAlice, "[1,2]");
  // A JSON array is not a message object. The code is part of the match because the earlier ack
  // with 200 is still recorded and would be found first.
  EXPECT_TRUE(recorder_.WaitFor([](const ApiEvent& e) {
    return e.kind == ApiEvent::kSendAck && e.code == 10450 && e.result_null;
  }));
}

TEST_F(ApiSessionTest, QueriesRoundTripAndRefuseBadParameters) {
  ASSERT_TRUE(Enter(kAlice, "alice"));
  ASSERT_TRUE(Enter(kBob, "bob"));
  vel_chatroom_send_msg(kAlice, R"({"msg_type":0,"msg_attach":"one","client_msg_id":"q-1"})");
  // The ack shows that the server has handled the message, so the history query below can expect
  // to find it.
  ASSERT_TRUE(recorder_.WaitFor([](const ApiEvent& e) { return e.kind == ApiEvent::kSendAck; }));

  // The address of each tag travels as user data, so a tag has to live until its callback has run.
  QueryTag info{&recorder_, "info"}, members{&recorder_, "members"},
      history{&recorder_, "history"}, ids{&recorder_, "ids"}, bad{&recorder_, "bad"},
      empty_ids{&recorder_, "empty ids"}, mute{&recorder_, "mute"};
  vel_chatroom_get_info_async(kAlice, nullptr, ApiRecorder::OnQuery, &info);
  vel_chatroom_get_members_online_async(kAlice, R"({"type":0,"offset":0,"limit":10})", nullptr,
                                        ApiRecorder::OnQuery, &members);
  vel_chatroom_get_msg_history_online_async(kAlice, R"({"start":0,"limit":10})", nullptr,
                                            ApiRecorder::OnQuery, &history);
  vel_chatroom_get_members_by_ids_online_async(kAlice, R"(["bob"])", nullptr,
                                               ApiRecorder::OnQuery, &ids);
  vel_chatroom_temp_mute_member_async(kAlice, "bob", 60, true, nullptr, nullptr,
                                      ApiRecorder::OnQuery, &mute);
  // Local refusals arrive before the export returns.
  vel_chatroom_get_members_online_async(kAlice, R"({"type":0})", nullptr, ApiRecorder::OnQuery,
                                        &bad);
  vel_chatroom_get_members_by_ids_online_async(kAlice, "[]", nullptr, ApiRecorder::OnQuery,
                                               &empty_ids);
  // No wait here, as refusals come synchronously. The two are the member query without offset and
  // limit, and the empty id list.
  EXPECT_EQ(recorder_.Count([](const ApiEvent& e) {
    return e.kind == ApiEvent::kQuery && e.code == 414 && e.result.empty();
  }), 2u);

  ApiEvent event;
  // Answers may come in any order: each wait picks its own by tag and overwrites event.
  ASSERT_TRUE(recorder_.WaitFor(Query("info"), &event));
  EXPECT_EQ(event.code, 200);
  EXPECT_EQ(event.json["id"].asUInt64(), kServerRoom);
  ASSERT_TRUE(recorder_.WaitFor(Query("members"), &event));
  EXPECT_EQ(event.code, 200);
  EXPECT_EQ(event.json.size(), 2u);
  ASSERT_TRUE(recorder_.WaitFor(Query("history"), &event));
  EXPECT_EQ(event.code, 200);
  ASSERT_TRUE(event.json.isArray());
  EXPECT_EQ(event.json[0]["msg_attach"].asString(), "one");
  ASSERT_TRUE(recorder_.WaitFor(Query("ids"), &event));
  EXPECT_EQ(event.json[0]["account_id"].asString(), "bob");
  ASSERT_TRUE(recorder_.WaitFor(Query("mute"), &event));
  // The answer describes the muted member, not the caller.
  EXPECT_EQ(event.json["account_id"].asString(), "bob");
  EXPECT_EQ(event.json["temp_mute"].asInt(), 1);
}

TEST_F(ApiSessionTest, ExitReportsTheServersAnswerAndTheRoomIsGone) {
  ASSERT_TRUE(Enter(kAlice, "alice"));
  vel_chatroom_exit(kAlice);
  ApiEvent exit;
  ASSERT_TRUE(
      recorder_.WaitFor([](const ApiEvent& e) { return e.kind == ApiEvent::kExit; }, &exit));
  EXPECT_EQ(exit.code, 200);
  EXPECT_EQ(exit.detail, 0);

  // The core goes on the global thread; afterwards the room is unknown.
  QueryTag after{&recorder_, "after"};
  // Asks again until an answer has code 20000, sleeping 10 ms between rounds, so about 2 s of
  // sleep over 200 rounds. WaitFor keeps finding the first answer, which may predate the removal,
  // so Count searches all of them.
  for (int i = 0; i < 200; ++i) {
    vel_chatroom_get_info_async(kAlice, nullptr, ApiRecorder::OnQuery, &after);
    ApiEvent last;
    if (recorder_.WaitFor(Query("after"), &last) && recorder_.Count([](const ApiEvent& e) {
          return e.kind == ApiEvent::kQuery && e.tag == "after" && e.code == 20000;
        }) > 0) {
      break;
    }
    usleep(10000);
  }
  EXPECT_GT(recorder_.Count([](const ApiEvent& e) {
    return e.kind == ApiEvent::kQuery && e.tag == "after" && e.code == 20000;
  }), 0u);
}

TEST_F(ApiSessionTest, KickedMemberIsToldWhy) {
  ASSERT_TRUE(Enter(kAlice, "alice"));
  ASSERT_TRUE(Enter(kBob, "bob"));
  QueryTag kick{&recorder_, "kick"};
  vel_chatroom_kick_member_async(kAlice, "bob", nullptr, nullptr, ApiRecorder::OnAck, &kick);
  ApiEvent event;
  ASSERT_TRUE(recorder_.WaitFor(Query("kick"), &event));
  EXPECT_EQ(event.code, 200);
  // The kick shows up twice: as an ack to Alice's call and as an exit event in Bob's room, where
  // the reason is 2 rather than the 0 of a voluntary exit.
  ASSERT_TRUE(recorder_.WaitFor(
      [](const ApiEvent& e) { return e.kind == ApiEvent::kExit && e.room_id == kBob; }, &event));
  EXPECT_EQ(event.detail, 2);
}

}  // namespace
}  // namespace apitest
