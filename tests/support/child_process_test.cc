// The launcher every process-starting test relies on: what reaches the
// child, what comes back, and that no wait outlasts its bound.
#include "support/child_process.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// The shell takes the first argument after the script as $0. Its first `read` answers the
// greeting, and its second holds it alive until the input closes.
TEST(ChildProcess, ArgumentsEnvironmentAndInputReachTheChildAndItsStatusComesBack) {
  setenv("VEL_CHILD_SETTING", "ours", 1);
  setenv("VEL_CHILD_KEPT", "kept", 1);
  ChildOptions options;
  // One variable is overridden and the other only inherited, which checks both halves of the
  // merged environment.
  options.environment = {"VEL_CHILD_SETTING=its own"};
  ChildProcess child;
  ASSERT_TRUE(child.Start("/bin/sh",
                          {"-c", "echo \"$0|$VEL_CHILD_SETTING|$VEL_CHILD_KEPT\"; read line; "
                                 "echo \"got $line\"; read rest; exit 3",
                           "first argument"},
                          options));
  std::string line;
  ASSERT_TRUE(child.ReadLine(&line));
  EXPECT_EQ(line, "first argument|its own|kept");
  ASSERT_TRUE(child.WriteLine("hello"));
  ASSERT_TRUE(child.ReadLine(&line));
  EXPECT_EQ(line, "got hello");

  // Nothing more comes until the input closes: the read gives up on time.
  const auto asked = Clock::now();
  EXPECT_FALSE(child.ReadLine(&line, 100));
  // Far above the 100 ms asked for, to leave room for a slow machine, yet well below the default
  // wait of 10 seconds.
  EXPECT_LT(Clock::now() - asked, std::chrono::seconds(2));
  child.CloseInput();
  EXPECT_EQ(child.Wait(), 3);
  EXPECT_FALSE(child.running());
  unsetenv("VEL_CHILD_SETTING");
  unsetenv("VEL_CHILD_KEPT");
}

TEST(ChildProcess, StopKillsAChildThatIgnoresTheSignalOnceItsWaitIsOver) {
  ChildProcess child;
  // "ready" is printed after the trap is set; a signal sent before that line could still end the
  // shell.
  ASSERT_TRUE(child.Start("/bin/sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"}));
  std::string line;
  ASSERT_TRUE(child.ReadLine(&line));
  ASSERT_EQ(line, "ready");
  const auto stopped = Clock::now();
  EXPECT_EQ(child.Stop(SIGTERM, 200), -1) << "no exit of its own";
  EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(2));
  EXPECT_FALSE(child.running());
  // The raw status outlives the reaping and shows that the final SIGKILL, not an exit, ended the
  // child.
  EXPECT_TRUE(WIFSIGNALED(child.wait_status()));
}

TEST(RunProgram, KeepsOutputAndErrorApartAndReportsHowTheProgramEnded) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    int status;
    const char* out;
    const char* err;
  };
  // A program that cannot be run still forks, so it reports the child's 127; `$$` is the shell's
  // own pid, so that case ends by signal and gives -1.
  const Case cases[] = {
      {"both streams", "/bin/sh", {"-c", "echo out; echo err >&2; exit 4"}, 4, "out\n", "err\n"},
      {"no such program", "/nonexistent/program", {}, 127, "", ""},
      {"killed", "/bin/sh", {"-c", "kill -KILL $$"}, -1, "", ""},
  };
  for (const Case& c : cases) {
    RunResult run = RunProgram(c.program, c.args);
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_EQ(run.err, c.err) << c.name;
  }
}

}  // namespace
}  // namespace testsupport
