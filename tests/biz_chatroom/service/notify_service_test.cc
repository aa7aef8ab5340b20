/*
 * Tests how the notify service unwraps a frame carried inside another and passes it to the service
 * the inner frame names. Helpers build the outer and inner frames, and most tests deliver the
 * bytes directly on the core thread and look at the returned result, the log lines and the room's
 * recorded events. One test takes the longer way through the core's dispatch to show that a
 * wrapped message ends in the receive callback. The rest cover what is passed along, what is
 * refused with or without a log line, and what raises.
 */
#include <gtest/gtest.h>

#include <string>

#include "biz_chatroom/core/iservice.h"
#include "biz_chatroom/protocol/linkframe.h"
#include "biz_chatroom/service/service_fixture.h"

namespace svctest {
namespace {

using xbiz::LinkFrame;

// An id of its own, so that registering the recorder does not take the place of the chatroom
// service, 13.
constexpr uint8_t kRecordingSid = 20;

// A service that records the frames it is given.
class RecordingService : public xbiz::IService {
 public:
  explicit RecordingService(LinkFrame* last) : IService(kRecordingSid), last_(last) {}
  bool OnRegistered() override { return true; }
  void OnUnregistered() override {}
  int32_t OnPacket(LinkFrame& frame, xbase::Unpack&) override {
    *last_ = frame;
    // An error on purpose: the caller can then check that the inner service's result comes back
    // unchanged and is named in the log.
    return xbiz::kOnPacketLocalError;
  }
  bool OnWaitablePacket(LinkFrame&, xbase::Unpack&, std::any&) override { return false; }

 private:
  LinkFrame* last_;  // The test's; outlives the core.
};

// A whole notification frame, as it arrives from the link.
std::string Notification(const LinkFrame& outer, const LinkFrame& inner,
                         const xbase::Marshallable& body) {
  xbiz::LinkPacker packer;
  // The 9 is the notification id, which the inner frame must show when it reaches its service.
  xbiz::WrapNotifyFrame(outer, 9, inner, body, &packer);
  return packer.ToString();
}

// The defaults describe a notification that gets unwrapped. The has-result flag goes with the
// result code, which the service looks at before it reads the body.
LinkFrame Outer(uint16_t ser, uint16_t res = 200, uint8_t cid = xbiz::notify_cid::kNotify) {
  LinkFrame outer(xbiz::kServiceIdNotify, cid, ser, xbiz::kFrameFlagHasResult);
  outer.res = res;
  return outer;
}

// The inner serial is 0, so a different serial seen later can only have come from the outer frame.
// The key "123" reappears in the log lines.
LinkFrame Inner(uint8_t sid, uint8_t cid) {
  LinkFrame inner(sid, cid, 0, xbiz::kFrameFlagHasKey);
  inner.key = "123";
  return inner;
}

xbiz::ChatRoomMsgResponse Message(const std::string& text) {
  xbiz::ChatRoomMsgResponse message;
  message.msg.Put(xbiz::msg_tag::kClientMsgId, "c-1");
  message.msg.Put(xbiz::msg_tag::kMsgAttach, text);
  return message;
}

// The log capture is declared before the room, so it is already listening when the room is built
// and still there when the room is destroyed.
class NotifyServiceTest : public ServiceTest {
 protected:
  NotifyServiceTest() : log_(dir_.path()), room_(301) { room_.Init({}, "alice"); }

  // The notify service's result for one whole frame, on the core thread.
  int32_t Deliver(const std::string& bytes) {
    // Starts at -1 so that a delivery that never ran cannot pass for the result 0.
    int32_t result = -1;
    room_.RunOnCore([&] {
      xbase::Unpack up(bytes.data(), static_cast<uint32_t>(bytes.size()));
      LinkFrame outer;
      outer.unmarshal(up);
      // The same reader is passed on: unmarshal has consumed the outer header, which leaves it at
      // the start of the notification body.
      result = room_.notify()->OnPacket(outer, up);
    });
    return result;
  }

  LogCapture log_;
  Room room_;
};

// Sends the bytes in where a link packet would arrive, so the core has to find the notify service
// by itself.
TEST_F(NotifyServiceTest, WrappedMessageReachesTheReceiveCallback) {
  const std::string bytes = Notification(Outer(7), Inner(13, 7), Message("hello"));
  // The whole road from the link: core dispatch, notify, chatroom.
  xbase::Unpack packet(bytes.data(), static_cast<uint32_t>(bytes.size()));
  room_.core()->OnReceivePacket(packet);
  ServiceEvent received;
  ASSERT_TRUE(room_.recorder().WaitFor(ServiceEvent::kReceive, nullptr, &received));
  EXPECT_EQ(received.first.Get(xbiz::msg_tag::kMsgAttach), "hello");
  EXPECT_EQ(received.code, 0);
  EXPECT_EQ(received.room_id, 301);
  // The success line depends on what the chatroom returned, so it may be written after the
  // callback was seen; the log is read only after this.
  room_.Sync();
  EXPECT_TRUE(log_.Contains("ChatRoom(301) NotifyService::OnPacket: Success, SID 13 CID 7 KEY 123"));
}

TEST_F(NotifyServiceTest, InnerFrameTakesTheOuterSerial) {
  LinkFrame seen;
  room_.core()->RegisterService(new RecordingService(&seen));
  // The inner service fails on purpose, and its result has to come out of the notify service as it
  // is.
  EXPECT_EQ(Deliver(Notification(Outer(777), Inner(kRecordingSid, 5), xbase::Voidmable())),
            xbiz::kOnPacketLocalError);
  EXPECT_EQ(seen.sid, kRecordingSid);
  EXPECT_EQ(seen.cid, 5);
  EXPECT_EQ(seen.ser, 777);
  EXPECT_EQ(seen.notify_id, 9u);
  EXPECT_TRUE(
      log_.Contains("ChatRoom(301) NotifyService::OnPacket: kOnPacketLocalError, SID 20 CID 5"));
}

// The first two cases return 0 although nothing is delivered: a failed outer result and a nested
// notification are dropped as dealt with. The others return 2, whether the service is unknown, the
// command is unknown or the inner body breaks off. No case may reach the room's callback.
TEST_F(NotifyServiceTest, RefusalsAndTheirLogLines) {
  struct Case {
    const char* name;
    std::string bytes;
    int32_t result;
    // Each of these must appear; an unknown command leaves two, one from the chatroom service and
    // one from the notify service.
    std::vector<std::string> lines;
  } cases[] = {
      // Not read at all: the body here is not even a notification.
      {"result other than 200",
       [] {
         xbiz::LinkPacker packer;
         xbiz::PackFrame(Outer(1, 500), xbase::Voidmable(), &packer);
         return packer.ToString();
       }(),
       0,
       {"ChatRoom(301) Notify OnPacket Not Success"}},
      {"nested notification", Notification(Outer(1), Inner(4, 10), xbase::Voidmable()), 0,
       {"ChatRoom(301) NotifyService::OnPacket: serviceid is SVID_VEL_NOTIFY"}},
      {"unknown service", Notification(Outer(1), Inner(99, 7), Message("x")), 2,
       {"ChatRoom(301) NotifyService::OnPacket: Service Not Found, SID: 99",
        "ChatRoom(301) NotifyService::OnPacket: kOnPacketCommandNotSupport, SID 99 CID 7 KEY 123"}},
      {"command the chatroom service does not know",
       Notification(Outer(1), Inner(13, 50), xbase::Voidmable()), 2,
       {"ChatRoom Service OnPacket command id 50 is not support: ",
        "ChatRoom(301) NotifyService::OnPacket: kOnPacketCommandNotSupport, SID 13 CID 50 KEY 123"}},
      {"inner body cut short",
       Notification(Outer(1), Inner(13, 7), xbase::Rawmable("\x03\x01", 2)), 2,
       {"-----------------ChatRoom(301) NotifyService::OnPacket "
        "error---------------------------SID 13 CID 7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Deliver(c.bytes), c.result);
    for (const std::string& line : c.lines) EXPECT_TRUE(log_.Contains(line)) << line;
  }
  // Checked once for the whole table, since none of the five deliveries should leave an event.
  EXPECT_TRUE(room_.recorder().Events().empty());
}

// An outer command that is neither of the two notification commands is refused before unwrapping,
// although its content would have been a good message.
TEST_F(NotifyServiceTest, OtherCommandsAreRefusedWithoutALogLine) {
  EXPECT_EQ(Deliver(Notification(Outer(1, 200, 12), Inner(13, 7), Message("x"))),
            xbiz::kOnPacketCommandNotSupport);
  // Has to come before the second delivery, which does write a line with this name.
  EXPECT_EQ(log_.Count("NotifyService"), 0u);
  EXPECT_TRUE(room_.recorder().Events().empty());
  // The other notification command is unwrapped like the first.
  EXPECT_EQ(Deliver(Notification(Outer(1, 200, xbiz::notify_cid::kNotifyOther), Inner(13, 7),
                                 Message("y"))),
            xbiz::kOnPacketSuccess);
  EXPECT_EQ(log_.Count("NotifyService::OnPacket: Success, SID 13 CID 7"), 1u);
  // Only the second message arrived, so the refused one was not delivered late.
  EXPECT_EQ(room_.recorder().Of(ServiceEvent::kReceive).size(), 1u);
}

// Here the notification body itself is too short, and the exception leaves OnPacket. That differs
// from a short inner body, which is caught, logged and turned into the result 2.
TEST_F(NotifyServiceTest, ShortNotificationRaises) {
  xbiz::LinkPacker packer;
  xbiz::PackFrame(Outer(1), xbase::Rawmable("\x01\x02\x03", 3), &packer);
  const std::string bytes = packer.ToString();
  room_.RunOnCore([&] {
    xbase::Unpack up(bytes.data(), static_cast<uint32_t>(bytes.size()));
    LinkFrame outer;
    outer.unmarshal(up);
    // Checked inside the task, so the exception is caught on the core thread and does not escape
    // from it.
    EXPECT_THROW(room_.notify()->OnPacket(outer, up), xbase::NException);
  });
}

}  // namespace
}  // namespace svctest
