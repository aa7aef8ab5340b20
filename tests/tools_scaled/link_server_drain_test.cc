// A link server that drains on SIGTERM, seen by library clients through
// the public interface: their rooms log in again to the next link server
// of their enter request and go on there. The clock runs 100 times faster
// here, so the relogin takes milliseconds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api/api_client.h"
#include "vel_chatroom/vel_chatroom.h"

namespace apitest {
namespace {

constexpr int kLoginSid = 13;
constexpr int kLoginCid = 2;

// A second server, started here rather than by the fixture, so that the
// test sends it the signal and reads its exit status.
class StoppableServer {
 public:
  ~StoppableServer() {
    if (pid_ > 0) Stop(SIGKILL, 5000);
  }

  bool Start(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid_ > 0;
  }

  // Sends `signal`; the exit status, or -1 when the server did not exit
  // within `wait_ms` (it is then killed).
  int Stop(int signal, int wait_ms) {
    kill(pid_, signal);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

class LinkServerDrainTest : public ApiTest {};

TEST_F(LinkServerDrainTest, RoomsOfADrainedServerLogInToTheNextServerAndSendThere) {
  constexpr int64_t kRooms = 3;
  // The first server of every request; the fixture's server is the second.
  const uint16_t first_port = testsupport::FreePort();
  StoppableServer first;
  ASSERT_TRUE(first.Start({testsupport::ToolPath("vel_link_server", "VEL_LINK_SERVER"), "--port",
                           std::to_string(first_port), "--threads", "2", "--quiet"}));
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
