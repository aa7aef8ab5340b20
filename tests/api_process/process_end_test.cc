// An application that ends its process without vel_chatroom_cleanup: by
// returning from main, by exit() from its own thread or from inside a
// library callback, or by quick_exit. The process must end at once with its
// status, and the library must write nothing once teardown has begun.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/api_client.h"
#include "support/link_server_process.h"

namespace apitest {
namespace {

using Clock = std::chrono::steady_clock;

// Real time allowed from the application's last step to the process's end.
constexpr auto kEndWithin = std::chrono::seconds(2);

// The fixture application as a child process, its standard output read
// line by line.
class App {
 public:
  ~App() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  bool Start(const std::vector<std::string>& args) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
    std::vector<std::string> all = {VEL_PROCESS_END_APP};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(pipe_fds[1], STDOUT_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(pipe_fds[1]);
    out_ = pipe_fds[0];
    return pid_ > 0;
  }

  // The next line, or false when none came within `wait`.
  bool ReadLine(std::string* line, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        *line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[512];
      ssize_t n = read(out_, buffer, sizeof(buffer));
      if (n <= 0) return false;
      pending_.append(buffer, static_cast<size_t>(n));
    }
  }

  // Waits for the process to end; false (and the process killed) when it
  // is still there after `wait`.
  bool WaitEnd(std::chrono::milliseconds wait, int* status) {
    const auto deadline = Clock::now() + wait;
    while (Clock::now() < deadline) {
      pid_t done = waitpid(pid_, status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return true;
      }
      usleep(5 * 1000);
    }
    return false;
  }

  // The rest of the output, once the process has ended.
  std::string Rest() {
    std::string rest = pending_;
    char buffer[512];
    ssize_t n;
    while ((n = read(out_, buffer, sizeof(buffer))) > 0) rest.append(buffer, static_cast<size_t>(n));
    return rest;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;
};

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

  App app;
  ASSERT_TRUE(app.Start({c.mode, std::to_string(c.status), text, log_file}));
  std::string line;
  if (c.enters && std::string(c.mode) != "exit-in-enter-callback") {
    ASSERT_TRUE(app.ReadLine(&line, std::chrono::seconds(15)));
    ASSERT_EQ(line, "entered");
  }
  if (c.floods) {
    ASSERT_EQ(server_.Control("flood " + std::to_string(request.server_room) + " 20000").rfind("ok", 0),
              0u);
  }
  ASSERT_TRUE(app.ReadLine(&line, std::chrono::seconds(15)));
  ASSERT_EQ(line, "ending");
  const auto ending = Clock::now();

  int status = 0;
  ASSERT_TRUE(app.WaitEnd(kEndWithin, &status)) << c.mode << ": the process hangs in its end";
  EXPECT_LT(Clock::now() - ending, kEndWithin);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), c.status);
  const std::string rest = app.Rest();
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
