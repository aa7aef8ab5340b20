/*
 * Turns plain values into the JSON parameters of the chatroom calls and, for entering and leaving,
 * waits until the transcript has recorded the outcome. Enter and Exit note the last sequence
 * number before they call the library and then search the events after it, so an answer that
 * arrives early is still found. The other requests return at once; a tag passed as user data lets
 * the transcript tell which query a later result belongs to.
 */
#include "chat/room_client.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <json/json.h>
#include <vel_chatroom/vel_chatroom_result.h>

namespace chat {

namespace {

constexpr int kTextMessageType = 0;
constexpr int kNotificationMessageType = 5;
constexpr int kEnterStepLogin = 5;
constexpr int kConditionFailed = 2;
constexpr int kCodeOk = 200;
constexpr int kCodeVersionFlag = 20003;
// Bounds how late Enter notices that `stop` has turned true.
constexpr int kWaitSliceMs = 200;
constexpr int kVerdictStepWaitMs = 1000;

// An empty indentation makes jsoncpp write the value on one line.
std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

}  // namespace

bool RoomClient::Enter(const std::string& request, const std::string& enter_info,
                       int timeout_ms, std::string* why, const std::function<bool()>& stop,
                       std::string* login) {
  const int64_t before = transcript_->last_seq();
  if (!vel_chatroom_enter(room_, request.c_str(), enter_info.c_str())) {
    *why = "the library refused the enter request";
    return false;
  }
  Event found;
  const int64_t room = room_;
  // Decides which events end the wait. A failure in step 1 or 2 is final; after one from step 3
  // on, the library may still retry, so the wait goes on to a login or link condition 2. Step 1
  // with 20000 therefore matches, step 5 with 408 does not, and 20003 ends the wait at no step.
  auto final_event = [room](const Event& e) {
    if (e.room != room) return false;
    if (e.kind == EventKind::kLinkCondition) return e.condition == kConditionFailed;
    if (e.kind != EventKind::kEnter) return false;
    if (e.step == kEnterStepLogin) return e.code == kCodeOk;
    return e.code != kCodeOk && e.code != kCodeVersionFlag && e.step < 3;
  };
  bool done = false;
  int waited = 0;
  while (!done) {
    // With 500 ms the slices are 200, 200 and 100, then 0 ends the loop; a timeout of 0 or less
    // keeps slices of 200 ms coming. Each slice searches again from `before`, so an event recorded
    // between two slices is still found.
    const int slice = timeout_ms > 0 ? std::min(kWaitSliceMs, timeout_ms - waited) : kWaitSliceMs;
    if (slice <= 0) break;
    done = transcript_->WaitFor(before, slice, final_event, &found);
    waited += slice;
    if (!done && stop && stop()) {
      *why = "interrupted";
      return false;
    }
  }
  if (!done) {
    *why = "no login within " + std::to_string(timeout_ms / 1000) + " s";
    return false;
  }
  if (found.kind == EventKind::kEnter && found.step == kEnterStepLogin) {
    if (login != nullptr) *login = found.result;
    return true;
  }
  if (found.kind == EventKind::kLinkCondition) {
    // The failed step reported with it (right after it) says why.
    Event step;
    // Searches after the verdict's own number for at most a second; if no failed step turns up,
    // the reason stays the general one.
    const bool have_step = transcript_->WaitFor(found.seq, kVerdictStepWaitMs, [room](const Event& e) {
      return e.room == room && e.kind == EventKind::kEnter && e.code != kCodeOk &&
             e.code != kCodeVersionFlag;
    }, &step);
    *why = "the link failed for good";
    if (have_step) {
      *why += " (enter step " + std::to_string(step.step) + ": " + std::to_string(step.code) +
              ", " + vel_chatroom_enter_result_text(step.step, step.code) + ")";
    }
    return false;
  }
  *why = "enter step " + std::to_string(found.step) + " failed with " +
         std::to_string(found.code) + " (" +
         vel_chatroom_enter_result_text(found.step, found.code) + ")";
  return false;
}

bool RoomClient::Exit(int timeout_ms, int* reason) {
  const int64_t before = transcript_->last_seq();
  vel_chatroom_exit(room_);
  const int64_t room = room_;
  Event found;
  // A timeout leaves *reason untouched. An exit recorded before this call is not seen, so the
  // caller has to check for that first.
  if (!transcript_->WaitFor(before, timeout_ms, [room](const Event& e) {
        return e.room == room && e.kind == EventKind::kExit;
      }, &found)) {
    return false;
  }
  if (reason != nullptr) *reason = found.reason;
  return true;
}

std::string RoomClient::Send(int type, const std::string& text) {
  Json::Value msg(Json::objectValue);
  // Process 4120 sending its second message to room 7 uses vel_chat-4120-7-2: the process id
  // separates programs on one machine, the counter separates messages of one client. The id does
  // not say that the message got through; the acknowledgement is a later event.
  std::string id = "vel_chat-" + std::to_string(getpid()) + "-" + std::to_string(room_) + "-" +
                   std::to_string(++sent_);
  msg["msg_type"] = type;
  msg["msg_attach"] = text;
  msg["client_msg_id"] = id;
  vel_chatroom_send_msg(room_, Compact(msg).c_str());
  return id;
}

std::string RoomClient::SendText(const std::string& text) { return Send(kTextMessageType, text); }

std::string RoomClient::SendNotification(const std::string& text) {
  return Send(kNotificationMessageType, text);
}

void RoomClient::Members(int type, int64_t offset, int limit) {
  Json::Value p(Json::objectValue);
  p["type"] = type;
  // The cast names jsoncpp's own 64-bit type, so the choice among Value's integer constructors is
  // not ambiguous.
  p["offset"] = Json::Int64(offset);
  p["limit"] = limit;
  vel_chatroom_get_members_online_async(room_, Compact(p).c_str(), nullptr,
                                        Transcript::QueryCallback(), kQueryMembers);
}

void RoomClient::History(uint64_t start, int limit) {
  Json::Value p(Json::objectValue);
  p["start"] = Json::UInt64(start);
  p["limit"] = limit;
  vel_chatroom_get_msg_history_online_async(room_, Compact(p).c_str(), nullptr,
                                            Transcript::QueryCallback(), kQueryHistory);
}

void RoomClient::Info() {
  vel_chatroom_get_info_async(room_, nullptr, Transcript::QueryCallback(), kQueryInfo);
}

void RoomClient::MembersByIds(const std::vector<std::string>& ids) {
  Json::Value list(Json::arrayValue);
  for (const std::string& id : ids) list.append(id);
  vel_chatroom_get_members_by_ids_online_async(room_, Compact(list).c_str(), nullptr,
                                               Transcript::QueryCallback(), kQueryByIds);
}

void RoomClient::SetAttribute(const std::string& account, int attribute, bool opt,
                              const std::string& notify_ext) {
  Json::Value p(Json::objectValue);
  p["account_id"] = account;
  p["attribute"] = attribute;
  p["opt"] = opt;
  // An empty extension leaves the key out altogether.
  if (!notify_ext.empty()) p["notify_ext"] = notify_ext;
  vel_chatroom_set_member_attribute_async(room_, Compact(p).c_str(), nullptr,
                                          Transcript::QueryCallback(), kQueryAttribute);
}

void RoomClient::Kick(const std::string& account, const std::string& notify_ext) {
  vel_chatroom_kick_member_async(room_, account.c_str(), notify_ext.c_str(), nullptr,
                                 Transcript::AckCallback(), kQueryKick);
}

void RoomClient::TempMute(const std::string& account, int64_t seconds, bool notify,
                          const std::string& notify_ext) {
  vel_chatroom_temp_mute_member_async(room_, account.c_str(), seconds, notify,
                                      notify_ext.c_str(), nullptr, Transcript::QueryCallback(),
                                      kQueryMute);
}

// Matches exactly, so "HTTP", "2" and "3" give -1. Callers must test for a negative value, as 0 is
// the valid answer for no proxy.
int ProxyTypeFromText(const std::string& text) {
  if (text == "none" || text == "off" || text == "0") return 0;
  if (text == "http" || text == "1") return 1;
  if (text == "socks4" || text == "4") return 4;
  if (text == "socks4a" || text == "5") return 5;
  if (text == "socks5" || text == "6") return 6;
  return -1;
}

}  // namespace chat
