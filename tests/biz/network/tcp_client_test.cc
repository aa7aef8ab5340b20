/*
 * Checks BizTcpClient over real loopback sockets: connecting, echoing, a full send buffer, failed
 * connects, resets and closing. The test thread calls Init, Write and Close while the kit's own
 * thread delivers events to a handler, so a test waits for an event before it checks the effects.
 * Write gives the number of bytes taken, 0 when the socket would block and -1 on failure. The kit
 * must be running before Init, and a test that stops it starts it again, because TearDown expects
 * its own clean-up to succeed.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/at_exit.h"
#include "biz/network/network_test_support.h"
#include "biz/network/proxy_conf.h"
#include "biz/network/tinyNET_socket_wrapper.h"

namespace {

using nettest::LogCapture;
using nettest::RecordingHandler;
using nettest::TempDir;
using nettest::TestPeer;
using xbiz::tinynet::BizTcpClient;

constexpr char kHost[] = "127.0.0.1";

class TcpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, xbiz::tinynet::tnet_startup()); }
  void TearDown() override {
    // Closing first ends the event traffic while handler_ is still alive; the kit is cleaned up
    // after that.
    client_.Close();
    EXPECT_EQ(0, xbiz::tinynet::tnet_cleanup());
  }

  // Connects to `peer` and waits for the connected event.
  void Connect(TestPeer& peer) {
    // The handler is set before Init because the connected event may fire as soon as Init has
    // returned, and would be missed by a handler set later.
    client_.set_handler(&handler_);
    ASSERT_TRUE(client_.Init(kHost, peer.port()));
    ASSERT_TRUE(handler_.WaitFor("connect:0"));
    ASSERT_TRUE(peer.WaitAccepted());
  }

  xbase::AtExitManager at_exit_;
  TempDir dir_;
  LogCapture log_{dir_.path()};
  RecordingHandler handler_;
  // Declared after handler_, so it is destroyed before it.
  BizTcpClient client_;
};

TEST_F(TcpClientTest, EchoesBytesWithEventsOnTheKitThread) {
  TestPeer peer(TestPeer::Mode::kEcho);
  Connect(peer);
  EXPECT_TRUE(client_.connected());
  EXPECT_GT(client_.fd(), 0);

  const std::string message = "hello, link server";
  ASSERT_EQ(static_cast<int32_t>(message.size()),
            client_.Write(reinterpret_cast<const uint8_t*>(message.data()),
                          static_cast<int32_t>(message.size())));
  ASSERT_TRUE(handler_.WaitForData(message.size()));
  EXPECT_EQ(message, handler_.Data());

  // Every event came on one thread, and not on the caller's.
  auto threads = handler_.Threads();
  // Threads holds distinct thread ids, so a size of one shows that the connected event and the
  // data came from the same thread.
  ASSERT_EQ(1u, threads.size());
  EXPECT_NE(std::this_thread::get_id(), *threads.begin());
  EXPECT_EQ(std::vector<std::string>{"connect:0"}, handler_.Events());
  LOG_CONTAINS(log_, "Socket Peer accepted/connected with fd = " + std::to_string(client_.fd()));
}

TEST_F(TcpClientTest, ResolvesAHostName) {
  TestPeer peer(TestPeer::Mode::kEcho);
  client_.set_handler(&handler_);
  ASSERT_TRUE(client_.Init("localhost", peer.port()));
  ASSERT_TRUE(handler_.WaitFor("connect:0"));
  ASSERT_TRUE(peer.WaitAccepted());
}

TEST_F(TcpClientTest, ConnectedEventComesAfterInitReturns) {
  // The kit holds a connection's events until the writability wait has
  // succeeded, so Init's caller always sees its own result first.
  TestPeer peer(TestPeer::Mode::kEcho);
  client_.set_handler(&handler_);
  ASSERT_TRUE(client_.Init(kHost, peer.port()));
  ASSERT_TRUE(handler_.WaitFor("connect:0"));
  // The wait succeeds on the first connected event; the count adds that there was no second one.
  EXPECT_EQ(1, handler_.Count("connect:0"));
}

TEST_F(TcpClientTest, PeerCloseReportsCloseOnceAndWritesFail) {
  TestPeer peer(TestPeer::Mode::kClose);
  Connect(peer);
  ASSERT_TRUE(handler_.WaitFor("close:0"));
  EXPECT_FALSE(client_.connected());
  LOG_CONTAINS(log_, "Socket Peer closed with fd = ");

  const uint8_t byte = 7;
  // Once the peer's close has been reported, a write fails with -1 and logs both the socket error
  // and the failed send. It must not lead to a second close event.
  EXPECT_EQ(-1, client_.Write(&byte, 1));
  LOG_CONTAINS(log_, "[xbiz::WouldBlock] err_code:");
  LOG_CONTAINS(log_, "[BizTcpClient::Write] Failed to send data using TCP/IPV4 TRANSPORT.");
  EXPECT_EQ(1, handler_.Count("close:0"));
}

TEST_F(TcpClientTest, WriteThatWouldBlockReturnsZeroThenReportsWritable) {
  TestPeer peer(TestPeer::Mode::kSilent, 4096);
  Connect(peer);

  // Fill the socket buffers: the peer reads nothing.
  std::string chunk(256 * 1024, 'x');
  int32_t result = 1;
  size_t accepted = 0;
  for (int i = 0; i < 2000 && result > 0; ++i) {
    result = client_.Write(reinterpret_cast<const uint8_t*>(chunk.data()),
                           static_cast<int32_t>(chunk.size()));
    // A write may take only part of a chunk, so the bytes really taken are summed. The sum is used
    // below to check that nothing was lost or sent twice.
    if (result > 0) accepted += static_cast<size_t>(result);
  }
  ASSERT_EQ(0, result) << "the socket never filled";
  // A full socket is a normal state and must leave no trace in the log, unlike a real send
  // failure.
  LOG_LACKS(log_, "Failed to send data");
  LOG_LACKS(log_, "[xbiz::WouldBlock]");

  peer.StartReading();
  ASSERT_TRUE(handler_.WaitFor("writable"));
  EXPECT_GT(client_.Write(reinterpret_cast<const uint8_t*>(chunk.data()), 1), 0);
  // The peer must end up with the bytes accepted before the stall plus the one byte written after
  // "writable".
  ASSERT_TRUE(peer.WaitReceived(accepted + 1));
  EXPECT_EQ(0, handler_.Count("flush"));  // the client never flushes by itself
}

TEST_F(TcpClientTest, ClosedPortFailsInitAndReportsNothing) {
  uint16_t port = nettest::FreePort();
  client_.set_handler(&handler_);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client_.Init(kHost, port));
  // Init waits up to 2000 milliseconds for the connection; the limit of 2500 leaves room for a
  // slow machine while still catching a wait that does not end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  EXPECT_EQ(-1, client_.fd());
  LOG_CONTAINS(log_,
               "[BizTcpClient::Init] 2000 milliseconds elapsed and the socket is still not "
               "connected.");
  // The failed connection was removed: no event follows.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(handler_.Events().empty());
  const uint8_t byte = 1;
  EXPECT_EQ(-1, client_.Write(&byte, 1));
}

TEST_F(TcpClientTest, BadHostFailsTheConnectStep) {
  client_.set_handler(&handler_);
  // This host fails in the connect step itself, so the log names that step and not the 2000
  // millisecond wait seen with a closed port.
  EXPECT_FALSE(client_.Init("127.0.0.1/evil?", 80));
  LOG_CONTAINS(log_, "[xbiz::WouldBlock] err_code:");
  LOG_CONTAINS(log_, "[BizTcpClient::Init] Failed to connect TCP/IPV4 TRANSPORT.");
}

TEST_F(TcpClientTest, InitWithoutKitStartUpFails) {
  // SetUp has already started the kit, so it is stopped here to create the condition. The start at
  // the end lets TearDown's clean-up return 0 again.
  ASSERT_EQ(0, xbiz::tinynet::tnet_cleanup());
  EXPECT_FALSE(client_.Init(kHost, 80));
  LOG_CONTAINS(log_, "[BizTcpClient::Init] Failed to create TCP/IPV4 TRANSPORT.");
  ASSERT_EQ(0, xbiz::tinynet::tnet_startup());
}

TEST_F(TcpClientTest, WriteWithoutTransportFails) {
  const uint8_t byte = 1;
  // Without any Init there is no transport at all, which gives the same -1 as a failed send but a
  // log line of its own.
  EXPECT_EQ(-1, client_.Write(&byte, 1));
  LOG_CONTAINS(log_, "write encounter tcp handler null");
}

TEST_F(TcpClientTest, EventsAfterTheHandlerIsClearedAreDropped) {
  TestPeer peer(TestPeer::Mode::kEcho);
  Connect(peer);
  // From here on neither the data nor the close caused by the peer may be recorded, so the event
  // list has to stay at the single "connect:0" from before.
  client_.set_handler(nullptr);
  peer.Send("late bytes");
  peer.Reset();
  // Nothing to wait for but the kit's thread: give it time to run.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ("", handler_.Data());
  EXPECT_EQ(std::vector<std::string>{"connect:0"}, handler_.Events());
}

TEST_F(TcpClientTest, WriteToResetPeerFailsWithoutSigpipe) {
  // The default action of SIGPIPE would end the test program.
  struct sigaction previous {};
  // A test runner may have SIGPIPE ignored, which would hide the problem. With the default action
  // in force, a write that raises the signal ends the program, so reaching the end is part of the
  // proof.
  struct sigaction deflt {};
  deflt.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &deflt, &previous);

  TestPeer peer(TestPeer::Mode::kEcho);
  Connect(peer);
  peer.Reset();
  ASSERT_TRUE(handler_.WaitFor("close:0"));
  const uint8_t byte = 1;
  int32_t result = 0;
  // Up to three writes are allowed, since a send to a reset connection need not fail the first
  // time; the loop stops at the first -1.
  for (int i = 0; i < 3 && result != -1; ++i) result = client_.Write(&byte, 1);
  EXPECT_EQ(-1, result);
  sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(TcpClientTest, ReadClassifiesTheLastSocketError) {
  // The client has no connection here: Read judges by errno alone. EAGAIN and EINPROGRESS give 0,
  // meaning try later, and ECONNRESET gives -1 with log lines. Errno is set right before each call
  // because other calls may change it.
  errno = EAGAIN;
  EXPECT_EQ(0, client_.Read());
  errno = EINPROGRESS;
  EXPECT_EQ(0, client_.Read());
  errno = ECONNRESET;
  EXPECT_EQ(-1, client_.Read());
  LOG_CONTAINS(log_, "[xbiz::WouldBlock] err_code:" + std::to_string(ECONNRESET));
  LOG_CONTAINS(log_, "[BizTcpClient::Read] receive fail");
}

TEST_F(TcpClientTest, WouldBlockTreatsZeroByItsArgument) {
  struct Case {
    int error;
    bool zero_in_progress;
    bool expected;
  } cases[] = {
      {EAGAIN, false, true}, {EWOULDBLOCK, false, true}, {EINPROGRESS, false, true},
      {EALREADY, false, true}, {0, true, true}, {0, false, false}, {ECONNREFUSED, true, false},
  };
  for (const auto& c : cases) {
    errno = c.error;
    EXPECT_EQ(c.expected, xbiz::WouldBlock(c.zero_in_progress))
        << "error " << c.error << " zero_in_progress " << c.zero_in_progress;
  }
}

TEST_F(TcpClientTest, KitCleanUpStopsLiveTransportsWithoutHanging) {
  TestPeer peer(TestPeer::Mode::kEcho);
  Connect(peer);
  // The kit is stopped under a connected client. The client object stays usable: Write answers -1
  // and Close returns, though its transport has already been stopped.
  ASSERT_EQ(0, xbiz::tinynet::tnet_cleanup());
  // The transport is stopped: no more events, writes fail, Close is quick.
  peer.Send("ignored");
  const uint8_t byte = 1;
  EXPECT_EQ(-1, client_.Write(&byte, 1));
  client_.Close();
  EXPECT_EQ("", handler_.Data());
  ASSERT_EQ(0, xbiz::tinynet::tnet_startup());
}

// Closes its client from inside the connected event, on the kit's thread.
class ClosingHandler final : public xbiz::tinynet::TcpClientHandler {
 public:
  explicit ClosingHandler(BizTcpClient* client) : client_(client) {}
  void OnClose(int32_t) override {}
  void OnConnect(int32_t) override {
    // Close runs on the very thread that delivers events, so it must not wait for that thread to
    // end. The flag is set after Close, so it stays false if Close never returns.
    client_->Close();
    closed_.store(true);
  }
  void OnReceive(int32_t, const uint8_t*, int32_t) override {}
  void FlushOutput() override {}
  bool closed() const { return closed_.load(); }

 private:
  BizTcpClient* client_;
  // Atomic because the kit's thread writes it while the test thread reads it.
  std::atomic<bool> closed_{false};
};

TEST_F(TcpClientTest, CloseFromInsideAnEventNeitherHangsNorCrashes) {
  TestPeer peer(TestPeer::Mode::kEcho);
  ClosingHandler closing(&client_);
  client_.set_handler(&closing);
  ASSERT_TRUE(client_.Init(kHost, peer.port()));
  ASSERT_TRUE(peer.WaitAccepted());
  // The kit's thread ends by itself and closes the socket.
  ASSERT_TRUE(peer.WaitClientGone());
  EXPECT_TRUE(closing.closed());
}

TEST_F(TcpClientTest, ReconnectsAfterClose) {
  TestPeer first(TestPeer::Mode::kEcho);
  Connect(first);
  client_.Close();
  TestPeer second(TestPeer::Mode::kEcho);
  // A handler of its own for the second connection, so events of the first one cannot satisfy the
  // waits below. It is destroyed before client_, hence the explicit Close at the end.
  RecordingHandler again;
  client_.set_handler(&again);
  ASSERT_TRUE(client_.Init(kHost, second.port()));
  ASSERT_TRUE(again.WaitFor("connect:0"));
  const uint8_t byte = 'z';
  ASSERT_EQ(1, client_.Write(&byte, 1));
  ASSERT_TRUE(again.WaitForData(1));
  EXPECT_EQ("z", again.Data());
  client_.Close();  // before `again` goes
}

}  // namespace

// A connection its owner reads: the kit's thread reports no data, the
// owner's reads take the bytes in order, and the peer's end comes once, as
// the closed event; a read of another descriptor takes nothing.
TEST_F(TcpClientTest, OwnerReadConnectionIsReadOnlyByItsOwner) {
  TestPeer peer(TestPeer::Mode::kEcho);
  // Set before connecting, so that the kit's thread does not take any of the bytes first.
  client_.set_owner_reads(true);
  Connect(peer);
  // A plain pointer that keeps nothing alive; it holds good because client_ is not closed or
  // reconnected in this test.
  xbiz::tinynet::Transport* transport = client_.transport().get();
  ASSERT_NE(nullptr, transport);
  char buffer[64];
  // Receive gives 0 while nothing is waiting, a positive count for bytes taken, and -1 at the end
  // of the connection or for a descriptor that is not the transport's.
  EXPECT_EQ(0, xbiz::tinynet::tnet_transport_receive(transport, client_.fd(), buffer, sizeof(buffer)));

  const std::string message = "read by its owner";
  ASSERT_EQ(static_cast<int32_t>(message.size()),
            client_.Write(reinterpret_cast<const uint8_t*>(message.data()),
                          static_cast<int32_t>(message.size())));
  std::string got;
  const auto until = std::chrono::steady_clock::now() + nettest::kEventWait;
  // The echo may come in several pieces, so pieces are appended until the full length is there or
  // the time limit has passed.
  while (got.size() < message.size() && std::chrono::steady_clock::now() < until) {
    if (!xbiz::tinynet::tnet_transport_has_unread_input(transport, client_.fd())) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    long n = xbiz::tinynet::tnet_transport_receive(transport, client_.fd(), buffer, sizeof(buffer));
    ASSERT_GE(n, 0);
    got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ(message, got);
  EXPECT_EQ(0u, handler_.Data().size());
  EXPECT_EQ(-1, xbiz::tinynet::tnet_transport_receive(transport, client_.fd() + 1000, buffer,
                                                      sizeof(buffer)));

  peer.Reset();
  long n = 0;
  const auto end_until = std::chrono::steady_clock::now() + nettest::kEventWait;
  // Zero just means that the reset has not been seen yet, so the loop polls until another value
  // comes or time runs out.
  while ((n = xbiz::tinynet::tnet_transport_receive(transport, client_.fd(), buffer,
                                                    sizeof(buffer))) == 0 &&
         std::chrono::steady_clock::now() < end_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(-1, n);
  ASSERT_TRUE(handler_.WaitFor("close:0"));
  // Reading after the end keeps giving -1 and must not produce a second closed event.
  EXPECT_EQ(-1, xbiz::tinynet::tnet_transport_receive(transport, client_.fd(), buffer, sizeof(buffer)));
  EXPECT_EQ(1, handler_.Count("close:0"));
}
