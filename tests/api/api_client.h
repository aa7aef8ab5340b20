// What a test application sees of the library: every callback recorded,
// enter requests minted by vel_enter_token, and a fixture with the
// reference link server. Uses the public header only.
#ifndef TESTS_API_API_CLIENT_H_
#define TESTS_API_API_CLIENT_H_

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/link_server_process.h"

namespace apitest {

// One callback the library made, as the application saw it.
struct ApiEvent {
  enum Kind { kEnter, kExit, kLinkCondition, kSendAck, kReceive, kNotification, kQuery };
  Kind kind = kEnter;
  int64_t room_id = 0;
  int step = 0;       // enter
  int code = 0;       // enter, exit, ack, query
  int detail = 0;     // exit reason or link condition
  bool result_null = false;
  std::string result;
  Json::Value json;   // result parsed, when it is JSON
  std::string tag;    // which per-call callback
};

using Match = std::function<bool(const ApiEvent&)>;

// Collects every callback, from any thread, in the order they came.
class ApiRecorder {
 public:
  // Registers the six callbacks with this recorder as user data.
  void Register();
  // Runs on the library's thread for each event before it is recorded.
  void SetHook(std::function<void(const ApiEvent&)> hook);
  void Add(ApiEvent event);
  std::vector<ApiEvent> Events();
  std::vector<ApiEvent> Of(const Match& match);
  // Waits (real time) for an event matching `match`; the first one.
  bool WaitFor(const Match& match, ApiEvent* found = nullptr,
               std::chrono::milliseconds wait = std::chrono::seconds(15));
  // Waits (real time) until `count` events match.
  bool WaitCount(const Match& match, size_t count,
                 std::chrono::milliseconds wait = std::chrono::seconds(15));
  size_t Count(const Match& match);

  // Per-call callbacks; their user data is a QueryTag.
  static void OnQuery(int64_t room_id, int code, const char* result, const char* extra,
                      const void* user_data);
  static void OnAck(int64_t room_id, int code, const char* extra, const void* user_data);

 private:
  std::mutex mu_;  // Guards events_ and hook_.
  std::condition_variable cv_;
  std::vector<ApiEvent> events_;
  std::function<void(const ApiEvent&)> hook_;
};

// The user data of a per-call callback: the recorder and a tag.
struct QueryTag {
  ApiRecorder* recorder;
  std::string tag;
};

// Matchers.
Match EnterStep(int64_t room, int step, int code);
Match AnyEnterStep(int64_t room, int step);
Match Condition(int64_t room, int condition);
Match ExitOf(int64_t room);
Match Query(const std::string& tag);

// What goes into an enter request.
struct EnterRequest {
  std::vector<std::string> links;
  std::string account = "alice";
  uint64_t server_room = 42;
  int version_flag = 1;
};

// Runs vel_enter_token; the request text, empty when it failed.
std::string MintEnterRequest(const EnterRequest& request);
// The JSON inside an enter request (vel_enter_token --decrypt).
Json::Value OpenEnterRequest(const std::string& request);
// Seals any JSON text as an enter request, as an application holding the
// enter-request key would (AES-192-ECB by the openssl program, in `dir`).
std::string SealEnterRequest(const std::string& json, const std::string& dir);
// Compact JSON text.
std::string Compact(const Json::Value& value);

// Per test: a temporary folder, one reference server, the library
// initialised with every callback registered; cleaned up at the end.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Hooks for tests that need the server started differently.
  virtual std::vector<std::string> ServerArgs() { return {}; }

  // Enters `room` as `account` through `links` (this server when empty)
  // and waits for the login result; true on 200.
  bool Enter(int64_t room, const std::string& account, std::vector<std::string> links = {});
  // Starts an enter without waiting.
  bool StartEnter(int64_t room, const std::string& account, std::vector<std::string> links = {},
                  int version_flag = 1);

  testsupport::TempDir dir_;
  testsupport::LinkServer server_;
  ApiRecorder recorder_;
};

}  // namespace apitest

#endif  // TESTS_API_API_CLIENT_H_
