// While the network is down a lost room waits and is not entered again;
// once it is up the room logs in. The network check is replaced through the
// login manager's test hook, which only an internal program can reach. The
// clock runs 100 times faster: a 15-second check takes 150 ms.
#include <gtest/gtest.h>

#include <atomic>

#include "api/api_client.h"
#include "chatroom/login_manager.h"
#include "vel_chatroom/vel_chatroom.h"

namespace apitest {
namespace {

constexpr int64_t kAlice = 1;

class NetworkProbeTest : public ApiTest {
 protected:
  void TearDown() override {
    vel_chatroom::LoginManager::SetNetworkProbeForTesting(nullptr);
    ApiTest::TearDown();
  }
};

TEST_F(NetworkProbeTest, NoReloginWhileTheNetworkIsDown) {
  std::atomic<bool> alive{false};
  vel_chatroom::LoginManager::SetNetworkProbeForTesting([&](int64_t) { return alive.load(); });
  ASSERT_TRUE(Enter(kAlice, "alice"));

  server_.Control("close alice");
  ASSERT_TRUE(recorder_.WaitFor(Condition(kAlice, 1)));
  // Several checks find the network down.
  EXPECT_FALSE(recorder_.WaitCount(EnterStep(kAlice, 5, 200), 2, std::chrono::milliseconds(800)));
  EXPECT_EQ(recorder_.Count(AnyEnterStep(kAlice, 2)), 1u);
  alive = true;
  EXPECT_TRUE(recorder_.WaitCount(EnterStep(kAlice, 5, 200), 2));
}

}  // namespace
}  // namespace apitest
