// A lost link is reported and the room logs in again by itself; the clock
// runs 100 times faster, so the 15-second network checks take 150 ms.
#include <gtest/gtest.h>

#include "biz_chatroom/service/service_fixture.h"
#include "chatroom/api_session.h"
#include "chatroom/login_manager.h"
#include "vel_chatroom/vel_chatroom.h"

namespace apitest {
namespace {

// SetUp starts the link server before the chatroom library and its recorder, and TearDown takes
// the library down while the server is still there. Logins and link losses arrive as recorded
// events, so the tests wait on the recorder.
class ReloginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start(dir_.path()));
    vel_chatroom_init();
    recorder_.Register();
  }
  void TearDown() override {
    // The probe is set through a static function and would outlast this fixture object; left in
    // place it would answer network checks in later tests.
    vel_chatroom::LoginManager::SetNetworkProbeForTesting(nullptr);
    vel_chatroom_cleanup();
    server_.Stop();
  }

  // The tests wait for one match before closing the link and for two afterwards, so the first
  // login cannot pass for the second.
  static std::function<bool(const ApiEvent&)> Login(int64_t room) {
    return [room](const ApiEvent& e) {
      return e.kind == ApiEvent::kEnter && e.room_id == room && e.step == 5 && e.code == 200;
    };
  }

  svctest::TempDir dir_;
  svctest::LinkServer server_;
  ApiRecorder recorder_;
};

TEST_F(ReloginTest, ALostLinkIsReportedAndTheRoomEntersAgain) {
  std::string request = MakeEnterRequest({server_.address()}, "alice", 42);
  ASSERT_TRUE(vel_chatroom_enter(1, request.c_str(), nullptr));
  ASSERT_TRUE(recorder_.WaitCount(Login(1), 1));

  // rfind from position 0 is a prefix test: a result of 0 means the reply starts with "ok".
  EXPECT_EQ(server_.Control("close alice").rfind("ok", 0), 0u);
  EXPECT_TRUE(recorder_.WaitFor(
      [](const ApiEvent& e) { return e.kind == ApiEvent::kLinkCondition && e.detail == 1; }));
  ASSERT_TRUE(recorder_.WaitCount(Login(1), 2));

  // Logged in again: messages flow.
  vel_chatroom_send_msg(1, R"({"msg_type":0,"msg_attach":"back","client_msg_id":"r-1"})");
  EXPECT_TRUE(recorder_.WaitFor(
      [](const ApiEvent& e) { return e.kind == ApiEvent::kSendAck && e.code == 200; }));
}

TEST_F(ReloginTest, NoReloginWhileTheNetworkIsDown) {
  std::atomic<bool> alive{false};
  vel_chatroom::LoginManager::SetNetworkProbeForTesting([&](int64_t) { return alive.load(); });
  std::string request = MakeEnterRequest({server_.address()}, "alice", 42);
  ASSERT_TRUE(vel_chatroom_enter(1, request.c_str(), nullptr));
  ASSERT_TRUE(recorder_.WaitCount(Login(1), 1));

  server_.Control("close alice");
  // The loss must be seen before the quiet spell starts. 800 ms at 150 ms a check leaves room for
  // about five checks.
  ASSERT_TRUE(recorder_.WaitFor(
      [](const ApiEvent& e) { return e.kind == ApiEvent::kLinkCondition && e.detail == 1; }));
  // Several checks (150 ms each, scaled) find the network down.
  EXPECT_FALSE(recorder_.WaitCount(Login(1), 2, std::chrono::milliseconds(800)));
  alive = true;
  EXPECT_TRUE(recorder_.WaitCount(Login(1), 2));
}

}  // namespace
}  // namespace apitest
