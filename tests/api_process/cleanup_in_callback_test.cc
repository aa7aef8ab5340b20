// vel_chatroom_cleanup called from inside a callback is refused: it would
// wait for the thread it runs on and free what its caller still uses. The
// library goes on as before, and the application's own clean-up afterwards
// leaves no thread behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "api/api_client.h"
#include "support/process_threads.h"
#include "vel_chatroom/vel_chatroom.h"

namespace apitest {
namespace {

using testsupport::ThreadCount;

// Threads take a moment to leave the task list after they are joined.
bool ThreadCountBecomes(int expected) {
  for (int i = 0; i < 200; ++i) {
    if (ThreadCount() == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

struct CallbackCase {
  const char* name;
  bool room_thread;  // from enter step 5 on the room's thread, else step 1 on ours
};

class CleanupInCallbackTest : public ApiTest,
                              public ::testing::WithParamInterface<CallbackCase> {};

TEST_P(CleanupInCallbackTest, IsRefusedAndTheLaterCleanupLeavesNoThread) {
  // A sanitizer's runtime starts a helper thread of its own with the first
  // thread made: counted from after that.
  std::thread([] {}).join();
  const int baseline = ThreadCount();
  std::atomic<int> refused{0};
  const int step = GetParam().room_thread ? 5 : 1;
  recorder_.SetHook([&](const ApiEvent& e) {
    if (e.kind != ApiEvent::kEnter || e.step != step) return;
    const auto start = std::chrono::steady_clock::now();
    vel_chatroom_cleanup();
    if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(200)) ++refused;
  });
  if (GetParam().room_thread) {
    ASSERT_TRUE(Enter(1, "alice"));
  } else {
    // Undecodable: step 1 reports 20000 inside the call. A room enters
    // first, so that there are threads the clean-up could have stopped.
    ASSERT_TRUE(Enter(2, "bob"));
    EXPECT_FALSE(vel_chatroom_enter(1, "not an enter request", nullptr));
  }
  EXPECT_EQ(refused, 1);
  recorder_.SetHook(nullptr);

  // Everything still runs: the room answers.
  const int64_t room = GetParam().room_thread ? 1 : 2;
  vel_chatroom_send_msg(room, R"({"msg_type":0,"msg_attach":"after","client_msg_id":"c-1"})");
  EXPECT_TRUE(recorder_.WaitFor(
      [](const ApiEvent& e) { return e.kind == ApiEvent::kSendAck && e.code == 200; }));
  EXPECT_NE(testsupport::ReadFile(dir_.path() + "/data/vel_chatroom/VEL/vel_chatroom.log")
                .find("vel_chatroom_cleanup inside a callback is ignored"),
            std::string::npos);

  vel_chatroom_cleanup();
  EXPECT_TRUE(ThreadCountBecomes(baseline)) << ThreadCount() << " threads, " << baseline
                                            << " before";
  vel_chatroom_init();
  recorder_.Register();
}

INSTANTIATE_TEST_SUITE_P(Threads, CleanupInCallbackTest,
                         ::testing::Values(CallbackCase{"RoomThread", true},
                                           CallbackCase{"ApplicationThread", false}),
                         [](const ::testing::TestParamInfo<CallbackCase>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace apitest
