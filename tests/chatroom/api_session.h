#ifndef TESTS_CHATROOM_API_SESSION_H_
#define TESTS_CHATROOM_API_SESSION_H_

#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace apitest {

// One callback the library made, as the application saw it.
struct ApiEvent {
  enum Kind { kEnter, kExit, kLinkCondition, kSendAck, kReceive, kNotification, kQuery } kind;
  int64_t room_id = 0;
  int step = 0;       // enter
  int code = 0;       // enter, exit, ack, query
  int detail = 0;     // exit reason or link condition
  bool result_null = false;
  std::string result;
  Json::Value json;   // result parsed, when it is JSON
  std::string tag;    // which query
};

// Collects every callback of the registered kinds, from any thread.
class ApiRecorder {
 public:
  // Registers the six callbacks with this recorder as user data.
  void Register();
  void Add(ApiEvent event);
  std::vector<ApiEvent> Events();
  // Waits (real time) for an event matching `match`; the first one.
  bool WaitFor(const std::function<bool(const ApiEvent&)>& match, ApiEvent* found = nullptr,
               std::chrono::milliseconds wait = std::chrono::seconds(15));
  // Waits (real time) until `count` events match.
  bool WaitCount(const std::function<bool(const ApiEvent&)>& match, size_t count,
                 std::chrono::milliseconds wait = std::chrono::seconds(15));
  size_t Count(const std::function<bool(const ApiEvent&)>& match);

  // A per-call query callback recording under `tag`.
  static void OnQuery(int64_t room_id, int code, const char* result, const char* extra,
                      const void* user_data);
  static void OnAck(int64_t room_id, int code, const char* extra, const void* user_data);

 private:
  std::mutex mu_;  // Guards events_.
  std::condition_variable cv_;
  std::vector<ApiEvent> events_;
};

// The user data of a per-call callback: the recorder and a tag.
struct QueryTag {
  ApiRecorder* recorder;
  std::string tag;
};

// An enter request for `account` in server room `server_room` that links to
// `links` and carries the reference server's test key.
std::string MakeEnterRequest(const std::vector<std::string>& links, const std::string& account,
                             uint64_t server_room);

}  // namespace apitest

#endif  // TESTS_CHATROOM_API_SESSION_H_
