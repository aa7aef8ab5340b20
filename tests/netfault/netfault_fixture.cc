/*
 * Builds the scene for a netfault scenario and measures what passes through it. SetUp brings up
 * the network, the server and then the library, and TearDown takes them down in reverse. Events go
 * two ways: the recorder keeps them for the counting and waiting methods, and OnEvent notes when a
 * message was first acknowledged, which AckTimes pairs with the time noted by Send. Waits are in
 * real time, while the library's own clock runs faster by TimeScale.
 */
#include "netfault/netfault_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "vel_chatroom/vel_chatroom.h"

namespace netfault {

using apitest::ApiEvent;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t Percentile(std::vector<int64_t> values, double percent) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Nearest rank, counted from 1: for five values, 50 percent gives 2.5, rounded up to the third
  // value. A percent of 0 gives rank 0, which is raised to the first value.
  size_t rank = static_cast<size_t>(std::ceil(percent / 100.0 * values.size()));
  return values[std::min(values.size(), std::max<size_t>(rank, 1)) - 1];
}

void NetfaultTest::SetUp() {
  std::string missing = MissingPrerequisite();
  if (!missing.empty()) GTEST_SKIP() << "netfault network unavailable: " << missing;
  RemoveStale();
  std::string error;
  ASSERT_TRUE(net_.Start(&error)) << error;
  ASSERT_TRUE(server_.Start(net_.server_ns(), dir_.path() + "/wire.jsonl", ServerArgs()));
  // The library reads its clock's speed once, at its first reading.
  setenv("VEL_CHATROOM_TIME_SCALE", std::to_string(TimeScale()).c_str(), 1);
  // Must come before vel_chatroom_init: on Linux a new thread inherits the network namespace of
  // its creator, so threads the library starts later are on the client side.
  ASSERT_TRUE(net_.EnterClient());
  vel_chatroom_init();
  library_started_ = true;
  recorder_.Register();
  recorder_.SetHook([this](const ApiEvent& event) { OnEvent(event); });
}

void NetfaultTest::TearDown() {
  if (HasFailure()) {
    // What the library reported and what the server saw, for the reader.
    size_t shown = 0;
    for (const ApiEvent& event : recorder_.Events()) {
      // A scenario can have thousands of these, and they would use up the 60 events shown.
      if (event.kind == ApiEvent::kSendAck || event.kind == ApiEvent::kReceive) continue;
      if (++shown > 60) break;
      std::cerr << "event kind " << event.kind << " room " << event.room_id << " step "
                << event.step << " code " << event.code << " detail " << event.detail << "\n";
    }
    std::vector<Json::Value> log = server_.WireLog();
    // Only the last 40 entries: with 100 the loop starts at 60. The comparison keeps the unsigned
    // subtraction from wrapping when there are fewer.
    for (size_t i = log.size() > 40 ? log.size() - 40 : 0; i < log.size(); ++i) {
      std::cerr << apitest::Compact(log[i]).substr(0, 300) << "\n";
    }
  }
  // GoogleTest runs TearDown even when SetUp failed or skipped, so the flag tells whether there is
  // a library to clean up. It goes first, while its network and server still exist.
  if (library_started_) vel_chatroom_cleanup();
  library_started_ = false;
  net_.LeaveClient();
  server_.Stop();
  net_.Stop();
}

std::chrono::milliseconds NetfaultTest::Library(double seconds) const {
  // At a scale of 5, 100 s of library time are 100 * 1000 / 5 = 20000 ms.
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 / TimeScale()));
}

bool NetfaultTest::StartEnter(int64_t room, const std::string& account, uint64_t server_room) {
  apitest::EnterRequest request;
  request.links = {server_.link()};
  request.account = account;
  request.server_room = server_room;
  std::string text = apitest::MintEnterRequest(request);
  if (text.empty()) {
    ADD_FAILURE() << "vel_enter_token failed";
    return false;
  }
  return vel_chatroom_enter(room, text.c_str(), nullptr);
}

bool NetfaultTest::Enter(int64_t room, const std::string& account, uint64_t server_room) {
  // A room may be entered more than once, so earlier login answers are counted first. With one
  // before, the new answer is the second, at index 1.
  const size_t before = recorder_.Count(apitest::AnyEnterStep(room, 5));
  if (!StartEnter(room, account, server_room)) return false;
  if (!recorder_.WaitCount(apitest::AnyEnterStep(room, 5), before + 1, std::chrono::seconds(20))) {
    return false;
  }
  return recorder_.Of(apitest::AnyEnterStep(room, 5))[before].code == 200;
}

size_t NetfaultTest::Logins(int64_t room) { return recorder_.Count(apitest::EnterStep(room, 5, 200)); }

void NetfaultTest::OnEvent(const ApiEvent& event) {
  if (event.kind != ApiEvent::kSendAck || event.code != 200) return;
  const std::string id = event.json.get("client_msg_id", "").asString();
  std::lock_guard<std::mutex> hold(mu_);
  // emplace keeps the first time, so a repeated acknowledgement does not lengthen the measured
  // delay.
  acked_at_.emplace(id, NowMs());
}

void NetfaultTest::Send(int64_t room, const std::string& id, const std::string& attach) {
  Json::Value message;
  message["msg_type"] = 0;
  message["msg_attach"] = attach.empty() ? "text of " + id : attach;
  message["client_msg_id"] = id;
  const std::string text = apitest::Compact(message);
  {
    // The time is noted before the library gets the message, or a quick acknowledgement could
    // precede it. The lock ends before that call, as OnEvent takes the same mutex.
    std::lock_guard<std::mutex> hold(mu_);
    sent_at_[id] = NowMs();
  }
  vel_chatroom_send_msg(room, text.c_str());
}

bool NetfaultTest::SendPipelined(int64_t room, const std::string& prefix, int count, int window,
                                 std::chrono::milliseconds wait) {
  const size_t base = AckCount();
  for (int i = 0; i < count; ++i) {
    // Window first: at most `window` messages without an answer.
    if (!WaitAcks(base + static_cast<size_t>(std::max(0, i - window + 1)), wait)) return false;
    Send(room, prefix + "-" + std::to_string(i));
  }
  return WaitAcks(base + static_cast<size_t>(count), wait);
}

// `count` is a total since recording began, over all rooms and codes, so callers add it to an
// earlier AckCount.
bool NetfaultTest::WaitAcks(size_t count, std::chrono::milliseconds wait) {
  return recorder_.WaitCount([](const ApiEvent& e) { return e.kind == ApiEvent::kSendAck; }, count,
                             wait);
}

bool NetfaultTest::WaitAnswered(const std::string& prefix, int count,
                                std::chrono::milliseconds wait) {
  auto ours = [prefix, count](const ApiEvent& e) {
    if (e.kind != ApiEvent::kSendAck || !e.json.isObject()) return false;
    const std::string id = e.json.get("client_msg_id", "").asString();
    // At least one character must follow the dash: for prefix "n", "n-19" passes, while "n-" and
    // "nn-1" do not.
    if (id.size() <= prefix.size() + 1 || id.compare(0, prefix.size() + 1, prefix + "-") != 0) {
      return false;
    }
    return std::atoi(id.c_str() + prefix.size() + 1) < count;
  };
  return recorder_.WaitCount(ours, static_cast<size_t>(count), wait);
}

size_t NetfaultTest::AckCount() {
  return recorder_.Count([](const ApiEvent& e) { return e.kind == ApiEvent::kSendAck; });
}

std::map<std::string, std::vector<int>> NetfaultTest::AckCodes() {
  std::map<std::string, std::vector<int>> codes;
  for (const ApiEvent& event : recorder_.Events()) {
    // Acknowledgements without a JSON object have no id to file them under; AnonymousAcks counts
    // those.
    if (event.kind != ApiEvent::kSendAck || !event.json.isObject()) continue;
    codes[event.json.get("client_msg_id", "").asString()].push_back(event.code);
  }
  return codes;
}

size_t NetfaultTest::AnonymousAcks() {
  return recorder_.Count(
      [](const ApiEvent& e) { return e.kind == ApiEvent::kSendAck && !e.json.isObject(); });
}

std::vector<int64_t> NetfaultTest::AckTimes() {
  std::lock_guard<std::mutex> hold(mu_);
  std::vector<int64_t> times;
  // Messages without a 200 have no entry here, so they are left out of the times. The order is by
  // id, not by time.
  for (const auto& [id, at] : acked_at_) {
    auto sent = sent_at_.find(id);
    if (sent != sent_at_.end()) times.push_back(at - sent->second);
  }
  return times;
}

std::vector<std::string> NetfaultTest::Received(int64_t room) {
  std::vector<std::string> ids;
  for (const ApiEvent& event : recorder_.Events()) {
    if (event.kind == ApiEvent::kReceive && event.room_id == room) {
      ids.push_back(event.json.get("client_msg_id", "").asString());
    }
  }
  return ids;
}

std::vector<std::string> NetfaultTest::ServerHistory(uint64_t server_room) {
  std::vector<std::string> ids;
  std::string line = server_.Control("history " + std::to_string(server_room));
  // The reply is "ok " and then a JSON array of ids; the prefix has to go before parsing.
  if (line.rfind("ok ", 0) == 0) line.erase(0, 3);
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(line.data(), line.data() + line.size(), &value, &errors) ||
      !value.isArray()) {
    // Marks the test as failed but lets it go on, with an empty history.
    ADD_FAILURE() << "history answer: " << line;
    return ids;
  }
  for (const Json::Value& id : value) ids.push_back(id.asString());
  return ids;
}

}  // namespace netfault
