/*
 * Builds and reads the envelope that carries one complete frame inside another. WrapNotifyFrame
 * packs an outer header, an eight-byte notification id, the inner header and the body. The
 * receiver must unmarshal the outer header first, then let Unwrap take the id and the inner header
 * from the same Unpack, which leaves the cursor at the start of the body.
 */
#include <gtest/gtest.h>

#include <string>

#include "biz_chatroom/protocol/linkframe.h"
#include "bytes_support.h"

namespace xbiz {
namespace {

using testing_support::Bytes;
using testing_support::Hex;

TEST(NotifyFrame, WrapsAWholeInnerFrame) {
  LinkPacker packer;
  // Both length bytes leave themselves out: 0x13 is 19 for a frame of 20 bytes, and the inner 05
  // covers 0D 02 05 00 00. The id 1 sits between the headers as eight bytes, low byte first.
  WrapNotifyFrame(LinkFrame(kServiceIdNotify, notify_cid::kNotify, 1), 1,
                  LinkFrame(kServiceIdChatRoom, chatroom_cid::kLogin, 5), xbase::Voidmable(),
                  &packer);
  EXPECT_EQ(Hex(packer.ToString()),
            "13 04 0A 01 00 00 01 00 00 00 00 00 00 00 05 0D 02 05 00 00");
}

TEST(NotifyFrame, UnwrapGivesInnerHeaderOuterSerialAndInnerBody) {
  ChatRoomMsgResponse message;
  message.msg.Put(msg_tag::kClientMsgId, "c-1");
  message.msg.Put(msg_tag::kMsgAttach, std::string(300, 'a'));
  LinkFrame outer(kServiceIdNotify, notify_cid::kNotifyOther, 77, kFrameFlagHasResult);
  LinkFrame inner(kServiceIdChatRoom, chatroom_cid::kReceiveMsg, 0,
                  kFrameFlagHasResult | kFrameFlagHasKey);
  inner.key = "123456789012";
  LinkPacker packer;
  WrapNotifyFrame(outer, 0x1122334455667788ull, inner, message, &packer);

  // The receiving side: outer header, then the notification body.
  xbase::Unpack up(packer.data(), packer.size());
  LinkFrame received;
  received.unmarshal(up);
  EXPECT_EQ(received.sid, kServiceIdNotify);
  EXPECT_EQ(received.cid, notify_cid::kNotifyOther);
  NotifyFrame notify;
  notify.Unwrap(received, up);
  EXPECT_EQ(notify.notify_id, 0x1122334455667788ull);
  EXPECT_EQ(notify.frame.notify_id, 0x1122334455667788ull);
  EXPECT_EQ(notify.frame.sid, kServiceIdChatRoom);
  EXPECT_EQ(notify.frame.cid, chatroom_cid::kReceiveMsg);
  // The serial is the outer frame's 77, not the 0 given to the inner one.
  EXPECT_EQ(notify.frame.ser, 77);
  EXPECT_EQ(notify.frame.res, 200);
  EXPECT_EQ(notify.frame.key, "123456789012");
  ChatRoomMsgResponse read;
  read.unmarshal(up);
  EXPECT_TRUE(up.empty());
  EXPECT_EQ(read.msg, message.msg);
}

TEST(NotifyFrame, ShortBodiesRaise) {
  // Eight id bytes plus a six-byte inner header; each cut from 0 to 13 bytes ends inside one of
  // them.
  const std::string full = Bytes("01 00 00 00 00 00 00 00 05 0D 02 05 00 00");
  for (size_t n = 0; n < full.size(); ++n) {
    std::string cut = full.substr(0, n);
    xbase::Unpack up(cut.data(), static_cast<uint32_t>(cut.size()));
    NotifyFrame notify;
    try {
      notify.Unwrap(LinkFrame(4, 10, 1), up);
      ADD_FAILURE() << "no exception at " << n << " bytes";
    } catch (const xbase::NException& e) {
      EXPECT_EQ(e.code(), xbase::kMarshalErrorCode) << n;
    }
  }
}

}  // namespace
}  // namespace xbiz
