/*
 * Turns the callbacks of the chatroom C interface into ApiEvents that a test can wait for, and
 * builds the encrypted request for entering a room. Register passes the recorder as user data, and
 * the free handlers get it back from there. Single queries use OnQuery and OnAck instead, whose
 * user data is a QueryTag that names the recorder and the call. Both routes end in Add, which
 * stores the event under the mutex and wakes the waiters, so recorder and tags must outlive the
 * calls that refer to them.
 */
#include "chatroom/api_session.h"

#include "base/crypto/encrypt.h"
#include "chatroom/enter_request.h"
#include "vel_chatroom/vel_chatroom.h"

namespace apitest {
namespace {

// The interface hands user data back as const, but Register passed a non-const recorder, so
// casting the const away is valid.
ApiRecorder* Of(const void* user_data) {
  return static_cast<ApiRecorder*>(const_cast<void*>(user_data));
}

// result_null keeps a null result apart from an empty one, as both leave `result` empty. Text is
// also parsed into `json`; a parse error is not reported here, and the raw text stays available.
ApiEvent Make(ApiEvent::Kind kind, int64_t room_id, const char* result) {
  ApiEvent event;
  event.kind = kind;
  event.room_id = room_id;
  event.result_null = result == nullptr;
  event.result = result ? result : "";
  if (!event.result.empty()) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    reader->parse(event.result.data(), event.result.data() + event.result.size(), &event.json,
                  &errors);
  }
  return event;
}

void OnEnter(int64_t room_id, int step, int code, const char* result, const char*,
             const void* user_data) {
  ApiEvent event = Make(ApiEvent::kEnter, room_id, result);
  event.step = step;
  event.code = code;
  Of(user_data)->Add(event);
}

void OnExit(int64_t room_id, int code, int reason, const char*, const void* user_data) {
  ApiEvent event = Make(ApiEvent::kExit, room_id, nullptr);
  event.code = code;
  // `detail` has a meaning per event kind: the exit reason here, the link condition in
  // OnLinkCondition.
  event.detail = reason;
  Of(user_data)->Add(event);
}

void OnLinkCondition(int64_t room_id, int condition, const char*, const void* user_data) {
  ApiEvent event = Make(ApiEvent::kLinkCondition, room_id, nullptr);
  event.detail = condition;
  Of(user_data)->Add(event);
}

void OnSendAck(int64_t room_id, int code, const char* result, const char*,
               const void* user_data) {
  ApiEvent event = Make(ApiEvent::kSendAck, room_id, result);
  event.code = code;
  Of(user_data)->Add(event);
}

void OnReceive(int64_t room_id, const char* result, const char*, const void* user_data) {
  Of(user_data)->Add(Make(ApiEvent::kReceive, room_id, result));
}

void OnNotification(int64_t room_id, const char* result, const char*, const void* user_data) {
  // Make gets nullptr so that it skips the JSON parse, and the text is then stored raw.
  ApiEvent event = Make(ApiEvent::kNotification, room_id, nullptr);
  event.result = result ? result : "";
  Of(user_data)->Add(event);
}

// An empty indentation makes the writer put everything on one line.
std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

}  // namespace

void ApiRecorder::Register() {
  vel_chatroom_reg_enter_cb(nullptr, OnEnter, this);
  vel_chatroom_reg_exit_cb(nullptr, OnExit, this);
  vel_chatroom_reg_link_condition_cb(nullptr, OnLinkCondition, this);
  vel_chatroom_reg_send_msg_arc_cb(nullptr, OnSendAck, this);
  vel_chatroom_reg_receive_msg_cb(nullptr, OnReceive, this);
  vel_chatroom_reg_receive_notification_cb(nullptr, OnNotification, this);
}

// Takes the event by value so that it can be moved into the list. The lock is released before the
// notify, so a woken waiter does not block on it.
void ApiRecorder::Add(ApiEvent event) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    events_.push_back(std::move(event));
  }
  cv_.notify_all();
}

std::vector<ApiEvent> ApiRecorder::Events() {
  std::lock_guard<std::mutex> hold(mu_);
  return events_;
}

// Looks at all events recorded so far, so one that arrived before the call counts, and the
// earliest match is copied out. `match` must hold a callable, and since it runs under mu_ it must
// not call this recorder.
bool ApiRecorder::WaitFor(const std::function<bool(const ApiEvent&)>& match, ApiEvent* found,
                          std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> hold(mu_);
  auto seen = [&] {
    for (const ApiEvent& event : events_) {
      if (match(event)) {
        if (found != nullptr) *found = event;
        return true;
      }
    }
    return false;
  };
  return cv_.wait_for(hold, wait, seen);
}

// Counts matches since the recorder was created and accepts more than `count`.
bool ApiRecorder::WaitCount(const std::function<bool(const ApiEvent&)>& match, size_t count,
                            std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> hold(mu_);
  return cv_.wait_for(hold, wait, [&] {
    size_t seen = 0;
    for (const ApiEvent& event : events_) seen += match(event) ? 1 : 0;
    return seen >= count;
  });
}

// Does not wait, so it tells how many matches have arrived up to now.
size_t ApiRecorder::Count(const std::function<bool(const ApiEvent&)>& match) {
  std::lock_guard<std::mutex> hold(mu_);
  size_t count = 0;
  for (const ApiEvent& event : events_) count += match(event) ? 1 : 0;
  return count;
}

// All queries share the kind kQuery, so the tag is what tells their answers apart.
void ApiRecorder::OnQuery(int64_t room_id, int code, const char* result, const char*,
                          const void* user_data) {
  auto* tag = static_cast<const QueryTag*>(user_data);
  ApiEvent event = Make(ApiEvent::kQuery, room_id, result);
  event.code = code;
  event.tag = tag->tag;
  tag->recorder->Add(event);
}

void ApiRecorder::OnAck(int64_t room_id, int code, const char*, const void* user_data) {
  auto* tag = static_cast<const QueryTag*>(user_data);
  // This callback has no result text. The empty string keeps result_null false and skips the
  // parse.
  ApiEvent event = Make(ApiEvent::kQuery, room_id, "");
  event.code = code;
  event.tag = tag->tag;
  tag->recorder->Add(event);
}

std::string MakeEnterRequest(const std::vector<std::string>& links, const std::string& account,
                             uint64_t server_room) {
  Json::Value link_list(Json::arrayValue);
  for (const std::string& link : links) link_list.append(link);
  Json::Value request;
  request["1"] = "app-key";
  request["2"] = account;
  request["3"] = "token-" + account;
  request["4"] = "device";
  request["5"] = Json::UInt64(server_room);
  request["26"] = "26";
  // The links go in as a string that itself contains JSON, not as an array: one link "a:1" is sent
  // as the text ["a:1"].
  request["100"] = Compact(link_list);
  request["102"] = "VelApiTest";
  request["103"] = 6;
  request["104"] = VEL_RSA_TEST_MODULUS;
  request["105"] = 0;
  request["106"] = 1;
  request["1000"] = "extra";
  xbase::Encrypt_Impl aes;
  aes.SetMethod(xbase::kEncryptAes192Ecb);
  aes.SetEncryptKey(vel_chatroom::EnterRequestKey());
  std::string sealed;
  aes.Encrypt(Compact(request), &sealed);
  // The cipher output is arbitrary bytes, possibly with NULs, so it is written as hex to pass
  // through a C string.
  return xbase::ToHex(sealed);
}

}  // namespace apitest
