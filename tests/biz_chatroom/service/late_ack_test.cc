// A message's acknowledgement that arrives after the library gave up on it
// (or a second answer to a resent copy) is not reported again: every
// message gets one last word. The clock runs 100 times faster.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "biz_chatroom/protocol/protocol_ids.h"
#include "biz_chatroom/service/service_fixture.h"

namespace svctest {
namespace {

namespace msg_tag = xbiz::msg_tag;

class LateAckTest : public ServiceTest {
 protected:
  LinkServer server_;
};

TEST_F(LateAckTest, AnswersAfterTheGiveUpAreNotASecondAcknowledgement) {
  ASSERT_TRUE(server_.Start(dir_.path()));
  Room alice(611);
  ASSERT_TRUE(alice.Enter({server_.address()}, "alice"));
  // 80 library seconds: past the two resends and the give-up that follows.
  EXPECT_EQ(server_.Control("delay-acks 800"), "ok");
  alice.chatroom()->SendMessage(Message("m-late"));

  ServiceEvent ack;
  ASSERT_TRUE(alice.recorder().WaitFor(ServiceEvent::kAck, nullptr, &ack));
  EXPECT_EQ(ack.code, 408);
  EXPECT_EQ(ack.first.Get(msg_tag::kClientMsgId), "m-late");
  // The message and its two resends are all answered; the last answer
  // leaves the server 800 ms (real) after it was written.
  ASSERT_TRUE(server_.WaitFrames("send", xbiz::kServiceIdChatRoom, xbiz::chatroom_cid::kSendMsg, 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  alice.Sync();
  EXPECT_EQ(alice.recorder().Of(ServiceEvent::kAck).size(), 1u);
  EXPECT_EQ(alice.chatroom()->pending_message_count(), 0u);

  // A message answered in time is still acknowledged once.
  EXPECT_EQ(server_.Control("delay-acks 0"), "ok");
  alice.chatroom()->SendMessage(Message("m-on-time"));
  ASSERT_TRUE(alice.recorder().WaitCount(ServiceEvent::kAck, 2));
  alice.Sync();
  ServiceEvent second = alice.recorder().Of(ServiceEvent::kAck).back();
  EXPECT_EQ(second.code, 200);
  EXPECT_EQ(second.first.Get(msg_tag::kClientMsgId), "m-on-time");
}

}  // namespace
}  // namespace svctest
