// Entry points called where the library calls the application: an enter
// from inside the exit callback, and a clean-up while a room's thread has a
// long queue of work.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "api/api_client.h"
#include "vel_chatroom/vel_chatroom.h"

namespace apitest {
namespace {

class ReentryApiTest : public ApiTest {
 protected:
  std::string Request(const std::string& account) {
    EnterRequest request;
    request.links = {server_.address()};
    request.account = account;
    return MintEnterRequest(request);
  }

  // True once a message sent to `room` is acknowledged with 200.
  bool RoomAnswers(int64_t room) {
    const size_t before = recorder_.Count(
        [](const ApiEvent& e) { return e.kind == ApiEvent::kSendAck && e.code == 200; });
    vel_chatroom_send_msg(room, R"({"msg_type":0,"msg_attach":"still here","client_msg_id":"r-1"})");
    return recorder_.WaitCount(
        [](const ApiEvent& e) { return e.kind == ApiEvent::kSendAck && e.code == 200; },
        before + 1);
  }
};

struct ExitCase {
  const char* name;
  bool logged_in;  // the exit callback runs on the room's thread, else inside vel_chatroom_exit
};

class EnterFromExitCallbackTest : public ReentryApiTest,
                                  public ::testing::WithParamInterface<ExitCase> {};

TEST_P(EnterFromExitCallbackTest, EntersTheRoomAgainAndTheRoomStays) {
  if (GetParam().logged_in) {
    ASSERT_TRUE(Enter(1, "alice"));
  } else {
    // Nothing listens there: the room stays not logged in.
    ASSERT_TRUE(StartEnter(1, "alice", {"127.0.0.1:" + std::to_string(testsupport::FreePort())}));
  }
  const std::string request = Request("alice");
  ASSERT_FALSE(request.empty());
  std::atomic<int> entered{-1};
  recorder_.SetHook([&](const ApiEvent& e) {
    int none = -1;
    if (e.kind == ApiEvent::kExit && e.room_id == 1 && entered.compare_exchange_strong(none, 0)) {
      entered = vel_chatroom_enter(1, request.c_str(), nullptr) ? 1 : 0;
    }
  });
  const size_t logins = recorder_.Count(EnterStep(1, 5, 200));
  vel_chatroom_exit(1);
  ApiEvent exit;
  ASSERT_TRUE(recorder_.WaitFor(ExitOf(1), &exit));
  EXPECT_EQ(exit.code, GetParam().logged_in ? 200 : 20001);
  EXPECT_EQ(entered, 1);
  ASSERT_TRUE(recorder_.WaitCount(EnterStep(1, 5, 200), logins + 1));
  recorder_.SetHook(nullptr);
  // The left room's tear-down ran meanwhile; it ended the old core only.
  EXPECT_TRUE(RoomAnswers(1));
}

INSTANTIATE_TEST_SUITE_P(Exits, EnterFromExitCallbackTest,
                         ::testing::Values(ExitCase{"ServerAnsweredExit", true},
                                           ExitCase{"RoomNotLoggedIn", false}),
                         [](const ::testing::TestParamInfo<ExitCase>& param) {
                           return std::string(param.param.name);
                         });

TEST_F(ReentryApiTest, CleanupReturnsAtOnceWhateverTheRoomHasQueued) {
  ASSERT_TRUE(Enter(1, "alice"));
  std::atomic<int> received{0};
  // Each message costs the room's thread real time, so the flood queues up.
  recorder_.SetHook([&](const ApiEvent& e) {
    if (e.kind != ApiEvent::kReceive) return;
    ++received;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  ASSERT_EQ(server_.Control("flood 42 20000").rfind("ok", 0), 0u);
  // By then the room's thread has thousands of messages queued (the link
  // holds its reading at a few thousand).
  for (int i = 0; i < 1000 && received < 150; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(received, 150);

  const auto start = std::chrono::steady_clock::now();
  vel_chatroom_cleanup();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(1));
  // The queue was dropped, not worked off.
  EXPECT_LT(received, 10000);
  recorder_.SetHook(nullptr);

  vel_chatroom_init();
  recorder_.Register();
  ASSERT_TRUE(Enter(2, "bob"));
}

}  // namespace
}  // namespace apitest
