#ifndef BIZ_CHATROOM_PROTOCOL_PROTOCOL_IDS_H_
#define BIZ_CHATROOM_PROTOCOL_PROTOCOL_IDS_H_

#include <cstdint>

// Every number of the link protocol, named once: service ids, command ids,
// frame result codes and the tags of each kind of Property map. These values
// are the wire: never renumber them.

namespace xbiz {

// Service ids (LinkFrame::sid).
constexpr uint8_t kServiceIdLink = 1;
constexpr uint8_t kServiceIdNotify = 4;
constexpr uint8_t kServiceIdChatRoom = 13;

// Commands of the link service.
namespace link_cid {
constexpr uint8_t kSessionKey = 1;
constexpr uint8_t kHeartbeat = 2;
}  // namespace link_cid

// Commands of the notify service; both carry a NotifyFrame.
namespace notify_cid {
constexpr uint8_t kNotify = 10;
constexpr uint8_t kNotifyOther = 11;
}  // namespace notify_cid

// Commands of the chatroom service.
namespace chatroom_cid {
constexpr uint8_t kLogin = 2;
constexpr uint8_t kKicked = 3;
constexpr uint8_t kLogout = 4;
constexpr uint8_t kSendMsg = 6;
constexpr uint8_t kReceiveMsg = 7;
constexpr uint8_t kGetMembers = 8;
constexpr uint8_t kGetMsgHistory = 9;
constexpr uint8_t kSetMemberAttribute = 11;
constexpr uint8_t kCloseRoom = 12;
constexpr uint8_t kGetRoomInfo = 13;
constexpr uint8_t kGetMembersByIds = 16;
constexpr uint8_t kKickMember = 17;
constexpr uint8_t kTempMute = 19;
}  // namespace chatroom_cid

// Result codes carried in LinkFrame::res.
constexpr uint16_t kFrameResultOk = 200;
// Answer to a session-key request whose body carries a newer server key.
constexpr uint16_t kFrameResultKeyUpdate = 201;

// Tags of the room information map.
namespace room_tag {
constexpr uint32_t kId = 1;
constexpr uint32_t kName = 3;
constexpr uint32_t kAnnouncement = 4;
constexpr uint32_t kBroadcastUrl = 5;
constexpr uint32_t kValidFlag = 9;
constexpr uint32_t kExt = 12;
constexpr uint32_t kCreatorId = 100;
constexpr uint32_t kOnlineCount = 101;
}  // namespace room_tag

// Tags of the member map.
namespace member_tag {
constexpr uint32_t kRoomId = 1;
constexpr uint32_t kAccountId = 2;
constexpr uint32_t kType = 3;
constexpr uint32_t kLevel = 4;
constexpr uint32_t kNick = 5;
constexpr uint32_t kAvatar = 6;
constexpr uint32_t kExt = 7;
constexpr uint32_t kOnlineState = 8;
constexpr uint32_t kGuestFlag = 9;
constexpr uint32_t kEnterTimetag = 10;
constexpr uint32_t kIsBlacklist = 12;
constexpr uint32_t kIsMuted = 13;
constexpr uint32_t kValid = 14;
constexpr uint32_t kUpdateTimetag = 15;
constexpr uint32_t kTempMute = 16;
constexpr uint32_t kTempMuteRestDuration = 17;
}  // namespace member_tag

// Tags of the message map.
namespace msg_tag {
constexpr uint32_t kClientMsgId = 1;
constexpr uint32_t kMsgType = 2;
constexpr uint32_t kMsgAttach = 3;
constexpr uint32_t kExt = 4;
constexpr uint32_t kResendFlag = 5;
constexpr uint32_t kFromNick = 7;
constexpr uint32_t kFromAvator = 8;
constexpr uint32_t kFromExt = 9;
constexpr uint32_t kTime = 20;
constexpr uint32_t kFromId = 21;
constexpr uint32_t kRoomId = 22;
constexpr uint32_t kFromClientType = 23;
}  // namespace msg_tag

// Tags of the login map (first map of the login request). Tags 1 to 5 and
// 26 are copied from the enter data's keys of the same number; their meaning
// is the server's.
namespace login_tag {
constexpr uint32_t kEnter1 = 1;
constexpr uint32_t kEnter2 = 2;  // The room's user id once logged in.
constexpr uint32_t kEnter3 = 3;
constexpr uint32_t kEnter4 = 4;
constexpr uint32_t kEnter5 = 5;  // A 64-bit number as unsigned decimal text.
constexpr uint32_t kNick = 20;
constexpr uint32_t kAvatar = 21;
constexpr uint32_t kExt = 22;
constexpr uint32_t kNotifyExt = 23;
constexpr uint32_t kEnter26 = 26;
}  // namespace login_tag

// Tags of the client map (second map of the login request) and the constant
// values the client always sends.
namespace client_tag {
constexpr uint32_t kClientType = 3;
constexpr uint32_t kOsName = 4;
constexpr uint32_t kMacAddress = 5;
constexpr uint32_t kProtocolVersion = 6;
constexpr uint32_t kEdition = 7;
constexpr uint32_t kConstant8 = 8;
constexpr uint32_t kConstant9 = 9;
constexpr uint32_t kDeviceId = 13;
constexpr uint32_t kLogin1 = 18;  // Repeats the login map's tag 1.
constexpr uint32_t kLogin2 = 19;  // Repeats the login map's tag 2.
constexpr uint32_t kFingerprint = 21;
constexpr uint32_t kSessionId = 26;
constexpr uint32_t kEnter1000 = 1000;

constexpr const char kClientTypeValue[] = "4";
constexpr const char kProtocolVersionValue[] = "25";
constexpr const char kEditionValue[] = "platinum";
constexpr const char kConstant8Value[] = "1";
constexpr const char kConstant9Value[] = "1";
}  // namespace client_tag

// The login request's `type` byte.
constexpr uint8_t kAuthRequestType = 2;

}  // namespace xbiz

#endif  // BIZ_CHATROOM_PROTOCOL_PROTOCOL_IDS_H_
