// The chatroom service's commands, one function each.

#include <algorithm>
#include <utility>

#include "biz_chatroom/protocol/chatroom_records.h"
#include "biz_chatroom/protocol/protocol_ids.h"
#include "link_server/link_server.h"
#include "link_server/worker.h"

namespace link_server {

namespace {

namespace member_tag = xbiz::member_tag;
namespace msg_tag = xbiz::msg_tag;
namespace login_tag = xbiz::login_tag;

// Serves the chatroom frames of a link. A handler decodes the body and logs it, and all but login
// and logout then refuse a link that has not logged in. The work goes to the asynchronous room
// engine, and the callback wrapped by OnAnswer sends the answer later, so whatever it needs, the
// frame included, is captured by copy. AcceptLogin stores the room, account and client type in the
// Connection; the later handlers take the room from there, not from the request. Kick-outs of
// members follow the answer to the request that caused them, while a login kicks the replaced link
// before its own answer.
const xbase::Voidmable kEmptyBody;

// An object value rather than a null one, so that a record without fields still has the shape of
// the others.
Json::Value Empty() { return Json::Value(Json::objectValue); }

// Seconds are the unit of mute durations.
constexpr int64_t kMsPerSecond = 1000;

}  // namespace

// Returns true once it has sent the answer, and the caller must then stop, or the frame would be
// answered twice. Other codes are left to the caller, which goes on to its usual answer.
bool Worker::AnsweredUnavailable(Connection* c, const xbiz::LinkFrame& f, uint16_t code) {
  if (code != kEngineUnavailable) return false;
  SendAnswer(c, f, code, kEmptyBody, Empty());
  return true;
}

// Like AnsweredUnavailable it has already answered when it tells the caller to stop, here by
// returning false. Handlers call it after LogRecv, so the log shows refused frames too.
bool Worker::LoggedInOrRefuse(Connection* c, const xbiz::LinkFrame& f) {
  if (c->logged_in) return true;
  SendAnswer(c, f, kResForbidden, kEmptyBody, Empty());
  return false;
}

// Runs the checks in a fixed order: the refuse-login fault, an empty account, the account list,
// then the signed token. The first that fails sets the code and *why. *bad_credentials is raised
// before the credential checks and lowered after them, so it is true just for refusals that the
// client's own account or token caused. A login refused by the fault leaves it false, whatever
// credentials it carried.
uint16_t Worker::JudgeLogin(const xbiz::Property& login, std::string* why,
                            bool* bad_credentials) const {
  const std::string account = login.Get(login_tag::kEnter2);
  const uint32_t refuse = server_->faults().refuse_login;
  *bad_credentials = false;
  if (refuse != 0) {
    *why = "refuse-login fault";
    // The control channel takes only codes from 1 to UINT16_MAX for this fault, so a code set
    // there keeps its value in the cast.
    return static_cast<uint16_t>(refuse);
  }
  *bad_credentials = true;
  if (account.empty()) {
    *why = "no account id";
    return kResBadRequest;
  }
  // This check reads the same login field as the signed token below. With token_auth set, a login
  // has to pass both.
  if (!server_->AccountAllowed(account, login.Get(server_->options().token_tag))) {
    *why = "unknown account or wrong token";
    return static_cast<uint16_t>(server_->options().refuse_code);
  }
  // Without a token_auth the signature step is skipped and the account check above decides alone.
  if (const auto& tokens = server_->options().token_auth) {
    // The room as this server will enter it, so that a token binds that one.
    const uint64_t room = static_cast<uint64_t>(login.GetInt64(server_->options().room_tag));
    // Check counts in Unix seconds while NowMs gives milliseconds: 1700000000999 becomes
    // 1700000000.
    const auth::TokenVerdict verdict =
        tokens->Check(login.Get(server_->options().token_tag), account, room, NowMs() / 1000);
    if (verdict != auth::TokenVerdict::kValid) {
      *why = auth::TokenVerdictText(verdict);
      // The note names the verdict, the account and the room, and leaves out the token. The
      // refusals above write no such note; RefuseLogin logs them all as events.
      server_->NoteLink("login of " + account + " to room " + std::to_string(room) +
                        " refused: " + *why);
      return static_cast<uint16_t>(server_->options().refuse_code);
    }
  }
  *bad_credentials = false;
  return xbiz::kFrameResultOk;
}

// Works in two stages. JudgeLogin decides at once from the request alone; only a login that passes
// goes on to the engine's Enter, whose answer ends in AcceptLogin or RefuseLogin. Between the two
// stages awaiting_login holds back the link's later chatroom frames.
void Worker::OnLogin(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body) {
  const ServerOptions& options = server_->options();
  xbiz::ChatRoomAuthRequest request;
  request.unmarshal(body);
  Json::Value record(Json::objectValue);
  record["type"] = request.type;
  // A copy is masked for the log, since JudgeLogin still needs the real token from request.login.
  // A token of 90 bytes is logged as "<90 bytes>".
  xbiz::Property shown = request.login;
  // The token is a secret: the log says only whether one came.
  if (shown.Has(options.token_tag)) {
    shown.Put(options.token_tag,
              "<" + std::to_string(shown.Get(options.token_tag).size()) + " bytes>");
  }
  record["login"] = PropertyJson(shown);
  record["client"] = PropertyJson(request.client);
  LogRecv(c, f, record);

  AsyncRoomEngine& engine = server_->engine();
  const std::string account = request.login.Get(login_tag::kEnter2);
  const int64_t room_id = request.login.GetInt64(options.room_tag);
  std::string why;
  bool bad_credentials = false;
  const uint16_t code = JudgeLogin(request.login, &why, &bad_credentials);
  // A login makes its room even when refused, but not one refused for its
  // credentials: clients without a valid token must not fill the room
  // state (or the durable store) with rooms.
  if (!bad_credentials) engine.OpenRoom(room_id);
  if (code != xbiz::kFrameResultOk) {
    // The order of the && matters: NoteBadLogin counts against the address, so it may run only for
    // bad credentials. Refusals by the fault are not counted.
    const bool exhausted =
        bad_credentials && server_->addresses().NoteBadLogin(c->address, MonotonicNowMs());
    RefuseLogin(c, f, account, room_id, code, why);
    // The refusal goes out first and the link is closed after it, so the client's answer is queued
    // before the close begins.
    if (exhausted) {
      CloseForLimit(c, LimitKind::kBadLoginsClosed, [&] {
        return "refused login past " + std::to_string(options.limits.bad_logins_per_minute) +
               " a minute from its address";
      });
    }
    return;
  }
  // Placed after the refusals above: a login that JudgeLogin turns down leaves the link's earlier
  // membership as it was. From here on the old room is given up, even if the engine then refuses
  // the new one.
  ReleaseMember(c);  // a link logs in to one room at a time
  EnterRequest enter;
  enter.room_id = room_id;
  enter.account = account;
  enter.link = Ref(c);
  enter.now_ms = NowMs();
  const std::pair<uint32_t, uint32_t> display[] = {{login_tag::kNick, member_tag::kNick},
                                                   {login_tag::kAvatar, member_tag::kAvatar},
                                                   {login_tag::kExt, member_tag::kExt}};
  // Only fields the client sent are passed on, under their member tags. A field sent empty is
  // still passed, so the engine can tell it from one that was left out.
  for (const auto& field : display) {
    if (request.login.Has(field.first)) {
      enter.display.emplace_back(field.second, request.login.Get(field.first));
    }
  }
  const std::string client_type = request.client.Get(xbiz::client_tag::kClientType);
  // Copied before enter is moved into the call below; the callback for a closed link needs it
  // later.
  const LinkRef entered_as = enter.link;
  // Set before Enter is called, so that the callback's reset cannot come ahead of it and leave the
  // link waiting for good.
  c->awaiting_login = true;
  // Two callbacks are given: the first runs with the link when the answer finds it open, the
  // second without it when the link has closed meanwhile. The request is gone by then, so both
  // work on captured copies.
  engine.Enter(std::move(enter),
               OnAnswer<EnterResult>(
                   c,
                   [this, f, account, room_id, client_type](Connection* link, EnterResult entered) {
                     link->awaiting_login = false;
                     if (entered.code != xbiz::kFrameResultOk) {
                       // The engine's own refusals end here. They are not counted as bad logins,
                       // because the credentials had already passed.
                       RefuseLogin(link, f, account, room_id, entered.code, entered.why);
                     } else {
                       AcceptLogin(link, f, account, room_id, client_type, std::move(entered));
                     }
                     // Has to come last. A message sent right behind the login is handled now,
                     // after the login's answer, and finds logged_in, room_id and account as the
                     // outcome left them. Released earlier, it could be refused although the login
                     // succeeds.
                     ReleaseHeldFrames(link);
                   },
                   [this, account, room_id, entered_as](EnterResult entered) {
                     // The link closed while the room state took it in.
                     if (entered.code == xbiz::kFrameResultOk) {
                       // The engine has already entered the member, and no link is left to log it
                       // out. Without this call the account would stay online in the room. A
                       // refused Enter has nothing to undo.
                       server_->engine().Leave(room_id, account, entered_as);
                     }
                   }));
}

// Shared by both stages of a login. The reason goes to the log only; the client gets the bare
// code.
void Worker::RefuseLogin(Connection* c, const xbiz::LinkFrame& f, const std::string& account,
                         int64_t room_id, uint16_t code, const std::string& why) {
  Json::Value details(Json::objectValue);
  details["account"] = account;
  details["room"] = Json::Int64(room_id);
  details["code"] = code;
  details["why"] = why;
  server_->log().Event(c->id, "login-refused", details);
  stats_.AddRefusal(code);
  SendAnswer(c, f, code, kEmptyBody, Empty());
}

// Completes a login the engine has granted: the link leaves the pending list, takes on its
// identity, and only then is answered. OnLogin releases the held frames after this returns, so the
// fields must be set here and not later.
void Worker::AcceptLogin(Connection* c, const xbiz::LinkFrame& f, const std::string& account,
                         int64_t room_id, const std::string& client_type,
                         EnterResult entered) {
  // The same account on another link: that link is logged out.
  server_->PostKick(entered.replaced, room_id, account, kExitMultiSpotLogin);
  // Pending links count against limits and carry a login deadline; a link that is logged in must
  // no longer do so.
  LeavePending(c);
  c->logged_in = true;
  ServeFirst(&c->watcher);
  stats_.logins.Add();
  // These three fields are what later requests act under. OnSendMessage stamps them on each
  // message it stores.
  c->room_id = room_id;
  c->account = account;
  c->client_type = client_type;

  xbiz::ChatRoomAuthResponse answer;
  answer.room_info = std::move(entered.room_info);
  answer.my_info = std::move(entered.my_info);
  Json::Value answer_record(Json::objectValue);
  answer_record["room_info"] = PropertyJson(answer.room_info);
  answer_record["my_info"] = PropertyJson(answer.my_info);
  Json::Value details(Json::objectValue);
  details["account"] = account;
  details["room"] = Json::Int64(room_id);
  server_->log().Event(c->id, "login", details);
  server_->NoteLink("link " + std::to_string(c->id) + ": " + account + " entered room " +
                    std::to_string(room_id));
  SendAnswer(c, f, xbiz::kFrameResultOk, answer, answer_record);
  // Follows the login's answer, so the client has a completed login before the malformed bytes
  // reach it.
  if (server_->faults().malformed_after_login) SendMalformed(c);
}

// Needs no login: a link that never logged in is also answered with success. The link itself is
// not closed here, so the client may log in again on it.
void Worker::OnLogout(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack&) {
  LogRecv(c, f, Empty());
  ReleaseMember(c);
  SendAnswer(c, f, xbiz::kFrameResultOk, kEmptyBody, Empty());
}

// The steps have a fixed order: login check, drop fault, draw for the lost answer, store. The
// answer is left to AnswerMessage, which gets the draw and the logging choice as they stood when
// the frame came in.
void Worker::OnSendMessage(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body) {
  xbiz::ChatRoomMsgRequest request;
  request.unmarshal(body);
  // Messages are the busiest frames: their wire-log records are built only
  // when there is a wire log.
  const bool logging = server_->log().is_open();
  Json::Value record(Json::objectValue);
  if (logging) record["msg"] = PropertyJson(request.msg);
  LogRecv(c, f, record);
  if (!LoggedInOrRefuse(c, f)) return;
  LiveFaults& faults = server_->faults();
  // Comes after the login check, so that refused frames do not use up the count of messages to
  // drop. A dropped message is neither stored nor answered, and the sender sees only silence.
  if (faults.TakeDroppedMessage()) {
    ++server_->messages_dropped;
    server_->log().Event(c->id, "message-dropped", record);
    return;
  }
  // Drawn for every message frame, stored or not, so that a run with one
  // seed takes the same turns.
  const bool drop_ack = faults.Chance(faults.drop_acks_permille);
  StoreRequest store;
  store.room_id = c->room_id;
  store.account = c->account;
  store.link = Ref(c);
  // Read before request.msg is moved away below. Only the value 1 marks a resend.
  store.resend = request.msg.GetInt(msg_tag::kResendFlag) == 1;
  store.now_ms = NowMs();
  store.msg = std::move(request.msg);
  // Sender, room and client type are written over whatever the client put in the message, so a
  // member cannot post under another account or into another room.
  store.msg.Put(msg_tag::kFromId, c->account);
  store.msg.PutUint64(msg_tag::kRoomId, static_cast<uint64_t>(c->room_id));
  store.msg.Put(msg_tag::kFromClientType, c->client_type);
  // Stored, and queued to the other members in the room's order, before
  // the answer comes.
  server_->engine().StoreMessage(
      std::move(store),
      OnAnswer<StoreResult>(c, [this, f, logging, drop_ack](Connection* link, StoreResult stored) {
        AnswerMessage(link, f, logging, drop_ack, stored);
      }));
}

// The three failing statuses answer and return inside the switch. stored.message is read only
// after it, so just kStored and kDuplicate need to carry a message. The drop_ack draw matters only
// for those two; refusals are answered whatever was drawn.
void Worker::AnswerMessage(Connection* c, const xbiz::LinkFrame& f, bool logging, bool drop_ack,
                           const StoreResult& stored) {
  switch (stored.status) {
    case StoreStatus::kNotInRoom:
      SendAnswer(c, f, kResForbidden, kEmptyBody, Empty());
      return;
    case StoreStatus::kMuted:
      SendAnswer(c, f, kResMuted, kEmptyBody, Empty());
      return;
    case StoreStatus::kUnavailable:
      SendAnswer(c, f, kEngineUnavailable, kEmptyBody, Empty());
      return;
    // Only this status counts. A message sent twice arrives the second time as kDuplicate and
    // leaves messages_stored at 1.
    case StoreStatus::kStored:
      stats_.messages_stored.Add();
      break;
    case StoreStatus::kDuplicate:
      break;
  }
  // The answer carries the stored message as it stands: on the wire a
  // message record is its map. A retransmission of a message the room
  // already holds is acknowledged again, neither stored nor delivered twice.
  const xbiz::Property& out = stored.message->msg;
  Json::Value out_record(Json::objectValue);
  if (logging) {
    out_record["msg"] = PropertyJson(out);
    if (stored.status == StoreStatus::kDuplicate) out_record["duplicate"] = true;
  }
  if (drop_ack) {
    // Stored and delivered: only the sender is left in the dark.
    ++server_->acks_dropped;
    server_->log().Event(c->id, "ack-dropped", out_record);
  } else {
    SendAnswer(c, f, xbiz::kFrameResultOk, out, out_record);
  }
}

// Answers both the paged member list and the lookup by ids, so the two replies have one form.
void Worker::AnswerMembers(Connection* c, const xbiz::LinkFrame& f,
                           const MembersResult& found) {
  if (AnsweredUnavailable(c, f, found.code)) return;
  xbiz::ChatRoomGetMembersResponse answer;
  answer.members = found.members;
  Json::Value answer_record(Json::objectValue);
  answer_record["members"] = PropertyListJson(answer.members);
  SendAnswer(c, f, xbiz::kFrameResultOk, answer, answer_record);
}

// Type, offset and limit go to the engine as the client sent them; the engine decides which
// members they select.
void Worker::OnGetMembers(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body) {
  xbiz::ChatRoomGetMembersRequest request;
  request.unmarshal(body);
  Json::Value record(Json::objectValue);
  record["type"] = request.type;
  record["offset"] = Json::UInt64(request.offset);
  record["limit"] = request.limit;
  LogRecv(c, f, record);
  if (!LoggedInOrRefuse(c, f)) return;
  server_->engine().OnlineMembers(
      c->room_id, request.type, request.offset, request.limit, NowMs(),
      OnAnswer<MembersResult>(
          c, [this, f](Connection* link, MembersResult found) { AnswerMembers(link, f, found); }));
}

// The engine returns messages in a MembersResult, so `members` holds message records here. Their
// order is kept as it comes, newest first, whereas the control channel's history command reverses
// it.
void Worker::OnGetHistory(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body) {
  xbiz::ChatRoomGetMsgHistoryRequest request;
  request.unmarshal(body);
  Json::Value record(Json::objectValue);
  record["start"] = Json::UInt64(request.start);
  record["limit"] = request.limit;
  LogRecv(c, f, record);
  if (!LoggedInOrRefuse(c, f)) return;
  server_->engine().History(
      c->room_id, request.start, request.limit,
      OnAnswer<MembersResult>(c, [this, f](Connection* link, MembersResult found) {
        if (AnsweredUnavailable(link, f, found.code)) return;
        xbiz::ChatRoomGetMsgHistoryResponse answer;
        answer.msgs = std::move(found.members);
        Json::Value answer_record(Json::objectValue);
        answer_record["msgs"] = PropertyListJson(answer.msgs);
        SendAnswer(link, f, xbiz::kFrameResultOk, answer, answer_record);
      }));
}

void Worker::OnSetMemberAttribute(Connection* c, const xbiz::LinkFrame& f,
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
  if (!LoggedInOrRefuse(c, f)) return;
  const int32_t attribute = static_cast<int32_t>(request.attribute);
  // Copied because the callback needs the name for the kick-out after the request is gone.
  const std::string target = request.account_id;
  // Any nonzero opt switches the attribute on; 0 switches it off.
  server_->engine().SetAttribute(
      c->room_id, target, attribute, request.opt != 0, NowMs(),
      OnAnswer<MemberChange>(c, [this, f, target](Connection* link, MemberChange change) {
        if (change.code != kEngineOk) {
          // The engine's code goes to the client unchanged, so the codes SetAttribute can return
          // must be ones that make sense on the wire.
          SendAnswer(link, f, change.code, kEmptyBody, Empty());
          return;
        }
        xbiz::ChatRoomSetMemberAttributeResponse answer;
        answer.member = std::move(change.member);
        Json::Value answer_record(Json::objectValue);
        answer_record["member"] = PropertyJson(answer.member);
        SendAnswer(link, f, xbiz::kFrameResultOk, answer, answer_record);
        // Comes after the answer, so a member whose own change takes it offline still gets the
        // reply before the kick-out.
        server_->PostKick(change.taken_offline, link->room_id, target, kExitInBlacklist);
      }));
}

void Worker::OnCloseRoom(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body) {
  xbiz::ChatRoomCloseRequest request;
  request.unmarshal(body);
  Json::Value record(Json::objectValue);
  record["text"] = request.text;
  LogRecv(c, f, record);
  if (!LoggedInOrRefuse(c, f)) return;
  // Fixed at the time of the request, so that the kick-outs name the room that was closed.
  const int64_t room_id = c->room_id;
  server_->engine().CloseRoom(
      room_id, OnAnswer<CloseResult>(c, [this, f, room_id](Connection* link, CloseResult closed) {
        if (AnsweredUnavailable(link, f, closed.code)) return;
        SendAnswer(link, f, xbiz::kFrameResultOk, kEmptyBody, Empty());
        // Kick-outs go through each link's queue, this one's too: they
        // follow the answer and every message stored before the close.
        for (const Presence& member : closed.was_online) {
          server_->PostKick(member.link, room_id, member.account, kExitRoomInvalid);
        }
      }));
}

// The request has no fields of use here: the room is the one the link logged in to.
void Worker::OnGetRoomInfo(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack&) {
  LogRecv(c, f, Empty());
  if (!LoggedInOrRefuse(c, f)) return;
  server_->engine().RoomInfo(
      c->room_id, OnAnswer<RoomInfoResult>(c, [this, f](Connection* link, RoomInfoResult found) {
        if (AnsweredUnavailable(link, f, found.code)) return;
        xbiz::ChatRoomGetInfoResponse answer;
        answer.room_info = std::move(found.info);
        Json::Value answer_record(Json::objectValue);
        answer_record["room_info"] = PropertyJson(answer.room_info);
        SendAnswer(link, f, xbiz::kFrameResultOk, answer, answer_record);
      }));
}

void Worker::OnGetMembersByIds(Connection* c, const xbiz::LinkFrame& f,
                               const xbase::Unpack& body) {
  xbiz::ChatRoomGetTheMembersRequest request;
  request.unmarshal(body);
  Json::Value record(Json::objectValue);
  record["ids"] = Json::Value(Json::arrayValue);
  for (const std::string& id : request.ids) record["ids"].append(id);
  LogRecv(c, f, record);
  if (!LoggedInOrRefuse(c, f)) return;
  // The ids are moved away here, so the log record above has to be built first.
  server_->engine().Members(
      c->room_id, std::move(request.ids), NowMs(),
      OnAnswer<MembersResult>(
          c, [this, f](Connection* link, MembersResult found) { AnswerMembers(link, f, found); }));
}

// The engine takes the member offline first and hands back the link it was on; the kick-out is
// then posted to that link. The same reason goes to both, so the room state and the client agree.
void Worker::OnKickMember(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body) {
  xbiz::ChatRoomKickMemberRequest request;
  request.unmarshal(body);
  Json::Value record(Json::objectValue);
  record["account_id"] = request.account_id;
  record["notify_ext"] = request.notify_ext;
  LogRecv(c, f, record);
  if (!LoggedInOrRefuse(c, f)) return;
  const std::string target = request.account_id;
  server_->engine().TakeOffline(
      c->room_id, target, kExitKickedByManager,
      OnAnswer<OfflineResult>(c, [this, f, target](Connection* link, OfflineResult taken) {
        if (AnsweredUnavailable(link, f, taken.code)) return;
        // An empty link means the target was not online. There is nobody to kick, and the asker is
        // told so.
        if (!taken.link) {
          SendAnswer(link, f, kResNotFound, kEmptyBody, Empty());
          return;
        }
        SendAnswer(link, f, xbiz::kFrameResultOk, kEmptyBody, Empty());
        server_->PostKick(taken.link, link->room_id, target, kExitKickedByManager);
      }));
}

void Worker::OnTempMute(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body) {
  xbiz::ChatRoomTempMuteRequest request;
  request.unmarshal(body);
  Json::Value record(Json::objectValue);
  record["account_id"] = request.account_id;
  record["duration"] = Json::UInt64(request.duration);
  record["need_notify"] = request.need_notify;
  record["notify_ext"] = request.notify_ext;
  LogRecv(c, f, record);
  if (!LoggedInOrRefuse(c, f)) return;
  // Durations are seconds; 0 lifts the mute. Bounded so the end time fits.
  const uint64_t kMaxSeconds = static_cast<uint64_t>(INT64_MAX / kMsPerSecond / 2);
  // With kMsPerSecond at 1000 the bound is 4611686018427387 seconds, about half of the int64 range
  // once in milliseconds. The other half leaves room to add the current time without overflow. A
  // duration of UINT64_MAX is cut to that bound.
  const uint64_t seconds = std::min(request.duration, kMaxSeconds);
  server_->engine().TempMute(
      c->room_id, request.account_id, seconds, NowMs(),
      OnAnswer<MemberChange>(c, [this, f](Connection* link, MemberChange change) {
        if (change.code != kEngineOk) {
          SendAnswer(link, f, change.code, kEmptyBody, Empty());
          return;
        }
        xbiz::ChatRoomTempMuteResponse answer;
        // The remaining time as the engine reports it, in seconds like the request.
        answer.rest_duration = change.rest_seconds;
        Json::Value answer_record(Json::objectValue);
        answer_record["rest_duration"] = Json::UInt64(answer.rest_duration);
        SendAnswer(link, f, xbiz::kFrameResultOk, answer, answer_record);
      }));
}

}  // namespace link_server
