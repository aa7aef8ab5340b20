// Messages and room operations through the public interface, against the
// reference link server.
#include <gtest/gtest.h>

#include <unistd.h>

#include "api/api_client.h"
#include "vel_chatroom/vel_chatroom.h"

namespace apitest {
namespace {

// Drives the library's C interface the way an application would and checks what comes back through
// its callbacks. Each client is a local room id of its own, while the rooms a test enters meet in
// one server room, so what alice sends on room 1 arrives on room 2. A test enters its rooms first,
// then calls exports, then waits on the fixture's recorder. Acknowledgements, receipts and exits
// are found by event kind and local room, query answers by the tag passed as user data. Events
// pile up in the recorder during a test, so repeated calls are told apart by tag or by running
// count.
constexpr int64_t kAlice = 1;
constexpr int64_t kBob = 2;
// No test enters this id, so operations on it must answer 20000, the code for a room the library
// does not hold.
constexpr int64_t kNeverEntered = 77;

// The matcher copies the room id, so it stays usable after this function returns.
Match AckOf(int64_t room) {
  return [room](const ApiEvent& e) { return e.kind == ApiEvent::kSendAck && e.room_id == room; };
}

Match ReceivedBy(int64_t room) {
  return [room](const ApiEvent& e) { return e.kind == ApiEvent::kReceive && e.room_id == room; };
}

class SessionApiTest : public ApiTest {
 protected:
  // The ASSERT macros need a void function and leave only this helper when they fail; the calling
  // test then carries on, already marked as failed.
  void EnterBoth() {
    ASSERT_TRUE(Enter(kAlice, "alice"));
    ASSERT_TRUE(Enter(kBob, "bob"));
  }

  // Runs every operation on `room` and returns the codes they reported,
  // in call order.
  std::vector<int> RunEveryOperation(int64_t room, const std::string& prefix) {
    // The library gets the address of each tag as user data. Holding the tags by pointer keeps
    // those addresses fixed while the vector grows, and the vector itself lives until every wait
    // below has ended.
    std::vector<std::unique_ptr<QueryTag>> tags;
    auto tag = [&](const std::string& name) {
      tags.push_back(std::make_unique<QueryTag>(QueryTag{&recorder_, prefix + name}));
      return tags.back().get();
    };
    vel_chatroom_get_info_async(room, nullptr, ApiRecorder::OnQuery, tag("info"));
    vel_chatroom_get_members_online_async(room, R"({"type":0,"offset":0,"limit":10})", nullptr,
                                          ApiRecorder::OnQuery, tag("members"));
    vel_chatroom_get_msg_history_online_async(room, R"({"start":0,"limit":10})", nullptr,
                                              ApiRecorder::OnQuery, tag("history"));
    vel_chatroom_set_member_attribute_async(
        room, R"({"account_id":"bob","attribute":1,"opt":true})", nullptr, ApiRecorder::OnQuery,
        tag("attribute"));
    vel_chatroom_get_members_by_ids_online_async(room, R"(["bob"])", nullptr,
                                                 ApiRecorder::OnQuery, tag("ids"));
    // Kick reports through OnAck where the other operations use OnQuery, but its answer is still
    // found by tag in the loop below.
    vel_chatroom_kick_member_async(room, "bob", nullptr, nullptr, ApiRecorder::OnAck,
                                   tag("kick"));
    vel_chatroom_temp_mute_member_async(room, "bob", 60, true, nullptr, nullptr,
                                        ApiRecorder::OnQuery, tag("mute"));
    std::vector<int> codes;
    // Waits go in call order, not arrival order, so the code at each index belongs to the call
    // made at that position even if a later call answers first.
    for (const auto& t : tags) {
      ApiEvent event;
      if (!recorder_.WaitFor(Query(t->tag), &event)) {
        ADD_FAILURE() << "no answer to " << t->tag;
        // The placeholder keeps the later codes in their places, so a comparison with the expected
        // list still shows which operation stayed silent.
        codes.push_back(-1);
        continue;
      }
      // This makes the helper fit only for operations expected to fail: a refused one must carry
      // no result text, whereas a successful query has some.
      EXPECT_TRUE(event.result.empty()) << t->tag;
      codes.push_back(event.code);
    }
    return codes;
  }
};

TEST_F(SessionApiTest, AMessageIsAcknowledgedAndReachesTheOtherMember) {
  EnterBoth();
  vel_chatroom_send_msg(kAlice,
                        R"({"msg_type":0,"msg_attach":"hello bob","client_msg_id":"c-1"})");
  ApiEvent ack;
  ASSERT_TRUE(recorder_.WaitFor(AckOf(kAlice), &ack));
  EXPECT_EQ(ack.code, 200);
  EXPECT_EQ(ack.json["client_msg_id"].asString(), "c-1");
  EXPECT_EQ(ack.json["msg_attach"].asString(), "hello bob");
  // Parsing hides trailing white space, so the raw text is checked for the newline that ends it.
  EXPECT_EQ(ack.result.back(), '\n');

  ApiEvent received;
  ASSERT_TRUE(recorder_.WaitFor(ReceivedBy(kBob), &received));
  EXPECT_EQ(received.json["msg_attach"].asString(), "hello bob");
  EXPECT_EQ(received.json["from_id"].asString(), "alice");
  EXPECT_EQ(received.json["client_msg_id"].asString(), "c-1");
  // A notification would come before the receive event, as the notification test below shows, so
  // once bob has received the message a count of zero is conclusive.
  EXPECT_EQ(recorder_.Count([](const ApiEvent& e) { return e.kind == ApiEvent::kNotification; }),
            0u);
}

TEST_F(SessionApiTest, UnusableMessagesAreRefusedWithTheirCode) {
  ASSERT_TRUE(Enter(kAlice, "alice"));
  // The first three cases fail on the message: valid JSON that is not an object is refused just
  // like broken text and null. The last has a usable message, so only its room can be the reason
  // for 20000.
  struct Case {
    int64_t room;
    const char* msg;
    int code;
  } cases[] = {
      {kAlice, "[1,2]", 10450},
      {kAlice, "not json", 10450},
      {kAlice, nullptr, 10450},
      {kNeverEntered, R"({"msg_type":0,"msg_attach":"x"})", 20000},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msg ? c.msg : "null");
    vel_chatroom_send_msg(c.room, c.msg);
    ++seen;
    // Earlier acknowledgements stay recorded, so waiting for just one would be satisfied by a
    // previous case. The third case, for example, waits until three exist and then looks at the
    // newest.
    ASSERT_TRUE(recorder_.WaitCount(
        [](const ApiEvent& e) { return e.kind == ApiEvent::kSendAck; }, seen));
    ApiEvent last =
        recorder_.Of([](const ApiEvent& e) { return e.kind == ApiEvent::kSendAck; }).back();
    EXPECT_EQ(last.room_id, c.room);
    EXPECT_EQ(last.code, c.code);
  }
  // Service 13, command 6 is the send-message frame. None at the server means every refusal above
  // was made locally.
  EXPECT_TRUE(server_.Frames("recv", 13, 6).empty());
}

TEST_F(SessionApiTest, ANotificationMessageGivesBothCallbacksInOrder) {
  EnterBoth();
  vel_chatroom_send_msg(kAlice,
                        R"({"msg_type":5,"msg_attach":"{\"id\":301}","client_msg_id":"n-1"})");
  // The receive event is expected last, so waiting for it is enough for both to be in the
  // recorder.
  ASSERT_TRUE(recorder_.WaitFor(ReceivedBy(kBob)));
  std::vector<ApiEvent> bob = recorder_.Of([](const ApiEvent& e) {
    return e.room_id == kBob &&
           (e.kind == ApiEvent::kNotification || e.kind == ApiEvent::kReceive);
  });
  ASSERT_EQ(bob.size(), 2u);
  EXPECT_EQ(bob[0].kind, ApiEvent::kNotification);
  // The attachment travels as a string with escaped quotes; the notification callback gets the
  // unescaped inner text by itself, while the receive callback gets the whole message around it.
  EXPECT_EQ(bob[0].result, R"({"id":301})");
  EXPECT_EQ(bob[1].kind, ApiEvent::kReceive);
  EXPECT_EQ(bob[1].json["msg_type"].asInt(), 5);
  EXPECT_EQ(bob[1].json["msg_attach"].asString(), R"({"id":301})");
}

TEST_F(SessionApiTest, EveryQueryAnswersWithItsResult) {
  EnterBoth();
  vel_chatroom_send_msg(kAlice, R"({"msg_type":0,"msg_attach":"one","client_msg_id":"q-1"})");
  // The acknowledgement must be in before history is queried, or the single entry expected below
  // might not be stored yet.
  ASSERT_TRUE(recorder_.WaitFor(AckOf(kAlice)));

  // All six queries are issued before any wait, so each needs its own tag to be matched whatever
  // order the answers take. The tags must stay in scope until then.
  QueryTag info{&recorder_, "info"}, members{&recorder_, "members"},
      history{&recorder_, "history"}, ids{&recorder_, "ids"}, attribute{&recorder_, "attribute"},
      mute{&recorder_, "mute"};
  vel_chatroom_get_info_async(kAlice, nullptr, ApiRecorder::OnQuery, &info);
  vel_chatroom_get_members_online_async(kAlice, R"({"type":0,"offset":0,"limit":10})", nullptr,
                                        ApiRecorder::OnQuery, &members);
  vel_chatroom_get_msg_history_online_async(kAlice, R"({"start":0,"limit":10})", nullptr,
                                            ApiRecorder::OnQuery, &history);
  vel_chatroom_get_members_by_ids_online_async(kAlice, R"(["bob"])", nullptr,
                                               ApiRecorder::OnQuery, &ids);
  vel_chatroom_set_member_attribute_async(
      kAlice, R"({"account_id":"bob","attribute":1,"opt":true,"notify_ext":"why"})", nullptr,
      ApiRecorder::OnQuery, &attribute);
  vel_chatroom_temp_mute_member_async(kAlice, "bob", 60, true, "quiet", nullptr,
                                      ApiRecorder::OnQuery, &mute);

  ApiEvent event;
  ASSERT_TRUE(recorder_.WaitFor(Query("info"), &event));
  EXPECT_EQ(event.code, 200);
  // Comparing the full text fixes the key order, the indentation and the final newline, which a
  // check on parsed fields would miss. The id is the server's room 42, although the query named
  // local room 1.
  EXPECT_EQ(event.result,
            "{\n"
            "   \"announcement\" : \"\",\n"
            "   \"broadcast_url\" : \"\",\n"
            "   \"creator_id\" : \"alice\",\n"
            "   \"ext\" : \"\",\n"
            "   \"id\" : 42,\n"
            "   \"name\" : \"room 42\",\n"
            "   \"online_count\" : 2,\n"
            "   \"valid_flag\" : 1\n"
            "}\n");
  ASSERT_TRUE(recorder_.WaitFor(Query("members"), &event));
  EXPECT_EQ(event.code, 200);
  ASSERT_TRUE(event.json.isArray());
  EXPECT_EQ(event.json.size(), 2u);
  ASSERT_TRUE(recorder_.WaitFor(Query("history"), &event));
  EXPECT_EQ(event.code, 200);
  ASSERT_TRUE(event.json.isArray());
  ASSERT_EQ(event.json.size(), 1u);
  EXPECT_EQ(event.json[0]["msg_attach"].asString(), "one");
  EXPECT_EQ(event.json[0]["from_id"].asString(), "alice");
  ASSERT_TRUE(recorder_.WaitFor(Query("ids"), &event));
  EXPECT_EQ(event.code, 200);
  ASSERT_EQ(event.json.size(), 1u);
  EXPECT_EQ(event.json[0]["account_id"].asString(), "bob");
  ASSERT_TRUE(recorder_.WaitFor(Query("attribute"), &event));
  EXPECT_EQ(event.code, 200);
  EXPECT_EQ(event.json["account_id"].asString(), "bob");
  // Attribute 1 with opt true makes bob a manager (member type 2).
  EXPECT_EQ(event.json["type"].asInt(), 2) << event.result;
  ASSERT_TRUE(recorder_.WaitFor(Query("mute"), &event));
  EXPECT_EQ(event.code, 200);
  // The mute answer names the application's room, not the server's.
  EXPECT_EQ(event.result,
            "{\n"
            "   \"account_id\" : \"bob\",\n"
            "   \"room_id\" : 1,\n"
            "   \"temp_mute\" : 1,\n"
            "   \"temp_mute_rest_duration\" : 60\n"
            "}\n");
}

TEST_F(SessionApiTest, BadQueryParametersAreRefusedAtOnce) {
  ASSERT_TRUE(Enter(kAlice, "alice"));
  QueryTag bad{&recorder_, "bad"};
  struct Case {
    const char* name;
    // Wrapping each call in a function lets exports with different parameters share one table. The
    // lambdas capture by reference, which holds because they run inside this test.
    std::function<void()> call;
  } cases[] = {
      {"members missing limit",
       [&] { vel_chatroom_get_members_online_async(kAlice, R"({"type":0,"offset":0})", nullptr,
                                                   ApiRecorder::OnQuery, &bad); }},
      {"members not JSON",
       [&] { vel_chatroom_get_members_online_async(kAlice, "{type", nullptr,
                                                   ApiRecorder::OnQuery, &bad); }},
      {"members wrong type",
       [&] { vel_chatroom_get_members_online_async(
                 kAlice, R"({"type":"x","offset":0,"limit":1})", nullptr, ApiRecorder::OnQuery,
                 &bad); }},
      {"members null",
       [&] { vel_chatroom_get_members_online_async(kAlice, nullptr, nullptr,
                                                   ApiRecorder::OnQuery, &bad); }},
      {"history missing start",
       [&] { vel_chatroom_get_msg_history_online_async(kAlice, R"({"limit":10})", nullptr,
                                                       ApiRecorder::OnQuery, &bad); }},
      {"history array",
       [&] { vel_chatroom_get_msg_history_online_async(kAlice, "[0,10]", nullptr,
                                                       ApiRecorder::OnQuery, &bad); }},
      {"attribute missing opt",
       [&] { vel_chatroom_set_member_attribute_async(
                 kAlice, R"({"account_id":"bob","attribute":1})", nullptr, ApiRecorder::OnQuery,
                 &bad); }},
      {"ids empty",
       [&] { vel_chatroom_get_members_by_ids_online_async(kAlice, "[]", nullptr,
                                                          ApiRecorder::OnQuery, &bad); }},
      {"ids not an array",
       [&] { vel_chatroom_get_members_by_ids_online_async(kAlice, R"({"a":1})", nullptr,
                                                          ApiRecorder::OnQuery, &bad); }},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.call();
    ++seen;
    // A local refusal arrives before the export returns.
    std::vector<ApiEvent> answers = recorder_.Of(Query("bad"));
    // There is deliberately no wait here. All cases share one tag, so after the third call exactly
    // three answers must exist; an answer arriving later would leave the count short. The check is
    // fatal because the next lines read the last element.
    ASSERT_EQ(answers.size(), seen);
    EXPECT_EQ(answers.back().code, 414);
    EXPECT_TRUE(answers.back().result.empty());
  }
  EXPECT_TRUE(server_.Frames("recv", 13, 9).empty());
}

TEST_F(SessionApiTest, OperationsOnARoomNeverEnteredAnswer20000) {
  // The codes stand for info, members, history, attribute, ids, kick and mute, in that order.
  EXPECT_EQ(RunEveryOperation(kNeverEntered, "none-"),
            (std::vector<int>{20000, 20000, 20000, 20000, 20000, 20000, 20000}));
}

TEST_F(SessionApiTest, OperationsOnARoomWhoseLoginWasRefusedAnswer20001) {
  // The refusal is set before entering so that this login meets it.
  ASSERT_EQ(server_.Control("refuse-login 403"), "ok");
  ASSERT_TRUE(StartEnter(kAlice, "alice"));
  // Step 5 is the login result. Waiting for it ensures the operations meet a room that exists but
  // was refused, giving 20001 rather than the 20000 of an unknown room.
  ASSERT_TRUE(recorder_.WaitFor(AnyEnterStep(kAlice, 5)));
  EXPECT_EQ(RunEveryOperation(kAlice, "refused-"),
            (std::vector<int>{20001, 20001, 20001, 20001, 20001, 20001, 20001}));
  vel_chatroom_send_msg(kAlice, R"({"msg_type":0,"msg_attach":"x"})");
  ApiEvent ack;
  ASSERT_TRUE(recorder_.WaitFor(AckOf(kAlice), &ack));
  EXPECT_EQ(ack.code, 20001);
}

TEST_F(SessionApiTest, LoginRefusalsEndTheLinkWithTheirCode) {
  struct Case {
    const char* refusal;
    // Refusal 416 reaches the application unchanged, while 403 is reported as 10001.
    int code;
  } cases[] = {{"416", 416}, {"403", 10001}};
  int64_t room = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    // The increment comes before use, so the cases run on rooms 11 and 12. A fresh id keeps the
    // matchers from finding the first case's events in the second.
    ++room;
    ASSERT_EQ(server_.Control(std::string("refuse-login ") + c.refusal), "ok");
    ASSERT_TRUE(StartEnter(room, "alice"));
    ApiEvent login;
    ASSERT_TRUE(recorder_.WaitFor(AnyEnterStep(room, 5), &login));
    EXPECT_EQ(login.code, c.code);
    ASSERT_TRUE(recorder_.WaitFor(Condition(room, 2)));
    // Condition 2 is a link that has failed for good and 1 a link lost; a refused login must go
    // straight to 2.
    EXPECT_EQ(recorder_.Count(Condition(room, 1)), 0u);
  }
  // Refused for good: no further login attempt.
  usleep(300 * 1000);
  // Service 13, command 2 is the login frame: one per case makes two, and a retry during the pause
  // would add a third.
  EXPECT_EQ(server_.Frames("recv", 13, 2).size(), 2u);
}

TEST_F(SessionApiTest, ExitReportsTheServersAnswer) {
  ASSERT_TRUE(Enter(kAlice, "alice"));
  vel_chatroom_exit(kAlice);
  ApiEvent exit;
  ASSERT_TRUE(recorder_.WaitFor(ExitOf(kAlice), &exit));
  EXPECT_EQ(exit.code, 200);
  // Detail 0 marks an exit the application asked for; a kicked member gets 2 instead.
  EXPECT_EQ(exit.detail, 0);
  // Exiting a room that is not there answers at once.
  vel_chatroom_exit(kNeverEntered);
  ASSERT_TRUE(recorder_.WaitFor(ExitOf(kNeverEntered), &exit));
  EXPECT_EQ(exit.code, 20000);
}

TEST_F(SessionApiTest, AKickedMemberIsToldWhy) {
  EnterBoth();
  QueryTag kick{&recorder_, "kick"};
  vel_chatroom_kick_member_async(kAlice, "bob", "go", nullptr, ApiRecorder::OnAck, &kick);
  ApiEvent event;
  ASSERT_TRUE(recorder_.WaitFor(Query("kick"), &event));
  EXPECT_EQ(event.code, 200);
  // The kick shows up twice: as the answer to alice's call, found by tag, and as an exit on bob's
  // own local room.
  ASSERT_TRUE(recorder_.WaitFor(ExitOf(kBob), &event));
  EXPECT_EQ(event.detail, 2);
}

TEST_F(SessionApiTest, ThreeRoomsAtOnceKeepTheirOwnTraffic) {
  ASSERT_TRUE(Enter(1, "alice"));
  ASSERT_TRUE(Enter(2, "bob"));
  ASSERT_TRUE(Enter(3, "carol"));
  vel_chatroom_send_msg(3, R"({"msg_type":0,"msg_attach":"from carol","client_msg_id":"t-3"})");
  ASSERT_TRUE(recorder_.WaitFor(ReceivedBy(1)));
  ASSERT_TRUE(recorder_.WaitFor(ReceivedBy(2)));
  ApiEvent ack;
  ASSERT_TRUE(recorder_.WaitFor(AckOf(3), &ack));
  EXPECT_EQ(ack.code, 200);
  // Both other members already have the message, so an echo to carol's room would be expected by
  // now; the sender gets only the acknowledgement.
  EXPECT_EQ(recorder_.Count(ReceivedBy(3)), 0u);
  EXPECT_EQ(recorder_.Count(AckOf(1)) + recorder_.Count(AckOf(2)), 0u);

  QueryTag info{&recorder_, "info"};
  vel_chatroom_get_info_async(2, nullptr, ApiRecorder::OnQuery, &info);
  ApiEvent event;
  ASSERT_TRUE(recorder_.WaitFor(Query("info"), &event));
  // The answer carries the local room the query was made on, while the online count of 3 covers
  // everyone in the shared server room.
  EXPECT_EQ(event.room_id, 2);
  EXPECT_EQ(event.json["online_count"].asInt(), 3);
}

}  // namespace
}  // namespace apitest
