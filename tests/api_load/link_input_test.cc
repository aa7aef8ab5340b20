// What the server sends cannot make the library grow without bound, drop a
// link the server keeps alive, or stay on a link whose bytes are not
// frames; a message no frame can carry fails at once. Through the shared
// library's C interface, against the reference server, with the library
// clock sped up.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api_load/load_support.h"
#include "vel_chatroom/vel_chatroom.h"

namespace loadtest {
namespace {

using std::chrono::milliseconds;

constexpr int kOk = 200;
constexpr int kMessageRefused = 10450;
constexpr int kStepLogin = 5;
constexpr int kConditionLost = 1;
constexpr int64_t kRoom = 1;
constexpr uint64_t kServerRoom = 800;
// What a flood may add to the resident set.
constexpr long kRssAllowanceKib = 64 * 1024;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes keep freed memory for a while and slow the server
// down: a smaller flood, and the resident set is not judged.
constexpr bool kJudgeRss = false;
constexpr long kFlood = 20000;
#else
constexpr bool kJudgeRss = true;
constexpr long kFlood = 100000;
#endif

std::string ClientMsgId(const char* result) {
  return ParseJson(result).get("client_msg_id", "").asString();
}

// What the application saw, from every library thread.
struct Seen {
  std::mutex mu;  // Guards everything below.
  std::condition_variable cv;
  int logins = 0;
  int losses = 0;
  long received = 0;
  std::vector<int> ack_codes;
  std::vector<std::string> ack_ids;
  std::vector<bool> ack_inside_call;
  // The first message received waits until this is set.
  bool hold_first = false;
  bool first_held = false;

  template <typename Done>
  bool WaitUntil(milliseconds wait, Done done) {
    std::unique_lock<std::mutex> hold(mu);
    return cv.wait_for(hold, wait, [&] { return done(); });
  }
};

Seen* g_seen = nullptr;
thread_local bool t_in_send = false;

void OnEnter(int64_t, int step, int code, const char*, const char*, const void*) {
  if (step != kStepLogin || code != kOk) return;
  std::lock_guard<std::mutex> hold(g_seen->mu);
  ++g_seen->logins;
  g_seen->cv.notify_all();
}

void OnLinkCondition(int64_t, int condition, const char*, const void*) {
  if (condition != kConditionLost) return;
  std::lock_guard<std::mutex> hold(g_seen->mu);
  ++g_seen->losses;
  g_seen->cv.notify_all();
}

void OnAck(int64_t, int code, const char* result, const char*, const void*) {
  std::lock_guard<std::mutex> hold(g_seen->mu);
  g_seen->ack_codes.push_back(code);
  g_seen->ack_ids.push_back(ClientMsgId(result));
  g_seen->ack_inside_call.push_back(t_in_send);
  g_seen->cv.notify_all();
}

void OnReceive(int64_t, const char*, const char*, const void*) {
  std::unique_lock<std::mutex> hold(g_seen->mu);
  ++g_seen->received;
  if (g_seen->received == 1 && g_seen->hold_first) {
    // The application is busy for a while: the room thread stands still.
    g_seen->first_held = true;
    g_seen->cv.notify_all();
    g_seen->cv.wait(hold, [] { return !g_seen->hold_first; });
  }
  g_seen->cv.notify_all();
}

class LinkInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home_.path().empty());
    ASSERT_TRUE(server_.Start(VEL_LINK_SERVER_PATH, {}));
    request_ = MintEnterRequest(VEL_ENTER_TOKEN_PATH, VEL_RSA_TEST_MODULUS, server_.port(),
                                "alice", kServerRoom, 3);
    ASSERT_FALSE(request_.empty());
    g_seen = &seen_;
    vel_chatroom_init();
    vel_chatroom_reg_enter_cb(nullptr, &OnEnter, nullptr);
    vel_chatroom_reg_link_condition_cb(nullptr, &OnLinkCondition, nullptr);
    vel_chatroom_reg_send_msg_arc_cb(nullptr, &OnAck, nullptr);
    vel_chatroom_reg_receive_msg_cb(nullptr, &OnReceive, nullptr);
    ASSERT_TRUE(vel_chatroom_enter(kRoom, request_.c_str(), nullptr));
    ASSERT_TRUE(seen_.WaitUntil(std::chrono::seconds(20), [&] { return seen_.logins == 1; }));
  }
  void TearDown() override {
    {
      std::lock_guard<std::mutex> hold(seen_.mu);
      seen_.hold_first = false;
    }
    seen_.cv.notify_all();
    vel_chatroom_cleanup();
    g_seen = nullptr;
    EXPECT_EQ(0, server_.Stop());
  }

  void Send(const std::string& msg) {
    t_in_send = true;
    vel_chatroom_send_msg(kRoom, msg.c_str());
    t_in_send = false;
  }

  TempHome home_;
  ServerProcess server_;
  std::string request_;
  Seen seen_;
};

// A flood of large messages while the application is stuck in its first
// callback for a minute of protocol time: the library stops reading at its
// bound, memory stays within the allowance, the link is kept, and every
// message arrives once the application goes on.
TEST_F(LinkInputTest, FloodIntoABusyApplicationStaysBoundedAndKeepsTheLink) {
  const long baseline = ResidentKib();
  ASSERT_GT(baseline, 0);
  {
    std::lock_guard<std::mutex> hold(seen_.mu);
    seen_.hold_first = true;
  }
  EXPECT_EQ("ok 1", server_.Control("flood " + std::to_string(kServerRoom) + " " +
                                    std::to_string(kFlood) + " 1000"));
  ASSERT_TRUE(seen_.WaitUntil(std::chrono::seconds(10), [&] { return seen_.first_held; }));
  long peak = ResidentKib();
  const auto held_until = std::chrono::steady_clock::now() + Real(60);
  while (std::chrono::steady_clock::now() < held_until) {
    std::this_thread::sleep_for(milliseconds(20));
    peak = std::max(peak, ResidentKib());
  }
  {
    std::lock_guard<std::mutex> hold(seen_.mu);
    seen_.hold_first = false;
  }
  seen_.cv.notify_all();
  EXPECT_TRUE(seen_.WaitUntil(std::chrono::seconds(60), [&] {
    return seen_.received == kFlood;
  })) << seen_.received;
  peak = std::max(peak, ResidentKib());
  if (kJudgeRss) {
    EXPECT_LT(peak - baseline, kRssAllowanceKib) << "baseline " << baseline << " KiB";
  }
  std::lock_guard<std::mutex> hold(seen_.mu);
  EXPECT_EQ(0, seen_.losses);
  EXPECT_EQ(1, seen_.logins);
}

// Bytes that are not frames end the link at once; the library reports it
// lost and logs in again by itself, and messages flow on the new link.
TEST_F(LinkInputTest, BrokenStreamsLoseTheLinkAndTheRoomLogsInAgain) {
  const char* faults[] = {"garbage alice 1048576", "oversized alice"};
  int round = 0;
  for (const char* fault : faults) {
    ++round;
    EXPECT_EQ("ok 1", server_.Control(fault)) << fault;
    EXPECT_TRUE(seen_.WaitUntil(Real(10), [&] { return seen_.losses == round; })) << fault;
    EXPECT_TRUE(seen_.WaitUntil(Real(60), [&] { return seen_.logins == round + 1; })) << fault;
    const std::string id = "after-" + std::to_string(round);
    Send(R"({"msg_type":0,"msg_attach":"hi","client_msg_id":")" + id + R"("})");
    EXPECT_TRUE(seen_.WaitUntil(Real(10), [&] {
      return !seen_.ack_ids.empty() && seen_.ack_ids.back() == id;
    })) << fault;
    std::lock_guard<std::mutex> hold(seen_.mu);
    EXPECT_EQ(kOk, seen_.ack_codes.back()) << fault;
  }
}

// A message larger than any frame is refused inside the call, once, and
// never resent; the next message goes out as usual.
TEST_F(LinkInputTest, MessageTooLargeForAFrameFailsAtOnce) {
  const std::string big = R"({"msg_type":0,"client_msg_id":"big","msg_attach":")" +
                          std::string(5 << 20, 'b') + R"("})";
  Send(big);
  {
    std::lock_guard<std::mutex> hold(seen_.mu);
    ASSERT_EQ(1u, seen_.ack_codes.size());
    EXPECT_EQ(kMessageRefused, seen_.ack_codes[0]);
    EXPECT_EQ("big", seen_.ack_ids[0]);
    EXPECT_TRUE(seen_.ack_inside_call[0]);
  }
  Send(R"({"msg_type":0,"msg_attach":"small","client_msg_id":"small"})");
  EXPECT_TRUE(seen_.WaitUntil(Real(10), [&] { return seen_.ack_codes.size() == 2; }));
  // Past two resends and their give-up: nothing more about the big one.
  std::this_thread::sleep_for(Real(50));
  std::lock_guard<std::mutex> hold(seen_.mu);
  ASSERT_EQ(2u, seen_.ack_codes.size());
  EXPECT_EQ(kOk, seen_.ack_codes[1]);
  EXPECT_EQ("small", seen_.ack_ids[1]);
}

}  // namespace
}  // namespace loadtest
