// Connect time-out, idle heartbeats and their time-out, with the library
// clock 100 times faster (30 s of link time take 0.3 s).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <chrono>

#include "base/time/time.h"
#include "biz/network/proxy_conf.h"
#include "biz_chatroom/core/core_registry.h"
#include "biz_chatroom/core/link_socket.h"
#include "biz_chatroom/core/link_test_support.h"
#include "biz_chatroom/protocol/link_packer.h"
#include "biz_chatroom/protocol/protocol_ids.h"
#include "biz_chatroom/service/link/link_service.h"

namespace xbiz {
namespace {

using linktest::FakeCore;
using linktest::FakeLinkServer;

constexpr int64_t kRoomId = 880002;
constexpr int32_t kCoreId = 42;
constexpr char kHost[] = "127.0.0.1";

// Milliseconds of library time since `start`.
double LibraryMsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
             .count() *
         xbase::TimeScale();
}

class LinkTimersTest : public ::testing::Test {
 protected:
  LinkTimersTest() {
    core_ = FakeCore::Create(kRoomId, kCoreId);
    link_ = new LinkService();
    core_->RegisterService(link_);
    link_->CreateSocket(kRoomId);
    link_->SetSocketCallback(&callback_);
  }
  ~LinkTimersTest() override {
    xbase::ProxyConf::GetInstance()->Reset();
    link_->Shutdown();
    link_->ClearSocketCallback();
    core_->Destroy();  // Releases the link service and its socket.
  }

  // Connects to `server` (its `count`th connection) and opens the
  // connection with the login frame.
  void ConnectAndLogIn(FakeLinkServer& server, int count = 1) {
    link_->Connect(kHost, server.port());
    ASSERT_TRUE(callback_.WaitCount("connected:0", count));
    SendLogin();
    ASSERT_TRUE(server.WaitFrames(static_cast<size_t>(count)));
  }

  // Sends the first frame from the core thread, as the core does.
  void SendLogin() {
    core_->RunOnCoreThread([this] {
      LinkFrame frame(kServiceIdChatRoom, chatroom_cid::kLogin, 1);
      xbase::Rawmable body("login", 5);
      link_->Send(frame, body);
    });
  }

  linktest::LinkEnvironment env_;
  linktest::RecordingCallback callback_;
  xbase::RefPtr<FakeCore> core_;
  LinkService* link_ = nullptr;  // Owned by the core.
};

TEST_F(LinkTimersTest, HandshakeThatNeverCompletesTimesOut) {
  // The proxy's port completes the TCP connect and never answers.
  linktest::SilentListener proxy;
  xbase::ProxyConf::GetInstance()->SetServer(xbase::kProxySettingSocks5, kHost, proxy.port());
  FakeLinkServer server;
  link_->Connect(kHost, server.port());
  ASSERT_TRUE(callback_.WaitFor("disconnected:4"));
  EXPECT_EQ(std::vector<std::string>{"disconnected:4"}, callback_.Events());
  EXPECT_TRUE(linktest::WaitUntil([this] { return link_->socket()->closed(); }));
  EXPECT_EQ(0, server.connections());
}

TEST_F(LinkTimersTest, ConsecutiveTimeoutsCountInRoundsOfThreeAndAFailedConnectResets) {
  core_->RegisterService(new linktest::StubService(kServiceIdChatRoom));
  linktest::SilentListener proxy;
  const uint16_t closed_port = linktest::FreePort();

  // A failed connect starts the count again.
  link_->Connect(kHost, closed_port);
  ASSERT_TRUE(callback_.WaitFor("disconnected:3"));
  EXPECT_EQ(0, LinkSocket::ConsecutiveConnectTimeouts());

  xbase::ProxyConf::GetInstance()->SetServer(xbase::kProxySettingSocks5, kHost, proxy.port());
  const int32_t expected[] = {1, 2, 0, 1};
  for (int i = 0; i < 4; ++i) {
    link_->Connect(kHost, 9);
    ASSERT_TRUE(callback_.WaitCount("disconnected:4", i + 1)) << i;
    EXPECT_EQ(expected[i], LinkSocket::ConsecutiveConnectTimeouts()) << i;
  }

  xbase::ProxyConf::GetInstance()->Reset();
  link_->Connect(kHost, closed_port);
  ASSERT_TRUE(callback_.WaitCount("disconnected:3", 2)) << ::testing::PrintToString(callback_.Events());
  EXPECT_EQ(0, LinkSocket::ConsecutiveConnectTimeouts());
}

// Only whole frames show that the peer is alive: a frame that never
// completes, however its bytes trickle in, lets the heartbeat time out
// (its answer waits behind the unfinished frame).
TEST_F(LinkTimersTest, BytesThatNeverCompleteAFrameDoNotKeepTheLinkAlive) {
  core_->SetLoginState(kLoginStateLogined);
  FakeLinkServer server;
  ASSERT_NO_FATAL_FAILURE(ConnectAndLogIn(server));
  LinkPacker packer;
  const std::string body(1 << 20, 'x');
  PackFrame(LinkFrame(kServiceIdChatRoom, chatroom_cid::kReceiveMsg, 1),
            xbase::Rawmable(body.data(), static_cast<uint32_t>(body.size())), &packer);
  const std::string frame = packer.ToString();
  server.SendPlain(frame.substr(0, 100));
  // A byte every two library seconds; bounded by real time.
  bool lost = false;
  for (size_t at = 100; at < 400 && !lost; ++at) {
    server.SendPlain(frame.substr(at, 1));
    lost = callback_.Count("disconnected:1") != 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(lost || callback_.WaitFor("disconnected:1"));
  EXPECT_GE(server.heartbeats(), 1);
}

TEST_F(LinkTimersTest, IdleLinkPingsAndAMissingAnswerClosesIt) {
  core_->SetLoginState(kLoginStateLogined);
  FakeLinkServer::Options options;
  options.answer_heartbeat = false;
  FakeLinkServer server(options);
  ASSERT_NO_FATAL_FAILURE(ConnectAndLogIn(server));

  // 30 s after the key answer: a heartbeat; 15 s without an answer: lost.
  ASSERT_TRUE(server.WaitHeartbeats(1));
  std::vector<linktest::PeerFrame> frames = server.Frames();
  ASSERT_EQ(2u, frames.size());
  EXPECT_EQ(kServiceIdLink, frames[1].header.sid);
  EXPECT_EQ(link_cid::kHeartbeat, frames[1].header.cid);
  EXPECT_TRUE(frames[1].body.empty());
  ASSERT_TRUE(callback_.WaitFor("disconnected:1"));
  EXPECT_EQ(1, server.heartbeats());
  EXPECT_TRUE(linktest::WaitUntil([this] { return link_->socket()->closed(); }));
}

TEST_F(LinkTimersTest, AnsweredHeartbeatsKeepTheLink) {
  core_->SetLoginState(kLoginStateLogined);
  FakeLinkServer server;
  ASSERT_NO_FATAL_FAILURE(ConnectAndLogIn(server));

  // Three idle rounds of 30 s, each heartbeat answered.
  ASSERT_TRUE(server.WaitHeartbeats(3));
  EXPECT_EQ(0, callback_.Count("disconnected:1"));
  EXPECT_FALSE(link_->socket()->closed());
}

TEST_F(LinkTimersTest, AnAnsweredHeartbeatStartsTheThirtySecondWaitAgain) {
  core_->SetLoginState(kLoginStateLogined);
  FakeLinkServer server;
  ASSERT_NO_FATAL_FAILURE(ConnectAndLogIn(server));

  // The answer to the first heartbeat is the last receive: the next one
  // follows 30 s later, not at the 180 s of the send side.
  ASSERT_TRUE(server.WaitHeartbeats(1));
  const auto answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(server.WaitHeartbeats(2));
  EXPECT_LT(LibraryMsSince(answered), 90 * 1000.0);
}

TEST_F(LinkTimersTest, AReconnectedLinkThatOnlyReceivesStillPingsAfter180Seconds) {
  core_->SetLoginState(kLoginStateLogined);
  FakeLinkServer server;
  ASSERT_NO_FATAL_FAILURE(ConnectAndLogIn(server));
  // A second connection starts its timers from nothing.
  ASSERT_NO_FATAL_FAILURE(ConnectAndLogIn(server, 2));

  // A push every 10 s keeps the receive side busy; the send side has been
  // quiet since the login and pings 180 s after it.
  const auto start = std::chrono::steady_clock::now();
  LinkFrame push(kServiceIdChatRoom, chatroom_cid::kReceiveMsg, 0);
  while (server.heartbeats() == 0 && LibraryMsSince(start) < 400 * 1000.0) {
    server.SendFrame(push, xbase::Rawmable("x", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(1, server.heartbeats());
  EXPECT_GT(LibraryMsSince(start), 150 * 1000.0);
  EXPECT_LT(LibraryMsSince(start), 300 * 1000.0);
}

TEST_F(LinkTimersTest, FramesFromTheServerPostponeTheIdleHeartbeat) {
  core_->SetLoginState(kLoginStateLogined);
  FakeLinkServer server;
  ASSERT_NO_FATAL_FAILURE(ConnectAndLogIn(server));

  // A frame every 10 s for 60 s: the 30 s idle wait starts over each time.
  LinkFrame push(kServiceIdChatRoom, chatroom_cid::kReceiveMsg, 0);
  for (int i = 0; i < 6; ++i) {
    server.SendFrame(push, xbase::Rawmable("x", 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(0, server.heartbeats());
  // Then silence: the heartbeat comes.
  EXPECT_TRUE(server.WaitHeartbeats(1));
}

TEST_F(LinkTimersTest, NoHeartbeatWhileTheRoomIsNotLoggedIn) {
  core_->SetLoginState(kLoginStateLogining);
  FakeLinkServer::Options options;
  options.answer_heartbeat = false;
  FakeLinkServer server(options);
  ASSERT_NO_FATAL_FAILURE(ConnectAndLogIn(server));

  // The idle step still arms the answer timer: with no heartbeat sent and
  // nothing received the link is given up all the same.
  ASSERT_TRUE(callback_.WaitFor("disconnected:1"));
  EXPECT_EQ(0, server.heartbeats());
}

}  // namespace
}  // namespace xbiz
