/*
 * Follows a chat message from SendMessage to its acknowledgement and to the other members. A sent
 * message is held in two places, the core's resend queue under its serial and the room's pending
 * messages, and the server's answer must clear both, whether it accepts or refuses. Before login
 * nothing goes out and both keep the message. Tests that need a server start it themselves, so
 * that they can choose its arguments.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "biz_chatroom/core/resend_queue.h"
#include "biz_chatroom/protocol/protocol_ids.h"
#include "biz_chatroom/service/service_fixture.h"

namespace svctest {
namespace {

namespace msg_tag = xbiz::msg_tag;

class ChatRoomMessageTest : public ServiceTest {};

TEST_F(ChatRoomMessageTest, SendingBeforeLoginQueuesTheMessageForResend) {
  LogCapture log(dir_.path());
  Room room(401);
  // Without addresses and without a login the room can't connect, so the message has no way out
  // and the queue can be examined at leisure.
  room.Init({}, "alice");
  room.chatroom()->SendMessage(Message("m-1", "early"));
  room.Sync();
  xbiz::ResendableRequestQueue& queue = room.core()->resend_queue();
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_TRUE(queue.Contains(1));  // the serial was given although nothing went out
  EXPECT_EQ(room.chatroom()->pending_message_count(), 1u);
  EXPECT_TRUE(log.Contains("Warning: Packet Ignored SID 13 CID 6 Before Being Logined"));
  EXPECT_TRUE(room.recorder().Events().empty());
}

class ChatRoomMessageServerTest : public ServiceTest {
 protected:
  // Called from the test body, not from SetUp, so a test can open its log capture first or pass
  // arguments of its own.
  void StartServer(const std::vector<std::string>& args = {}) {
    ASSERT_TRUE(server_.Start(dir_.path(), args));
  }

  LinkServer server_;
};

TEST_F(ChatRoomMessageServerTest, MessageIsAcknowledgedOnceWithTheServersMap) {
  StartServer();
  Room alice(402);
  ASSERT_TRUE(alice.Enter({server_.address()}, "alice"));
  alice.chatroom()->SendMessage(Message("m-1", "hello"));
  ServiceEvent ack;
  ASSERT_TRUE(alice.recorder().WaitFor(ServiceEvent::kAck, nullptr, &ack));
  alice.Sync();

  std::vector<Json::Value> sent = server_.Frames("recv", 13, 6);
  ASSERT_EQ(sent.size(), 1u);
  // The acknowledgement carries the serial of the frame the server received, which ties the event
  // to that request and is also the key looked up in the resend queue below.
  EXPECT_EQ(ack.ser, sent[0]["ser"].asInt());
  EXPECT_FALSE(sent[0]["record"]["msg"].isMember("5"));  // the first copy is the caller's
  EXPECT_EQ(ack.code, 200);
  EXPECT_EQ(ack.room_id, 402);
  // The client's message id comes back unchanged, next to the sender and the room.
  EXPECT_EQ(ack.first.Get(msg_tag::kClientMsgId), "m-1");
  EXPECT_EQ(ack.first.Get(msg_tag::kFromId), "alice");
  EXPECT_EQ(ack.first.Get(msg_tag::kRoomId), "42");
  // Nothing left to resend or to acknowledge.
  EXPECT_FALSE(alice.core()->resend_queue().Contains(ack.ser));
  EXPECT_EQ(alice.chatroom()->pending_message_count(), 0u);
  EXPECT_EQ(alice.recorder().Of(ServiceEvent::kAck).size(), 1u);
}

TEST_F(ChatRoomMessageServerTest, RefusedMessageIsReportedWithTheServersCodeAndNotResent) {
  LogCapture log(dir_.path());
  StartServer();
  Room alice(403);
  ASSERT_TRUE(alice.Enter({server_.address()}, "alice"));
  Room bob(404);
  ASSERT_TRUE(bob.Enter({server_.address()}, "bob"));
  alice.chatroom()->TempMuteMember("bob", 600, false, "", alice.recorder().Handler(),
                                   xbiz::ChatRoomResultCallback());
  // The mute must have been answered before bob sends; otherwise his message could reach the
  // server first and be accepted.
  ASSERT_TRUE(alice.recorder().WaitCount(ServiceEvent::kOperation, 1));
  bob.chatroom()->SendMessage(Message("m-muted", "shh"));
  ASSERT_TRUE(log.WaitFor("ChatRoom Service OnPacket command id 6 res error: 13004"));
  bob.Sync();
  EXPECT_EQ(server_.Frames("send", 13, 6)[0]["res"].asInt(), 13004);
  // A refusal counts as an answer: the message leaves the queue, so a later resend can't repeat
  // it, and the sender gets one acknowledgement with code 13004 and the original message id.
  EXPECT_EQ(bob.core()->resend_queue().size(), 0u);
  ASSERT_EQ(bob.recorder().Of(ServiceEvent::kAck).size(), 1u);
  ServiceEvent ack = bob.recorder().Of(ServiceEvent::kAck)[0];
  EXPECT_EQ(ack.code, 13004);
  EXPECT_EQ(ack.first.Get(msg_tag::kClientMsgId), "m-muted");
  EXPECT_EQ(bob.chatroom()->pending_message_count(), 0u);
}

TEST_F(ChatRoomMessageServerTest, OtherMembersReceiveTheMessage) {
  struct Case {
    const char* delivery;
    std::string notify_line;
  } cases[] = {
      {"direct", ""},
      {"notify", "NotifyService::OnPacket: Success, SID 13 CID 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delivery);
    LogCapture log(dir_.path());
    // The delivery mode is a start argument, so each case runs a server of its own and leaves the
    // fixture's unused.
    LinkServer server;
    ASSERT_TRUE(server.Start(dir_.path(), {"--deliver", c.delivery}));
    Room alice(405);
    ASSERT_TRUE(alice.Enter({server.address()}, "alice"));
    Room bob(406);
    ASSERT_TRUE(bob.Enter({server.address()}, "bob"));
    alice.chatroom()->SendMessage(Message("m-2", "to everyone"));
    ServiceEvent received;
    ASSERT_TRUE(bob.recorder().WaitFor(ServiceEvent::kReceive, nullptr, &received));
    // A received message has code 0, while an acknowledgement of success has 200.
    EXPECT_EQ(received.code, 0);
    EXPECT_EQ(received.room_id, 406);
    EXPECT_EQ(received.first.Get(msg_tag::kMsgAttach), "to everyone");
    EXPECT_EQ(received.first.Get(msg_tag::kFromId), "alice");
    // Waiting for the acknowledgement shows that the server has handled the message, which gives
    // weight to the next check: the sender gets no copy of it.
    EXPECT_TRUE(alice.recorder().WaitCount(ServiceEvent::kAck, 1));
    EXPECT_TRUE(alice.recorder().Of(ServiceEvent::kReceive).empty());
    bob.Sync();  // the notify service logs after the delivery returns
    if (!c.notify_line.empty()) {
      // In notify mode the message travels inside a frame with service id 4 and command id 10.
      // There is one such frame, for bob, the only other member.
      EXPECT_EQ(server.Frames("send", 4, 10).size(), 1u);
      EXPECT_TRUE(log.Contains(c.notify_line));
    }
  }
}

}  // namespace
}  // namespace svctest
