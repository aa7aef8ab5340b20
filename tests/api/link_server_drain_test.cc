// A link server that drains on SIGTERM, seen by library clients through
// the public interface: their rooms log in again to the next link server
// of their enter request and go on there. The clock runs 100 times faster
// here, so the relogin takes milliseconds.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "api/api_client.h"
#include "support/child_process.h"
#include "vel_chatroom/vel_chatroom.h"

namespace apitest {
namespace {

constexpr int kLoginSid = 13;
constexpr int kLoginCid = 2;

class LinkServerDrainTest : public ApiTest {};

TEST_F(LinkServerDrainTest, RoomsOfADrainedServerLogInToTheNextServerAndSendThere) {
  constexpr int64_t kRooms = 3;
  // The first server of every request; the fixture's server is the second.
  const uint16_t first_port = testsupport::FreePort();
  // Started here rather than by the fixture, so that the test sends it the
  // signal and reads its exit status.
  testsupport::ChildProcess first;
  testsupport::ChildOptions options;
  options.input_pipe = false;
  ASSERT_TRUE(first.Start(testsupport::ToolPath("vel_link_server", "VEL_LINK_SERVER"),
                          {"--port", std::to_string(first_port), "--threads", "2", "--quiet"},
                          options));
  ASSERT_TRUE(testsupport::WaitForListener(first_port));
  const std::vector<std::string> links = {"127.0.0.1:" + std::to_string(first_port),
                                          server_.address()};
  for (int64_t room = 1; room <= kRooms; ++room) {
    ASSERT_TRUE(Enter(room, "member-" + std::to_string(room), links)) << room;
  }
  ASSERT_TRUE(server_.Frames("recv", kLoginSid, kLoginCid).empty())
      << "the rooms did not start on the first server";

  // Real time: the drain itself does not wait for protocol time.
  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(0, first.Stop(SIGTERM, 5000)) << "no clean exit on SIGTERM";
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2));

  for (int64_t room = 1; room <= kRooms; ++room) {
    EXPECT_TRUE(recorder_.WaitCount(EnterStep(room, 5, 200), 2)) << "room " << room;
  }
  EXPECT_TRUE(server_.WaitFrames("recv", kLoginSid, kLoginCid, kRooms));
  vel_chatroom_send_msg(2, R"({"msg_type":0,"msg_attach":"after the drain","client_msg_id":"d-1"})");
  EXPECT_TRUE(recorder_.WaitFor([](const ApiEvent& e) {
    return e.kind == ApiEvent::kSendAck && e.room_id == 2 && e.code == 200;
  }));
}

}  // namespace
}  // namespace apitest
