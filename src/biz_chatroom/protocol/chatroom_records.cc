/*
 * Turns the bodies of chatroom commands into bytes and back. Each marshal here appends its fields
 * to a Pack, and the matching unmarshal pops them from an Unpack in the same order and widths. No
 * field names or presence flags are written, so both methods of a pair must change together, and
 * the peer with them. Nested Property objects and lists are handed to their own packing code.
 * Callback members are skipped, so unmarshal leaves them as they were.
 */
#include "biz_chatroom/protocol/chatroom_records.h"

namespace xbiz {

void ChatRoomAuthRequest::marshal(xbase::Pack& p) const {
  p.push_uint8(type);
  login.marshal(p);
  client.marshal(p);
}
void ChatRoomAuthRequest::unmarshal(const xbase::Unpack& up) {
  // Replaces the default kAuthRequestType with whatever value was received.
  type = up.pop_uint8();
  login.unmarshal(up);
  client.unmarshal(up);
}

void ChatRoomAuthResponse::marshal(xbase::Pack& p) const {
  room_info.marshal(p);
  my_info.marshal(p);
}
void ChatRoomAuthResponse::unmarshal(const xbase::Unpack& up) {
  room_info.unmarshal(up);
  my_info.unmarshal(up);
}

void ChatRoomMsgRequest::marshal(xbase::Pack& p) const { msg.marshal(p); }
void ChatRoomMsgRequest::unmarshal(const xbase::Unpack& up) { msg.unmarshal(up); }

void ChatRoomMsgResponse::marshal(xbase::Pack& p) const { msg.marshal(p); }
void ChatRoomMsgResponse::unmarshal(const xbase::Unpack& up) { msg.unmarshal(up); }

void ChatRoomKickResponse::marshal(xbase::Pack& p) const { p.push_uint32(reason); }
void ChatRoomKickResponse::unmarshal(const xbase::Unpack& up) { reason = up.pop_uint32(); }

// The fields take 1, 8 and 4 bytes, so the body is 13 bytes long.
void ChatRoomGetMembersRequest::marshal(xbase::Pack& p) const {
  p.push_uint8(type);
  p.push_uint64(offset);
  p.push_uint32(limit);
}
void ChatRoomGetMembersRequest::unmarshal(const xbase::Unpack& up) {
  type = up.pop_uint8();
  offset = up.pop_uint64();
  limit = up.pop_uint32();
}

void ChatRoomGetMembersResponse::marshal(xbase::Pack& p) const { PackPropertyList(p, members); }
void ChatRoomGetMembersResponse::unmarshal(const xbase::Unpack& up) {
  // Decode each answer into a fresh record, or members left from an earlier one stay in the list.
  UnpackPropertyList(up, &members);
}

void ChatRoomGetMsgHistoryRequest::marshal(xbase::Pack& p) const {
  p.push_uint64(start);
  p.push_uint32(limit);
}
void ChatRoomGetMsgHistoryRequest::unmarshal(const xbase::Unpack& up) {
  start = up.pop_uint64();
  limit = up.pop_uint32();
}

void ChatRoomGetMsgHistoryResponse::marshal(xbase::Pack& p) const { PackPropertyList(p, msgs); }
void ChatRoomGetMsgHistoryResponse::unmarshal(const xbase::Unpack& up) {
  UnpackPropertyList(up, &msgs);
}

void ChatRoomSetMemberAttributeRequest::marshal(xbase::Pack& p) const {
  p.push_varstr(account_id);
  p.push_uint32(attribute);
  p.push_uint8(opt);
  // Takes its four bytes even while 0; leaving it out would make the reader start notify_ext in
  // the wrong place.
  p.push_uint32(reserved);
  p.push_varstr(notify_ext);
}
void ChatRoomSetMemberAttributeRequest::unmarshal(const xbase::Unpack& up) {
  account_id = up.pop_varstr();
  attribute = up.pop_uint32();
  opt = up.pop_uint8();
  reserved = up.pop_uint32();
  notify_ext = up.pop_varstr();
}

void ChatRoomSetMemberAttributeResponse::marshal(xbase::Pack& p) const { member.marshal(p); }
void ChatRoomSetMemberAttributeResponse::unmarshal(const xbase::Unpack& up) {
  member.unmarshal(up);
}

void ChatRoomCloseRequest::marshal(xbase::Pack& p) const { p.push_varstr(text); }
void ChatRoomCloseRequest::unmarshal(const xbase::Unpack& up) { text = up.pop_varstr(); }

void ChatRoomGetInfoResponse::marshal(xbase::Pack& p) const { room_info.marshal(p); }
void ChatRoomGetInfoResponse::unmarshal(const xbase::Unpack& up) { room_info.unmarshal(up); }

void ChatRoomGetTheMembersRequest::marshal(xbase::Pack& p) const { xbase::PackStringList(p, ids); }
void ChatRoomGetTheMembersRequest::unmarshal(const xbase::Unpack& up) {
  xbase::UnpackStringList(up, &ids);
}

// Both fields are strings, so swapping them on one side would still decode, with the notification
// text landing in account_id.
void ChatRoomKickMemberRequest::marshal(xbase::Pack& p) const {
  p.push_varstr(account_id);
  p.push_varstr(notify_ext);
}
void ChatRoomKickMemberRequest::unmarshal(const xbase::Unpack& up) {
  account_id = up.pop_varstr();
  notify_ext = up.pop_varstr();
}

void ChatRoomTempMuteRequest::marshal(xbase::Pack& p) const {
  p.push_varstr(account_id);
  p.push_uint64(duration);
  // A 0 or 1 value sent as 32 bits; narrowing it to one byte would put the reader three bytes off
  // for notify_ext.
  p.push_uint32(need_notify);
  p.push_varstr(notify_ext);
}
void ChatRoomTempMuteRequest::unmarshal(const xbase::Unpack& up) {
  account_id = up.pop_varstr();
  duration = up.pop_uint64();
  need_notify = up.pop_uint32();
  notify_ext = up.pop_varstr();
}

// The answer carries no account id, so its handler has to take that from the request it belongs
// to.
void ChatRoomTempMuteResponse::marshal(xbase::Pack& p) const { p.push_uint64(rest_duration); }
void ChatRoomTempMuteResponse::unmarshal(const xbase::Unpack& up) {
  rest_duration = up.pop_uint64();
}

}  // namespace xbiz
