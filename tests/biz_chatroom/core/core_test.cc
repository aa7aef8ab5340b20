/*
 * Tests the room core against a fake link and fake services: serial numbers, the login gate,
 * matching answers to waiting requests, resends, link loss and teardown. Sent frames are recorded
 * in the link's journal and calls into services in another, and the tests check both. Sends run on
 * the core thread through RunOnCore, while received frames and disconnects are handed in from the
 * test thread and finish later, so Flush comes before the checks. A waitable request ends with its
 * answer, or with result 408 when it may not be sent or the link is lost.
 */
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "base/callback/bind.h"
#include "base/marshal/nexception.h"
#include "biz_chatroom/core/core_registry.h"
#include "biz_chatroom/core/core_tasks.h"
#include "biz_chatroom/core/net_error.h"
#include "biz_chatroom/core/resend_queue.h"
#include "biz_chatroom/core/vel_core_impl.h"
#include "biz_chatroom/protocol/callback_params.h"
#include "biz_chatroom/protocol/frame_compression.h"
#include "biz_chatroom/protocol/link_packer.h"
#include "biz_chatroom/protocol/protocol_ids.h"
#include "biz_chatroom/core/core_test_support.h"

namespace xbiz {
namespace {

using testing_support::CoreHarness;
using testing_support::FakeService;
using testing_support::FrameRecord;
using testing_support::Journal;
using testing_support::LogCapture;

constexpr int64_t kRoomId = 7001;
constexpr int32_t kCoreId = 41;

// A body of one length-prefixed string. Its packed form is what PackedText returns, so the two are
// used as a pair: one to send, the other to state the expected bytes.
class TextBody : public xbase::Marshallable {
 public:
  explicit TextBody(std::string text = "") : text_(std::move(text)) {}
  void marshal(xbase::Pack& p) const override { p.push_varstr(text_); }
  void unmarshal(const xbase::Unpack& up) override { text_ = up.pop_varstr(); }

 private:
  std::string text_;
};

// The bytes of one received frame, as the link socket hands them over.
std::string WireFrame(LinkFrame frame, const std::string& text) {
  // The frame came in by value, so a test can pass the same one twice, as is done to replay an
  // answer.
  LinkPacker packer;
  PackFrame(frame, TextBody(text), &packer);
  return packer.ToString();
}

// The expected body of a recorded frame. Records hold the packed bytes, so comparing with the bare
// text would fail on the length prefix.
std::string PackedText(const std::string& text) {
  xbase::Buffer buffer;
  xbase::Pack p(buffer);
  p.push_varstr(text);
  return std::string(p.data(), p.size());
}

void Receive(VelCore_Impl* core, const std::string& wire) {
  // Runs on the calling thread. A malformed packet throws from here directly, whereas a good one
  // is delivered to its service on the core thread, which is why callers flush before looking at
  // the journal.
  xbase::Unpack packet(wire.data(), static_cast<uint32_t>(wire.size()));
  core->OnReceivePacket(packet);
}

class CoreTest : public ::testing::Test {
 protected:
  CoreTest() : harness_(kRoomId, kCoreId), journal_(std::make_shared<Journal>()) {}

  // Registers a fake service under `sid`; returns it (owned by the core).
  FakeService* AddService(uint8_t sid) {
    // The service is handed to the core, which releases it; the returned pointer is for adjusting
    // the fake and is valid only until the core lets go of it.
    auto* service = new FakeService(sid, journal_);
    EXPECT_TRUE(core()->RegisterService(service));
    return service;
  }
  VelCore_Impl* core() { return harness_.core.get(); }
  // The journal of the fake link, with sent frames, link results and socket calls. It is separate
  // from journal_, which the fake services write.
  Journal& link() { return *harness_.link_journal; }

  CoreHarness harness_;
  std::shared_ptr<Journal> journal_;
};

TEST_F(CoreTest, SerialWrapsAfter65535AndRestartsAtOneAfterReset) {
  std::vector<uint16_t> serials;
  ASSERT_TRUE(harness_.RunOnCore([&] {
    TextBody body;
    // Send number i gets serial i + 1 up to index 65534, which gets 65535. Index 65535 would be 0
    // in 16 bits and gets 1 instead, and index 65536 gets 2. No link service exists in this test:
    // serials are given out even if nothing can be sent.
    for (int i = 0; i < 65537; ++i) {
      LinkFrame frame(kServiceIdLink, link_cid::kHeartbeat);
      serials.push_back(core()->Send(frame, body));
      // Send both returns the serial and writes it into the frame; later code depends on the
      // frame's copy to match answers.
      EXPECT_EQ(serials.back(), frame.ser);
    }
  }));
  EXPECT_EQ(serials[0], 1);
  EXPECT_EQ(serials[65534], 65535);
  EXPECT_EQ(serials[65535], 1);  // 0 is never given.
  EXPECT_EQ(serials[65536], 2);

  core()->Reset();
  uint16_t after_reset = 0;
  ASSERT_TRUE(harness_.RunOnCore([&] {
    TextBody body;
    LinkFrame frame(kServiceIdLink, link_cid::kHeartbeat);
    after_reset = core()->Send(frame, body);
  }));
  EXPECT_EQ(after_reset, 1);
}

TEST_F(CoreTest, OnlyTheLoginRequestLeavesBeforeLogin) {
  core()->CreateLinkService();
  struct Case {
    int32_t state;
    uint8_t sid;
    uint8_t cid;
    bool sent;
  };
  // Before login a frame passes only if it is both for the chat room service and the login
  // command. The third row shows that the command number alone is not enough: the same number
  // under the link service is held back. Once logged in, the listed frames pass.
  const Case cases[] = {
      {kLoginStateUnLogined, kServiceIdChatRoom, chatroom_cid::kLogin, true},
      {kLoginStateUnLogined, kServiceIdChatRoom, chatroom_cid::kSendMsg, false},
      {kLoginStateUnLogined, kServiceIdLink, chatroom_cid::kLogin, false},
      {kLoginStateLogining, kServiceIdChatRoom, chatroom_cid::kLogin, true},
      {kLoginStateLogining, kServiceIdChatRoom, chatroom_cid::kGetRoomInfo, false},
      {kLoginStateKicked, kServiceIdLink, link_cid::kHeartbeat, false},
      {kLoginStateLogined, kServiceIdChatRoom, chatroom_cid::kSendMsg, true},
      {kLoginStateLogined, kServiceIdLink, link_cid::kHeartbeat, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.state << " sid " << int(c.sid) << " cid "
                                    << int(c.cid));
    // A new capture for each case, so that the count below covers this case alone.
    LogCapture log;
    core()->SetLoginState(c.state);
    // The link journal grows over the whole loop, so each case compares with the size before its
    // own send.
    size_t before = link().Read([&] { return link().sent.size(); });
    uint16_t serial = 0;
    ASSERT_TRUE(harness_.RunOnCore([&] {
      TextBody body("x");
      LinkFrame frame(c.sid, c.cid);
      serial = core()->Send(frame, body);
    }));
    EXPECT_NE(serial, 0);  // A serial is given either way.
    std::vector<FrameRecord> sent = link().Read([&] { return link().sent; });
    ASSERT_EQ(sent.size(), before + (c.sent ? 1 : 0));
    if (c.sent) {
      EXPECT_EQ(sent.back().ser, serial);
      EXPECT_EQ(sent.back().body, PackedText("x"));
    }
    const std::string warning = "Warning: Packet Ignored SID " + std::to_string(c.sid) + " CID " +
                                std::to_string(c.cid) + " Before Being Logined";
    EXPECT_EQ(log.Count(warning), c.sent ? 0 : 1);
  }
}

TEST_F(CoreTest, WaitableBeforeLoginIsAnsweredAtOnceWith408) {
  core()->CreateLinkService();
  AddService(kServiceIdChatRoom);
  core()->SetUid("user-1");
  LogCapture log;
  ASSERT_TRUE(harness_.RunOnCore([&] {
    TextBody body;
    LinkFrame frame(kServiceIdChatRoom, chatroom_cid::kGetRoomInfo);
    core()->SendWaitable(frame, body, std::any(42), 10);
    // The answer is given inside SendWaitable itself, so nothing is left waiting when it returns,
    // and no Flush is needed below.
    EXPECT_EQ(core()->waitable_count(), 0u);
  }));
  std::vector<FrameRecord> answers = journal_->Read([&] { return journal_->waitables; });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].res, kResultTimeout);
  EXPECT_EQ(answers[0].cid, chatroom_cid::kGetRoomInfo);
  // A failed request still carries what its service needs to tell which one it was: the uid as
  // key, the original command and the caller's request object. The body is empty because no server
  // answered.
  EXPECT_EQ(answers[0].key, "user-1");
  EXPECT_EQ(std::any_cast<int>(answers[0].request), 42);
  EXPECT_TRUE(answers[0].body.empty());
  EXPECT_TRUE(link().Read([&] { return link().sent.empty(); }));
  EXPECT_TRUE(log.Contains("Warning: Packet Ignored SID 13 CID 13 Before Being Logined"));
}

TEST_F(CoreTest, AnswerCompletesItsWaitableWithTheRequestsCommand) {
  core()->CreateLinkService();
  AddService(kServiceIdChatRoom);
  AddService(kServiceIdNotify);
  core()->SetLoginState(kLoginStateLogined);
  uint16_t serial = 0;
  ASSERT_TRUE(harness_.RunOnCore([&] {
    TextBody body;
    LinkFrame frame(kServiceIdChatRoom, chatroom_cid::kGetMembers);
    core()->SendWaitable(frame, body, std::any(std::string("holder")), 10);
    serial = frame.ser;
  }));
  ASSERT_NE(serial, 0);

  LogCapture log;
  // A frame of another service with the same serial does not answer it.
  LinkFrame other(kServiceIdNotify, notify_cid::kNotify, serial);
  // The serial agrees but the service does not, so this frame goes to the notify service as an
  // ordinary packet, the mismatch is logged, and the request goes on waiting.
  Receive(core(), WireFrame(other, "n"));
  // The answer, under a command id of its own.
  LinkFrame answer(kServiceIdChatRoom, chatroom_cid::kGetMembersByIds, serial, kFrameFlagHasResult);
  answer.res = 200;
  Receive(core(), WireFrame(answer, "members"));
  // The same serial again: no request waits any more.
  Receive(core(), WireFrame(answer, "late"));
  ASSERT_TRUE(harness_.Flush());

  std::vector<FrameRecord> waitables = journal_->Read([&] { return journal_->waitables; });
  ASSERT_EQ(waitables.size(), 1u);
  // The record has the command of the request, kGetMembers, although the answer came as
  // kGetMembersByIds. Service and serial decide the match; the answer's command plays no part.
  EXPECT_EQ(waitables[0].cid, chatroom_cid::kGetMembers);
  EXPECT_EQ(waitables[0].res, 200);
  EXPECT_EQ(waitables[0].body, PackedText("members"));
  EXPECT_EQ(std::any_cast<std::string>(waitables[0].request), "holder");

  std::vector<FrameRecord> packets = journal_->Read([&] { return journal_->packets; });
  // The two ordinary packets are the notify frame and the repeated answer, which has no request
  // left to complete and so falls through to the normal path.
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].sid, kServiceIdNotify);
  EXPECT_EQ(packets[1].sid, kServiceIdChatRoom);
  EXPECT_EQ(packets[1].body, PackedText("late"));
  EXPECT_TRUE(harness_.RunOnCore([&] { EXPECT_EQ(core()->waitable_count(), 0u); }));
  EXPECT_TRUE(log.Contains("Service ID Not Match, 13 vs 4"));
  // The text is matched literally, including the two spaces after CID. A count of one confirms
  // that the repeated answer was not handled as a waitable.
  EXPECT_EQ(log.Count("Waitable LinkFrame SID 13 CID  16 Handled"), 1);
}

TEST_F(CoreTest, AnswerNotConsumedGoesToOnPacketAndKeepsWaiting) {
  core()->CreateLinkService();
  FakeService* service = AddService(kServiceIdChatRoom);
  // The fake now reports the answer as not consumed. The core then has to offer the same frame as
  // an ordinary packet and leave the request in place, so the service sees it twice while the
  // count of waiting requests stays at 1.
  service->consume_answers = false;
  core()->SetLoginState(kLoginStateLogined);
  uint16_t serial = 0;
  ASSERT_TRUE(harness_.RunOnCore([&] {
    TextBody body;
    LinkFrame frame(kServiceIdChatRoom, chatroom_cid::kGetRoomInfo);
    core()->SendWaitable(frame, body, std::any(1), 10);
    serial = frame.ser;
  }));
  Receive(core(), WireFrame(LinkFrame(kServiceIdChatRoom, chatroom_cid::kGetRoomInfo, serial), "a"));
  ASSERT_TRUE(harness_.Flush());
  EXPECT_EQ(journal_->Read([&] { return journal_->waitables.size(); }), 1u);
  std::vector<FrameRecord> packets = journal_->Read([&] { return journal_->packets; });
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].body, PackedText("a"));  // The whole body, not what was read.
  EXPECT_TRUE(harness_.RunOnCore([&] { EXPECT_EQ(core()->waitable_count(), 1u); }));
}

TEST_F(CoreTest, FramesAreDispatchedInArrivalOrderAndUnknownServicesDropped) {
  AddService(kServiceIdChatRoom);
  AddService(kServiceIdNotify);
  LogCapture log;
  Receive(core(), WireFrame(LinkFrame(kServiceIdChatRoom, chatroom_cid::kReceiveMsg, 100), "1"));
  // Nothing is registered under 77. The frame is dropped with a log line, and the frames behind it
  // must still arrive in order: 100, 102, 103.
  Receive(core(), WireFrame(LinkFrame(77, 1, 101), "nobody"));  // "service is nil"
  Receive(core(), WireFrame(LinkFrame(kServiceIdNotify, notify_cid::kNotify, 102), "2"));
  Receive(core(), WireFrame(LinkFrame(kServiceIdChatRoom, chatroom_cid::kKicked, 103), "3"));
  ASSERT_TRUE(harness_.Flush());
  std::vector<FrameRecord> packets = journal_->Read([&] { return journal_->packets; });
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].ser, 100);
  EXPECT_EQ(packets[1].ser, 102);
  EXPECT_EQ(packets[1].sid, kServiceIdNotify);
  EXPECT_EQ(packets[2].ser, 103);
  EXPECT_EQ(packets[2].body, PackedText("3"));
  EXPECT_EQ(log.Count("service is nil, service id is 77"), 1);
  // No result was set on this frame, and it is logged with RES 200.
  EXPECT_TRUE(log.Contains("Receive Packet : SID 13 CID 7 SER 100 RES 200"));
}

TEST_F(CoreTest, CompressedBodiesAreInflatedAndBadOnesRefusedUndispatched) {
  AddService(kServiceIdChatRoom);
  const std::string text(3000, 'q');
  // A body that inflates: flag cleared, body is the original.
  LinkFrame good(kServiceIdChatRoom, chatroom_cid::kReceiveMsg, 5);
  LinkPacker packer;
  const std::string packed = PackedText(text);
  ASSERT_TRUE(PackCompressedFrame(&good, packed.data(), static_cast<uint32_t>(packed.size()),
                                  &packer));
  Receive(core(), packer.ToString());
  // Bodies that do not inflate to the size they name are packet errors
  // (the link socket closes the link) and reach no service.
  std::string stream;
  ASSERT_TRUE(CompressBody(packed.data(), static_cast<uint32_t>(packed.size()), &stream));
  // The stream begins with the size of the inflated body, lowest byte first. Adding one to the
  // second byte makes the named size 256 larger than what the data really inflates to.
  std::string named_more = stream;
  named_more[1] = static_cast<char>(named_more[1] + 1);
  std::string beyond_a_frame = stream;
  // The bytes 00 00 00 40 read lowest first are 0x40000000, which is 1 GiB. Such a size has to be
  // refused on sight, before memory is set aside for it.
  beyond_a_frame.replace(0, 4, std::string("\x00\x00\x00\x40", 4));  // 1 GiB
  // In order: a size of 16 followed by data that is no compressed stream, a stream cut in half, a
  // size too large by 256, a size beyond what a frame may hold, and two bytes that cannot even
  // hold the size. Explicit lengths are given because the strings contain zero bytes.
  const std::string bad_bodies[] = {
      std::string("\x10\x00\x00\x00garbage", 11), stream.substr(0, stream.size() / 2),
      named_more, beyond_a_frame, std::string("\x01\x00", 2)};
  uint16_t serial = 6;
  for (const std::string& bad_body : bad_bodies) {
    LinkFrame bad(kServiceIdChatRoom, chatroom_cid::kReceiveMsg, serial++, kFrameFlagCompressed);
    LinkPacker bad_packer;
    // Packed with PackFrame and not PackCompressedFrame: the bytes go in as they are, and just the
    // flag claims that they are compressed.
    PackFrame(bad, xbase::Rawmable(bad_body.data(), static_cast<uint32_t>(bad_body.size())),
              &bad_packer);
    EXPECT_THROW(Receive(core(), bad_packer.ToString()), xbase::NException) << serial;
  }
  ASSERT_TRUE(harness_.Flush());

  std::vector<FrameRecord> packets = journal_->Read([&] { return journal_->packets; });
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].flags & kFrameFlagCompressed, 0);
  EXPECT_EQ(packets[0].body, packed);
  // Neither the delivered frame nor the refused ones may stay counted in the backlog, or it would
  // grow with each bad packet.
  EXPECT_EQ(core()->inbound_backlog()->frames(), 0u);
}

TEST_F(CoreTest, AnyFrameWithItsSerialRemovesAPendingResend) {
  core()->CreateLinkService();
  AddService(kServiceIdChatRoom);
  ASSERT_TRUE(harness_.RunOnCore([&] {
    LinkFrame frame(kServiceIdChatRoom, chatroom_cid::kSendMsg, 300);
    core()->AddResendable(
        new ResendableRequest(frame, std::make_unique<TextBody>("m"), kRoomId));
    core()->AddResendable(
        new ResendableRequest(LinkFrame(kServiceIdChatRoom, chatroom_cid::kSendMsg, 301),
                              std::make_unique<TextBody>("n"), kRoomId));
  }));
  // Another service and command, same serial.
  Receive(core(), WireFrame(LinkFrame(kServiceIdNotify, notify_cid::kNotify, 300), ""));
  ASSERT_TRUE(harness_.Flush());
  EXPECT_FALSE(core()->resend_queue().Contains(300));
  EXPECT_TRUE(core()->resend_queue().Contains(301));
}

// Runs the same scenario for each disconnect code in the list below, since a lost connection and a
// failed connect share one path with a single difference.
class DisconnectTest : public CoreTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(DisconnectTest, TwoReportsOfOneLossGiveOneDisconnect) {
  const int32_t code = GetParam();
  core()->CreateLinkService();
  AddService(kServiceIdChatRoom);
  core()->SetUid("u");
  core()->SetLoginState(kLoginStateLogined);
  ASSERT_TRUE(harness_.RunOnCore([&] {
    for (int i = 0; i < 2; ++i) {
      TextBody body;
      LinkFrame frame(kServiceIdChatRoom, chatroom_cid::kGetRoomInfo);
      core()->SendWaitable(frame, body, std::any(i), 10);
    }
  }));

  struct Seen {
    int calls = 0;
    int64_t room_id = 0;
    size_t answers_before = 0;
    std::shared_ptr<Journal> journal;
    void OnLost(IAsynCallbackParam* param) {
      ++calls;
      room_id = static_cast<LinkConditionParam*>(param)->room_id;
      // Records how many requests had been answered at the moment the callback ran; two means that
      // their failures were delivered first.
      answers_before = journal->Read([&] { return journal->waitables.size(); });
    }
  } seen;
  seen.journal = journal_;
  // Unretained means that the callback does not keep seen alive, so seen has to exist for as long
  // as a disconnect can still be reported.
  core()->SetDisconnectCallback(xbase::Bind(&Seen::OnLost, xbase::Unretained(&seen)));

  LogCapture log;
  core()->OnDisConnected(code);
  // Put back to logged in so that the second report has something to change: its callback is
  // skipped, but the state must still drop to logged out.
  core()->SetLoginState(kLoginStateLogined);
  core()->OnDisConnected(code);  // Same loss, reported again.
  EXPECT_EQ(log.Count("Warning: OnDisConnected callback ignored because it has executed once!"), 1);
  EXPECT_EQ(core()->GetLoginState(), kLoginStateUnLogined);
  ASSERT_TRUE(harness_.Flush());

  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.room_id, kRoomId);
  EXPECT_EQ(seen.answers_before, 2u);  // Requests fail before the callback.
  EXPECT_EQ(log.Count("Disconnected from server, error: "), 1);
  EXPECT_TRUE(log.Contains("Info: 2 Waitable Requests"));
  std::vector<FrameRecord> answers = journal_->Read([&] { return journal_->waitables; });
  ASSERT_EQ(answers.size(), 2u);
  for (const FrameRecord& a : answers) {
    EXPECT_EQ(a.res, kResultTimeout);
    EXPECT_EQ(a.key, "u");
  }
  // Only a failed or timed-out connect is a link result for the service.
  std::vector<bool> results = link().Read([&] { return link().link_results; });
  // Codes above kPacketError concern making the connection and give the link service exactly one
  // negative result. For kNetError, where a working link broke, no result is passed on.
  if (code > kPacketError) {
    EXPECT_EQ(results, std::vector<bool>{false});
  } else {
    EXPECT_TRUE(results.empty());
  }
  EXPECT_TRUE(harness_.RunOnCore([&] { EXPECT_EQ(core()->waitable_count(), 0u); }));

  // Once the login manager clears the flag, a new loss is reported again.
  core()->SetDisconnectHandled(false);
  core()->OnDisConnected(code);
  ASSERT_TRUE(harness_.Flush());
  EXPECT_EQ(seen.calls, 2);
}

INSTANTIATE_TEST_SUITE_P(Codes, DisconnectTest,
                         ::testing::Values(kNetError, kConnectFaild, kConnectTimeout));

// A service that throws must cost neither its own request nor the report of a lost link. The fake
// throws once for each time throws_on_waitable is set to 1, so the failure falls on a chosen call.
TEST_F(CoreTest, AServiceFailingOnItsAnswerLosesNeitherItsRequestNorTheDisconnect) {
  core()->CreateLinkService();
  FakeService* chatroom = AddService(kServiceIdChatRoom);
  AddService(kServiceIdNotify);
  core()->SetLoginState(kLoginStateLogined);
  int lost = 0;
  struct Counter {
    int* n;
    void Count(IAsynCallbackParam*) { ++*n; }
  } counter{&lost};
  core()->SetDisconnectCallback(xbase::Bind(&Counter::Count, xbase::Unretained(&counter)));
  uint16_t serial = 0;
  ASSERT_TRUE(harness_.RunOnCore([&] {
    TextBody body;
    LinkFrame to_chatroom(kServiceIdChatRoom, chatroom_cid::kGetRoomInfo);
    core()->SendWaitable(to_chatroom, body, std::any(11), 10);
    serial = to_chatroom.ser;
    LinkFrame to_notify(kServiceIdNotify, 99);
    core()->SendWaitable(to_notify, body, std::any(22), 10);
  }));
  // A malformed answer: the service throws (the task's guard catches it).
  chatroom->throws_on_waitable = 1;
  Receive(core(), WireFrame(LinkFrame(kServiceIdChatRoom, chatroom_cid::kGetRoomInfo, serial), ""));
  ASSERT_TRUE(harness_.Flush());
  // The failed delivery is not recorded and the request is not used up: it is answered again
  // below, with its holder 11 intact.
  EXPECT_TRUE(journal_->Read([&] { return journal_->waitables.empty(); }));

  // The link goes: both requests get their 408 with their holders, then
  // the loss is reported; one more failure on the way stops nothing.
  core()->OnDisConnected(kNetError);
  ASSERT_TRUE(harness_.Flush());
  std::vector<FrameRecord> answers = journal_->Read([&] { return journal_->waitables; });
  ASSERT_EQ(answers.size(), 2u);
  // The answers come in the order in which the requests were sent, 11 for the chat room and then
  // 22 for the notify service.
  EXPECT_EQ(std::any_cast<int>(answers[0].request), 11);
  EXPECT_EQ(std::any_cast<int>(answers[1].request), 22);
  EXPECT_EQ(lost, 1);

  // A service that throws while the link goes down delays nothing either.
  ASSERT_TRUE(harness_.RunOnCore([&] {
    TextBody body;
    LinkFrame frame(kServiceIdChatRoom, chatroom_cid::kGetRoomInfo);
    core()->SendWaitable(frame, body, std::any(33), 10);
  }));
  chatroom->throws_on_waitable = 1;
  // Without this the second disconnect would be taken for a repeat of the first, and the callback
  // would not run again.
  core()->SetDisconnectHandled(false);
  core()->OnDisConnected(kNetError);
  ASSERT_TRUE(harness_.Flush());
  EXPECT_EQ(lost, 2);
  EXPECT_TRUE(harness_.RunOnCore([&] { EXPECT_EQ(core()->waitable_count(), 0u); }));
}

TEST_F(CoreTest, ServiceUnderATakenIdIsReleasedAndTrueReturned) {
  auto first_journal = std::make_shared<Journal>();
  auto* first = new FakeService(kServiceIdChatRoom, first_journal);
  first->registered_result = false;
  // The return value comes from the service, not from whether it was stored: first answers false
  // and is registered all the same, as GetService shows below.
  EXPECT_FALSE(core()->RegisterService(first));  // OnRegistered decides.
  auto* second = new FakeService(kServiceIdChatRoom, journal_);
  EXPECT_TRUE(core()->RegisterService(second));
  // The second service is refused because the id is taken. The core releases it without calling
  // its registration hook, so the caller must not use the pointer after the call even though true
  // came back.
  EXPECT_EQ(journal_->Read([&] { return journal_->released; }), 1);
  EXPECT_EQ(journal_->Read([&] { return journal_->registered; }), 0);
  EXPECT_EQ(core()->GetService(kServiceIdChatRoom), first);

  core()->UnregisterService(first);
  EXPECT_EQ(core()->GetService(kServiceIdChatRoom), nullptr);
  EXPECT_EQ(first_journal->Read([&] { return first_journal->unregistered; }), 1);
  // Unregistering hands the service back without releasing it, so the test has to release it here.
  first->Release();
}

TEST_F(CoreTest, UserDirectoryNeedsTheUidAndIsCachedUntilReset) {
  core()->SetAppDataDirectory("/data/app/");
  {
    LogCapture log;
    // Without a uid there is no folder to name, so the result is empty and a warning is logged;
    // this empty result is not cached.
    EXPECT_EQ(core()->GetUserDirectory(), "");
    EXPECT_TRUE(log.Contains("Get UserDirectory While UID is Empty"));
  }
  core()->SetUid("abc");
  EXPECT_EQ(core()->GetUserDirectory(), "/data/app/900150983cd24fb0d6963f7d28e17f72/");
  core()->SetUid("other");
  // The path is worked out once and kept, so a new uid has no effect yet. Reset drops the kept
  // path but neither the uid nor the data directory, which is why the last check gives the folder
  // for "other" with no further set-up.
  EXPECT_EQ(core()->GetUserDirectory(), "/data/app/900150983cd24fb0d6963f7d28e17f72/");
  core()->Reset();
  EXPECT_EQ(core()->GetUserDirectory(), "/data/app/795f3202b17cb6bc3d4b771d8c6c9eaf/");
}

TEST_F(CoreTest, LinkServiceIsCreatedOnceAndDestroyedWithItsSocketClosed) {
  LogCapture log;
  core()->CreateLinkService();
  core()->CreateLinkService();
  EXPECT_EQ(log.Count("link service exists!"), 1);
  EXPECT_NE(core()->GetService(kServiceIdLink), nullptr);
  // The core itself listens to the link's socket, so packets and disconnects arrive through its
  // ILinkSocketCallback side.
  EXPECT_EQ(link().Read([&] { return link().socket_callback; }),
            static_cast<ILinkSocketCallback*>(core()));
  core()->Disconnect();
  EXPECT_EQ(link().Read([&] { return link().disconnects; }), 1);

  ASSERT_TRUE(harness_.RunOnCore([&] { core()->DestroyLinkService(); }));
  EXPECT_EQ(core()->GetService(kServiceIdLink), nullptr);
  link().Read([&] {
    EXPECT_EQ(link().released, 1);
    EXPECT_EQ(link().shutdowns, 1);
    EXPECT_EQ(link().closes, 1);
    // The callback is cleared during destruction, so a socket that outlives the service can no
    // longer call into the core.
    EXPECT_EQ(link().socket_callback, nullptr);
    return 0;
  });
  // Without a link service nothing is sent, and a new one can be made.
  TextBody body;
  LinkFrame frame(kServiceIdChatRoom, chatroom_cid::kSendMsg, 9);
  // With no link service SendDirect reports false and nothing is sent, so the caller can tell that
  // the frame never left.
  EXPECT_FALSE(core()->SendDirect(frame, body));
  core()->CreateLinkService();
  EXPECT_NE(core()->GetService(kServiceIdLink), nullptr);
}

TEST_F(CoreTest, SendDirectKeepsTheSerialAndIgnoresTheGate) {
  core()->CreateLinkService();
  ASSERT_TRUE(harness_.RunOnCore([&] {
    TextBody body("again");
    // The login state is never set in this test and the serial is given by hand. Send would hold
    // this frame back and assign a serial of its own; SendDirect must do neither, because a
    // repeated message has to keep its first serial.
    LinkFrame frame(kServiceIdChatRoom, chatroom_cid::kSendMsg, 777);
    EXPECT_TRUE(core()->SendDirect(frame, body));
  }));
  std::vector<FrameRecord> sent = link().Read([&] { return link().sent; });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].ser, 777);
}

TEST_F(CoreTest, ResetFromInsideAServiceCallReleasesServicesAfterTheCall) {
  core()->CreateLinkService();
  AddService(kServiceIdChatRoom);
  AddService(kServiceIdNotify);
  core()->SetLoginState(kLoginStateLogined);
  // Set to false so that the check for true at the end proves that Reset restored it.
  core()->SetAutoRelogin(false);
  ASSERT_TRUE(harness_.RunOnCore([&] {
    // Reset runs here on the core thread, possibly below a method of one of the services being
    // dropped. The registry is emptied at once, but the releases wait until the current task has
    // ended, or the running service would be destroyed under its own call.
    core()->Reset();
    // Still alive while this call runs; gone from the registry already.
    EXPECT_EQ(core()->GetService(kServiceIdChatRoom), nullptr);
    EXPECT_EQ(journal_->Read([&] { return journal_->released; }), 0);
  }));
  ASSERT_TRUE(harness_.Flush());
  // Two fake services were added, so two releases and two unregistrations are expected; the link
  // service is counted in its own journal.
  EXPECT_EQ(journal_->Read([&] { return journal_->released; }), 2);
  EXPECT_EQ(journal_->Read([&] { return journal_->unregistered; }), 2);
  EXPECT_EQ(link().Read([&] { return link().released; }), 1);
  EXPECT_EQ(core()->GetLoginState(), kLoginStateUnLogined);
  EXPECT_TRUE(core()->GetAutoRelogin());
  EXPECT_FALSE(core()->GetDisconnectHandled());
}

TEST_F(CoreTest, ResetFromAnotherThreadReleasesServicesOnTheCoreThread) {
  core()->CreateLinkService();
  AddService(kServiceIdChatRoom);
  core()->SetLoginState(kLoginStateLogined);
  // The core thread is busy with the service while the exit comes in.
  std::atomic<bool> release_seen_during_work{false};
  // Keeps the core thread busy for about 50 milliseconds while watching for a release. One that
  // happened on the resetting thread would show up as a nonzero count in the middle of this work.
  core()->PostTask(new testing_support::FunctionTask([&] {
    for (int i = 0; i < 50; ++i) {
      if (journal_->Read([&] { return journal_->released; }) != 0) release_seen_during_work = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }));
  // Returns with the registry already empty and the state logged out. The releases are queued
  // behind the running task, and Flush then waits for both, which also keeps the captured locals
  // valid.
  core()->Reset();
  EXPECT_EQ(core()->GetService(kServiceIdChatRoom), nullptr);
  EXPECT_EQ(core()->GetLoginState(), kLoginStateUnLogined);
  ASSERT_TRUE(harness_.Flush());
  EXPECT_FALSE(release_seen_during_work.load());
  EXPECT_EQ(journal_->Read([&] { return journal_->released; }), 1);
  EXPECT_EQ(link().Read([&] { return link().released; }), 1);
}

TEST_F(CoreTest, LoginContextRunsAtOnceWhenLoggedIn) {
  struct Context : LoginContext {
    explicit Context(bool* ran_flag) : ran(ran_flag) {}
    void Run() override { *ran = true; }
    bool* ran;
  };
  bool ran = false;
  core()->SetLoginState(kLoginStateLogined);
  // The context is allocated here and handed over to the core. With the login state already set
  // there is nothing to wait for, so it has run by the time Flush returns.
  core()->Login(new Context(&ran));
  ASSERT_TRUE(harness_.Flush());
  EXPECT_TRUE(ran);
}

TEST(CoreLifetime, DestroyTearsDownButHoldersKeepAUsableObject) {
  auto journal = std::make_shared<Journal>();
  xbase::RefPtr<IVelCore> held;
  {
    // Built in an inner scope and not taken from the fixture, so the harness can go away while
    // held still refers to the core. Its ids differ from the fixture's, which keeps the registry
    // lookups apart.
    CoreHarness harness(kRoomId + 1, kCoreId + 1);
    harness.core->RegisterService(new FakeService(kServiceIdChatRoom, journal));
    harness.core->CreateLinkService();
    held = CoreRegistry::Find(kRoomId + 1);
    ASSERT_TRUE(held);
    harness.core->Destroy();
    EXPECT_TRUE(harness.core->IsStopping());
    EXPECT_FALSE(CoreRegistry::Find(kRoomId + 1));
    // No Flush comes before this check: the services have been released by the time Destroy
    // returns.
    EXPECT_EQ(journal->Read([&] { return journal->released; }), 1);
    EXPECT_EQ(harness.link_journal->Read([&] { return harness.link_journal->released; }), 1);
  }
  // The harness dropped its reference; ours still works, posts fail quietly.
  EXPECT_EQ(held->GetRoomId(), kRoomId + 1);
  EXPECT_EQ(held->GetService(kServiceIdChatRoom), nullptr);
  bool ran = false;
  // The core has stopped, so the task never runs and the call neither blocks nor fails. The object
  // outlives its working life, and its getters still answer, with the room id kept and the
  // services gone.
  held->PostTask(new testing_support::FunctionTask([&] { ran = true; }));
  EXPECT_FALSE(ran);
  held.reset();  // The last reference frees the core here, off its thread.
}

}  // namespace
}  // namespace xbiz
