// The chatroom service's commands, one function each.

#include <algorithm>
#include <utility>

#include "biz_chatroom/protocol/chatroom_records.h"
#include "biz_chatroom/protocol/protocol_ids.h"
#include "link_server/link_server.h"

namespace link_server {

namespace {

namespace member_tag = xbiz::member_tag;
namespace msg_tag = xbiz::msg_tag;
namespace login_tag = xbiz::login_tag;

const xbase::Voidmable kEmptyBody;

Json::Value Empty() { return Json::Value(Json::objectValue); }

// Seconds are the unit of mute durations.
constexpr int64_t kMsPerSecond = 1000;

}  // namespace

Room* LinkServer::RoomOf(Connection* c) {
  if (!c->logged_in) return nullptr;
  return rooms_.Find(c->room_id);
}

Room* LinkServer::RoomOrRefuse(Connection* c, const xbiz::LinkFrame& f) {
  Room* room = RoomOf(c);
  if (room == nullptr) SendAnswer(c, f, kResForbidden, kEmptyBody, Empty());
  return room;
}

uint16_t LinkServer::JudgeLogin(const xbiz::Property& login, Room* room, std::string* why) const {
  const std::string account = login.Get(login_tag::kEnter2);
  if (faults_.refuse_login != 0) {
    *why = "refuse-login fault";
    return static_cast<uint16_t>(faults_.refuse_login);
  }
  if (account.empty()) {
    *why = "no account id";
    return kResBadRequest;
  }
  if (accounts_loaded_) {
    auto it = accounts_.find(account);
    if (it == accounts_.end() || it->second != login.Get(options_.token_tag)) {
      *why = "unknown account or wrong token";
      return static_cast<uint16_t>(options_.refuse_code);
    }
  }
  if (room->closed) {
    *why = "room closed";
    return kResForbidden;
  }
  auto member = room->members.find(account);
  if (member != room->members.end() && member->second.info.GetInt(member_tag::kIsBlacklist) != 0) {
    *why = "in blacklist";
    return kResForbidden;
  }
  return xbiz::kFrameResultOk;
}

void LinkServer::OnLogin(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body) {
  xbiz::ChatRoomAuthRequest request;
  request.unmarshal(body);
  Json::Value record(Json::objectValue);
  record["type"] = request.type;
  xbiz::Property shown = request.login;
  // The token is a secret: the log says only whether one came.
  if (shown.Has(options_.token_tag)) {
    shown.Put(options_.token_tag,
              "<" + std::to_string(shown.Get(options_.token_tag).size()) + " bytes>");
  }
  record["login"] = PropertyJson(shown);
  record["client"] = PropertyJson(request.client);
  LogRecv(c, f, record);

  const std::string account = request.login.Get(login_tag::kEnter2);
  const int64_t room_id = request.login.GetInt64(options_.room_tag);
  Room* room = rooms_.FindOrCreate(room_id);
  std::string why;
  uint16_t code = JudgeLogin(request.login, room, &why);
  if (code != xbiz::kFrameResultOk) {
    Json::Value details(Json::objectValue);
    details["account"] = account;
    details["room"] = Json::Int64(room_id);
    details["code"] = code;
    details["why"] = why;
    log_.Event(c->id, "login-refused", details);
    SendAnswer(c, f, code, kEmptyBody, Empty());
    return;
  }
  ReleaseMember(c);  // a link logs in to one room at a time

  const int64_t now = NowMs();
  Member& member = room->members[account];
  if (member.info.empty()) {
    member.info.PutUint64(member_tag::kRoomId, static_cast<uint64_t>(room_id));
    member.info.Put(member_tag::kAccountId, account);
    bool first = !room->info.Has(xbiz::room_tag::kCreatorId);
    if (first) room->info.Put(xbiz::room_tag::kCreatorId, account);
    member.info.PutInt(member_tag::kType, first ? kMemberTypeCreator : kMemberTypeNormal);
    member.info.PutInt(member_tag::kLevel, 0);
    member.info.PutInt(member_tag::kGuestFlag, 0);
    member.info.PutInt(member_tag::kIsBlacklist, 0);
    member.info.PutInt(member_tag::kIsMuted, 0);
    member.info.PutInt(member_tag::kValid, 1);
    member.info.Put(member_tag::kNick, "");
    member.info.Put(member_tag::kAvatar, "");
    member.info.Put(member_tag::kExt, "");
  }
  const std::pair<uint32_t, uint32_t> display[] = {{login_tag::kNick, member_tag::kNick},
                                                   {login_tag::kAvatar, member_tag::kAvatar},
                                                   {login_tag::kExt, member_tag::kExt}};
  for (const auto& field : display) {
    if (request.login.Has(field.first)) {
      member.info.Put(field.second, request.login.Get(field.first));
    }
  }
  member.info.PutUint64(member_tag::kEnterTimetag, static_cast<uint64_t>(now));
  member.info.PutUint64(member_tag::kUpdateTimetag, static_cast<uint64_t>(now));

  // The same account on another link: that link is logged out.
  if (member.connection != 0 && member.connection != c->id) {
    Connection* old = FindConnection(member.connection);
    member.connection = 0;
    if (old != nullptr) {
      xbiz::ChatRoomKickResponse kick;
      kick.reason = kExitMultiSpotLogin;
      Json::Value kicked(Json::objectValue);
      kicked["reason"] = kick.reason;
      SendPush(old, xbiz::chatroom_cid::kKicked, kick, kicked, false);
      old->logged_in = false;
    }
  }
  member.connection = c->id;
  room->enter_order.erase(std::remove(room->enter_order.begin(), room->enter_order.end(), account),
                          room->enter_order.end());
  room->enter_order.push_back(account);
  c->logged_in = true;
  c->room_id = room_id;
  c->account = account;
  c->client_type = request.client.Get(xbiz::client_tag::kClientType);

  xbiz::ChatRoomAuthResponse answer;
  answer.room_info = room->Info();
  answer.my_info = room->MemberInfo(member, now);
  Json::Value answer_record(Json::objectValue);
  answer_record["room_info"] = PropertyJson(answer.room_info);
  answer_record["my_info"] = PropertyJson(answer.my_info);
  Json::Value details(Json::objectValue);
  details["account"] = account;
  details["room"] = Json::Int64(room_id);
  log_.Event(c->id, "login", details);
  Note("link " + std::to_string(c->id) + ": " + account + " entered room " +
       std::to_string(room_id));
  SendAnswer(c, f, xbiz::kFrameResultOk, answer, answer_record);
  if (faults_.malformed_after_login) SendMalformed(c);
}

void LinkServer::OnLogout(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack&) {
  LogRecv(c, f, Empty());
  ReleaseMember(c);
  SendAnswer(c, f, xbiz::kFrameResultOk, kEmptyBody, Empty());
}

void LinkServer::OnSendMessage(Connection* c, const xbiz::LinkFrame& f,
                               const xbase::Unpack& body) {
  xbiz::ChatRoomMsgRequest request;
  request.unmarshal(body);
  // Messages are the busiest frames: their wire-log records are built only
  // when there is a wire log.
  const bool logging = log_.is_open();
  Json::Value record(Json::objectValue);
  if (logging) record["msg"] = PropertyJson(request.msg);
  LogRecv(c, f, record);
  Room* room = RoomOrRefuse(c, f);
  if (room == nullptr) return;
  if (faults_.drop_messages > 0) {
    --faults_.drop_messages;
    ++messages_dropped_;
    log_.Event(c->id, "message-dropped", record);
    return;
  }
  // Drawn for every message frame, stored or not, so that a run with one
  // seed takes the same turns.
  const bool drop_ack = Chance(faults_.drop_acks_permille);
  const std::string client_msg_id = request.msg.Get(msg_tag::kClientMsgId);
  auto stored = room->by_client_msg_id.find(client_msg_id);
  if (request.msg.GetInt(msg_tag::kResendFlag) == 1 && !client_msg_id.empty() &&
      stored != room->by_client_msg_id.end()) {
    // A retransmission of a message the room already holds: acknowledged
    // again, neither stored nor delivered twice.
    xbiz::ChatRoomMsgResponse ack;
    ack.msg = room->history[stored->second];
    Json::Value ack_record(Json::objectValue);
    if (logging) {
      ack_record["msg"] = PropertyJson(ack.msg);
      ack_record["duplicate"] = true;
    }
    if (drop_ack) {
      ++acks_dropped_;
      log_.Event(c->id, "ack-dropped", ack_record);
    } else {
      SendAnswer(c, f, xbiz::kFrameResultOk, ack, ack_record);
    }
    return;
  }
  const int64_t now = NowMs();
  Member& sender = room->members[c->account];
  if (room->IsMuted(sender, now)) {
    SendAnswer(c, f, kResMuted, kEmptyBody, Empty());
    return;
  }
  xbiz::Property msg = std::move(request.msg);
  msg.Erase(msg_tag::kResendFlag);
  msg.Put(msg_tag::kFromNick, sender.info.Get(member_tag::kNick));
  msg.Put(msg_tag::kFromAvator, sender.info.Get(member_tag::kAvatar));
  msg.Put(msg_tag::kFromExt, sender.info.Get(member_tag::kExt));
  msg.PutUint64(msg_tag::kTime, static_cast<uint64_t>(now));
  msg.Put(msg_tag::kFromId, c->account);
  msg.PutUint64(msg_tag::kRoomId, static_cast<uint64_t>(room->id));
  msg.Put(msg_tag::kFromClientType, c->client_type);
  room->history.push_back(std::move(msg));
  if (!client_msg_id.empty()) room->by_client_msg_id[client_msg_id] = room->history.size() - 1;

  // The answer and the pushes carry the stored message as it stands: on the
  // wire a message record is its map.
  const xbiz::Property& out = room->history.back();
  Json::Value out_record(Json::objectValue);
  if (logging) out_record["msg"] = PropertyJson(out);
  if (drop_ack) {
    // Stored and delivered: only the sender is left in the dark.
    ++acks_dropped_;
    log_.Event(c->id, "ack-dropped", out_record);
  } else {
    SendAnswer(c, f, xbiz::kFrameResultOk, out, out_record);
  }
  for (const auto& entry : room->members) {
    if (entry.first == c->account || entry.second.connection == 0) continue;
    Connection* peer = FindConnection(entry.second.connection);
    if (peer != nullptr) SendPush(peer, xbiz::chatroom_cid::kReceiveMsg, out, out_record, true);
  }
}

void LinkServer::OnGetMembers(Connection* c, const xbiz::LinkFrame& f,
                              const xbase::Unpack& body) {
  xbiz::ChatRoomGetMembersRequest request;
  request.unmarshal(body);
  Json::Value record(Json::objectValue);
  record["type"] = request.type;
  record["offset"] = Json::UInt64(request.offset);
  record["limit"] = request.limit;
  LogRecv(c, f, record);
  Room* room = RoomOrRefuse(c, f);
  if (room == nullptr) return;
  xbiz::ChatRoomGetMembersResponse answer;
  answer.members = room->Online(request.type, request.offset, request.limit, NowMs());
  Json::Value answer_record(Json::objectValue);
  answer_record["members"] = PropertyListJson(answer.members);
  SendAnswer(c, f, xbiz::kFrameResultOk, answer, answer_record);
}

void LinkServer::OnGetHistory(Connection* c, const xbiz::LinkFrame& f,
                              const xbase::Unpack& body) {
  xbiz::ChatRoomGetMsgHistoryRequest request;
  request.unmarshal(body);
  Json::Value record(Json::objectValue);
  record["start"] = Json::UInt64(request.start);
  record["limit"] = request.limit;
  LogRecv(c, f, record);
  Room* room = RoomOrRefuse(c, f);
  if (room == nullptr) return;
  xbiz::ChatRoomGetMsgHistoryResponse answer;
  answer.msgs = room->History(request.start, request.limit);
  Json::Value answer_record(Json::objectValue);
  answer_record["msgs"] = PropertyListJson(answer.msgs);
  SendAnswer(c, f, xbiz::kFrameResultOk, answer, answer_record);
}

void LinkServer::OnSetMemberAttribute(Connection* c, const xbiz::LinkFrame& f,
                                      const xbase::Unpack& body) {
  xbiz::ChatRoomSetMemberAttributeRequest request;
  request.unmarshal(body);
  Json::Value record(Json::objectValue);
  record["account_id"] = request.account_id;
  record["attribute"] = static_cast<int32_t>(request.attribute);
  record["opt"] = request.opt;
  record["reserved"] = request.reserved;
  record["notify_ext"] = request.notify_ext;
  LogRecv(c, f, record);
  Room* room = RoomOrRefuse(c, f);
  if (room == nullptr) return;
  auto target = room->members.find(request.account_id);
  if (target == room->members.end()) {
    SendAnswer(c, f, kResNotFound, kEmptyBody, Empty());
    return;
  }
  xbiz::Property& info = target->second.info;
  const bool on = request.opt != 0;
  switch (static_cast<int32_t>(request.attribute)) {
    case kAttributeManager:
      info.PutInt(member_tag::kType, on ? kMemberTypeManager : kMemberTypeNormal);
      break;
    case kAttributeRegular:
      info.PutInt(member_tag::kType, on ? kMemberTypeRegular : kMemberTypeNormal);
      break;
    case kAttributeBlacklist:
      info.PutInt(member_tag::kIsBlacklist, on ? 1 : 0);
      break;
    case kAttributeMuted:
      info.PutInt(member_tag::kIsMuted, on ? 1 : 0);
      break;
    default:
      SendAnswer(c, f, kResBadRequest, kEmptyBody, Empty());
      return;
  }
  const int64_t now = NowMs();
  info.PutUint64(member_tag::kUpdateTimetag, static_cast<uint64_t>(now));
  xbiz::ChatRoomSetMemberAttributeResponse answer;
  answer.member = room->MemberInfo(target->second, now);
  Json::Value answer_record(Json::objectValue);
  answer_record["member"] = PropertyJson(answer.member);
  SendAnswer(c, f, xbiz::kFrameResultOk, answer, answer_record);
  if (static_cast<int32_t>(request.attribute) == kAttributeBlacklist && on) {
    KickOut(room, request.account_id, kExitInBlacklist);
  }
}

void LinkServer::OnCloseRoom(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body) {
  xbiz::ChatRoomCloseRequest request;
  request.unmarshal(body);
  Json::Value record(Json::objectValue);
  record["text"] = request.text;
  LogRecv(c, f, record);
  Room* room = RoomOrRefuse(c, f);
  if (room == nullptr) return;
  SendAnswer(c, f, xbiz::kFrameResultOk, kEmptyBody, Empty());
  room->closed = true;
  std::vector<std::string> online;
  for (const auto& entry : room->members) {
    if (entry.second.connection != 0) online.push_back(entry.first);
  }
  for (const std::string& account : online) KickOut(room, account, kExitRoomInvalid);
}

void LinkServer::OnGetRoomInfo(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack&) {
  LogRecv(c, f, Empty());
  Room* room = RoomOrRefuse(c, f);
  if (room == nullptr) return;
  xbiz::ChatRoomGetInfoResponse answer;
  answer.room_info = room->Info();
  Json::Value answer_record(Json::objectValue);
  answer_record["room_info"] = PropertyJson(answer.room_info);
  SendAnswer(c, f, xbiz::kFrameResultOk, answer, answer_record);
}

void LinkServer::OnGetMembersByIds(Connection* c, const xbiz::LinkFrame& f,
                                   const xbase::Unpack& body) {
  xbiz::ChatRoomGetTheMembersRequest request;
  request.unmarshal(body);
  Json::Value record(Json::objectValue);
  record["ids"] = Json::Value(Json::arrayValue);
  for (const std::string& id : request.ids) record["ids"].append(id);
  LogRecv(c, f, record);
  Room* room = RoomOrRefuse(c, f);
  if (room == nullptr) return;
  const int64_t now = NowMs();
  xbiz::ChatRoomGetMembersResponse answer;
  for (const std::string& id : request.ids) {
    auto it = room->members.find(id);
    if (it != room->members.end()) answer.members.push_back(room->MemberInfo(it->second, now));
  }
  Json::Value answer_record(Json::objectValue);
  answer_record["members"] = PropertyListJson(answer.members);
  SendAnswer(c, f, xbiz::kFrameResultOk, answer, answer_record);
}

void LinkServer::OnKickMember(Connection* c, const xbiz::LinkFrame& f,
                              const xbase::Unpack& body) {
  xbiz::ChatRoomKickMemberRequest request;
  request.unmarshal(body);
  Json::Value record(Json::objectValue);
  record["account_id"] = request.account_id;
  record["notify_ext"] = request.notify_ext;
  LogRecv(c, f, record);
  Room* room = RoomOrRefuse(c, f);
  if (room == nullptr) return;
  auto target = room->members.find(request.account_id);
  if (target == room->members.end() || target->second.connection == 0) {
    SendAnswer(c, f, kResNotFound, kEmptyBody, Empty());
    return;
  }
  SendAnswer(c, f, xbiz::kFrameResultOk, kEmptyBody, Empty());
  KickOut(room, request.account_id, kExitKickedByManager);
}

void LinkServer::OnTempMute(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body) {
  xbiz::ChatRoomTempMuteRequest request;
  request.unmarshal(body);
  Json::Value record(Json::objectValue);
  record["account_id"] = request.account_id;
  record["duration"] = Json::UInt64(request.duration);
  record["need_notify"] = request.need_notify;
  record["notify_ext"] = request.notify_ext;
  LogRecv(c, f, record);
  Room* room = RoomOrRefuse(c, f);
  if (room == nullptr) return;
  auto target = room->members.find(request.account_id);
  if (target == room->members.end()) {
    SendAnswer(c, f, kResNotFound, kEmptyBody, Empty());
    return;
  }
  // Durations are seconds; 0 lifts the mute. Bounded so the end time fits.
  const uint64_t kMaxSeconds = static_cast<uint64_t>(INT64_MAX / kMsPerSecond / 2);
  uint64_t seconds = std::min(request.duration, kMaxSeconds);
  target->second.temp_mute_until_ms =
      seconds == 0 ? 0 : NowMs() + static_cast<int64_t>(seconds) * kMsPerSecond;
  xbiz::ChatRoomTempMuteResponse answer;
  answer.rest_duration = seconds;
  Json::Value answer_record(Json::objectValue);
  answer_record["rest_duration"] = Json::UInt64(answer.rest_duration);
  SendAnswer(c, f, xbiz::kFrameResultOk, answer, answer_record);
}

void LinkServer::KickOut(Room* room, const std::string& account, uint32_t reason) {
  auto it = room->members.find(account);
  if (it == room->members.end() || it->second.connection == 0) return;
  Connection* target = FindConnection(it->second.connection);
  it->second.connection = 0;
  if (target == nullptr) return;
  xbiz::ChatRoomKickResponse kick;
  kick.reason = reason;
  Json::Value record(Json::objectValue);
  record["reason"] = reason;
  SendPush(target, xbiz::chatroom_cid::kKicked, kick, record, false);
  target->logged_in = false;
}

}  // namespace link_server
