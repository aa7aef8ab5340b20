/*
 * Drives a LinkSocket over real loopback connections and checks both ends of each one. Frames go
 * out through SendBody and are read back from a FakeLinkServer, while frames from the server come
 * back through a recording callback as packets and as events such as "connected:0". The order
 * under test is connect, then a first send that produces the key request, then encrypted traffic
 * both ways. Sending and receiving run on other threads, so tests wait for a count of frames,
 * packets or events before they look at the contents. The key answer is itself a packet, which is
 * why many packet counts start at one.
 */
#include "biz_chatroom/core/link_socket.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>

#include "base/crypto/encrypt.h"
#include "base/marshal/pack.h"
#include "base/message_loop/message_loop_proxy.h"
#include "base/threading/thread_manager.h"
#include "biz/network/proxy_conf.h"
#include "biz_chatroom/core/link_sender.h"
#include "biz_chatroom/core/link_test_support.h"
#include "biz_chatroom/protocol/link_packer.h"
#include "biz_chatroom/protocol/protocol_ids.h"
#include "support/process_threads.h"

namespace xbiz {
namespace {

using linktest::FakeCore;
using linktest::FakeLinkServer;
using linktest::PeerFrame;

constexpr int64_t kRoomId = 880001;
constexpr int32_t kCoreId = 41;
constexpr char kHost[] = "127.0.0.1";

// `value` as a frame's length prefix.
std::string LengthPrefix(uint32_t value) {
  // Writes seven bits per byte, lowest group first, with the high bit set while more bytes follow.
  // For 300 the low group is 0x2C, sent as 0xAC, and the rest is 2, so the prefix is AC 02. The
  // loop tests at its end so that 0 still gives one byte.
  std::string prefix;
  do {
    uint8_t b = value & 0x7F;
    value >>= 7;
    if (value != 0) b |= 0x80;
    prefix.push_back(static_cast<char>(b));
  } while (value != 0);
  return prefix;
}

// The exact bytes of a frame before encryption, length prefix included. Tests compare them with
// the packets the callback recorded, so a wrong prefix, header field or body all show up as a
// mismatch.
std::string PackedFrame(const LinkFrame& frame, const std::string& body) {
  LinkPacker packer;
  PackFrame(frame, xbase::Rawmable(body.data(), static_cast<uint32_t>(body.size())), &packer);
  return packer.ToString();
}

class LinkSocketTest : public ::testing::Test {
 protected:
  LinkSocketTest() {
    // The core comes first because the socket is told only the room id. The thread test still
    // expects a loop identifier built from kCoreId, so that number has to be found by way of the
    // room's core.
    core_ = FakeCore::Create(kRoomId, kCoreId);
    socket_.reset(new LinkSocket());
    socket_->Setup(kRoomId);
    socket_->SetCallback(&callback_);
  }
  ~LinkSocketTest() override {
    // The socket goes first: it holds a plain pointer to callback_, and the core it was set up for
    // should still be there while it shuts down.
    socket_.reset();
    core_->Destroy();
  }

  // True means only that the socket took the frame. Several tests send before the connection is
  // up, so delivery is checked separately with WaitFrames on the server.
  bool SendBody(uint8_t sid, uint8_t cid, const std::string& body, uint16_t ser = 1) {
    LinkFrame frame(sid, cid, ser);
    xbase::Rawmable raw(body.data(), static_cast<uint32_t>(body.size()));
    return socket_->SendFrame(frame, raw);
  }

  // Connects to `server` and opens the connection with a first frame.
  void ConnectAndOpen(FakeLinkServer& server) {
    // A failed ASSERT here leaves only this helper and marks the test as failed; the calling test
    // goes on with its next line.
    socket_->Connect(kHost, server.port());
    ASSERT_TRUE(callback_.WaitFor("connected:0"));
    ASSERT_TRUE(SendBody(kServiceIdChatRoom, chatroom_cid::kLogin, "login"));
    ASSERT_TRUE(server.WaitFrames(1));
  }

  // Members are destroyed in reverse order, so the environment outlives the callback, the core and
  // the socket.
  linktest::LinkEnvironment env_;
  linktest::RecordingCallback callback_;
  xbase::RefPtr<FakeCore> core_;
  std::unique_ptr<LinkSocket> socket_;
};

TEST_F(LinkSocketTest, FirstFrameTravelsInClearKeyRequestAndLaterFramesAreEncrypted) {
  FakeLinkServer server;
  socket_->Connect(kHost, server.port());
  ASSERT_TRUE(callback_.WaitFor("connected:0"));
  EXPECT_FALSE(socket_->encrypted());

  ASSERT_TRUE(SendBody(kServiceIdChatRoom, chatroom_cid::kLogin, "login body", 1));
  EXPECT_TRUE(socket_->encrypted());
  ASSERT_TRUE(SendBody(kServiceIdChatRoom, chatroom_cid::kSendMsg, "second body", 2));
  // Counts only the two body frames; the key request that precedes them is counted apart, by
  // key_requests().
  ASSERT_TRUE(server.WaitFrames(2));

  // The request itself: sid 1, cid 1, serial 0, the key version first.
  PeerFrame request;
  std::string wire = server.KeyRequestBytes();
  xbase::Unpack up(wire.data(), static_cast<uint32_t>(wire.size()));
  request.header.unmarshal(up);
  EXPECT_EQ(kServiceIdLink, request.header.sid);
  EXPECT_EQ(link_cid::kSessionKey, request.header.cid);
  EXPECT_EQ(0, request.header.ser);
  EXPECT_EQ(static_cast<uint32_t>(linktest::kTestKeyVersion), up.pop_uint32());
  // One 1024-bit RSA piece: the key and a short frame fit in 117 bytes.
  EXPECT_EQ(128u, up.size());

  std::string key = server.session_key();
  ASSERT_EQ(kSessionKeyDigits, key.size());
  EXPECT_EQ(std::string::npos, key.find_first_not_of("0123456789"));

  // The server read both frames with the session key (the second one only
  // decrypts if it was RC4-encrypted from the first byte on).
  std::vector<PeerFrame> frames = server.Frames();
  ASSERT_EQ(2u, frames.size());
  EXPECT_EQ(chatroom_cid::kLogin, frames[0].header.cid);
  EXPECT_EQ("login body", frames[0].body);
  EXPECT_EQ(chatroom_cid::kSendMsg, frames[1].header.cid);
  EXPECT_EQ("second body", frames[1].body);
  EXPECT_EQ(1, server.key_requests());

  // The key answer and a later frame arrive decrypted, one frame each.
  LinkFrame reply(kServiceIdChatRoom, chatroom_cid::kLogin, 1, kFrameFlagHasResult);
  server.SendFrame(reply, xbase::Rawmable("welcome", 7));
  // Two packets, because the answer to the key request is handed to the callback like any other
  // frame, ahead of the reply.
  ASSERT_TRUE(callback_.WaitPackets(2));
  std::vector<std::string> packets = callback_.Packets();
  LinkFrame key_answer(kServiceIdLink, link_cid::kSessionKey, 0, kFrameFlagHasResult);
  EXPECT_EQ(PackedFrame(key_answer, ""), packets[0]);
  EXPECT_EQ(PackedFrame(reply, "welcome"), packets[1]);
}

TEST_F(LinkSocketTest, EveryConnectOpensWithItsOwnKeyRequest) {
  FakeLinkServer server;
  ConnectAndOpen(server);
  std::string first_key = server.session_key();

  socket_->Connect(kHost, server.port());
  // Waits on the server's connection count, since the first connection has already left a
  // "connected:0" event behind.
  ASSERT_TRUE(server.WaitConnections(2));
  ASSERT_TRUE(SendBody(kServiceIdChatRoom, chatroom_cid::kLogin, "again"));
  ASSERT_TRUE(server.WaitFrames(2));
  EXPECT_EQ(2, server.key_requests());
  EXPECT_EQ(2, callback_.Count("key-request-sent"));
  // The server's frame list runs on across connections, so the frame of the second one is at index
  // 1.
  EXPECT_EQ("again", server.Frames()[1].body);
  EXPECT_NE(first_key, server.session_key());
}

TEST_F(LinkSocketTest, IoThreadIsRegisteredAsTwentyThousandPlusCoreIdWhileItRuns) {
  FakeLinkServer server;
  const int32_t identifier = xbase::kLinkThreadIdentifierBase + kCoreId;
  // Nothing is registered by Setup alone; the identifier appears only once a connection has been
  // asked for.
  EXPECT_FALSE(xbase::ThreadManager::GetLoopProxy(identifier));
  ConnectAndOpen(server);
  // Replaced by the next connect, under the same identifier.
  socket_->Connect(kHost, server.port());
  ASSERT_TRUE(callback_.WaitCount("connected:0", 2));
  xbase::RefPtr<xbase::MessageLoopProxy> proxy = xbase::ThreadManager::GetLoopProxy(identifier);
  ASSERT_TRUE(proxy);
  socket_.reset();
  // Checked without waiting, so the destructor must have taken the entry out by the time it
  // returns. The reference still held in `proxy` must not keep the identifier registered.
  EXPECT_FALSE(xbase::ThreadManager::GetLoopProxy(identifier));
}

TEST_F(LinkSocketTest, AReconnectionRunsOnTheThreadsOfTheConnectionBefore) {
  FakeLinkServer server;
  ConnectAndOpen(server);
  const std::set<std::string> before = testsupport::ThreadIds();
  // Without this, two empty sets would compare equal at the end and prove nothing.
  ASSERT_FALSE(before.empty());
  for (int connection = 2; connection <= 4; ++connection) {
    socket_->Connect(kHost, server.port());
    // ConnectAndOpen produced the first "connected:0", so connection number n is up when the count
    // reaches n.
    ASSERT_TRUE(callback_.WaitCount("connected:0", connection));
  }
  // The I/O and transport threads were handed on, not ended and made anew.
  EXPECT_EQ(before, testsupport::ThreadIds());
}

TEST_F(LinkSocketTest, FramesQueuedBeforeTheConnectionMakeOneKeyRequest) {
  FakeLinkServer server;
  socket_->Connect(kHost, server.port());
  // Both are queued before the connection is established.
  ASSERT_TRUE(SendBody(kServiceIdChatRoom, chatroom_cid::kLogin, "first", 1));
  ASSERT_TRUE(SendBody(kServiceIdChatRoom, chatroom_cid::kSendMsg, "resent", 2));
  ASSERT_TRUE(server.WaitFrames(2));
  EXPECT_EQ(1, server.key_requests());
  std::vector<PeerFrame> frames = server.Frames();
  // Frames queued before the connection must keep their order, with the single key request ahead
  // of them both.
  EXPECT_EQ("first", frames[0].body);
  EXPECT_EQ("resent", frames[1].body);
  EXPECT_TRUE(callback_.WaitFor("connected:0"));
}

TEST_F(LinkSocketTest, SendersOnTwoThreadsShareOneKeyRequest) {
  FakeLinkServer server;
  socket_->Connect(kHost, server.port());
  constexpr int kPerThread = 50;
  // Each thread uses its own cid, which later tells whose frames arrived. Either thread may be the
  // first to send, so choosing the first frame and making the key request must happen as one step.
  auto send_some = [this](uint8_t cid) {
    for (int i = 0; i < kPerThread; ++i) SendBody(kServiceIdChatRoom, cid, "x", i + 1);
  };
  std::thread a(send_some, chatroom_cid::kSendMsg);
  std::thread b(send_some, chatroom_cid::kGetMembers);
  a.join();
  b.join();
  ASSERT_TRUE(server.WaitFrames(2 * kPerThread));
  EXPECT_EQ(1, server.key_requests());
  EXPECT_EQ(1, callback_.Count("key-request-sent"));
  int per_cid[2] = {0, 0};
  for (const PeerFrame& f : server.Frames()) {
    per_cid[f.header.cid == chatroom_cid::kSendMsg ? 0 : 1] += 1;
  }
  EXPECT_EQ(kPerThread, per_cid[0]);
  EXPECT_EQ(kPerThread, per_cid[1]);
}

TEST_F(LinkSocketTest, CutsFramesOfEveryPrefixLengthAcrossReads) {
  FakeLinkServer server;
  ConnectAndOpen(server);
  ASSERT_TRUE(callback_.WaitPackets(1));  // The key answer.

  struct Case {
    size_t body;
    size_t piece;  // Bytes per write on the wire.
  };
  // Prefix of 1, 2, 3 and 4 bytes.
  const Case cases[] = {{10, 1}, {300, 7}, {20000, 999}, {2100000, 65536}};
  std::vector<std::string> sent;
  for (const Case& c : cases) {
    std::string frame = PackedFrame(LinkFrame(kServiceIdChatRoom, chatroom_cid::kReceiveMsg, 9),
                                    std::string(c.body, 'm'));
    sent.push_back(frame);
    server.SendPlain(frame, c.piece);
  }
  ASSERT_TRUE(callback_.WaitPackets(1 + sent.size()));
  std::vector<std::string> packets = callback_.Packets();
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].size(), packets[i + 1].size()) << i;
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of up to two
    // megabytes.
    EXPECT_TRUE(sent[i] == packets[i + 1]) << i;
  }
}

TEST_F(LinkSocketTest, BufferShorterThanFourBytesWaitsForMore) {
  FakeLinkServer server;
  ConnectAndOpen(server);
  ASSERT_TRUE(callback_.WaitPackets(1));

  // Three bytes of a frame are not looked at on their own.
  std::string frame = PackedFrame(LinkFrame(kServiceIdChatRoom, chatroom_cid::kReceiveMsg), "");
  // An empty frame is 6 bytes, a one-byte prefix and 5 of header, so this piece holds the prefix,
  // sid and cid only.
  server.SendPlain(frame.substr(0, 3));
  // There is no event to wait for when nothing should happen, so the test allows some time before
  // it checks that only the key answer has arrived.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(1u, callback_.Packets().size());

  std::string next = PackedFrame(LinkFrame(kServiceIdChatRoom, chatroom_cid::kReceiveMsg), "n");
  // One write holds the last 3 bytes of the first frame and all 7 of the next, so the socket must
  // cut two frames from one buffer.
  server.SendPlain(frame.substr(3) + next);
  ASSERT_TRUE(callback_.WaitPackets(3));
  std::vector<std::string> packets = callback_.Packets();
  EXPECT_EQ(frame, packets[1]);
  EXPECT_EQ(next, packets[2]);
  EXPECT_EQ(0, callback_.packet_errors());
}

TEST_F(LinkSocketTest, CompressesFramesThatPackToAtLeast1024Bytes) {
  FakeLinkServer server;
  ConnectAndOpen(server);

  struct Case {
    size_t packed;  // Reserved length field, 5 header bytes and the body.
    bool compressed;
  };
  const Case cases[] = {{1023, false}, {1024, true}, {40000, true}};
  size_t expected_frames = 1;
  for (const Case& c : cases) {
    // Works back from the packed size to the body size, so the cases fall exactly on both sides of
    // the limit: 1023 stays as it is and 1024 is compressed.
    std::string body(c.packed - kFramePrefixReserve - kFrameHeaderBytes, 'z');
    ASSERT_TRUE(SendBody(kServiceIdChatRoom, chatroom_cid::kSendMsg, body));
    ASSERT_TRUE(server.WaitFrames(++expected_frames));
    PeerFrame got = server.Frames().back();
    EXPECT_EQ(c.compressed, got.compressed) << c.packed;
    EXPECT_TRUE(got.body == body) << c.packed;
    if (c.compressed) {
      // A body of one repeated letter shrinks well, so a compressed frame must also be smaller on
      // the wire and not merely carry the flag.
      EXPECT_LT(got.wire_size, c.packed) << c.packed;
    }
  }
}

TEST_F(LinkSocketTest, SenderKeepsTheFlagOfABodyAlreadyCompressed) {
  // The body only claims to be compressed. Its 2000 equal bytes are over the 1024 limit, so a
  // second compression would change the bytes and fail the comparison. No connection is needed
  // here.
  LinkFrame frame(kServiceIdChatRoom, chatroom_cid::kSendMsg, 3, kFrameFlagCompressed);
  std::string body(2000, 'q');
  std::string bytes;
  ASSERT_TRUE(LinkSender::PackForLink(frame, xbase::Rawmable(body.data(), 2000), &bytes));
  EXPECT_EQ(PackedFrame(frame, body), bytes);
}

TEST_F(LinkSocketTest, ClosedPortReportsConnectFaild) {
  socket_->Connect(kHost, linktest::FreePort());
  ASSERT_TRUE(callback_.WaitFor("disconnected:3"));
  EXPECT_TRUE(linktest::WaitUntil([this] { return socket_->closed(); }));
  // Compares the whole event list: a refused connection must give one "disconnected:3", with no
  // "connected:0" before it and no second report.
  EXPECT_EQ(std::vector<std::string>{"disconnected:3"}, callback_.Events());
}

TEST_F(LinkSocketTest, PeerCloseAfterEstablishedReportsNetErrorWithoutSigpipe) {
  // A write into a dead connection must fail, not raise SIGPIPE.
  auto previous = std::signal(SIGPIPE, SIG_DFL);
  {
    FakeLinkServer server;
    ConnectAndOpen(server);
    server.CloseConnection();
    ASSERT_TRUE(callback_.WaitFor("disconnected:1"));
    // Results are ignored, because a send may still be accepted until the socket is closed. Many
    // writes are made since the first one to a closed peer can succeed and only later ones fail.
    for (int i = 0; i < 20; ++i) SendBody(kServiceIdChatRoom, chatroom_cid::kSendMsg, "late");
  }
  std::signal(SIGPIPE, previous);
  int disconnects = 0;
  for (const std::string& e : callback_.Events()) disconnects += e == "disconnected:1";
  EXPECT_EQ(1, disconnects);
  ASSERT_TRUE(linktest::WaitUntil([this] { return socket_->closed(); }));
  EXPECT_FALSE(SendBody(kServiceIdChatRoom, chatroom_cid::kSendMsg, "closed"));
}

TEST_F(LinkSocketTest, BytesBeforeTheFirstSendAreDroppedAndTheLinkStaysUsable) {
  FakeLinkServer::Options options;
  // The server speaks first, before the client has sent anything and so before there is a session
  // key.
  options.greeting = "unexpected bytes";
  FakeLinkServer server(options);
  socket_->Connect(kHost, server.port());
  ASSERT_TRUE(callback_.WaitFor("connected:0"));
  // Let the greeting reach the I/O thread before anything is sent.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  ASSERT_TRUE(SendBody(kServiceIdChatRoom, chatroom_cid::kLogin, "login"));
  ASSERT_TRUE(server.WaitFrames(1));
  LinkFrame reply(kServiceIdChatRoom, chatroom_cid::kLogin, 1);
  server.SendFrame(reply, xbase::Rawmable("ok", 2));
  // The key answer and the reply must both come out whole. Leftover greeting bytes would sit in
  // front of them and upset the frame cutting, and feeding them to RC4 would shift its key stream.
  ASSERT_TRUE(callback_.WaitPackets(2));
  EXPECT_EQ(PackedFrame(reply, "ok"), callback_.Packets()[1]);
}

TEST_F(LinkSocketTest, FrameTheCallbackRefusesIsAPacketErrorThatClosesTheLink) {
  FakeLinkServer server;
  ConnectAndOpen(server);
  ASSERT_TRUE(callback_.WaitPackets(1));

  callback_.ThrowOnNextPackets(1);
  std::string bad = PackedFrame(LinkFrame(kServiceIdChatRoom, chatroom_cid::kReceiveMsg), "bad");
  std::string good = PackedFrame(LinkFrame(kServiceIdChatRoom, chatroom_cid::kReceiveMsg), "good");
  // The good frame follows in the same write, so it may already be in the receive buffer when the
  // callback throws on the bad one.
  server.SendPlain(bad + good);
  ASSERT_TRUE(callback_.WaitFor("disconnected:2"));
  EXPECT_TRUE(linktest::WaitUntil([this] { return socket_->closed(); }));
  // Nothing behind the broken frame is taken in.
  EXPECT_EQ(1u, callback_.Packets().size());
  EXPECT_EQ(1, callback_.packet_errors());
  EXPECT_EQ(1, callback_.Count("disconnected:2"));
}

TEST_F(LinkSocketTest, OutputLeftByAFullSocketIsFlushedWhenItDrains) {
  FakeLinkServer::Options options;
  options.reading_paused = true;
  FakeLinkServer server(options);
  socket_->Connect(kHost, server.port());
  ASSERT_TRUE(callback_.WaitFor("connected:0"));
  ASSERT_TRUE(SendBody(kServiceIdChatRoom, chatroom_cid::kLogin, "login"));

  // More than the socket buffers take while the peer does not read, and
  // still one frame.
  std::string body(kMaxFrameBytes - 1024, '\0');
  // Random bytes do not compress. A body of zeros is over the compression limit and would shrink
  // until it fitted the socket buffers, leaving nothing to flush.
  xbase::RandomBytes(&body[0], body.size());
  ASSERT_TRUE(SendBody(kServiceIdChatRoom, chatroom_cid::kSendMsg, body, 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  server.ResumeReading();

  // Nothing else is sent: the rest goes out once the socket drains.
  ASSERT_TRUE(server.WaitFrames(2));
  EXPECT_TRUE(server.Frames()[1].body == body);
}

TEST_F(LinkSocketTest, ThroughASocks5ProxyTheKeyRequestWaitsForTheHandshake) {
  uint16_t proxy_port = linktest::FreePort();
  linktest::ProxyProcess proxy;
  if (!proxy.Start({"/usr/bin/microsocks", "-i", kHost, "-p", std::to_string(proxy_port)},
                   proxy_port)) {
    GTEST_SKIP() << "microsocks is not available";
  }
  // The setting is process-wide and must be in place before Connect. It is made after the skip
  // above, so a skipped run leaves no proxy behind.
  xbase::ProxyConf::GetInstance()->SetServer(xbase::kProxySettingSocks5, kHost, proxy_port);
  FakeLinkServer server;
  socket_->Connect(kHost, server.port());
  // Queued at once: written only after the proxy has connected us.
  ASSERT_TRUE(SendBody(kServiceIdChatRoom, chatroom_cid::kLogin, "via proxy", 1));
  ASSERT_TRUE(SendBody(kServiceIdChatRoom, chatroom_cid::kSendMsg, "second", 2));
  ASSERT_TRUE(server.WaitFrames(2));
  EXPECT_EQ(1, server.key_requests());
  EXPECT_EQ("via proxy", server.Frames()[0].body);
  EXPECT_EQ("second", server.Frames()[1].body);
  EXPECT_TRUE(callback_.WaitFor("connected:0"));
  // The singleton outlives this test, so later connections would otherwise still be sent to this
  // proxy port.
  xbase::ProxyConf::GetInstance()->Reset();
}

// Bytes that cannot be cut into frames close the link at once with a
// packet error; nothing behind them is taken in.
TEST_F(LinkSocketTest, StreamThatIsNotFramesIsAPacketErrorThatClosesTheLink) {
  // sid 13, cid 7, serial 0.
  const std::string head("\x0D\x07\x00\x00", 4);
  struct Case {
    const char* name;
    std::string plain;
  };
  // A header is 5 bytes: `head` and one flag byte. The first prefix is FF FF FF 7F, the largest
  // four bytes can express. The third names 4 bytes, one too few for a header. The last names 8,
  // which leaves 3 bytes for a 16-bit result and a key.
  const Case cases[] = {
      {"a prefix naming 2^28 - 1 bytes", LengthPrefix(kFramePrefixLimit - 1) + head + '\0'},
      {"a prefix one past the largest frame", LengthPrefix(kMaxFrameBytes + 1) + head + '\0'},
      {"a prefix shorter than any header", LengthPrefix(4) + head},
      {"flag bits the protocol does not have", LengthPrefix(5) + head + '\x80'},
      {"a result and a key without room for them",
       LengthPrefix(8) + head + '\x06' + std::string("\xC8\x00\x01", 3)},
  };
  FakeLinkServer server;
  const std::string good = PackedFrame(LinkFrame(kServiceIdChatRoom, chatroom_cid::kReceiveMsg), "g");
  int round = 0;
  for (const Case& c : cases) {
    ++round;
    socket_->Connect(kHost, server.port());
    ASSERT_TRUE(callback_.WaitCount("connected:0", round)) << c.name;
    ASSERT_TRUE(SendBody(kServiceIdChatRoom, chatroom_cid::kLogin, "login"));
    ASSERT_TRUE(server.WaitFrames(static_cast<size_t>(round))) << c.name;
    // The key answer must be in before the broken bytes are sent; then each round adds exactly one
    // packet and the count below shows whether anything more was taken in.
    ASSERT_TRUE(callback_.WaitPackets(static_cast<size_t>(round))) << c.name;  // The key answer.
    // The valid frame behind the broken bytes would raise the packet count if the socket went on
    // reading past the error.
    server.SendPlain(c.plain + good);
    ASSERT_TRUE(callback_.WaitCount("disconnected:2", round)) << c.name;
    EXPECT_TRUE(linktest::WaitUntil([this] { return socket_->closed(); })) << c.name;
    EXPECT_EQ(static_cast<size_t>(round), callback_.Packets().size()) << c.name;
    EXPECT_EQ(round, callback_.packet_errors()) << c.name;
  }
  // Each broken stream was one link lost, reported once.
  EXPECT_EQ(0, callback_.Count("disconnected:1"));
}

// A flood of tiny frames stops being read once the core's backlog passes
// its bound (TCP then holds the rest at the server) and is read again as
// the backlog drains; nothing is lost on the way.
TEST_F(LinkSocketTest, InputIsHeldWhileTheBacklogIsFullAndTakenUpAgainAsItDrains) {
  // Switched on before connecting, so the backlog counts from the first packet on.
  callback_.UseBacklog();
  FakeLinkServer server;
  ConnectAndOpen(server);
  ASSERT_TRUE(callback_.WaitPackets(1));

  constexpr size_t kFlood = 40000;
  const std::string frame = PackedFrame(LinkFrame(kServiceIdChatRoom, chatroom_cid::kReceiveMsg), "");
  std::string flood;
  for (size_t i = 0; i < kFlood; ++i) flood += frame;
  // Blocks while the client does not read.
  std::thread sender([&] { server.SendPlain(flood); });

  ASSERT_TRUE(linktest::WaitUntil([this] { return socket_->input_held(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t taken = callback_.Packets().size();
  // At most one read (64 KiB) past the bound.
  EXPECT_LE(taken, 1 + kInboundHoldFrames + 65536 / frame.size() + 1);
  // Still held after the pause, since nothing has drained the backlog meanwhile.
  EXPECT_TRUE(socket_->input_held());

  // Each pass empties the backlog so that reading can resume, then checks for the total of 40001
  // packets, the flood and the key answer. Draining once would not do, because the backlog can
  // fill up again.
  EXPECT_TRUE(linktest::WaitUntil([&] {
    callback_.Drain();
    return callback_.Packets().size() == 1 + kFlood;
  })) << callback_.Packets().size();
  sender.join();
  // Packets may have come in after the last drain of the loop, so the backlog is emptied once more
  // before checking that input is no longer held.
  callback_.Drain();
  EXPECT_FALSE(socket_->input_held());
  EXPECT_EQ(0, callback_.packet_errors());
  EXPECT_EQ((std::vector<std::string>{"connected:0", "key-request-sent"}), callback_.Events());
}

TEST(NetErrorNames, AsLogLinesWriteThem) {
  struct Case {
    int32_t code;
    const char* name;
  };
  // These codes are the numbers in the "disconnected:" events above. Codes outside 0 to 4,
  // negative ones included, share one fallback name. The spelling "ConnectFaild" is compared
  // exactly and must stay as the log lines have it.
  const Case cases[] = {{0, "NetOK"},        {1, "NetError"},       {2, "PacketError"},
                        {3, "ConnectFaild"}, {4, "ConnectTimeout"}, {5, "NetErrorNoDefine"},
                        {-1, "NetErrorNoDefine"}};
  for (const Case& c : cases) EXPECT_STREQ(c.name, NetErrorName(c.code)) << c.code;
}

}  // namespace
}  // namespace xbiz
