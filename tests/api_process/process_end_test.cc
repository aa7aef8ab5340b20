// An application that ends its process without vel_chatroom_cleanup: by
// returning from main, by exit() from its own thread or from inside a
// library callback, or by quick_exit. The process must end at once with its
// status, and the library must write nothing once teardown has begun.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/api_client.h"
#include "support/child_process.h"
#include "support/link_server_process.h"

namespace apitest {
namespace {

using Clock = std::chrono::steady_clock;

// Real time allowed from the application's last step to the process's end.
constexpr int kEndWithinMs = 2000;
// Real time allowed for the application's next line.
constexpr int kLineWaitMs = 15000;

struct EndCase {
  const char* mode;
  int status;
  bool enters;
  bool floods;       // the server floods the room before the end
  bool after_hooks;  // the process's exit steps run (not for quick_exit)
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.mode; }

class ProcessEndTest : public ::testing::TestWithParam<EndCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start(dir_.path())); }
  void TearDown() override { server_.Stop(); }

  testsupport::TempDir dir_;
  testsupport::LinkServer server_;
};

TEST_P(ProcessEndTest, EndsAtOnceWithItsStatusAndWritesNothingAfterwards) {
  const EndCase& c = GetParam();
  EnterRequest request;
  request.links = {server_.address()};
  const std::string text = MintEnterRequest(request);
  ASSERT_FALSE(text.empty());
  const std::string log_file =
      std::string(std::getenv("XDG_DATA_HOME")) + "/vel_chatroom/VEL/vel_chatroom.log";

  // The fixture application, its standard output read line by line.
  testsupport::ChildProcess app;
  testsupport::ChildOptions options;
  options.input_pipe = false;
  ASSERT_TRUE(app.Start(VEL_PROCESS_END_APP, {c.mode, std::to_string(c.status), text, log_file},
                        options));
  std::string line;
  if (c.enters && std::string(c.mode) != "exit-in-enter-callback") {
    ASSERT_TRUE(app.ReadLine(&line, kLineWaitMs));
    ASSERT_EQ(line, "entered");
  }
  if (c.floods) {
    ASSERT_EQ(server_.Control("flood " + std::to_string(request.server_room) + " 20000").rfind("ok", 0),
              0u);
  }
  ASSERT_TRUE(app.ReadLine(&line, kLineWaitMs));
  ASSERT_EQ(line, "ending");
  const auto ending = Clock::now();

  const int code = app.Wait(kEndWithinMs);
  ASSERT_FALSE(app.running()) << c.mode << ": the process hangs in its end";
  EXPECT_LT(Clock::now() - ending, std::chrono::milliseconds(kEndWithinMs));
  ASSERT_TRUE(WIFEXITED(app.wait_status())) << "ended by signal " << WTERMSIG(app.wait_status());
  EXPECT_EQ(code, c.status);
  // The rest of the output, once the process has ended.
  std::string rest;
  while (app.ReadSome(&rest, testsupport::kChildWaitMs)) continue;
  if (c.after_hooks) {
    EXPECT_EQ(rest, "log-quiet\n");
  }
  if (c.enters) {
    EXPECT_EQ(access(log_file.c_str(), F_OK), 0) << "the room logged nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ProcessEndTest,
    ::testing::Values(EndCase{"return-after-enter", 5, true, false, true},
                      EndCase{"exit-after-enter", 3, true, false, true},
                      EndCase{"exit-after-leave", 4, true, false, true},
                      EndCase{"exit-in-enter-callback", 7, true, false, true},
                      EndCase{"exit-while-receiving", 6, true, true, true},
                      EndCase{"quick-exit-after-enter", 8, true, false, false},
                      EndCase{"exit-without-room", 9, false, false, true}),
    [](const ::testing::TestParamInfo<EndCase>& param) {
      std::string name = param.param.mode;
      for (char& ch : name) {
        if (ch == '-') ch = '_';
      }
      return name;
    });

}  // namespace
}  // namespace apitest
