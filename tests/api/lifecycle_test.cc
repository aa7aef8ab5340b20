// Clean-up with rooms entered, and the library used again afterwards.
#include <gtest/gtest.h>

#include <unistd.h>

#include "api/api_client.h"
#include "vel_chatroom/vel_chatroom.h"

namespace apitest {
namespace {

class LifecycleApiTest : public ApiTest {
 protected:
  // True once the server holds no link any more.
  bool WaitNoLinks() {
    for (int i = 0; i < 500; ++i) {
      if (server_.Control("status").find("\"links\":0") != std::string::npos) return true;
      usleep(10 * 1000);
    }
    return false;
  }
};

TEST_F(LifecycleApiTest, CleanupWithRoomsEnteredThenInitAndEnterAgain) {
  ASSERT_TRUE(Enter(1, "alice"));
  ASSERT_TRUE(Enter(2, "bob"));
  ASSERT_TRUE(Enter(3, "carol"));
  // A relogin wait under way as well.
  ASSERT_EQ(server_.Control("close carol").rfind("ok", 0), 0u);
  ASSERT_TRUE(recorder_.WaitFor(Condition(3, 1)));

  vel_chatroom_cleanup();
  EXPECT_TRUE(WaitNoLinks());

  vel_chatroom_init();
  recorder_.Register();
  ASSERT_TRUE(Enter(1, "alice"));
  EXPECT_EQ(recorder_.Count(EnterStep(1, 5, 200)), 2u);
  vel_chatroom_send_msg(1, R"({"msg_type":0,"msg_attach":"again","client_msg_id":"l-1"})");
  EXPECT_TRUE(recorder_.WaitFor(
      [](const ApiEvent& e) { return e.kind == ApiEvent::kSendAck && e.code == 200; }));
  // Rooms of the earlier session are gone.
  QueryTag old_room{&recorder_, "old"};
  vel_chatroom_get_info_async(2, nullptr, ApiRecorder::OnQuery, &old_room);
  ApiEvent answer;
  ASSERT_TRUE(recorder_.WaitFor(Query("old"), &answer));
  EXPECT_EQ(answer.code, 20000);
}

TEST_F(LifecycleApiTest, CleanupWhileEntersAreUnderWayDoesNotHang) {
  ASSERT_TRUE(StartEnter(1, "alice"));
  ASSERT_TRUE(StartEnter(2, "bob"));
  vel_chatroom_cleanup();
  EXPECT_TRUE(WaitNoLinks());
  vel_chatroom_init();
  recorder_.Register();
  ASSERT_TRUE(Enter(3, "carol"));
}

}  // namespace
}  // namespace apitest
