/*
 * Tests the link service in two ways: by handing it answer frames directly, and by connecting it
 * to a fake server over a loopback socket. The direct tests cover the server key, which a 201
 * answer may replace if its checksum holds. The socket tests follow a connection through its life:
 * the first send brings a key request with it, later sends go out as they are, and a shutdown
 * refuses sends until the next connect. The core owns the service and sends on its own thread, so
 * the socket tests send through a helper that runs there.
 */
#include "biz_chatroom/service/link/link_service.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "base/crypto/hex.h"
#include "base/marshal/nexception.h"
#include "base/platform/platform.h"
#include "biz_chatroom/core/link_socket.h"
#include "biz_chatroom/core/link_test_support.h"
#include "biz_chatroom/core/rsa_config.h"
#include "biz_chatroom/protocol/link_packer.h"
#include "biz_chatroom/protocol/link_records.h"
#include "biz_chatroom/protocol/protocol_ids.h"

namespace xbiz {
namespace {

using linktest::FakeCore;
using linktest::FakeLinkServer;

constexpr int64_t kRoomId = 880003;
constexpr int32_t kCoreId = 43;
constexpr char kHost[] = "127.0.0.1";

// The checksum is passed in, not computed, so a test can build an update whose checksum does not
// match its modulus.
std::string KeyUpdateBody(uint32_t version, const std::string& modulus, uint32_t crc) {
  SessionKeyUpdate update;
  update.key_version = version;
  update.modulus = modulus;
  update.crc = crc;
  xbase::Buffer buffer;
  xbase::Pack pack(buffer);
  update.marshal(pack);
  return std::string(pack.data(), pack.size());
}

// Standard zlib CRC-32 over the raw modulus bytes, not over their hex text.
uint32_t Crc(const std::string& bytes) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

class LinkServiceTest : public ::testing::Test {
 protected:
  LinkServiceTest() {
    core_ = FakeCore::Create(kRoomId, kCoreId);
    link_ = new LinkService();
    core_->RegisterService(link_);
  }
  // The service is reached through a plain pointer owned by the core, so it is shut down before
  // the core is destroyed. Clearing the callback keeps the service from holding a pointer to
  // callback_, which dies with the fixture.
  ~LinkServiceTest() override {
    link_->Shutdown();
    link_->ClearSocketCallback();
    core_->Destroy();
  }

  // The callback is set before Connect, or the "connected:0" event could pass unrecorded and the
  // wait would fail.
  void Open(FakeLinkServer& server) {
    link_->CreateSocket(kRoomId);
    link_->SetSocketCallback(&callback_);
    link_->Connect(kHost, server.port());
    ASSERT_TRUE(callback_.WaitFor("connected:0"));
  }

  // On the core thread, where the core sends.
  bool SendOnCore(uint8_t sid, uint8_t cid, const std::string& body) {
    // Written by the task and read after it, which relies on RunOnCoreThread returning only when
    // the task is done.
    bool sent = false;
    core_->RunOnCoreThread([&] {
      LinkFrame frame(sid, cid, 1);
      xbase::Rawmable raw(body.data(), static_cast<uint32_t>(body.size()));
      sent = link_->Send(frame, raw);
    });
    return sent;
  }

  // Skips the socket and calls the service on the test's own thread. The frame carries the
  // has-result flag because the answer is told apart by its result code.
  int32_t Answer(uint8_t cid, uint16_t res, const std::string& body) {
    LinkFrame frame(kServiceIdLink, cid, 0, kFrameFlagHasResult);
    frame.res = res;
    xbase::Unpack up(body.data(), static_cast<uint32_t>(body.size()));
    return link_->OnPacket(frame, up);
  }

  // Asks for the key through the same selection function for every check, so a test sees the key
  // that is in force and not just what the service read.
  static std::pair<std::string, int32_t> KeyInForce() {
    std::string module;
    int32_t version = 0;
    SelectServerKey(&module, &version);
    return {module, version};
  }

  // Declared first, so it is built before the other members and destroyed after them.
  linktest::LinkEnvironment env_;
  linktest::RecordingCallback callback_;
  xbase::RefPtr<FakeCore> core_;
  LinkService* link_ = nullptr;  // Owned by the core.
};

TEST_F(LinkServiceTest, KeyAnswerWithResult201ReplacesTheServerKeyWhenItsChecksumHolds) {
  const std::string modulus(128, '\x5a');
  struct Case {
    uint32_t crc;
    bool replaced;
  };
  // The bad checksum goes first, while the test key is still in force; after the good case there
  // would be no original key left to compare with. The XOR flips one bit, the smallest possible
  // mismatch.
  const Case cases[] = {{Crc(modulus) ^ 1, false}, {Crc(modulus), true}};
  for (const Case& c : cases) {
    // Both cases return 0, so the result does not tell whether the key was taken; only the key in
    // force does.
    EXPECT_EQ(0, Answer(link_cid::kSessionKey, kFrameResultKeyUpdate,
                        KeyUpdateBody(9, modulus, c.crc)));
    auto key = KeyInForce();
    if (c.replaced) {
      // The update carries 128 raw bytes, while the key in force is kept as hex text of 256
      // characters.
      EXPECT_EQ(xbase::ToHex(modulus), key.first);
      EXPECT_EQ(9, key.second);
      // An accepted key also leaves a database file behind.
      EXPECT_TRUE(xbase::platform::FileExists(RSAConfig::GetInstance()->DatabasePath()));
    } else {
      EXPECT_EQ(linktest::TestServerKey().hex_modulus, key.first);
      EXPECT_EQ(linktest::kTestKeyVersion, key.second);
    }
  }
}

// Cutting off the last two bytes makes the reader run out, which raises an exception instead of
// giving a result. The old version must still be in force, so nothing is applied from a half-read
// update.
TEST_F(LinkServiceTest, ShortKeyUpdateRaisesAndKeepsTheKey) {
  std::string body = KeyUpdateBody(9, std::string(128, 'k'), 0);
  body.resize(body.size() - 2);
  EXPECT_THROW(Answer(link_cid::kSessionKey, kFrameResultKeyUpdate, body), xbase::NException);
  EXPECT_EQ(linktest::kTestKeyVersion, KeyInForce().second);
}

// The single byte would be too short for a key update and would raise if it were read, so a plain
// 0 shows that the body was left alone. Both the command and the result have to match before it is
// read.
TEST_F(LinkServiceTest, OtherAnswersReadNothing) {
  // Neither a 200 key answer nor a heartbeat answer looks at its body.
  EXPECT_EQ(0, Answer(link_cid::kSessionKey, kFrameResultOk, "\x01"));
  EXPECT_EQ(0, Answer(link_cid::kHeartbeat, kFrameResultKeyUpdate, "\x01"));
  EXPECT_EQ(linktest::kTestKeyVersion, KeyInForce().second);
}

// Pins down the return values when no socket was created. Connect and CloseLink answer true even
// so, which means their result says nothing about a link being there; Send and Disconnect answer
// false.
TEST_F(LinkServiceTest, WithoutASocketNothingIsSent) {
  LinkFrame frame(kServiceIdChatRoom, chatroom_cid::kLogin);
  xbase::Voidmable body;
  EXPECT_FALSE(link_->Send(frame, body));
  EXPECT_TRUE(link_->Connect(kHost, 1));
  EXPECT_FALSE(link_->Disconnect());
  EXPECT_TRUE(link_->CloseLink());
  EXPECT_EQ(nullptr, link_->GetSocketCallback());
  std::any holder;
  xbase::Unpack empty(nullptr, 0);
  // The service takes no part in answers to waiting requests and declines them.
  EXPECT_FALSE(link_->OnWaitablePacket(frame, empty, holder));
  EXPECT_TRUE(link_->OnRegistered());
}

// The first frame of a connection travels inside the key request. The body sizes are 4 bytes of
// key version plus 128 bytes per RSA piece: 4 + 128 = 132 for 77 bytes of content, and 4 + 256 =
// 260 for 118.
TEST_F(LinkServiceTest, FirstSendBecomesTheKeyRequestInRsaPiecesAndIsTimed) {
  FakeLinkServer server;
  Open(server);
  EXPECT_EQ(&callback_, link_->GetSocketCallback());

  struct Case {
    size_t frame_bytes;    // The packed first frame.
    size_t request_body;   // Key version and RSA pieces.
  };
  // Key (17 bytes as a varstr) + 60 = 77: one piece; + 101 = 118: two.
  const Case cases[] = {{60, 132}, {101, 260}};
  // Counts connections and frames alike, since the server's totals run on and each connection
  // sends one frame here.
  int connection = 1;
  for (const Case& c : cases) {
    // Only the first send on a connection carries the key request, so the second size needs a new
    // connection.
    if (connection > 1) {
      link_->Connect(kHost, server.port());
      ASSERT_TRUE(server.WaitConnections(connection));
    }
    // The header and one further byte are subtracted, so that the packed frame comes to exactly
    // frame_bytes.
    std::string body(c.frame_bytes - 1 - kFrameHeaderBytes, 'b');
    ASSERT_TRUE(SendOnCore(kServiceIdChatRoom, chatroom_cid::kLogin, body));
    EXPECT_NE(0u, link_->key_request_time());
    ASSERT_TRUE(server.WaitFrames(connection));
    EXPECT_TRUE(body == server.Frames().back().body);
    linktest::PeerFrame request;
    std::string wire = server.KeyRequestBytes();
    xbase::Unpack up(wire.data(), static_cast<uint32_t>(wire.size()));
    // Reading the header moves the reader past it, so the size left over is that of the request
    // body alone.
    request.header.unmarshal(up);
    EXPECT_EQ(c.request_body, up.size()) << c.frame_bytes;
    ++connection;
  }

  // The server's 200 answer ends the outstanding request.
  core_->RunOnCoreThread([this] { Answer(link_cid::kSessionKey, kFrameResultOk, ""); });
  // Zero means that no key request is outstanding.
  EXPECT_EQ(0u, link_->key_request_time());
}

// A shutdown is not final: the same service can connect again, but it has to exchange keys anew.
TEST_F(LinkServiceTest, ClosedSocketRefusesUntilTheNextConnect) {
  FakeLinkServer server;
  Open(server);
  ASSERT_TRUE(SendOnCore(kServiceIdChatRoom, chatroom_cid::kLogin, "login"));
  ASSERT_TRUE(server.WaitFrames(1));
  link_->Shutdown();
  EXPECT_FALSE(SendOnCore(kServiceIdChatRoom, chatroom_cid::kSendMsg, "refused"));

  link_->Connect(kHost, server.port());
  ASSERT_TRUE(server.WaitConnections(2));
  ASSERT_TRUE(SendOnCore(kServiceIdChatRoom, chatroom_cid::kLogin, "again"));
  ASSERT_TRUE(server.WaitFrames(2));
  // One key request per connection, so the second connection did not go on with the first one's
  // key.
  EXPECT_EQ(2, server.key_requests());
  // Second in the list, so the refused send was dropped and not held back for the new connection.
  EXPECT_EQ("again", server.Frames()[1].body);
}

// Proving that no heartbeat was sent needs an order, not a pause. The empty core task lets the
// ping run first, then a marker is sent behind it; once the marker has arrived, a heartbeat sent
// before it would have been counted.
TEST_F(LinkServiceTest, PingSendsAHeartbeatOnlyWhenLoggedIn) {
  FakeLinkServer server;
  Open(server);
  ASSERT_TRUE(SendOnCore(kServiceIdChatRoom, chatroom_cid::kLogin, "login"));
  ASSERT_TRUE(server.WaitFrames(1));

  core_->SetLoginState(kLoginStateLogining);
  link_->Ping();
  core_->RunOnCoreThread([] {});  // The ping task has run.
  ASSERT_TRUE(SendOnCore(kServiceIdChatRoom, chatroom_cid::kSendMsg, "marker"));
  ASSERT_TRUE(server.WaitFrames(2));
  EXPECT_EQ(0, server.heartbeats());

  core_->SetLoginState(kLoginStateLogined);
  link_->Ping();
  ASSERT_TRUE(server.WaitHeartbeats(1));
  linktest::PeerFrame heartbeat = server.Frames().back();
  EXPECT_EQ(kServiceIdLink, heartbeat.header.sid);
  EXPECT_EQ(link_cid::kHeartbeat, heartbeat.header.cid);
  EXPECT_EQ(0, heartbeat.header.flags);
}

}  // namespace
}  // namespace xbiz
