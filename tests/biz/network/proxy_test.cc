/*
 * Drives a BizTcpClient through HTTP, SOCKS4, SOCKS4a and SOCKS5 proxies on loopback and checks
 * what the far peer and the event handler see. A test stores a setting in the shared ProxyConf
 * with UseProxy, calls SetProxy so that the client takes it up, then calls Init with the address
 * of the final peer. That order matters, because Init itself is told nothing about a proxy. Events
 * arrive on another thread, so tests wait for them by name, such as "connect:0". Tests that need
 * an external proxy program are skipped when it is not installed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/at_exit.h"
#include "biz/network/network_test_support.h"
#include "biz/network/proxy_conf.h"
#include "biz/network/tinyNET_socket_wrapper.h"

namespace {

using nettest::LogCapture;
using nettest::ProxyProcess;
using nettest::RecordingHandler;
using nettest::TempDir;
using nettest::TestPeer;
using xbiz::tinynet::BizTcpClient;

constexpr char kHost[] = "127.0.0.1";
constexpr char kMicrosocks[] = "/usr/bin/microsocks";
constexpr char kDanted[] = "/usr/sbin/danted";
constexpr char kTinyproxy[] = "/usr/bin/tinyproxy";

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, xbiz::tinynet::tnet_startup()); }
  void TearDown() override {
    // The client is closed before the kit is cleaned up, while handler_ still exists, so a late
    // event cannot reach a handler that is gone.
    client_.Close();
    EXPECT_EQ(0, xbiz::tinynet::tnet_cleanup());
  }

  void UseProxy(int32_t type, uint16_t port, const std::string& user = "",
                const std::string& password = "") {
    // Only stores the setting in the shared ProxyConf; a client notices it at its next SetProxy
    // call. Empty user and password stand for a proxy without credentials.
    xbase::ProxySetting setting;
    setting.type = type;
    setting.host = kHost;
    setting.port = port;
    setting.user = user;
    setting.password = password;
    xbase::ProxyConf::GetInstance()->Set(setting);
  }

  // Connects through the set proxy to an echo peer and checks that bytes
  // travel both ways and that the peer saw the proxy, not the client.
  void ExpectEchoThroughProxy() {
    TestPeer peer(TestPeer::Mode::kEcho);
    client_.set_handler(&handler_);
    client_.SetProxy();
    // Init gets the address of the echo peer, not of the proxy. "connect:0" is therefore expected
    // once the proxy has opened the onward connection, which the peer's WaitAccepted then
    // confirms.
    ASSERT_TRUE(client_.Init(kHost, peer.port()));
    // A failed ASSERT in this helper returns from the helper alone, so the calling test still runs
    // whatever follows the call.
    ASSERT_TRUE(handler_.WaitFor("connect:0")) << testing::PrintToString(handler_.Events());
    ASSERT_TRUE(peer.WaitAccepted());
    const std::string message = "through the proxy";
    ASSERT_EQ(static_cast<int32_t>(message.size()),
              client_.Write(reinterpret_cast<const uint8_t*>(message.data()),
                            static_cast<int32_t>(message.size())));
    ASSERT_TRUE(handler_.WaitForData(message.size()));
    EXPECT_EQ(message, handler_.Data());
    EXPECT_EQ(message, peer.Received());
    // On a direct connection the peer's remote port equals the client's local port. Through a
    // proxy there are two connections, for example client 40001 to proxy and proxy 40002 to peer,
    // so the two numbers must differ.
    EXPECT_NE(LocalPortOf(client_.fd()), peer.remote_port());
  }

  static uint16_t LocalPortOf(int fd);

  xbase::AtExitManager at_exit_;
  // Member order counts here: log_ is built from dir_.path(), so dir_ has to come first, and
  // client_ comes last so that it is destroyed before the handler it points to.
  TempDir dir_;
  LogCapture log_{dir_.path()};
  RecordingHandler handler_;
  BizTcpClient client_;
};

}  // namespace

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

uint16_t ProxyTest::LocalPortOf(int fd) {
  // The address starts zeroed, so a failing getsockname gives port 0 and not a random number.
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Pins the mapping from setting numbers to kit kinds. Type 0 leaves the client without proxy info,
// while the unsupported 3 and 7 still create the info, but with kind kProxyNone and a log line.
// Host, port and credentials are copied over even for those two.
TEST_F(ProxyTest, SettingTypesMapToKitKinds) {
  struct Case {
    int32_t type;
    bool has_info;
    xbiz::tinynet::ProxyKind kind;
    bool logs_unsupported;
  } cases[] = {
      {0, false, xbiz::tinynet::kProxyNone, false},
      {1, true, xbiz::tinynet::kProxyHttp, false},
      {4, true, xbiz::tinynet::kProxySocks4, false},
      {5, true, xbiz::tinynet::kProxySocks4a, false},
      {6, true, xbiz::tinynet::kProxySocks5, false},
      {3, true, xbiz::tinynet::kProxyNone, true},
      {7, true, xbiz::tinynet::kProxyNone, true},
  };
  for (const auto& c : cases) {
    // A fresh client per case keeps proxy info left by one type from being mistaken for the result
    // of the next.
    BizTcpClient client;
    UseProxy(c.type, 1080, "user", "secret");
    client.SetProxy();
    ASSERT_EQ(c.has_info, client.proxy_info() != nullptr) << "type " << c.type;
    if (c.has_info) {
      EXPECT_EQ(c.kind, client.proxy_info()->type) << "type " << c.type;
      EXPECT_EQ(kHost, client.proxy_info()->hostname);
      EXPECT_EQ(1080, client.proxy_info()->port);
      EXPECT_EQ("user", client.proxy_info()->username);
      EXPECT_EQ("secret", client.proxy_info()->password);
    }
    // One log serves all the cases, so the type number in the line is what separates them: the
    // line written for type 3 does not match the search for type 7.
    std::string line = "Proxy type " + std::to_string(c.type) + " is not support";
    if (c.logs_unsupported) {
      LOG_CONTAINS(log_, line);
    } else {
      LOG_LACKS(log_, line);
    }
  }
}

TEST_F(ProxyTest, CloseForgetsTheProxy) {
  UseProxy(6, 1080);
  client_.SetProxy();
  ASSERT_NE(nullptr, client_.proxy_info());
  // Close drops the proxy info along with the connection, so a client that should use the proxy
  // again needs another SetProxy first.
  client_.Close();
  EXPECT_EQ(nullptr, client_.proxy_info());
}

TEST_F(ProxyTest, UnsupportedTypeConnectsDirectly) {
  // Kind 0 means no proxy: the bogus proxy port is never used.
  UseProxy(3, nettest::FreePort());
  TestPeer peer(TestPeer::Mode::kEcho);
  client_.set_handler(&handler_);
  client_.SetProxy();
  ASSERT_TRUE(client_.Init(kHost, peer.port()));
  ASSERT_TRUE(handler_.WaitFor("connect:0"));
  ASSERT_TRUE(peer.WaitAccepted());
  // The reverse of the check in ExpectEchoThroughProxy: equal ports prove that there is a single
  // connection, straight from the client to the peer.
  EXPECT_EQ(LocalPortOf(client_.fd()), peer.remote_port());
}

TEST_F(ProxyTest, NothingIsWrittenBeforeTheHandshakeCompletes) {
  // A "proxy" that accepts and never answers the SOCKS greeting.
  TestPeer mute(TestPeer::Mode::kSilent);
  UseProxy(6, mute.port());
  client_.set_handler(&handler_);
  client_.SetProxy();
  ASSERT_TRUE(client_.Init(kHost, 9));  // the TCP connection to the proxy is made
  ASSERT_TRUE(mute.WaitAccepted());
  // A silent peer takes no bytes until this call, so the greeting can be captured only from here
  // on.
  mute.StartReading();
  ASSERT_TRUE(mute.WaitReceived(1));  // the greeting
  std::string greeting = mute.Received();
  const std::string payload = "must not leak";
  // During the handshake Write answers 0, the same as for a full socket, so the caller keeps its
  // data and tries again later. A result of -1 would make it give up a connection that may still
  // succeed.
  EXPECT_EQ(0, client_.Write(reinterpret_cast<const uint8_t*>(payload.data()),
                             static_cast<int32_t>(payload.size())));
  LOG_LACKS(log_, "Failed to send data");
  // What the proxy has received is still just the greeting; payload sent this early would be read
  // by the proxy as part of the SOCKS exchange.
  EXPECT_EQ(greeting, mute.Received());
  EXPECT_EQ(0, handler_.Count("connect:0"));
  EXPECT_FALSE(client_.connected());
}

TEST_F(ProxyTest, Socks5) {
  if (!nettest::ProgramExists(kMicrosocks)) GTEST_SKIP() << kMicrosocks << " missing";
  uint16_t port = nettest::FreePort();
  ProxyProcess proxy;
  // The port appears twice: on the command line for microsocks to listen on, and as an argument
  // that tells ProxyProcess which port belongs to the program.
  ASSERT_TRUE(proxy.Start({kMicrosocks, "-i", kHost, "-p", std::to_string(port)}, port));
  UseProxy(6, port);
  ExpectEchoThroughProxy();
}

TEST_F(ProxyTest, Socks5WithUserAndPassword) {
  if (!nettest::ProgramExists(kMicrosocks)) GTEST_SKIP() << kMicrosocks << " missing";
  uint16_t port = nettest::FreePort();
  ProxyProcess proxy;
  ASSERT_TRUE(proxy.Start(
      {kMicrosocks, "-i", kHost, "-p", std::to_string(port), "-u", "alice", "-P", "s3cret"},
      port));
  UseProxy(6, port, "alice", "s3cret");
  ExpectEchoThroughProxy();
}

TEST_F(ProxyTest, Socks5WrongPasswordClosesWithoutConnecting) {
  if (!nettest::ProgramExists(kMicrosocks)) GTEST_SKIP() << kMicrosocks << " missing";
  uint16_t port = nettest::FreePort();
  ProxyProcess proxy;
  ASSERT_TRUE(proxy.Start(
      {kMicrosocks, "-i", kHost, "-p", std::to_string(port), "-u", "alice", "-P", "s3cret"},
      port));
  UseProxy(6, port, "alice", "wrong");
  TestPeer peer(TestPeer::Mode::kEcho);
  client_.set_handler(&handler_);
  client_.SetProxy();
  ASSERT_TRUE(client_.Init(kHost, peer.port()));
  ASSERT_TRUE(handler_.WaitFor("close:0"));
  // Comparing the whole event list, not just looking for the close, also proves that "connect:0"
  // was never reported: a refused login must not look like a connection that opened and then
  // ended.
  EXPECT_EQ(std::vector<std::string>{"close:0"}, handler_.Events());
  EXPECT_FALSE(client_.connected());
}

class DantedProxy {
 public:
  // SOCKS v4 and v4a (and v5) without authentication, on loopback.
  bool Start(const std::string& dir, uint16_t port) {
    // The configuration, log and pid file all live in the given directory, so the caller's
    // directory has to outlast the running proxy.
    std::string conf = dir + "/danted.conf";
    nettest::WriteFile(conf,
                       "logoutput: " + dir + "/danted.log\n"
                       "internal: 127.0.0.1 port = " + std::to_string(port) + "\n"
                       "external: 127.0.0.1\n"
                       "clientmethod: none\n"
                       "socksmethod: none\n"
                       "user.privileged: root\n"
                       "user.unprivileged: nobody\n"
                       "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                       "socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n"
                       "  command: connect\n  protocol: tcp\n}\n");
    return process_.Start({kDanted, "-f", conf, "-p", dir + "/danted.pid", "-N", "1"}, port);
  }

 private:
  ProxyProcess process_;
};

TEST_F(ProxyTest, Socks4) {
  if (!nettest::ProgramExists(kDanted)) GTEST_SKIP() << kDanted << " missing";
  uint16_t port = nettest::FreePort();
  DantedProxy proxy;
  ASSERT_TRUE(proxy.Start(dir_.path(), port));
  UseProxy(4, port);
  ExpectEchoThroughProxy();
}

TEST_F(ProxyTest, Socks4aSendsTheNameForTheProxyToResolve) {
  // danted answers SOCKS4 only; this relay checks the 4a form of the request.
  nettest::Socks4aRelay relay;
  UseProxy(5, relay.port());
  ExpectEchoThroughProxy();
  // The host is a dotted address here, yet the 4a form carries it as text, and the relay hands
  // back that text. A client that resolved the host itself and sent a plain SOCKS4 request would
  // fail this check.
  EXPECT_EQ(kHost, relay.RequestedHost());
}

// tinyproxy on a free port, optionally asking for basic credentials.
bool StartTinyproxy(ProxyProcess* proxy, const std::string& dir, uint16_t port,
                    const std::string& auth) {
  std::string conf = dir + "/tinyproxy.conf";
  // An empty auth leaves the BasicAuth line out, so no credentials are asked for. Otherwise auth
  // is the user and the password parted by a space: "bob h1dden" becomes "BasicAuth bob h1dden".
  nettest::WriteFile(conf, "Port " + std::to_string(port) + "\n"
                           "Listen 127.0.0.1\n"
                           "Timeout 60\n"
                           "Allow 127.0.0.1\n"
                           "MaxClients 10\n" +
                           (auth.empty() ? "" : "BasicAuth " + auth + "\n") +
                           "LogFile \"" + dir + "/tinyproxy.log\"\n"
                           "PidFile \"" + dir + "/tinyproxy.pid\"\n");
  return proxy->Start({kTinyproxy, "-d", "-c", conf}, port);
}

TEST_F(ProxyTest, HttpConnect) {
  if (!nettest::ProgramExists(kTinyproxy)) GTEST_SKIP() << kTinyproxy << " missing";
  uint16_t port = nettest::FreePort();
  ProxyProcess proxy;
  ASSERT_TRUE(StartTinyproxy(&proxy, dir_.path(), port, ""));
  UseProxy(1, port);
  ExpectEchoThroughProxy();
}

TEST_F(ProxyTest, HttpConnectWithUserAndPassword) {
  if (!nettest::ProgramExists(kTinyproxy)) GTEST_SKIP() << kTinyproxy << " missing";
  uint16_t port = nettest::FreePort();
  ProxyProcess proxy;
  ASSERT_TRUE(StartTinyproxy(&proxy, dir_.path(), port, "bob h1dden"));
  UseProxy(1, port, "bob", "h1dden");
  ExpectEchoThroughProxy();
}

TEST_F(ProxyTest, HttpConnectRefusedClosesWithoutConnecting) {
  if (!nettest::ProgramExists(kTinyproxy)) GTEST_SKIP() << kTinyproxy << " missing";
  uint16_t port = nettest::FreePort();
  ProxyProcess proxy;
  ASSERT_TRUE(StartTinyproxy(&proxy, dir_.path(), port, "bob h1dden"));
  // The user exists but the password differs, so tinyproxy turns the CONNECT request down. The
  // client has to treat that HTTP answer as the end of the connection and not pass it on as
  // received data.
  UseProxy(1, port, "bob", "wrong");
  TestPeer peer(TestPeer::Mode::kEcho);
  client_.set_handler(&handler_);
  client_.SetProxy();
  ASSERT_TRUE(client_.Init(kHost, peer.port()));
  ASSERT_TRUE(handler_.WaitFor("close:0"));
  EXPECT_EQ(std::vector<std::string>{"close:0"}, handler_.Events());
}

}  // namespace
