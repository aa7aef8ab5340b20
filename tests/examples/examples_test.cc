// The example programs and the README's tour, built as an application
// builds them, run against the reference server as a user runs them; enter
// requests made with the command line the documents show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api_client.h"
#include "examples/example_process.h"
#include "support/link_server_process.h"
#include "vel_chatroom/vel_chatroom.h"

namespace exampletest {
namespace {

// Real time, and given to each wait separately: the echo bot may take 30 s to become ready and
// another 30 s to end.
constexpr int kRunLimitMs = 30000;
constexpr char kMicrosocks[] = "/usr/bin/microsocks";

// The documents' command: no key option, so the request carries whatever
// vel_enter_token puts in by default.
std::string DocumentedRequest(const std::string& link, const std::string& account) {
  // The tool's output is passed on as a single argument, so its final newlines are cut; a failed
  // run comes back as an empty string.
  std::string out;
  if (!testsupport::RunForOutput({testsupport::ToolPath("vel_enter_token", "VEL_ENTER_TOKEN"),
                                  "--link", link, "--account", account, "--token", "t", "--room",
                                  "42"},
                                 &out)) {
    return "";
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Compares whole lines: "ready" is found in "ready\n" but not in "not ready\n", nor while its
// newline is missing.
bool HasLine(const std::string& output, const std::string& line) {
  return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

// The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
size_t CountOf(const std::string& output, const std::string& text) {
  size_t count = 0;
  for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) {
    ++count;
  }
  return count;
}

// A reference server and the library of the test process (for the peers
// some examples need); each example gets a data folder of its own.
class ExampleTest : public apitest::ApiTest {
 protected:
  std::string DataHome(const std::string& name) { return dir_.path() + "/" + name; }
};

TEST_F(ExampleTest, DocumentedEnterRequestEntersTheDefaultServer) {
  const std::string request = DocumentedRequest(server_.address(), "alice");
  ASSERT_FALSE(request.empty());
  ASSERT_TRUE(vel_chatroom_enter(1, request.c_str(), nullptr));
  apitest::ApiEvent login;
  // Waits for the login step with any code, so that a refused login shows its code below instead
  // of only a time-out.
  ASSERT_TRUE(recorder_.WaitFor(apitest::AnyEnterStep(1, 5), &login));
  EXPECT_EQ(200, login.code) << "the request's key is the one the server holds";
  EXPECT_EQ("alice", login.json["my_info"]["account_id"].asString());
}

TEST_F(ExampleTest, ReadmeTourRunsAsWritten) {
  std::string out;
  int status = RunExample({VEL_EXAMPLE_README_TOUR, DocumentedRequest(server_.address(), "alice")},
                          DataHome("tour"), kRunLimitMs, &out);
  ASSERT_EQ(0, status) << out;
  for (const char* line : {"room 1: enter step 5: 200", "room 1: sent, 200",
                           "room 1: left, reason 0"}) {
    EXPECT_TRUE(HasLine(out, line)) << line << "\n" << out;
  }
  // A missing text gives npos, the largest position, so the order means something only together
  // with the line checks above.
  EXPECT_LT(out.find("enter step 5: 200"), out.find("sent, 200")) << "sends only once logged in";
  EXPECT_NE(std::string::npos, out.find("members: 200 [")) << out;
}

TEST_F(ExampleTest, SessionExampleSendsQueriesAndLeaves) {
  std::string out;
  int status = RunExample({VEL_EXAMPLE_SESSION, DocumentedRequest(server_.address(), "alice"),
                           "hello from the example"},
                          DataHome("session"), kRunLimitMs, &out);
  ASSERT_EQ(0, status) << out;
  EXPECT_TRUE(HasLine(out, "vel_chatroom " VEL_CHATROOM_VERSION_STRING)) << out;
  EXPECT_TRUE(HasLine(out, "room 1: message acknowledged: 200 (success)")) << out;
  // The test process does not enter the room here, so the example counts only itself.
  EXPECT_NE(std::string::npos, out.find("\"online_count\" : 1")) << out;
  EXPECT_TRUE(HasLine(out, "room 1: left: 200, reason 0 (normal exit)")) << out;
  EXPECT_TRUE(HasLine(out, "session complete")) << out;
  // Asks the server directly, in room 42 that DocumentedRequest names. The quotes belong to the
  // search, so an id such as c-10 would not pass for c-1.
  EXPECT_NE(std::string::npos, server_.Control("history 42").find("\"c-1\"")) << "the server has it";
}

// One server, unreachable: the library gives up after its retries (three
// connection rounds for one server), and the example says so and fails.
TEST_F(ExampleTest, SessionExampleEndsWithTheLibrarysVerdictOnAnUnreachableServer) {
  // Nothing listens on a free port, so the connection attempts fail.
  const std::string nowhere = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  std::string out;
  // The library's clock runs a hundred times faster in the child, so the 30 s limit leaves 3000 s
  // of library time for the retries.
  int status = RunExample({VEL_EXAMPLE_SESSION, DocumentedRequest(nowhere, "alice")},
                          DataHome("unreachable"), kRunLimitMs, &out,
                          {"VEL_CHATROOM_TIME_SCALE=100"});
  // 1 is the example's own verdict; -1 would mean that it did not start or was killed at the
  // limit.
  EXPECT_EQ(1, status) << out;
  EXPECT_EQ(3u, CountOf(out, "room 1: link lost, waiting to reconnect\n")) << out;
  EXPECT_TRUE(HasLine(out, "room 1: link failed for good")) << out;
  EXPECT_TRUE(HasLine(out, "room 1: enter step 3 (link server connection): 10001 "
                           "(no link server could be reached)"))
      << out;
  EXPECT_TRUE(HasLine(out, "session failed")) << out;
}

// The bot is a child process with its own library, while alice speaks through the library of the
// test process, so the message and its answer both cross the server.
TEST_F(ExampleTest, EchoBotAnswersAMessageAndLeaves) {
  ExampleProcess bot;
  ASSERT_TRUE(bot.Start({VEL_EXAMPLE_ECHO_BOT, DocumentedRequest(server_.address(), "bot"), "1"},
                        DataHome("bot")));
  // Alice enters and sends only after this line; a message sent earlier could reach the room
  // before the bot listens.
  ASSERT_TRUE(bot.WaitForLine("ready", kRunLimitMs)) << bot.output();
  ASSERT_TRUE(Enter(1, "alice"));
  vel_chatroom_send_msg(1, R"({"msg_type":0,"msg_attach":"hello \"bot\"","client_msg_id":"a-1"})");
  apitest::ApiEvent answer;
  ASSERT_TRUE(recorder_.WaitFor(
      [](const apitest::ApiEvent& e) { return e.kind == apitest::ApiEvent::kReceive; }, &answer));
  EXPECT_EQ("bot", answer.json["from_id"].asString());
  EXPECT_EQ("echo: hello \"bot\"", answer.json["msg_attach"].asString()) << "escapes kept";
  // Finish also collects what the bot printed up to its exit, so the output checks below must come
  // after it.
  EXPECT_EQ(0, bot.Finish(kRunLimitMs)) << bot.output();
  // The bot prints the text with its JSON escapes, so the backslashes are expected here, while the
  // parsed answer above has plain quotes.
  EXPECT_TRUE(HasLine(bot.output(), "alice: hello \\\"bot\\\"")) << bot.output();
  EXPECT_TRUE(HasLine(bot.output(), "answered 1")) << bot.output();
}

TEST_F(ExampleTest, ProxyExampleEntersThroughSocks5) {
  // A machine without microsocks skips the test, before a port or a process is taken.
  if (!testsupport::ProgramExists(kMicrosocks)) GTEST_SKIP() << kMicrosocks << " missing";
  const uint16_t port = testsupport::FreePort();
  testsupport::BackgroundProcess proxy;
  ASSERT_TRUE(proxy.Start({kMicrosocks, "-i", "127.0.0.1", "-p", std::to_string(port)}, port,
                          dir_.path() + "/microsocks.out"));
  std::string out;
  int status = RunExample({VEL_EXAMPLE_PROXY, DocumentedRequest(server_.address(), "alice"),
                           "socks5", "127.0.0.1", std::to_string(port)},
                          DataHome("proxy"), kRunLimitMs, &out);
  ASSERT_EQ(0, status) << out;
  EXPECT_TRUE(HasLine(out, "proxy session complete")) << out;
  EXPECT_NE(std::string::npos, out.find("\"nick\" : \"Proxied\"")) << out;
  // The session could complete over a direct connection as well; only the proxy's own output shows
  // which way the link took.
  EXPECT_NE(testsupport::ReadFile(dir_.path() + "/microsocks.out")
                .find("connected to 127.0.0.1:" + std::to_string(server_.port())),
            std::string::npos)
      << "the link went through the proxy";
  EXPECT_EQ(2, RunExample({VEL_EXAMPLE_PROXY, "x", "gopher", "127.0.0.1", "1"}, DataHome("bad"),
                          kRunLimitMs, &out))
      << "an unknown proxy type is a usage error";
}

}  // namespace
}  // namespace exampletest
