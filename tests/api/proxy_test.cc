// A whole session through a real proxy set with vel_chatroom_set_proxy:
// SOCKS5 by microsocks, HTTP CONNECT by tinyproxy, each on a free loopback
// port with its configuration and output in the test's folder.
#include <gtest/gtest.h>

#include "api/api_client.h"
#include "vel_chatroom/vel_chatroom.h"

namespace apitest {
namespace {

// Runs the same two-member session through a local SOCKS5 or HTTP CONNECT proxy. A test starts the
// proxy, which picks port_, then hands that port to vel_chatroom_set_proxy, and only then enters
// rooms. The session checks would also pass over a direct link, so two of the tests look in the
// proxy's own output for the link server's address. A test is skipped when its proxy program is
// not installed.
constexpr char kMicrosocks[] = "/usr/bin/microsocks";
constexpr char kTinyproxy[] = "/usr/bin/tinyproxy";
constexpr int kProxyHttp = 1;
constexpr int kProxySocks5 = 6;

class ProxyApiTest : public ApiTest {
 protected:
  // The proxy setting is cleared first so that it does not carry over into a later test. The proxy
  // process stops last, so it is still running while the base class cleans up the library and its
  // links. This also runs after a skipped test, when proxy_ was never started.
  void TearDown() override {
    vel_chatroom_set_proxy(0, nullptr, 0, nullptr, nullptr);
    ApiTest::TearDown();
    proxy_.Stop();
  }

  bool StartMicrosocks(const std::string& user, const std::string& password) {
    port_ = testsupport::FreePort();
    std::vector<std::string> argv = {kMicrosocks, "-i", "127.0.0.1", "-p", std::to_string(port_)};
    // An empty user starts a proxy without a login, and the password is then ignored.
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
    return proxy_.Start(argv, port_, dir_.path() + "/microsocks.out");
  }

  bool StartTinyproxy(const std::string& auth) {
    port_ = testsupport::FreePort();
    const std::string conf = dir_.path() + "/tinyproxy.conf";
    // ConnectPort limits CONNECT to the link server's port. A non-empty auth is copied as it
    // stands after BasicAuth, so it has to be a user and a password separated by a space.
    testsupport::WriteFile(conf, "Port " + std::to_string(port_) + "\n"
                                 "Listen 127.0.0.1\n"
                                 "Timeout 60\n"
                                 "Allow 127.0.0.1\n"
                                 "MaxClients 10\n"
                                 "ConnectPort " + std::to_string(server_.port()) + "\n" +
                                 (auth.empty() ? "" : "BasicAuth " + auth + "\n") +
                                 "LogLevel Connect\n"
                                 "LogFile \"" + dir_.path() + "/tinyproxy.log\"\n"
                                 "PidFile \"" + dir_.path() + "/tinyproxy.pid\"\n");
    // The -d option keeps tinyproxy in the foreground, so proxy_ holds the real process and can
    // stop it.
    return proxy_.Start({kTinyproxy, "-d", "-c", conf}, port_, dir_.path() + "/tinyproxy.out");
  }

  // Two members enter, talk and ask the room, all through the proxy; the
  // server saw every link come from the proxy's side.
  void ExpectWholeSession() {
    ASSERT_TRUE(Enter(1, "alice"));
    ASSERT_TRUE(Enter(2, "bob"));
    vel_chatroom_send_msg(1, R"({"msg_type":0,"msg_attach":"via proxy","client_msg_id":"p-1"})");
    ApiEvent event;
    // The match leaves the code out, so a refused send shows its code in the next check instead of
    // running into the timeout.
    ASSERT_TRUE(recorder_.WaitFor(
        [](const ApiEvent& e) { return e.kind == ApiEvent::kSendAck && e.room_id == 1; }, &event));
    EXPECT_EQ(event.code, 200);
    // Rooms 1 and 2 are the application's own numbers; both members are in the same server room,
    // which is why bob receives alice's message.
    ASSERT_TRUE(recorder_.WaitFor(
        [](const ApiEvent& e) { return e.kind == ApiEvent::kReceive && e.room_id == 2; }, &event));
    EXPECT_EQ(event.json["msg_attach"].asString(), "via proxy");
    QueryTag info{&recorder_, "info"};
    vel_chatroom_get_info_async(2, nullptr, ApiRecorder::OnQuery, &info);
    ASSERT_TRUE(recorder_.WaitFor(Query("info"), &event));
    EXPECT_EQ(event.code, 200);
    // Asked before room 1 exits, so both members still count.
    EXPECT_EQ(event.json["online_count"].asInt(), 2);
    vel_chatroom_exit(1);
    ASSERT_TRUE(recorder_.WaitFor(ExitOf(1), &event));
    EXPECT_EQ(event.code, 200);
  }

  // Stays 0 until one of the start helpers picks a port.
  uint16_t port_ = 0;
  testsupport::BackgroundProcess proxy_;
};

TEST_F(ProxyApiTest, Socks5CarriesAWholeSession) {
  if (!testsupport::ProgramExists(kMicrosocks)) GTEST_SKIP() << kMicrosocks << " missing";
  ASSERT_TRUE(StartMicrosocks("", ""));
  vel_chatroom_set_proxy(kProxySocks5, "127.0.0.1", port_, nullptr, nullptr);
  ExpectWholeSession();
  // microsocks writes the targets it connects to into its output, which proves that the link went
  // through it.
  EXPECT_NE(testsupport::ReadFile(dir_.path() + "/microsocks.out")
                .find("connected to 127.0.0.1:" + std::to_string(server_.port())),
            std::string::npos);
}

TEST_F(ProxyApiTest, Socks5WithUserAndPasswordCarriesAWholeSession) {
  if (!testsupport::ProgramExists(kMicrosocks)) GTEST_SKIP() << kMicrosocks << " missing";
  // The same pair goes to the proxy and to the library, because microsocks turns away clients that
  // do not present it.
  ASSERT_TRUE(StartMicrosocks("alice", "s3cret"));
  vel_chatroom_set_proxy(kProxySocks5, "127.0.0.1", port_, "alice", "s3cret");
  ExpectWholeSession();
}

TEST_F(ProxyApiTest, HttpConnectCarriesAWholeSession) {
  if (!testsupport::ProgramExists(kTinyproxy)) GTEST_SKIP() << kTinyproxy << " missing";
  ASSERT_TRUE(StartTinyproxy(""));
  vel_chatroom_set_proxy(kProxyHttp, "127.0.0.1", port_, nullptr, nullptr);
  ExpectWholeSession();
  // Read from the LogFile named in the configuration, where LogLevel Connect records the requested
  // target.
  EXPECT_NE(testsupport::ReadFile(dir_.path() + "/tinyproxy.log")
                .find("127.0.0.1:" + std::to_string(server_.port())),
            std::string::npos);
}

}  // namespace
}  // namespace apitest
