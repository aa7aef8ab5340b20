/*
 * Runs the chatroom operations against a room that never logged in, a fake server that answers
 * them, and answers that are empty, failing or unreadable. A table pairs each operation with its
 * command id and a function that starts it, and a shared helper starts one operation and waits for
 * the report it adds to the room's recorder. Since the helper finishes one operation before the
 * next begins, reports line up with table rows, and the tests pick results by position. Table
 * order therefore matters twice: for those indexes, and because kicking and closing change the
 * room the earlier queries look at.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/callback/bind.h"
#include "biz_chatroom/protocol/chatroom_records.h"
#include "biz_chatroom/protocol/protocol_ids.h"
#include "biz_chatroom/service/service_fixture.h"

namespace svctest {
namespace {

namespace member_tag = xbiz::member_tag;
using xbiz::ChatRoomResultCallback;
using xbiz::ChatRoomSingleResultCallback;

// Result callbacks that only show they travelled with the request.
ChatRoomResultCallback ResultCallback() {
  return xbase::Bind([](int64_t, int32_t, const std::unique_ptr<std::string>&,
                        const std::unique_ptr<std::string>&) {});
}
ChatRoomSingleResultCallback SingleCallback() {
  // Kick and close take this shape, with one string pointer where the other operations' callback
  // has two.
  return xbase::Bind([](int64_t, int32_t, const std::unique_ptr<std::string>&) {});
}

// The operations, each started on `room` with its recorder's handler.
struct Operation {
  // Not unique: both member queries report as "members", so only the command id tells those two
  // rows apart.
  const char* name;  // the parameter record's kind
  int cid;
  std::function<void(Room&)> start;
};

// The tests index into this order, for example position 5 for the mute. The member query has to
// precede the kick, or it would no longer count both alice and bob, and the close stays last
// because the other rows need an open room.
std::vector<Operation> AllOperations() {
  return {
      {"members", xbiz::chatroom_cid::kGetMembers,
       [](Room& r) {
         // The server reads the first value as type 0 and the last as limit 10.
         r.chatroom()->GetMembers({0, 0, 10}, r.recorder().Handler(), ResultCallback());
       }},
      {"history", xbiz::chatroom_cid::kGetMsgHistory,
       [](Room& r) { r.chatroom()->GetMsgHistory(0, 10, r.recorder().Handler(), ResultCallback()); }},
      {"attribute", xbiz::chatroom_cid::kSetMemberAttribute,
       [](Room& r) {
         // Travels as attribute 1, opt 1 for true, reserved 0 and the extension text; the
         // round-trip test checks each of them in the server's record.
         r.chatroom()->SetMemberAttribute({"bob", 1, true, 0, "attr-ext"}, r.recorder().Handler(),
                                          ResultCallback());
       }},
      {"info", xbiz::chatroom_cid::kGetRoomInfo,
       [](Room& r) { r.chatroom()->GetRoomInfo(r.recorder().Handler(), ResultCallback()); }},
      {"members", xbiz::chatroom_cid::kGetMembersByIds,
       [](Room& r) {
         r.chatroom()->GetMembersByIds({"alice", "bob"}, r.recorder().Handler(), ResultCallback());
       }},
      {"mute", xbiz::chatroom_cid::kTempMute,
       [](Room& r) {
         // The largest unsigned value makes two things visible: the signed report turns it into -1
         // when no server answers, and a server that bounds it must answer with something else.
         r.chatroom()->TempMuteMember("bob", std::numeric_limits<uint64_t>::max(), true,
                                      "mute-ext", r.recorder().Handler(), ResultCallback());
       }},
      {"kick", xbiz::chatroom_cid::kKickMember,
       [](Room& r) {
         r.chatroom()->KickMember("bob", "kick-ext", r.recorder().Handler(), SingleCallback());
       }},
      {"close", xbiz::chatroom_cid::kCloseRoom,
       [](Room& r) { r.chatroom()->CloseRoom("bye", r.recorder().Handler(), SingleCallback()); }},
  };
}

class ChatRoomOperationTest : public ServiceTest {
 protected:
  // Starts `op` and waits for its report (the n-th operation report).
  ServiceEvent Run(Room& room, const Operation& op) {
    // Counted before the start, because the report may be recorded before start() even returns.
    // With 3 earlier reports the new one is number 4, at index 3.
    const size_t before = room.recorder().Of(ServiceEvent::kOperation).size();
    op.start(room);
    // A non-fatal check, since the fatal ASSERT macros cannot be used in a function that returns a
    // value.
    EXPECT_TRUE(room.recorder().WaitCount(ServiceEvent::kOperation, before + 1)) << op.name;
    std::vector<ServiceEvent> events = room.recorder().Of(ServiceEvent::kOperation);
    // After a timed-out wait an otherwise empty event is returned, so the caller's own checks fail
    // instead of an index running past the end.
    return events.size() > before ? events[before] : ServiceEvent{ServiceEvent::kOperation};
  }
};

// The room is initialised with no server address and never enters, so the 408 has to come from the
// library itself. The report must still carry the room id and the callback, and hold no result
// data.
TEST_F(ChatRoomOperationTest, BeforeLoginEveryOperationAnswers408AtOnce) {
  Room room(501);
  room.Init({}, "alice");
  for (const Operation& op : AllOperations()) {
    ServiceEvent e = Run(room, op);
    EXPECT_EQ(e.operation, op.name);
    EXPECT_EQ(e.code, 408) << op.name;
    EXPECT_EQ(e.room_id, 501);
    EXPECT_TRUE(e.has_callback) << op.name;
    EXPECT_TRUE(e.list.empty() && e.first.empty()) << op.name;
  }
  // The mute report keeps what was asked for.
  std::vector<ServiceEvent> events = room.recorder().Of(ServiceEvent::kOperation);
  // Index 5 is the mute row, as each report was awaited before the next operation began.
  const ServiceEvent& mute = events[5];
  EXPECT_EQ(mute.account_id, "bob");
  EXPECT_EQ(mute.duration, -1);  // the requested all-ones value, as the signed record holds it
  EXPECT_TRUE(mute.need_notify);
  EXPECT_EQ(mute.notify_ext, "mute-ext");
}

// Bob is in the room as a second member so that the queries have two people to list and the
// attribute change, mute and kick have a real target. Results are gathered first and checked by
// table position afterwards.
TEST_F(ChatRoomOperationTest, EachOperationRoundTripsWithTheServer) {
  LinkServer server;
  ASSERT_TRUE(server.Start(dir_.path()));
  Room alice(502);
  ASSERT_TRUE(alice.Enter({server.address()}, "alice"));
  Room bob(503);
  ASSERT_TRUE(bob.Enter({server.address()}, "bob"));

  std::vector<ServiceEvent> results;
  for (const Operation& op : AllOperations()) {
    ServiceEvent e = Run(alice, op);
    EXPECT_EQ(e.operation, op.name);
    EXPECT_EQ(e.code, 200) << op.name;
    EXPECT_EQ(e.room_id, 502);
    EXPECT_TRUE(e.has_callback) << op.name;
    // Kept for the checks below, which need the answers side by side once the whole table has run.
    results.push_back(e);
    // Exactly one request of this command reached the server.
    EXPECT_EQ(server.Frames("recv", 13, op.cid).size(), 1u) << op.name;
  }

  EXPECT_EQ(results[0].list.size(), 2u);  // both members online
  EXPECT_TRUE(results[1].list.empty());   // no messages yet
  EXPECT_EQ(results[2].first.Get(member_tag::kAccountId), "bob");
  EXPECT_EQ(results[2].first.Get(member_tag::kType), "2");  // made a manager
  EXPECT_EQ(results[3].first.Get(xbiz::room_tag::kId), "42");
  // Fatal, because the next line indexes into the list.
  ASSERT_EQ(results[4].list.size(), 2u);
  EXPECT_EQ(results[4].list[0].Get(member_tag::kAccountId), "alice");
  // The server bounds the duration: the answer's value is reported.
  EXPECT_EQ(results[5].account_id, "bob");
  EXPECT_GT(results[5].duration, 0);
  // Cast back to unsigned for the comparison: an unbounded echo of the request would be stored as
  // -1, which converts to exactly this maximum.
  EXPECT_NE(static_cast<uint64_t>(results[5].duration), std::numeric_limits<uint64_t>::max());
  // Compares with the record the server wrote in its own answer, so the test does not fix the
  // bound as a number here.
  EXPECT_EQ(results[5].duration, server.Frames("send", 13, 19)[0]["record"]["rest_duration"]
                                     .asInt64());
  EXPECT_TRUE(results[5].need_notify);
  EXPECT_EQ(results[5].notify_ext, "mute-ext");
  ServiceEvent kicked;
  // The kick reaches bob over his own connection, independently of alice's 200, so it has to be
  // waited for.
  ASSERT_TRUE(bob.recorder().WaitFor(ServiceEvent::kExit, nullptr, &kicked));
  EXPECT_EQ(kicked.reason, 2);

  // The request records as the server read them.
  const Json::Value members = server.Frames("recv", 13, 8)[0]["record"];
  EXPECT_EQ(members["type"].asInt(), 0);
  EXPECT_EQ(members["limit"].asInt(), 10);
  const Json::Value attribute = server.Frames("recv", 13, 11)[0]["record"];
  EXPECT_EQ(attribute["account_id"].asString(), "bob");
  EXPECT_EQ(attribute["attribute"].asInt(), 1);
  // The boolean true in the request goes over the wire as the integer 1.
  EXPECT_EQ(attribute["opt"].asInt(), 1);
  EXPECT_EQ(attribute["reserved"].asInt(), 0);
  EXPECT_EQ(attribute["notify_ext"].asString(), "attr-ext");
  const Json::Value ids = server.Frames("recv", 13, 16)[0]["record"]["ids"];
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[1].asString(), "bob");
  EXPECT_EQ(server.Frames("recv", 13, 19)[0]["record"]["need_notify"].asInt(), 1);
  EXPECT_EQ(server.Frames("recv", 13, 17)[0]["record"]["notify_ext"].asString(), "kick-ext");
  EXPECT_EQ(server.Frames("recv", 13, 12)[0]["record"]["text"].asString(), "bye");
}

// Separates an empty success from a refusal: a query that matches nobody is still a 200, while
// naming an unknown member gives the server's 404. In both cases the report arrives through the
// ordinary handler.
TEST_F(ChatRoomOperationTest, ServerErrorsAndEmptyAnswers) {
  LinkServer server;
  ASSERT_TRUE(server.Start(dir_.path()));
  Room alice(504);
  ASSERT_TRUE(alice.Enter({server.address()}, "alice"));

  // No guests in the room: 200 and no members.
  ServiceEvent guests = Run(alice, {"members", 8, [](Room& r) {
                                      // Type 2 asks for guests; alice entered as a member, so the
                                      // list comes back empty.
                                      r.chatroom()->GetMembers({2, 0, 10}, r.recorder().Handler(),
                                                               ResultCallback());
                                    }});
  EXPECT_EQ(guests.code, 200);
  EXPECT_TRUE(guests.list.empty());

  // An unknown member: the server's code, and the requested duration.
  ServiceEvent mute = Run(alice, {"mute", 19, [](Room& r) {
                                    r.chatroom()->TempMuteMember("nobody", 30, false, "",
                                                                 r.recorder().Handler(),
                                                                 ResultCallback());
                                  }});
  EXPECT_EQ(mute.code, 404);
  // With no bounded value from the server, the report falls back to the 30 that was asked for.
  EXPECT_EQ(mute.duration, 30);
  EXPECT_EQ(mute.account_id, "nobody");
  EXPECT_FALSE(mute.need_notify);

  ServiceEvent attribute =
      Run(alice, {"attribute", 11, [](Room& r) {
                    r.chatroom()->SetMemberAttribute({"nobody", 1, true, 0, ""},
                                                     r.recorder().Handler(), ResultCallback());
                  }});
  EXPECT_EQ(attribute.code, 404);
  EXPECT_TRUE(attribute.first.empty());
}

// Feeds the answers straight into the service on the core thread, so no server is needed. It
// covers both kinds of waiting request: an operation with its own handler, and the login, which
// reports through the room's enter event.
TEST_F(ChatRoomOperationTest, UnreadableAnswerBodyIsReportedAs408) {
  Room room(505);
  room.Init({}, "alice");
  const std::string garbage("\x05\x01", 2);  // five entries promised, one tag given
  room.RunOnCore([&] {
    auto request = std::make_shared<xbiz::ChatRoomGetInfoRequest>();
    request->callback = ResultCallback();
    // The waiting entry pairs the request with its handler. The service needs both to report: the
    // request supplies the callback, the handler receives the event.
    std::any holder(xbiz::ChatRoomWaitable{request, room.recorder().Handler()});
    xbiz::LinkFrame info(xbiz::kServiceIdChatRoom, xbiz::chatroom_cid::kGetRoomInfo, 9);
    xbase::Unpack body(garbage.data(), static_cast<uint32_t>(garbage.size()));
    // True although the body cannot be read: the packet counts as handled, and the failure shows
    // only in the report.
    EXPECT_TRUE(room.chatroom()->OnWaitablePacket(info, body, holder));

    // The login entry holds neither request nor handler, so its failure can surface only as the
    // enter event checked below.
    std::any none(xbiz::ChatRoomWaitable{});
    xbiz::LinkFrame login(xbiz::kServiceIdChatRoom, xbiz::chatroom_cid::kLogin, 10);
    // A fresh reader, so the login answer starts at the first byte whatever the info answer
    // consumed.
    xbase::Unpack login_body(garbage.data(), static_cast<uint32_t>(garbage.size()));
    EXPECT_TRUE(room.chatroom()->OnWaitablePacket(login, login_body, none));
  });
  std::vector<ServiceEvent> results = room.recorder().Of(ServiceEvent::kOperation);
  // Exactly one, which also shows that the failed login adds no operation report.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].operation, "info");
  EXPECT_EQ(results[0].code, 408);
  EXPECT_TRUE(results[0].has_callback);
  EXPECT_TRUE(results[0].first.empty());
  std::vector<ServiceEvent> enters = room.recorder().Of(ServiceEvent::kEnter);
  ASSERT_EQ(enters.size(), 1u);
  EXPECT_EQ(enters[0].step, 5);
  EXPECT_EQ(enters[0].code, 408);
}

// The server pushes a malformed frame right after the login. The connection has to survive it,
// which is shown by a later query that still gets its 200.
TEST_F(ChatRoomOperationTest, UnreadablePushedFrameLeavesTheRoomWorking) {
  LogCapture log(dir_.path());
  LinkServer server;
  ASSERT_TRUE(server.Start(dir_.path(), {"--malformed-after-login"}));
  Room alice(506);
  ASSERT_TRUE(alice.Enter({server.address()}, "alice"));
  // Waiting for the logged error first makes sure the bad frame was met before the query starts;
  // otherwise the query could succeed ahead of it and prove nothing.
  ASSERT_TRUE(log.WaitFor("errcode: 5005"));
  // Run uses only the name and the start function, so the command id in this row has no effect on
  // the test.
  ServiceEvent info = Run(alice, {"info", 13, [](Room& r) {
                                    r.chatroom()->GetRoomInfo(r.recorder().Handler(),
                                                              ResultCallback());
                                  }});
  EXPECT_EQ(info.code, 200);
  // The bad frame must not surface as a received message either.
  EXPECT_TRUE(alice.recorder().Of(ServiceEvent::kReceive).empty());
}

}  // namespace
}  // namespace svctest
