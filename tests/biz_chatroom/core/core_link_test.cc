// The core over the real link service and socket, against a fake link
// server on loopback: login request inside the session-key request, its
// answer completing the waitable request, a server close turned into one
// disconnect, and a clean teardown with the link up.

#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "base/callback/bind.h"
#include "biz_chatroom/core/core_test_support.h"
#include "biz_chatroom/core/ilink_service.h"
#include "biz_chatroom/core/link_test_support.h"
#include "biz_chatroom/protocol/callback_params.h"
#include "biz_chatroom/protocol/protocol_ids.h"

namespace xbiz {
namespace {

using testing_support::CoreHarness;
using testing_support::FakeService;
using testing_support::FrameRecord;
using testing_support::Journal;

constexpr int64_t kRoomId = 5501;

class NoteBody : public xbase::Marshallable {
 public:
  explicit NoteBody(std::string note) : note_(std::move(note)) {}
  void marshal(xbase::Pack& p) const override { p.push_varstr(note_); }
  void unmarshal(const xbase::Unpack& up) override { note_ = up.pop_varstr(); }

 private:
  std::string note_;
};

struct LinkLoss {
  std::mutex mutex;
  int calls = 0;
  int64_t room_id = 0;
  void OnLost(IAsynCallbackParam* param) {
    std::lock_guard<std::mutex> hold(mutex);
    ++calls;
    room_id = static_cast<LinkConditionParam*>(param)->room_id;
  }
  int Calls() {
    std::lock_guard<std::mutex> hold(mutex);
    return calls;
  }
};

TEST(CoreOverLink, LoginAnswerCompletesTheRequestAndACloseIsOneDisconnect) {
  linktest::LinkEnvironment environment;
  auto server = std::make_unique<linktest::FakeLinkServer>();
  auto journal = std::make_shared<Journal>();
  LinkLoss loss;
  {
    CoreHarness harness(kRoomId, 55, /*fake_link=*/false);
    VelCore_Impl* core = harness.core.get();
    core->RegisterService(new FakeService(kServiceIdChatRoom, journal));
    core->SetDisconnectCallback(xbase::Bind(&LinkLoss::OnLost, xbase::Unretained(&loss)));
    core->SetLoginState(kLoginStateLogining);
    ASSERT_TRUE(harness.RunOnCore([&] {
      core->CreateLinkService();
      auto* link = static_cast<ILinkService*>(core->GetService(kServiceIdLink));
      ASSERT_NE(link, nullptr);
      link->Connect("127.0.0.1", server->port());
    }));
    ASSERT_TRUE(server->WaitConnections(1));

    uint16_t serial = 0;
    ASSERT_TRUE(harness.RunOnCore([&] {
      NoteBody body("login");
      LinkFrame frame(kServiceIdChatRoom, chatroom_cid::kLogin);
      core->SendWaitable(frame, body, std::any(std::string("enter")), 15);
      serial = frame.ser;
    }));
    ASSERT_TRUE(server->WaitFrames(1));
    std::vector<linktest::PeerFrame> frames = server->Frames();
    EXPECT_EQ(server->key_requests(), 1);
    EXPECT_EQ(frames[0].header.sid, kServiceIdChatRoom);
    EXPECT_EQ(frames[0].header.cid, chatroom_cid::kLogin);
    EXPECT_EQ(frames[0].header.ser, serial);

    LinkFrame answer(kServiceIdChatRoom, chatroom_cid::kLogin, serial, kFrameFlagHasResult);
    answer.res = 200;
    server->SendFrame(answer, NoteBody("welcome"));
    ASSERT_TRUE(journal->WaitFor([&] { return !journal->waitables.empty(); }));
    FrameRecord got = journal->Read([&] { return journal->waitables[0]; });
    EXPECT_EQ(got.res, 200);
    EXPECT_EQ(std::any_cast<std::string>(got.request), "enter");

    // The server goes away (its thread joined before the socket closes).
    server.reset();
    ASSERT_TRUE(linktest::WaitUntil([&] { return loss.Calls() == 1; }));
    EXPECT_EQ(core->GetLoginState(), kLoginStateUnLogined);
    EXPECT_TRUE(core->GetDisconnectHandled());
    ASSERT_TRUE(harness.Flush());
    EXPECT_EQ(loss.Calls(), 1);
    EXPECT_EQ(loss.room_id, kRoomId);

    // Relogin path: a new link service over a new connection.
    server = std::make_unique<linktest::FakeLinkServer>();
    core->SetDisconnectHandled(false);
    ASSERT_TRUE(harness.RunOnCore([&] {
      core->DestroyLinkService();
      core->CreateLinkService();
      auto* link = static_cast<ILinkService*>(core->GetService(kServiceIdLink));
      ASSERT_NE(link, nullptr);
      link->Connect("127.0.0.1", server->port());
    }));
    ASSERT_TRUE(server->WaitConnections(1));
    // The harness destroys the core with the link up.
  }
  EXPECT_EQ(journal->Read([&] { return journal->released; }), 1);
}

}  // namespace
}  // namespace xbiz
