/*
 * Drives the chat room library in tests and records what it calls back. Static callbacks turn
 * arguments into an ApiEvent, and Add runs the hook, stores the event and wakes waiting threads.
 * Tests then look events up with matchers, either at once or with a time limit. Enter requests are
 * made and opened by command-line tools, and the fixture ties the server, the library and the
 * recorder together for each test. The event list and the hook are shared between threads and
 * guarded by one mutex.
 */
#include "api/api_client.h"

#include <memory>
#include <utility>

#include "vel_chatroom/vel_chatroom.h"

namespace apitest {
namespace {

// The library hands user_data back as const. Casting that away is valid because Register passed a
// non-const recorder.
ApiRecorder* Of(const void* user_data) {
  return static_cast<ApiRecorder*>(const_cast<void*>(user_data));
}

// Keeps null and empty results apart through result_null, since both end up as an empty text. A
// result that is not valid JSON raises no error here; its raw text stays in `result`.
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
  // `detail` holds the exit reason here but the condition in OnLinkCondition, so it has meaning
  // only together with `kind`.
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
  // The notification text is the message's attachment, not JSON of ours.
  ApiEvent event = Make(ApiEvent::kNotification, room_id, nullptr);
  // Filled in by hand, since passing the text to Make would have it parsed.
  event.result_null = result == nullptr;
  event.result = result ? result : "";
  Of(user_data)->Add(event);
}

}  // namespace

// --- ApiRecorder --------------------------------------------------------------

void ApiRecorder::Register() {
  // Each registration passes this recorder's address as user_data, so the recorder must stay in
  // place while callbacks can arrive.
  vel_chatroom_reg_enter_cb(nullptr, OnEnter, this);
  vel_chatroom_reg_exit_cb(nullptr, OnExit, this);
  vel_chatroom_reg_link_condition_cb(nullptr, OnLinkCondition, this);
  vel_chatroom_reg_send_msg_arc_cb(nullptr, OnSendAck, this);
  vel_chatroom_reg_receive_msg_cb(nullptr, OnReceive, this);
  vel_chatroom_reg_receive_notification_cb(nullptr, OnNotification, this);
}

// An Add already under way keeps its own copy, so the old hook may still run once after this
// returns.
void ApiRecorder::SetHook(std::function<void(const ApiEvent&)> hook) {
  std::lock_guard<std::mutex> hold(mu_);
  hook_ = std::move(hook);
}

void ApiRecorder::Add(ApiEvent event) {
  std::function<void(const ApiEvent&)> hook;
  {
    std::lock_guard<std::mutex> hold(mu_);
    hook = hook_;
  }
  // Outside our lock: the hook may call the library, which may call back.
  if (hook) hook(event);
  {
    // Stored after the hook has run, so a thread that sees the event in the list knows its hook is
    // finished.
    std::lock_guard<std::mutex> hold(mu_);
    events_.push_back(std::move(event));
  }
  // Wakes all waiters, because each may be waiting for a different event.
  cv_.notify_all();
}

// Returns a copy, so the caller can go through it while new events arrive.
std::vector<ApiEvent> ApiRecorder::Events() {
  std::lock_guard<std::mutex> hold(mu_);
  return events_;
}

std::vector<ApiEvent> ApiRecorder::Of(const Match& match) {
  std::vector<ApiEvent> found;
  // Works on the copy from Events, so the matcher runs without the lock here, unlike in the
  // waiting and counting methods.
  for (const ApiEvent& event : Events()) {
    if (match(event)) found.push_back(event);
  }
  return found;
}

// Events recorded before the call count too, so this may return at once. `found` may be null;
// otherwise it gets the earliest match, and is left alone on a timeout. The matcher runs under the
// lock and must not call the recorder, as the mutex is not recursive.
bool ApiRecorder::WaitFor(const Match& match, ApiEvent* found, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> hold(mu_);
  return cv_.wait_for(hold, wait, [&] {
    for (const ApiEvent& event : events_) {
      if (match(event)) {
        if (found != nullptr) *found = event;
        return true;
      }
    }
    return false;
  });
}

// Counts over the whole record, not from the moment of the call. To wait for one new event, take
// Count first and ask for that number plus one.
bool ApiRecorder::WaitCount(const Match& match, size_t count, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> hold(mu_);
  return cv_.wait_for(hold, wait, [&] {
    size_t seen = 0;
    for (const ApiEvent& event : events_) seen += match(event) ? 1 : 0;
    return seen >= count;
  });
}

size_t ApiRecorder::Count(const Match& match) {
  std::lock_guard<std::mutex> hold(mu_);
  size_t count = 0;
  for (const ApiEvent& event : events_) count += match(event) ? 1 : 0;
  return count;
}

void ApiRecorder::OnQuery(int64_t room_id, int code, const char* result, const char*,
                          const void* user_data) {
  // Here user_data is a QueryTag and not the recorder, so the tag object must live until the
  // callback has run.
  auto* tag = static_cast<const QueryTag*>(user_data);
  ApiEvent event = Make(ApiEvent::kQuery, room_id, result);
  event.code = code;
  event.tag = tag->tag;
  tag->recorder->Add(event);
}

void ApiRecorder::OnAck(int64_t room_id, int code, const char*, const void* user_data) {
  auto* tag = static_cast<const QueryTag*>(user_data);
  // Stored as a query event so that Query(tag) finds acknowledgements as well. The empty text,
  // instead of null, leaves result_null false.
  ApiEvent event = Make(ApiEvent::kQuery, room_id, "");
  event.code = code;
  event.tag = tag->tag;
  tag->recorder->Add(event);
}

// --- Matchers -----------------------------------------------------------------

Match EnterStep(int64_t room, int step, int code) {
  // Captures by value, so the matcher stays valid after this function's arguments are gone.
  return [=](const ApiEvent& e) {
    return e.kind == ApiEvent::kEnter && e.room_id == room && e.step == step && e.code == code;
  };
}

// Ignores the code, so a failed step is seen as well. ApiTest::Enter relies on this to return on a
// refused login without waiting for the time limit.
Match AnyEnterStep(int64_t room, int step) {
  return [=](const ApiEvent& e) {
    return e.kind == ApiEvent::kEnter && e.room_id == room && e.step == step;
  };
}

Match Condition(int64_t room, int condition) {
  return [=](const ApiEvent& e) {
    return e.kind == ApiEvent::kLinkCondition && e.room_id == room && e.detail == condition;
  };
}

Match ExitOf(int64_t room) {
  return [=](const ApiEvent& e) { return e.kind == ApiEvent::kExit && e.room_id == room; };
}

Match Query(const std::string& tag) {
  return [tag](const ApiEvent& e) { return e.kind == ApiEvent::kQuery && e.tag == tag; };
}

// --- Enter requests -----------------------------------------------------------

std::string MintEnterRequest(const EnterRequest& request) {
  std::vector<std::string> argv = {testsupport::ToolPath("vel_enter_token", "VEL_ENTER_TOKEN")};
  // The option is repeated for each link, in the order given.
  for (const std::string& link : request.links) {
    argv.push_back("--link");
    argv.push_back(link);
  }
  // Options and values alternate, and each loop step adds one of them. The token derives from the
  // account: "alice" gives "token-alice".
  for (const std::string& pair :
       {std::string("--account"), request.account, std::string("--token"),
        "token-" + request.account, std::string("--room"), std::to_string(request.server_room),
        std::string("--rsa-modulus"), std::string(VEL_RSA_TEST_MODULUS),
        std::string("--rsa-version"), std::string("0"), std::string("--version-flag"),
        std::to_string(request.version_flag)}) {
    argv.push_back(pair);
  }
  std::string output;
  // An empty text signals failure, which StartEnter checks. On success the line ends the tool
  // prints are removed, as they are not part of the request.
  if (!testsupport::RunForOutput(argv, &output)) return "";
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

Json::Value OpenEnterRequest(const std::string& request) {
  std::string output;
  Json::Value value;
  if (!testsupport::RunForOutput(
          {testsupport::ToolPath("vel_enter_token", "VEL_ENTER_TOKEN"), "--decrypt", request},
          &output)) {
    // Still the null JSON value, which tells the caller that the tool failed.
    return value;
  }
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  reader->parse(output.data(), output.data() + output.size(), &value, &errors);
  return value;
}

std::string SealEnterRequest(const std::string& json, const std::string& dir) {
  // AES-192 takes the key's first 24 bytes.
  const std::string key = std::string(VEL_ENTER_REQUEST_KEY).substr(0, 24);
  static const char kHex[] = "0123456789abcdef";
  auto hex = [](const std::string& bytes) {
    std::string text;
    // Taken as unsigned so that bytes above 127 do not give a negative index. The byte 0x3A
    // becomes "3a".
    for (unsigned char c : bytes) {
      text.push_back(kHex[c >> 4]);
      text.push_back(kHex[c & 15]);
    }
    return text;
  };
  const std::string plain = dir + "/enter_request.json";
  testsupport::WriteFile(plain, json);
  std::string sealed;
  // The key goes in as 48 hex digits for its 24 bytes. With -K the key is used directly and not
  // derived from a password, and ECB mode needs no initial vector.
  if (!testsupport::RunForOutput({"/usr/bin/openssl", "enc", "-aes-192-ecb", "-nosalt", "-K",
                                  hex(key), "-in", plain},
                                 &sealed)) {
    return "";
  }
  // The encrypted output is binary, so it is returned as hex text.
  return hex(sealed);
}

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

// --- ApiTest ------------------------------------------------------------------

void ApiTest::SetUp() {
  // A failed start leaves SetUp here, before the library is initialised. Callbacks are registered
  // after vel_chatroom_init and before a test can enter a room.
  ASSERT_TRUE(server_.Start(dir_.path(), ServerArgs()));
  vel_chatroom_init();
  recorder_.Register();
}

void ApiTest::TearDown() {
  // Reverses the order of SetUp, so the library is shut down while its server is still running.
  vel_chatroom_cleanup();
  server_.Stop();
}

bool ApiTest::StartEnter(int64_t room, const std::string& account,
                         std::vector<std::string> links, int version_flag) {
  // Without links the request points to this fixture's own server.
  if (links.empty()) links.push_back(server_.address());
  EnterRequest request;
  request.links = links;
  request.account = account;
  request.version_flag = version_flag;
  std::string text = MintEnterRequest(request);
  if (text.empty()) {
    // Marks the test as failed but does not leave it, so the caller must also act on the false
    // result.
    ADD_FAILURE() << "vel_enter_token failed";
    return false;
  }
  // This result covers the call alone; the outcome of the login arrives later as enter events.
  return vel_chatroom_enter(room, text.c_str(), nullptr);
}

bool ApiTest::Enter(int64_t room, const std::string& account, std::vector<std::string> links) {
  // Only a login result that comes after this call counts.
  const size_t before = recorder_.Count(AnyEnterStep(room, 5));
  if (!StartEnter(room, account, std::move(links))) return false;
  if (!recorder_.WaitCount(AnyEnterStep(room, 5), before + 1)) return false;
  // Events are only appended, so the index is that of the first new one. With two earlier results,
  // the wait is for three and index 2 is read.
  return recorder_.Of(AnyEnterStep(room, 5))[before].code == 200;
}

}  // namespace apitest
