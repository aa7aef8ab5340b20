// vel_chat as a user meets it: the demo and a short interactive session,
// each against a reference server the client starts itself.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/link_server_process.h"
#include "tools/link_test_client.h"
#include "vel_chatroom/vel_chatroom.h"

namespace tools_test {
namespace {

// The relogin waits 17 s of library time; at this scale the demo takes a
// few seconds.
constexpr char kTimeScale[] = "20";
constexpr int kRunLimitMs = 120000;

std::string ChatPath() {
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "tools" / "vel_chat").string();
}

struct ChatRun {
  int status = -1;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Runs vel_chat with the library's folders in `home`, `input` on its
// stdin, killed after kRunLimitMs. The end of input is a /quit, so with
// `hold_until` set stdin stays open until its output holds that text (the
// end of what the input provokes) or the time limit passes.
ChatRun RunChat(const std::vector<std::string>& args, const std::string& home,
                const std::string& input, const std::string& hold_until = std::string()) {
  ChatRun run;
  testsupport::ChildOptions options;
  options.environment = {"VEL_CHATROOM_TIME_SCALE=" + std::string(kTimeScale),
                         "XDG_DATA_HOME=" + home, "HOME=" + home,
                         "VEL_CHATROOM_COMMON_DATA_DIR=" + home, "USER=tester"};
  options.errors = testsupport::ChildErrors::kToFile;
  options.error_file = home + "/vel_chat.stderr";
  testsupport::ChildProcess chat;
  if (!chat.Start(ChatPath(), args, options)) return run;
  if (!input.empty()) chat.Write(input);
  if (hold_until.empty()) chat.CloseInput();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunLimitMs);
  auto left_ms = [&deadline] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now())
        .count();
  };
  // Until the output ends (the client exits) or the limit passes.
  while (left_ms() > 0 && chat.ReadSome(&run.out, static_cast<int>(left_ms()))) {
    if (!hold_until.empty() && run.out.find(hold_until) != std::string::npos) chat.CloseInput();
  }
  chat.CloseInput();
  run.timed_out = left_ms() <= 0;
  run.status = run.timed_out ? chat.Stop(SIGKILL) : chat.Wait(kRunLimitMs);
  run.err = testsupport::ReadFile(options.error_file);
  std::filesystem::remove(options.error_file);
  return run;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Index of the first line at or after `from` that matches, or -1.
int Find(const std::vector<std::string>& lines, const std::string& pattern, int from = 0) {
  std::regex re(pattern);
  for (size_t i = static_cast<size_t>(from < 0 ? 0 : from); i < lines.size(); ++i) {
    if (std::regex_search(lines[i], re)) return static_cast<int>(i);
  }
  return -1;
}

// Every callback line starts with the seconds and the thread, "NAME/ID".
std::string OnThread(const std::string& thread, const std::string& event) {
  return "^ +[0-9]+\\.[0-9]{3}  " + thread + "/[0-9]+ +" + event;
}

class ChatDemoTest : public ::testing::Test {
 protected:
  TempDir home_;
};

TEST_F(ChatDemoTest, DemoRunsEveryStepItClaimsAndEndsCleanly) {
  ChatRun run = RunChat({"--demo"}, home_.path(), "");
  ASSERT_FALSE(run.timed_out) << run.out << run.err;
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  SCOPED_TRACE(run.out);

  // Both members enter: step 2 and 5 on the room thread, step 3 and the
  // connected link on the link thread.
  for (const char* who : {"room 1 \\(alice\\)", "room 2 \\(bob\\)"}) {
    const std::string room = who;
    int step2 = Find(lines, OnThread("VEL_Room", room + "  enter step 2 .*: 200"));
    int step3 = Find(lines, OnThread("LinkNioThread", room + "  enter step 3 .*: 200"), step2);
    int link0 = Find(lines, OnThread("LinkNioThread", room + "  link condition 0"), step2);
    int step5 = Find(lines, OnThread("VEL_Room", room + "  enter step 5 \\(login\\): 200"), step3);
    EXPECT_GE(step2, 0) << room;
    EXPECT_GT(step3, step2) << room;
    EXPECT_GT(link0, step2) << room;
    EXPECT_GT(step5, step3) << room;
    EXPECT_GE(Find(lines, "room 4242", step5), step5 + 1) << room;
  }

  // The conversation: each member receives the other's words with sender
  // and time; each sender gets its acknowledgement.
  const char* said[][2] = {
      {"room 2 \\(bob\\)", "alice \\(Alice\\): Hi Bob, welcome to the room\\."},
      {"room 1 \\(alice\\)", "bob \\(Bob\\): Hello Alice! Glad to be here\\."},
      {"room 2 \\(bob\\)", "alice \\(Alice\\): Everything we say is acknowledged"},
  };
  for (const auto& s : said) {
    EXPECT_GE(Find(lines, OnThread("VEL_Room", std::string(s[0]) +
                                                   "  message \\[[0-9:.]{12}\\] " + s[1])),
              0)
        << s[1];
  }
  EXPECT_GE(Find(lines, "room 1 \\(alice\\)  message acknowledged: 200 \\(ok\\), \"Hi Bob"), 0);
  EXPECT_GE(Find(lines, OnThread("VEL_Room", "room 2 \\(bob\\)  notification: Alice pinned a topic")),
            0);

  // The query results, readable.
  EXPECT_GE(Find(lines, "room 1 \\(alice\\)  room info: 200 \\(ok\\): room 4242( \"[^\"]*\")?, created by alice, 2 online"),
            0);
  int members = Find(lines, "room 2 \\(bob\\)  members: 200 \\(ok\\)$");
  ASSERT_GE(members, 0);
  EXPECT_GE(Find(lines, "^ +alice \\(Alice\\): creator, online", members), members + 1);
  EXPECT_GE(Find(lines, "^ +bob \\(Bob\\): member, online", members), members + 1);
  int history = Find(lines, "room 1 \\(alice\\)  history: 200 \\(ok\\)$");
  ASSERT_GE(history, 0);
  EXPECT_EQ(Find(lines, "^ +\\[[0-9:.]{12}\\] alice \\(Alice\\) notification: Alice pinned",
                 history), history + 1);
  EXPECT_GE(Find(lines, "^ +\\[[0-9:.]{12}\\] bob \\(Bob\\): Hello Alice", history), history + 1);
  int by_id = Find(lines, "room 1 \\(alice\\)  members by id: 200 \\(ok\\)$");
  ASSERT_GE(by_id, 0);
  EXPECT_EQ(Find(lines, "^ +bob \\(Bob\\): member", by_id), by_id + 1);
  EXPECT_GE(Find(lines, "room 1 \\(alice\\)  member attribute: 200 \\(ok\\): bob \\(Bob\\): manager"),
            0);
  // A room never entered is answered inside the call, on the caller's thread.
  EXPECT_GE(Find(lines, OnThread("main", "room 3 \\(never entered\\)  room info: 20000 ")), 0);

  // The link loss: condition 1 on the room thread, then a new login, and
  // bob is heard again.
  int lost = Find(lines, OnThread("VEL_Room", "room 2 \\(bob\\)  link condition 1 "));
  ASSERT_GE(lost, 0);
  int relogin = Find(lines, "room 2 \\(bob\\)  enter step 5 \\(login\\): 200", lost);
  EXPECT_GT(relogin, lost);
  EXPECT_GT(Find(lines, "room 2 \\(bob\\)  link condition 0", lost), lost);
  EXPECT_GT(Find(lines, "room 1 \\(alice\\)  message .* bob \\(Bob\\): I'm back", relogin), relogin);

  // Both leave with reason 0; the library and the server end cleanly.
  int bob_exit = Find(lines, OnThread("VEL_Room", "room 2 \\(bob\\)  exit: 200 \\(ok\\), reason 0"), relogin);
  int alice_exit = Find(lines, OnThread("VEL_Room", "room 1 \\(alice\\)  exit: 200 \\(ok\\), reason 0"), relogin);
  EXPECT_GT(bob_exit, relogin);
  EXPECT_GT(alice_exit, bob_exit);
  int cleanup = Find(lines, "vel_chatroom_cleanup\\(\\)", alice_exit);
  EXPECT_GT(cleanup, alice_exit);
  EXPECT_GT(Find(lines, "reference link server stopped \\(status 0\\)", cleanup), cleanup);
  EXPECT_GE(Find(lines, "^demo complete$"), 0);
  EXPECT_EQ(Find(lines, "demo step failed"), -1);
}

TEST_F(ChatDemoTest, SessionRunsTypedLinesAndCommandsThenQuits) {
  const std::string input =
      "hello, anyone here?\n"
      "/info\n"
      "/members\n"
      "/who tester nobody\n"
      "/history 5\n"
      "/attr tester mute off\n"
      "/mute nobody 30\n"
      "/kick nobody\n"
      "/proxy socks5\n"
      "/proxy none\n"
      "/bogus\n"
      "/quit\n";
  ChatRun run = RunChat({"--room", "7", "--nick", "Tess"}, home_.path(), input);
  ASSERT_FALSE(run.timed_out) << run.out << run.err;
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  SCOPED_TRACE(run.out);

  EXPECT_GE(Find(lines, "started the reference link server on 127\\.0\\.0\\.1:[0-9]+"), 0);
  EXPECT_GE(Find(lines, "room 1 \\(tester\\)  enter step 5 \\(login\\): 200"), 0);
  EXPECT_GE(Find(lines, "message acknowledged: 200 \\(ok\\), \"hello, anyone here\\?\""), 0);
  EXPECT_GE(Find(lines, "room info: 200 \\(ok\\): room 7( \"[^\"]*\")?, created by tester, 1 online"), 0);
  int members = Find(lines, "  members: 200 \\(ok\\)$");
  ASSERT_GE(members, 0);
  EXPECT_EQ(Find(lines, "^ +tester \\(Tess\\): creator, online", members), members + 1);
  EXPECT_GE(Find(lines, "  members by id: 200 \\(ok\\)$"), 0);
  int history = Find(lines, "  history: 200 \\(ok\\)$");
  ASSERT_GE(history, 0);
  EXPECT_EQ(Find(lines, "tester \\(Tess\\): hello, anyone here\\?", history), history + 1);
  EXPECT_GE(Find(lines, "member attribute: 200 \\(ok\\): tester \\(Tess\\): creator"), 0);
  // Server refusals come back readable, not as failures of the client.
  EXPECT_GE(Find(lines, "temporary mute: 404 \\(not found\\)"), 0);
  EXPECT_GE(Find(lines, "kick: [0-9]+ "), 0);
  EXPECT_GE(Find(lines, "usage: /proxy"), 0);
  EXPECT_GE(Find(lines, "proxy cleared"), 0);
  EXPECT_GE(Find(lines, "unknown command /bogus"), 0);
  EXPECT_GE(Find(lines, "room 1 \\(tester\\)  exit: 200 \\(ok\\), reason 0"), 0);
}

TEST_F(ChatDemoTest, BadOptionsExitWithStatusTwo) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"--server", "nohost"}, {"--bogus"}, {"--room"}}) {
    ChatRun run = RunChat(args, home_.path(), "");
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_NE(run.err.find("Try vel_chat --help."), std::string::npos) << args[0];
  }
}

// Typed lines are cleaned and checked; the statuses tell how the session
// ended: the server blacklisting (and so kicking) us is not a normal end.
TEST_F(ChatDemoTest, SessionCleansLinesChecksCommandsAndEndsNonZeroWhenKicked) {
  const std::string input =
      "hi\x1b[31m there\x07\n"
      "/json maybe\n"
      "/help\n"
      "/attr tester blacklist on\n";
  // Input stays open until the kick-out is shown: an end of input before it
  // would leave the room first.
  ChatRun run = RunChat({"--room", "8"}, home_.path(), input, "reason 5 (in blacklist)");
  ASSERT_FALSE(run.timed_out) << run.out << run.err;
  const std::vector<std::string> lines = Lines(run.out);
  SCOPED_TRACE(run.out);
  EXPECT_EQ(run.status, 3) << "kicked out: " << run.err;
  EXPECT_GE(Find(lines, "control characters removed"), 0);
  EXPECT_GE(Find(lines, "message acknowledged: 200 \\(ok\\), \"hi\\[31m there\"$"), 0);
  EXPECT_GE(Find(lines, "usage: /json \\[on\\|off\\]"), 0);
  EXPECT_LT(Find(lines, "raw JSON (on|off)"), 0) << "a bad value switches nothing";
  // One line per command.
  for (const char* command : {"/members", "/history", "/info", "/who", "/attr", "/kick", "/mute",
                              "/proxy", "/notify", "/json", "/help", "/quit"}) {
    EXPECT_GE(Find(lines, std::string("  ") + command + " "), 0) << command;
  }
  EXPECT_GE(Find(lines, "exit: 200 \\(ok\\), reason 5 \\(in blacklist\\)"), 0);
}

TEST_F(ChatDemoTest, EnterFailuresWaitForTheLibraryAndSayWhatFailed) {
  // No link server: the library's three rounds, then its verdict.
  const std::string nowhere = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  ChatRun unreachable = RunChat({"--server", nowhere}, home_.path(), "");
  ASSERT_FALSE(unreachable.timed_out);
  EXPECT_EQ(unreachable.status, 1);
  const std::vector<std::string> lines = Lines(unreachable.out);
  int rounds = 0;
  for (const std::string& line : lines) rounds += line.find("link condition 1 (") != std::string::npos;
  EXPECT_EQ(rounds, 3) << unreachable.out;
  EXPECT_NE(unreachable.err.find("the link failed for good (enter step 3: 10001, no link server "
                                 "could be reached)"),
            std::string::npos)
      << unreachable.err;

  // A request that is not one: step 1 says so, not "no such room".
  ChatRun unreadable = RunChat({"--request", "00ff00ff"}, home_.path(), "");
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_NE(unreadable.out.find("enter step 1 (enter request prepared): 20000 (enter request "
                                "cannot be decrypted or read)"),
            std::string::npos)
      << unreadable.out;
  EXPECT_EQ(unreadable.out.find("no such room"), std::string::npos) << unreadable.out;
}

TEST_F(ChatDemoTest, EveryToolPrintsItsVersion) {
  const std::string tools = std::filesystem::path(ChatPath()).parent_path().string();
  for (const char* tool : {"vel_chat", "vel_enter_token", "vel_link_server"}) {
    std::string out;
    ASSERT_TRUE(testsupport::RunForOutput({tools + "/" + tool, "--version"}, &out)) << tool;
    EXPECT_EQ(out.rfind(std::string(tool) + " " VEL_CHATROOM_VERSION_STRING, 0), 0u) << out;
  }
}

}  // namespace
}  // namespace tools_test
