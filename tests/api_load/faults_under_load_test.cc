// Five rooms send without pause while the reference server cuts links at
// random moments, holds answers back and drops acknowledgements. Runs with
// the library clock sped up, so minutes of protocol time pass in seconds.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_load/load_support.h"
#include "vel_chatroom/vel_chatroom.h"

namespace loadtest {
namespace {

using std::chrono::milliseconds;

constexpr int kOk = 200;
constexpr int kTimeout = 408;
constexpr int kStepLogin = 5;
constexpr int kConditionLost = 1;
constexpr int kConditionFailed = 2;
// Messages a room keeps in flight; the next goes out the moment one is
// acknowledged.
constexpr int kWindow = 16;
// Protocol time the faults run for, and the longest a message may wait for
// its last word (two resends fifteen seconds apart on a ten-second tick,
// and a relogin).
constexpr double kFaultSeconds = 240;
constexpr double kSettleSeconds = 120;
constexpr double kQuietSeconds = 60;

struct RoomPlan {
  int64_t room;
  uint64_t server_room;
  const char* account;
};
// Two members share one server room and hear each other.
const RoomPlan kPlan[] = {{1, 700, "alice"}, {2, 700, "bob"}, {3, 701, "carol"},
                          {4, 702, "dave"},  {5, 703, "erin"}};

// The message a sender thread is handing to the library right now: a
// local refusal is reported inside the call, on this thread, without text.
thread_local const std::string* t_sending = nullptr;

// What the application saw, per room, from every library thread.
struct RoomState {
  std::set<std::string> sent;
  std::map<std::string, std::vector<int>> acks;  // client_msg_id -> codes
  std::map<std::string, int> received;           // client_msg_id -> times
  int in_flight = 0;
  bool logged_in = false;
  int logins = 0;
  int losses = 0;
  int failures = 0;  // link condition 2
  std::vector<int> exits;
};

class LoadState {
 public:
  std::mutex mu;  // Guards everything below.
  std::condition_variable cv;
  std::map<int64_t, RoomState> rooms;
  std::vector<std::string> strays;  // acknowledgements we cannot place

  static LoadState* Of(const void* user_data) {
    return static_cast<LoadState*>(const_cast<void*>(user_data));
  }

  static void OnEnter(int64_t room, int step, int code, const char*, const char*,
                      const void* user_data) {
    if (step != kStepLogin) return;
    LoadState* self = Of(user_data);
    {
      std::lock_guard<std::mutex> hold(self->mu);
      RoomState& state = self->rooms[room];
      state.logged_in = code == kOk;
      if (code == kOk) ++state.logins;
    }
    self->cv.notify_all();
  }

  static void OnLinkCondition(int64_t room, int condition, const char*, const void* user_data) {
    LoadState* self = Of(user_data);
    {
      std::lock_guard<std::mutex> hold(self->mu);
      RoomState& state = self->rooms[room];
      if (condition == kConditionLost || condition == kConditionFailed) state.logged_in = false;
      if (condition == kConditionLost) ++state.losses;
      if (condition == kConditionFailed) ++state.failures;
    }
    self->cv.notify_all();
  }

  static void OnExit(int64_t room, int code, int reason, const char*, const void* user_data) {
    LoadState* self = Of(user_data);
    {
      std::lock_guard<std::mutex> hold(self->mu);
      self->rooms[room].exits.push_back(reason);
      self->rooms[room].logged_in = false;
    }
    self->cv.notify_all();
  }

  static void OnAck(int64_t room, int code, const char* result, const char*,
                    const void* user_data) {
    LoadState* self = Of(user_data);
    std::string id = ParseJson(result).get("client_msg_id", "").asString();
    if (result == nullptr && t_sending != nullptr) id = *t_sending;
    {
      std::lock_guard<std::mutex> hold(self->mu);
      auto found = self->rooms.find(room);
      if (found == self->rooms.end() || found->second.sent.count(id) == 0) {
        self->strays.push_back("room " + std::to_string(room) + " code " +
                               std::to_string(code) + ": " + (result ? result : "(null)"));
      } else {
        std::vector<int>& codes = found->second.acks[id];
        codes.push_back(code);
        if (codes.size() == 1) --found->second.in_flight;
      }
    }
    self->cv.notify_all();
  }

  static void OnReceive(int64_t room, const char* result, const char*, const void* user_data) {
    LoadState* self = Of(user_data);
    const std::string id = ParseJson(result).get("client_msg_id", "").asString();
    std::lock_guard<std::mutex> hold(self->mu);
    ++self->rooms[room].received[id];
  }

  // Waits (real time) until `done` holds under the lock.
  template <typename Done>
  bool WaitUntil(milliseconds wait, Done done) {
    std::unique_lock<std::mutex> hold(mu);
    return cv.wait_for(hold, wait, [&] { return done(); });
  }

  bool AllLoggedIn() {
    for (const RoomPlan& plan : kPlan) {
      if (!rooms[plan.room].logged_in) return false;
    }
    return true;
  }

  bool AllAnswered() {
    for (auto& entry : rooms) {
      if (entry.second.in_flight != 0) return false;
    }
    return true;
  }
};

// Sends into `room` until told to stop, keeping kWindow messages in flight.
void SendWithoutPause(LoadState* state, int64_t room, std::atomic<bool>* stop) {
  for (int n = 1;; ++n) {
    const std::string id = "r" + std::to_string(room) + "-" + std::to_string(n);
    {
      std::unique_lock<std::mutex> hold(state->mu);
      state->cv.wait(hold, [&] { return stop->load() || state->rooms[room].in_flight < kWindow; });
      if (stop->load()) return;
      RoomState& mine = state->rooms[room];
      mine.sent.insert(id);
      ++mine.in_flight;
    }
    // The acknowledgement may come before the call returns.
    const std::string msg =
        R"({"msg_type":0,"msg_attach":"load )" + id + R"(","client_msg_id":")" + id + R"("})";
    t_sending = &id;
    vel_chatroom_send_msg(room, msg.c_str());
    t_sending = nullptr;
    // Refused at once (not logged in): go on when the room logs in again,
    // or after a protocol second, rather than spin on refusals.
    std::unique_lock<std::mutex> hold(state->mu);
    if (state->rooms[room].acks.count(id) != 0 && state->rooms[room].acks[id][0] != kOk) {
      const int logins = state->rooms[room].logins;
      state->cv.wait_for(hold, Real(1), [&] {
        return stop->load() || state->rooms[room].logins > logins;
      });
    }
  }
}

std::map<std::string, int> HistoryIds(ServerProcess* server, uint64_t server_room) {
  std::map<std::string, int> ids;
  const std::string reply = server->Control("history " + std::to_string(server_room));
  EXPECT_EQ(0u, reply.rfind("ok [", 0)) << reply.substr(0, 200);
  if (reply.rfind("ok ", 0) != 0) return ids;
  Json::Value list = ParseJson(reply.c_str() + 3);
  for (const Json::Value& id : list) ++ids[id.asString()];
  return ids;
}

class FaultsUnderLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home_.path().empty());
    // A first thread settles the threads the runtime keeps for itself
    // (sanitizers start theirs with the first one).
    std::thread([] {}).join();
    baseline_threads_ = ThreadCount();
    ASSERT_GT(baseline_threads_, 0);
    // The history must hold every message of the run: it is what tells
    // whether an acknowledged message was stored.
    ASSERT_TRUE(server_.Start(VEL_LINK_SERVER_PATH, {"--seed", "20261222", "--history", "1000000"}));
    for (const RoomPlan& plan : kPlan) {
      requests_[plan.room] = MintEnterRequest(VEL_ENTER_TOKEN_PATH, VEL_RSA_TEST_MODULUS,
                                              server_.port(), plan.account, plan.server_room, 3);
      ASSERT_FALSE(requests_[plan.room].empty()) << plan.account;
    }
  }

  TempHome home_;
  ServerProcess server_;
  int baseline_threads_ = 0;
  std::map<int64_t, std::string> requests_;
};

TEST_F(FaultsUnderLoadTest, EveryMessageGetsOneAnswerAndEveryRoomComesBack) {
  LoadState state;
  vel_chatroom_init();
  vel_chatroom_reg_enter_cb(nullptr, &LoadState::OnEnter, &state);
  vel_chatroom_reg_exit_cb(nullptr, &LoadState::OnExit, &state);
  vel_chatroom_reg_link_condition_cb(nullptr, &LoadState::OnLinkCondition, &state);
  vel_chatroom_reg_send_msg_arc_cb(nullptr, &LoadState::OnAck, &state);
  vel_chatroom_reg_receive_msg_cb(nullptr, &LoadState::OnReceive, &state);
  for (const RoomPlan& plan : kPlan) {
    ASSERT_TRUE(vel_chatroom_enter(plan.room, requests_[plan.room].c_str(), nullptr));
  }
  ASSERT_TRUE(state.WaitUntil(std::chrono::seconds(30), [&] { return state.AllLoggedIn(); }));

  // Cuts about every 20 protocol seconds across the five rooms, answers
  // late by up to a protocol second, 3% of acknowledgements lost.
  const double scale = TimeScale();
  const auto cut_every = Real(20);
  const auto jitter = Real(1);
  EXPECT_EQ("ok", server_.Control("cut-links " + std::to_string(cut_every.count())));
  EXPECT_EQ("ok", server_.Control("jitter " + std::to_string(jitter.count())));
  EXPECT_EQ("ok", server_.Control("drop-acks 30"));

  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (const RoomPlan& plan : kPlan) {
    senders.emplace_back(SendWithoutPause, &state, plan.room, &stop);
  }
  // Now and then whole message frames vanish too, and every answer is held
  // back for a while.
  const auto fault_end = std::chrono::steady_clock::now() + Real(kFaultSeconds);
  for (int turn = 0; std::chrono::steady_clock::now() < fault_end; ++turn) {
    std::this_thread::sleep_for(Real(15));
    switch (turn % 4) {
      case 0: EXPECT_EQ("ok", server_.Control("drop-messages 3")); break;
      case 1: EXPECT_EQ("ok", server_.Control("delay " + std::to_string(Real(3).count()))); break;
      case 2: EXPECT_EQ("ok", server_.Control("delay 0")); break;
      default: break;
    }
  }
  for (const char* off : {"cut-links 0", "jitter 0", "drop-acks 0", "delay 0", "drop-messages 0"}) {
    EXPECT_EQ("ok", server_.Control(off));
  }
  stop = true;
  state.cv.notify_all();
  for (std::thread& sender : senders) sender.join();
  const std::string status = server_.Control("status");
  Json::Value faults = ParseJson(status.substr(3).c_str())["faults"];

  // Every message gets its last word; every room is logged in again.
  EXPECT_TRUE(state.WaitUntil(Real(kSettleSeconds) + std::chrono::seconds(20),
                              [&] { return state.AllAnswered() && state.AllLoggedIn(); }));
  // Nothing further arrives for a while: no second acknowledgement.
  std::this_thread::sleep_for(Real(kQuietSeconds));
  // A slow machine may still lose a link to a late heartbeat answer now and
  // then; the room must come back from that too.
  EXPECT_TRUE(state.WaitUntil(Real(kSettleSeconds) + std::chrono::seconds(20),
                              [&] { return state.AllLoggedIn(); }));

  std::map<uint64_t, std::map<std::string, int>> history;
  for (const RoomPlan& plan : kPlan) {
    if (history.count(plan.server_room) == 0) {
      history[plan.server_room] = HistoryIds(&server_, plan.server_room);
    }
  }
  {
    std::lock_guard<std::mutex> hold(state.mu);
    EXPECT_TRUE(state.strays.empty()) << state.strays.size() << " stray acknowledgements, first: "
                                      << (state.strays.empty() ? "" : state.strays[0]);
    size_t total_sent = 0, total_ok = 0, total_timeout = 0, total_other = 0;
    int total_losses = 0;
    std::map<int, int> other_codes;
    for (const RoomPlan& plan : kPlan) {
      RoomState& room = state.rooms[plan.room];
      const std::map<std::string, int>& stored = history[plan.server_room];
      EXPECT_TRUE(room.logged_in) << "room " << plan.room;
      EXPECT_EQ(0, room.failures) << "room " << plan.room;
      EXPECT_TRUE(room.exits.empty()) << "room " << plan.room << " exited";
      total_sent += room.sent.size();
      total_losses += room.losses;
      size_t unanswered = 0, doubled = 0, missing = 0, twice_stored = 0;
      for (const std::string& id : room.sent) {
        auto acks = room.acks.find(id);
        if (acks == room.acks.end()) {
          if (++unanswered <= 3) ADD_FAILURE() << id << " was never acknowledged";
          continue;
        }
        if (acks->second.size() != 1 && ++doubled <= 3) {
          std::string codes;
          for (int code : acks->second) codes += " " + std::to_string(code);
          ADD_FAILURE() << id << " acknowledged " << acks->second.size() << " times:" << codes;
        }
        const int code = acks->second[0];
        EXPECT_NE(0, code) << id;
        if (code == kOk) {
          ++total_ok;
          auto kept = stored.find(id);
          const int copies = kept == stored.end() ? 0 : kept->second;
          if (copies == 0 && ++missing <= 3) ADD_FAILURE() << id << " acknowledged but not stored";
          if (copies > 1 && ++twice_stored <= 3) ADD_FAILURE() << id << " stored " << copies;
        } else if (code == kTimeout) {
          ++total_timeout;
        } else {
          ++total_other;
          ++other_codes[code];
        }
      }
      EXPECT_EQ(0u, unanswered + doubled + missing + twice_stored) << "room " << plan.room;
      // The server holds each message once, whatever its fate here.
      for (const auto& kept : stored) {
        EXPECT_EQ(1, kept.second) << kept.first << " stored twice";
      }
      // A message reaches the other member at most once.
      for (const auto& heard : room.received) {
        EXPECT_EQ(1, heard.second) << heard.first << " received twice in room " << plan.room;
      }
    }
    std::printf(
        "[ load ] scale %.0f: %zu messages, %zu acknowledged 200, %zu timed out, %zu other; "
        "%d links lost, server: %s\n",
        scale, total_sent, total_ok, total_timeout, total_other, total_losses,
        faults.toStyledString().c_str());
    for (const auto& code : other_codes) std::printf("[ load ] code %d: %d\n", code.first, code.second);
    // The faults did happen and messages still flowed.
    EXPECT_GT(faults["links_cut"].asUInt64(), 0u);
    EXPECT_GT(faults["acks_dropped"].asUInt64(), 0u);
    EXPECT_GT(total_losses, 0);
    EXPECT_GT(total_ok, total_sent / 2);
  }

  vel_chatroom_cleanup();
  // Clean-up leaves no thread of ours behind.
  int threads = ThreadCount();
  for (int i = 0; i < 500 && threads != baseline_threads_; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    threads = ThreadCount();
  }
  EXPECT_EQ(baseline_threads_, threads);
  EXPECT_EQ(0, server_.Stop());
}

}  // namespace
}  // namespace loadtest
