#ifndef BIZ_CHATROOM_PROTOCOL_CHATROOM_RECORDS_H_
#define BIZ_CHATROOM_PROTOCOL_CHATROOM_RECORDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/marshal/pack.h"
#include "biz_chatroom/protocol/callback_types.h"
#include "biz_chatroom/protocol/property.h"
#include "biz_chatroom/protocol/protocol_ids.h"

namespace xbiz {

// Bodies of the chatroom service's commands, fields in wire order. Every
// record reads and writes its whole form, so either side of the link can
// use it. A `callback` member is in memory only: the chatroom layer's
// result callback, kept with the waiting request and never marshalled.

// Login (cid 2).
class ChatRoomAuthRequest : public xbase::Marshallable {
 public:
  void marshal(xbase::Pack& p) const override;
  void unmarshal(const xbase::Unpack& up) override;

  uint8_t type = kAuthRequestType;
  Property login;
  Property client;
};

class ChatRoomAuthResponse : public xbase::Marshallable {
 public:
  void marshal(xbase::Pack& p) const override;
  void unmarshal(const xbase::Unpack& up) override;

  Property room_info;
  Property my_info;
};

// Send message (cid 6); also the resend queue's copy of a message.
class ChatRoomMsgRequest : public xbase::Marshallable {
 public:
  void marshal(xbase::Pack& p) const override;
  void unmarshal(const xbase::Unpack& up) override;

  Property msg;
};

// Acknowledgement (cid 6) and received message (cid 7).
class ChatRoomMsgResponse : public xbase::Marshallable {
 public:
  void marshal(xbase::Pack& p) const override;
  void unmarshal(const xbase::Unpack& up) override;

  Property msg;
};

// Kicked out (cid 3): the exit reason.
class ChatRoomKickResponse : public xbase::Marshallable {
 public:
  void marshal(xbase::Pack& p) const override;
  void unmarshal(const xbase::Unpack& up) override;

  uint32_t reason = 0;
};

// Members online (cid 8).
class ChatRoomGetMembersRequest : public xbase::Marshallable {
 public:
  void marshal(xbase::Pack& p) const override;
  void unmarshal(const xbase::Unpack& up) override;

  uint8_t type = 0;
  uint64_t offset = 0;
  uint32_t limit = 0;
  ChatRoomResultCallback callback;
};

// Answer to cid 8 and cid 16. Reading appends to `members`.
class ChatRoomGetMembersResponse : public xbase::Marshallable {
 public:
  void marshal(xbase::Pack& p) const override;
  void unmarshal(const xbase::Unpack& up) override;

  PropertyList members;
};

// Message history (cid 9).
class ChatRoomGetMsgHistoryRequest : public xbase::Marshallable {
 public:
  void marshal(xbase::Pack& p) const override;
  void unmarshal(const xbase::Unpack& up) override;

  uint64_t start = 0;
  uint32_t limit = 0;
  ChatRoomResultCallback callback;
};

// Reading appends to `msgs`.
class ChatRoomGetMsgHistoryResponse : public xbase::Marshallable {
 public:
  void marshal(xbase::Pack& p) const override;
  void unmarshal(const xbase::Unpack& up) override;

  PropertyList msgs;
};

// Set member attribute (cid 11).
class ChatRoomSetMemberAttributeRequest : public xbase::Marshallable {
 public:
  void marshal(xbase::Pack& p) const override;
  void unmarshal(const xbase::Unpack& up) override;

  std::string account_id;
  uint32_t attribute = 0;
  uint8_t opt = 0;       // 0 or 1.
  uint32_t reserved = 0;  // Always 0.
  std::string notify_ext;
  ChatRoomResultCallback callback;
};

class ChatRoomSetMemberAttributeResponse : public xbase::Marshallable {
 public:
  void marshal(xbase::Pack& p) const override;
  void unmarshal(const xbase::Unpack& up) override;

  Property member;
};

// Close room (cid 12); no answer body is read.
class ChatRoomCloseRequest : public xbase::Marshallable {
 public:
  void marshal(xbase::Pack& p) const override;
  void unmarshal(const xbase::Unpack& up) override;

  std::string text;
  ChatRoomSingleResultCallback callback;
};

// Room info (cid 13): an empty body.
class ChatRoomGetInfoRequest : public xbase::Marshallable {
 public:
  void marshal(xbase::Pack&) const override {}
  void unmarshal(const xbase::Unpack&) override {}

  ChatRoomResultCallback callback;
};

class ChatRoomGetInfoResponse : public xbase::Marshallable {
 public:
  void marshal(xbase::Pack& p) const override;
  void unmarshal(const xbase::Unpack& up) override;

  Property room_info;
};

// Members by account (cid 16): the ids in the caller's order.
class ChatRoomGetTheMembersRequest : public xbase::Marshallable {
 public:
  void marshal(xbase::Pack& p) const override;
  void unmarshal(const xbase::Unpack& up) override;

  std::vector<std::string> ids;
  ChatRoomResultCallback callback;
};

// Kick member (cid 17); no answer body is read.
class ChatRoomKickMemberRequest : public xbase::Marshallable {
 public:
  void marshal(xbase::Pack& p) const override;
  void unmarshal(const xbase::Unpack& up) override;

  std::string account_id;
  std::string notify_ext;
  ChatRoomSingleResultCallback callback;
};

// Temporary mute (cid 19).
class ChatRoomTempMuteRequest : public xbase::Marshallable {
 public:
  void marshal(xbase::Pack& p) const override;
  void unmarshal(const xbase::Unpack& up) override;

  std::string account_id;
  uint64_t duration = 0;
  uint32_t need_notify = 0;  // 0 or 1.
  std::string notify_ext;
  ChatRoomResultCallback callback;
};

class ChatRoomTempMuteResponse : public xbase::Marshallable {
 public:
  void marshal(xbase::Pack& p) const override;
  void unmarshal(const xbase::Unpack& up) override;

  uint64_t rest_duration = 0;
};

}  // namespace xbiz

#endif  // BIZ_CHATROOM_PROTOCOL_CHATROOM_RECORDS_H_
