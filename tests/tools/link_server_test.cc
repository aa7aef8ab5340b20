/*
 * Runs the link server as a child process and checks over real sockets what its clients see:
 * logins, chat messages, kick-outs, member operations, keys and deliberately injected faults. Most
 * tests start it through StartServer, log clients in with LoggedIn, send a request and read the
 * answer from the same client, while deliveries and kick-outs are read from the other members'
 * clients. Control changes the server's behaviour during a test, and the wire log shows what it
 * recorded. The command line tests at the end use no shared server: they run the program to its
 * exit or start a process of their own.
 */
#include <json/json.h>
#include <zlib.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/link_test_client.h"
#include "tools/link_test_client_fixture.h"

namespace tools_test {
namespace {

namespace cid = xbiz::chatroom_cid;
constexpr uint8_t kChat = xbiz::kServiceIdChatRoom;
constexpr int64_t kRoom = 42;

// Each test gets its own server once it calls StartServer; no client can connect before that.
// Requests are written first and their answers read afterwards, so a test decides itself how many
// are under way at once.
class LinkServerTest : public LinkServerFixture {
 protected:
  // Starts the server on a free port with the test key, the log and the
  // stdin control channel, plus `extra` options.
  void StartServer(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args =
        ServerArgs({"--log", LogPath(), "--control", "stdin", "--quiet"});
    // Extra options come after the defaults, so a test adds its faults or keys without repeating
    // the log and control settings.
    args.insert(args.end(), extra.begin(), extra.end());
    StartProcess(args);
  }

  std::unique_ptr<LinkTestClient> LoggedIn(const std::string& account, int64_t room = kRoom) {
    return Enter(account, room);
  }

  // StartServer hands this path to the server and LoggedFrames reads it back, so both must take it
  // from here.
  std::string LogPath() const { return dir_.File("wire.jsonl"); }

  // The log's lines that are frames with this direction, sid and cid.
  std::vector<Json::Value> LoggedFrames(const std::string& dir, int sid, int cid) {
    std::vector<Json::Value> frames;
    for (const std::string& text : ReadLines(LogPath())) {
      Json::Value line;
      Json::CharReaderBuilder builder;
      std::string errors;
      std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
      // Each line of the log must be valid JSON, whether or not it is a frame; one that does not
      // parse fails the test with its text.
      EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &line, &errors)) << text;
      // An absent field reads as an empty string or 0, so lines that are not frames fail the
      // direction test and drop out.
      if (line["dir"].asString() == dir && line["sid"].asInt() == sid &&
          line["cid"].asInt() == cid) {
        frames.push_back(line);
      }
    }
    return frames;
  }

  // This returns once the request is written and does not wait for the acknowledgement. The resend
  // flag is left out entirely for a first sending. Whether the server sees a duplicate depends on
  // `client_msg_id`, so tests repeat an id on purpose.
  static bool SendMessage(LinkTestClient* client, const std::string& client_msg_id,
                          const std::string& attach, bool resend = false) {
    xbiz::ChatRoomMsgRequest request;
    request.msg.Put(xbiz::msg_tag::kClientMsgId, client_msg_id);
    request.msg.PutInt(xbiz::msg_tag::kMsgType, 0);
    request.msg.Put(xbiz::msg_tag::kMsgAttach, attach);
    if (resend) request.msg.PutInt(xbiz::msg_tag::kResendFlag, 1);
    return client->Send(xbiz::LinkFrame(kChat, cid::kSendMsg, client->NextSerial()), request);
  }

};

TEST_F(LinkServerTest, LoginAnswersWithRoomAndMemberMaps) {
  StartServer();
  LinkTestClient client;
  ASSERT_TRUE(client.Connect(port_));
  xbiz::ChatRoomAuthResponse answer;
  ASSERT_EQ(200, client.Login(key_.public_blob, "alice", kRoom, &answer, "Alice"));
  // The maps carry text, so the room number 42 comes back as "42". Alice is the first to enter the
  // room: the online count is 1 and she is its creator.
  EXPECT_EQ("42", answer.room_info.Get(xbiz::room_tag::kId));
  EXPECT_EQ("1", answer.room_info.Get(xbiz::room_tag::kOnlineCount));
  EXPECT_EQ("alice", answer.room_info.Get(xbiz::room_tag::kCreatorId));
  EXPECT_EQ("alice", answer.my_info.Get(xbiz::member_tag::kAccountId));
  EXPECT_EQ("Alice", answer.my_info.Get(xbiz::member_tag::kNick));
  EXPECT_EQ("1", answer.my_info.Get(xbiz::member_tag::kOnlineState));

  // The log shows the login as received, without the token's text.
  std::vector<Json::Value> logins = LoggedFrames("recv", kChat, cid::kLogin);
  ASSERT_EQ(1u, logins.size());
  // The logged map is keyed by tag numbers written as text; "2" holds the account.
  EXPECT_EQ("alice", logins[0]["record"]["login"]["2"].asString());
  // Alice's token is "token-alice", as the accounts file test below also relies on, so searching
  // for "token" would find it if it were logged.
  EXPECT_EQ(std::string::npos, logins[0]["record"]["login"]["3"].asString().find("token"));
  EXPECT_EQ(1u, LoggedFrames("send", kChat, cid::kLogin).size());
}

TEST_F(LinkServerTest, MessageIsAcknowledgedAndDeliveredToTheOtherMember) {
  StartServer();
  auto alice = LoggedIn("alice");
  auto bob = LoggedIn("bob");
  ASSERT_TRUE(SendMessage(alice.get(), "m1", "hello"));

  ReceivedFrame ack;
  ASSERT_TRUE(alice->ReceiveCommand(kChat, cid::kSendMsg, &ack));
  EXPECT_EQ(200, ack.frame.res);
  xbiz::ChatRoomMsgResponse acked;
  acked.unmarshal(ack.Body());
  EXPECT_EQ("m1", acked.msg.Get(xbiz::msg_tag::kClientMsgId));
  EXPECT_EQ("alice", acked.msg.Get(xbiz::msg_tag::kFromId));
  EXPECT_EQ("42", acked.msg.Get(xbiz::msg_tag::kRoomId));
  // The request set neither sender, room nor time, so these values in the acknowledgement were
  // filled in by the server.
  EXPECT_FALSE(acked.msg.Get(xbiz::msg_tag::kTime).empty());

  ReceivedFrame delivered;
  ASSERT_TRUE(bob->ReceiveCommand(kChat, cid::kReceiveMsg, &delivered));
  xbiz::ChatRoomMsgResponse message;
  message.unmarshal(delivered.Body());
  // The whole maps are compared, so the receiver must get the same time and sender fields that the
  // acknowledgement showed.
  EXPECT_EQ(acked.msg, message.msg);
  EXPECT_EQ("hello", message.msg.Get(xbiz::msg_tag::kMsgAttach));

  // The sender does not receive its own message.
  ReceivedFrame other;
  // Bob has his copy by now, so one for alice would be due as well; 300 ms of silence is taken as
  // proof that none was sent.
  EXPECT_FALSE(alice->ReceiveCommand(kChat, cid::kReceiveMsg, &other, 300));
}

TEST_F(LinkServerTest, RetransmissionIsAcknowledgedButNotStoredOrDeliveredTwice) {
  StartServer();
  auto alice = LoggedIn("alice");
  auto bob = LoggedIn("bob");
  ReceivedFrame frame;
  ASSERT_TRUE(SendMessage(alice.get(), "m1", "first"));
  ASSERT_TRUE(alice->ReceiveCommand(kChat, cid::kSendMsg, &frame));
  xbiz::ChatRoomMsgResponse first;
  first.unmarshal(frame.Body());

  ASSERT_TRUE(SendMessage(alice.get(), "m1", "first", /*resend=*/true));
  ASSERT_TRUE(alice->ReceiveCommand(kChat, cid::kSendMsg, &frame));
  EXPECT_EQ(200, frame.frame.res);
  xbiz::ChatRoomMsgResponse again;
  again.unmarshal(frame.Body());
  // Comparing the whole map includes the time, so the answer must repeat the stored message and
  // not one stamped anew.
  EXPECT_EQ(first.msg, again.msg) << "the stored message is acknowledged again";

  // A retransmission of a message the server never got is a new message.
  ASSERT_TRUE(SendMessage(alice.get(), "m2", "second", /*resend=*/true));
  ASSERT_TRUE(alice->ReceiveCommand(kChat, cid::kSendMsg, &frame));

  ASSERT_TRUE(bob->ReceiveCommand(kChat, cid::kReceiveMsg, &frame));
  xbiz::ChatRoomMsgResponse seen;
  seen.unmarshal(frame.Body());
  EXPECT_EQ("m1", seen.msg.Get(xbiz::msg_tag::kClientMsgId));
  // If the repeated "m1" had been delivered again, it would turn up here in place of "m2".
  ASSERT_TRUE(bob->ReceiveCommand(kChat, cid::kReceiveMsg, &frame));
  seen.unmarshal(frame.Body());
  EXPECT_EQ("m2", seen.msg.Get(xbiz::msg_tag::kClientMsgId));

  xbiz::ChatRoomGetMsgHistoryRequest query;
  // The limit is well above the two messages expected, so a message stored twice would show as a
  // third entry.
  query.limit = 10;
  ASSERT_TRUE(bob->Send(xbiz::LinkFrame(kChat, cid::kGetMsgHistory, bob->NextSerial()), query));
  ASSERT_TRUE(bob->ReceiveCommand(kChat, cid::kGetMsgHistory, &frame));
  xbiz::ChatRoomGetMsgHistoryResponse history;
  history.unmarshal(frame.Body());
  ASSERT_EQ(2u, history.msgs.size());
  EXPECT_EQ("m2", history.msgs[0].Get(xbiz::msg_tag::kClientMsgId)) << "newest first";
  EXPECT_EQ("m1", history.msgs[1].Get(xbiz::msg_tag::kClientMsgId));
}

TEST_F(LinkServerTest, ManyLinksAtOnce) {
  StartServer();
  constexpr int kLinks = 40;
  std::vector<std::unique_ptr<LinkTestClient>> clients;
  // The links are all connected before the first login, so 40 connections are open at once while
  // the logins run.
  for (int i = 0; i < kLinks; ++i) {
    clients.push_back(std::make_unique<LinkTestClient>());
    ASSERT_TRUE(clients.back()->Connect(port_));
  }
  for (int i = 0; i < kLinks; ++i) {
    ASSERT_EQ(200, clients[i]->Login(key_.public_blob, "user" + std::to_string(i), kRoom));
  }
  ASSERT_TRUE(SendMessage(clients[0].get(), "hello-all", "hi"));
  // The loop starts at 1 because link 0 is the sender and gets no copy of its own message.
  for (int i = 1; i < kLinks; ++i) {
    ReceivedFrame frame;
    ASSERT_TRUE(clients[i]->ReceiveCommand(kChat, cid::kReceiveMsg, &frame)) << "link " << i;
  }
}

TEST_F(LinkServerTest, NotifyDeliveryWrapsTheMessage) {
  StartServer({"--deliver", "notify"});
  auto alice = LoggedIn("alice");
  auto bob = LoggedIn("bob");
  ASSERT_TRUE(SendMessage(alice.get(), "m1", "wrapped"));
  ReceivedFrame frame;
  ASSERT_TRUE(bob->ReceiveCommand(xbiz::kServiceIdNotify, xbiz::notify_cid::kNotify, &frame));
  xbase::Unpack body = frame.Body();
  xbiz::NotifyFrame notify;
  // Unwrap reads the inner frame header from `body` and leaves it at the message. It must run
  // before the unmarshal below, which goes on from that point in the same `body`.
  notify.Unwrap(frame.frame, body);
  // The inner frame carries the service and command that a direct delivery would have had, so a
  // client can handle both alike after unwrapping.
  EXPECT_EQ(kChat, notify.frame.sid);
  EXPECT_EQ(cid::kReceiveMsg, notify.frame.cid);
  EXPECT_EQ(200, notify.frame.res);
  xbiz::ChatRoomMsgResponse message;
  message.unmarshal(body);
  EXPECT_EQ("wrapped", message.msg.Get(xbiz::msg_tag::kMsgAttach));
}

TEST_F(LinkServerTest, LargeBodiesTravelCompressedBothWays) {
  StartServer();
  auto alice = LoggedIn("alice");
  auto bob = LoggedIn("bob");
  // 3000 equal bytes make a body that is large and shrinks well. Alice asks for compression of her
  // own request; for the delivery to bob the server decides by itself.
  const std::string attach(3000, 'x');
  xbiz::ChatRoomMsgRequest request;
  request.msg.Put(xbiz::msg_tag::kClientMsgId, "big");
  request.msg.Put(xbiz::msg_tag::kMsgAttach, attach);
  ASSERT_TRUE(alice->Send(xbiz::LinkFrame(kChat, cid::kSendMsg, alice->NextSerial()), request,
                          /*compress=*/true));
  ReceivedFrame frame;
  ASSERT_TRUE(bob->ReceiveCommand(kChat, cid::kReceiveMsg, &frame));
  EXPECT_TRUE(frame.was_compressed);
  xbiz::ChatRoomMsgResponse message;
  message.unmarshal(frame.Body());
  EXPECT_EQ(attach, message.msg.Get(xbiz::msg_tag::kMsgAttach));

  // A small answer stays uncompressed.
  ASSERT_TRUE(alice->Send(xbiz::LinkFrame(kChat, cid::kGetRoomInfo, alice->NextSerial()),
                          xbase::Voidmable()));
  ASSERT_TRUE(alice->ReceiveCommand(kChat, cid::kGetRoomInfo, &frame));
  EXPECT_FALSE(frame.was_compressed);
}

TEST_F(LinkServerTest, KickAndCloseSendKickOutsWithTheirReasons) {
  StartServer();
  auto alice = LoggedIn("alice");
  auto bob = LoggedIn("bob");
  auto carol = LoggedIn("carol");
  ReceivedFrame frame;

  // Alice entered first and is the room's creator, which is why her kick and, later, her closing
  // of the room are accepted.
  xbiz::ChatRoomKickMemberRequest kick;
  kick.account_id = "bob";
  ASSERT_TRUE(alice->Send(xbiz::LinkFrame(kChat, cid::kKickMember, alice->NextSerial()), kick));
  ASSERT_TRUE(alice->ReceiveCommand(kChat, cid::kKickMember, &frame));
  EXPECT_EQ(200, frame.frame.res);
  ASSERT_TRUE(bob->ReceiveCommand(kChat, cid::kKicked, &frame));
  xbiz::ChatRoomKickResponse reason;
  reason.unmarshal(frame.Body());
  // The reason tells the client why it was put out: 2 after a kick by a member, 1 when the room is
  // closed, and 3 in the test of a second login.
  EXPECT_EQ(2u, reason.reason);

  // Members online: bob is gone.
  xbiz::ChatRoomGetMembersRequest members;
  ASSERT_TRUE(alice->Send(xbiz::LinkFrame(kChat, cid::kGetMembers, alice->NextSerial()), members));
  ASSERT_TRUE(alice->ReceiveCommand(kChat, cid::kGetMembers, &frame));
  xbiz::ChatRoomGetMembersResponse online;
  online.unmarshal(frame.Body());
  // Bob entered between the other two, so the list must close the gap and hold alice, then carol.
  ASSERT_EQ(2u, online.members.size());
  EXPECT_EQ("alice", online.members[0].Get(xbiz::member_tag::kAccountId));
  EXPECT_EQ("carol", online.members[1].Get(xbiz::member_tag::kAccountId));

  xbiz::ChatRoomCloseRequest close;
  close.text = "bye";
  ASSERT_TRUE(alice->Send(xbiz::LinkFrame(kChat, cid::kCloseRoom, alice->NextSerial()), close));
  ASSERT_TRUE(alice->ReceiveCommand(kChat, cid::kCloseRoom, &frame));
  EXPECT_EQ(200, frame.frame.res);
  // Alice closed the room and is put out like the others, but first gets the answer to her
  // request, so she receives two frames and carol one.
  for (LinkTestClient* member : {alice.get(), carol.get()}) {
    ASSERT_TRUE(member->ReceiveCommand(kChat, cid::kKicked, &frame));
    reason.unmarshal(frame.Body());
    EXPECT_EQ(1u, reason.reason);
  }
  // A closed room takes no new logins.
  LinkTestClient late;
  ASSERT_TRUE(late.Connect(port_));
  // The login goes through the key exchange as usual and is refused with 403, so the closed state
  // outlives its last member.
  EXPECT_EQ(403, late.Login(key_.public_blob, "dave", kRoom));
}

TEST_F(LinkServerTest, MemberOperationsAnswerWithTheChangedMember) {
  StartServer();
  auto alice = LoggedIn("alice");
  auto bob = LoggedIn("bob");
  ReceivedFrame frame;

  xbiz::ChatRoomTempMuteRequest mute;
  mute.account_id = "bob";
  mute.duration = 60;
  ASSERT_TRUE(alice->Send(xbiz::LinkFrame(kChat, cid::kTempMute, alice->NextSerial()), mute));
  ASSERT_TRUE(alice->ReceiveCommand(kChat, cid::kTempMute, &frame));
  ASSERT_EQ(200, frame.frame.res);
  xbiz::ChatRoomTempMuteResponse muted;
  muted.unmarshal(frame.Body());
  // The answer comes at once and reports the full 60 that was asked for.
  EXPECT_EQ(60u, muted.rest_duration);
  // A muted member's message is refused.
  ASSERT_TRUE(SendMessage(bob.get(), "b1", "psst"));
  ASSERT_TRUE(bob->ReceiveCommand(kChat, cid::kSendMsg, &frame));
  // Only the refusal matters here, so any code but 200 will do.
  EXPECT_NE(200, frame.frame.res);

  xbiz::ChatRoomSetMemberAttributeRequest attribute;
  attribute.account_id = "bob";
  attribute.attribute = 1;  // manager
  // The request's numbering differs from the member's type: attribute 1 with `opt` 1 turns bob
  // into type "2".
  attribute.opt = 1;
  ASSERT_TRUE(
      alice->Send(xbiz::LinkFrame(kChat, cid::kSetMemberAttribute, alice->NextSerial()), attribute));
  ASSERT_TRUE(alice->ReceiveCommand(kChat, cid::kSetMemberAttribute, &frame));
  ASSERT_EQ(200, frame.frame.res);
  xbiz::ChatRoomSetMemberAttributeResponse changed;
  changed.unmarshal(frame.Body());
  EXPECT_EQ("2", changed.member.Get(xbiz::member_tag::kType));
  // Bob is still muted from the step above; making him a manager must not clear that.
  EXPECT_EQ("1", changed.member.Get(xbiz::member_tag::kTempMute));

  xbiz::ChatRoomGetTheMembersRequest by_ids;
  // The answer follows the order of the request and leaves out unknown ids without an error: bob,
  // nobody, alice gives bob, alice.
  by_ids.ids = {"bob", "nobody", "alice"};
  ASSERT_TRUE(alice->Send(xbiz::LinkFrame(kChat, cid::kGetMembersByIds, alice->NextSerial()), by_ids));
  ASSERT_TRUE(alice->ReceiveCommand(kChat, cid::kGetMembersByIds, &frame));
  xbiz::ChatRoomGetMembersResponse found;
  found.unmarshal(frame.Body());
  ASSERT_EQ(2u, found.members.size());
  EXPECT_EQ("bob", found.members[0].Get(xbiz::member_tag::kAccountId));
  EXPECT_EQ("alice", found.members[1].Get(xbiz::member_tag::kAccountId));

  // Unknown targets are not found.
  mute.account_id = "nobody";
  ASSERT_TRUE(alice->Send(xbiz::LinkFrame(kChat, cid::kTempMute, alice->NextSerial()), mute));
  ASSERT_TRUE(alice->ReceiveCommand(kChat, cid::kTempMute, &frame));
  EXPECT_EQ(404, frame.frame.res);
  // So are commands this server does not know.
  ASSERT_TRUE(alice->Send(xbiz::LinkFrame(kChat, 99, alice->NextSerial()), xbase::Voidmable()));
  // The refusal comes back under the unknown command number itself, so a client can match it to
  // its request. The link stays open.
  ASSERT_TRUE(alice->ReceiveCommand(kChat, 99, &frame));
  EXPECT_EQ(404, frame.frame.res);
}

TEST_F(LinkServerTest, SecondLoginOfAnAccountKicksTheFirstLink) {
  StartServer();
  auto first = LoggedIn("alice");
  // LoggedIn expects code 200, so the newer login wins, and it is the older link that gets the
  // kick-out.
  auto second = LoggedIn("alice");
  ReceivedFrame frame;
  ASSERT_TRUE(first->ReceiveCommand(kChat, cid::kKicked, &frame));
  xbiz::ChatRoomKickResponse reason;
  reason.unmarshal(frame.Body());
  EXPECT_EQ(3u, reason.reason);
}

TEST_F(LinkServerTest, HeartbeatsAreAnsweredUntilSwitchedOff) {
  StartServer();
  auto alice = LoggedIn("alice");
  ReceivedFrame frame;
  const xbiz::LinkFrame ping(xbiz::kServiceIdLink, xbiz::link_cid::kHeartbeat, 0);
  ASSERT_TRUE(alice->Send(ping, xbase::Voidmable()));
  ASSERT_TRUE(alice->ReceiveCommand(xbiz::kServiceIdLink, xbiz::link_cid::kHeartbeat, &frame));

  EXPECT_EQ("ok", Control("heartbeat off"));
  // The control channel has already replied "ok", so the switch is in force before this ping
  // leaves. Receive then accepts any frame, which makes the silence complete and not just free of
  // heartbeats.
  ASSERT_TRUE(alice->Send(ping, xbase::Voidmable()));
  EXPECT_FALSE(alice->Receive(&frame, 300));
}

TEST_F(LinkServerTest, FaultsFromTheCommandLineAndTheControlChannel) {
  // Both faults are set before the first client connects: one message is to be dropped, and one
  // command stays without an answer.
  StartServer({"--drop-messages", "1", "--no-answer", "13"});
  auto alice = LoggedIn("alice");
  ReceivedFrame frame;
  // The first message is ignored, the second acknowledged.
  ASSERT_TRUE(SendMessage(alice.get(), "m1", "lost"));
  ASSERT_TRUE(SendMessage(alice.get(), "m2", "kept"));
  ASSERT_TRUE(alice->ReceiveCommand(kChat, cid::kSendMsg, &frame));
  xbiz::ChatRoomMsgResponse ack;
  ack.unmarshal(frame.Body());
  // The first acknowledgement to arrive belongs to "m2", which shows that "m1" got none.
  EXPECT_EQ("m2", ack.msg.Get(xbiz::msg_tag::kClientMsgId));

  // Room information is never answered until the control channel says so.
  ASSERT_TRUE(alice->Send(xbiz::LinkFrame(kChat, cid::kGetRoomInfo, alice->NextSerial()),
                          xbase::Voidmable()));
  EXPECT_FALSE(alice->ReceiveCommand(kChat, cid::kGetRoomInfo, &frame, 300));
  // The option's plain 13 and the pair 13:13 here name the same command, the room information
  // request.
  EXPECT_EQ("ok", Control("answer 13:13"));
  ASSERT_TRUE(alice->Send(xbiz::LinkFrame(kChat, cid::kGetRoomInfo, alice->NextSerial()),
                          xbase::Voidmable()));
  ASSERT_TRUE(alice->ReceiveCommand(kChat, cid::kGetRoomInfo, &frame));

  EXPECT_EQ("ok", Control("refuse-login 417"));
  LinkTestClient refused;
  ASSERT_TRUE(refused.Connect(port_));
  // The refusal applies to logins made from now on; alice's link, already logged in, is still used
  // below.
  EXPECT_EQ(417, refused.Login(key_.public_blob, "bob", kRoom));

  EXPECT_EQ("ok 1", Control("malformed alice"));
  ASSERT_TRUE(alice->ReceiveCommand(kChat, cid::kReceiveMsg, &frame));
  xbiz::ChatRoomMsgResponse broken;
  // The frame itself arrives normally and only its body is broken, so the error must come from
  // unmarshalling and not from the link.
  EXPECT_THROW(broken.unmarshal(frame.Body()), xbase::NException);

  EXPECT_EQ("ok 1", Control("close alice"));
  EXPECT_TRUE(alice->WaitClosed());
  // An unknown command gets an error line as its reply. rfind with position 0 tests only whether
  // the text starts that way.
  EXPECT_EQ(0u, Control("bogus").rfind("error:", 0));
}

TEST_F(LinkServerTest, DelayedAnswersAndLinksClosedAfterNFrames) {
  StartServer({"--close-after", "4"});
  auto alice = LoggedIn("alice");  // frames 1 (session key) and 2 (login)
  EXPECT_EQ("ok", Control("delay 300"));
  ReceivedFrame frame;
  // This is frame 3, the last one answered under the limit of 4.
  ASSERT_TRUE(alice->Send(xbiz::LinkFrame(kChat, cid::kGetRoomInfo, alice->NextSerial()),
                          xbase::Voidmable()));
  // 100 ms is well inside the delay of 300 ms, so nothing may arrive yet; the next wait is long
  // enough for the late answer.
  EXPECT_FALSE(alice->Receive(&frame, 100)) << "answered before the delay";
  ASSERT_TRUE(alice->ReceiveCommand(kChat, cid::kGetRoomInfo, &frame, 5000));
  EXPECT_EQ(200, frame.frame.res);

  // Frame 4 closes the link unanswered.
  ASSERT_TRUE(alice->Send(xbiz::LinkFrame(kChat, cid::kGetRoomInfo, alice->NextSerial()),
                          xbase::Voidmable()));
  EXPECT_TRUE(alice->WaitClosed());
}

TEST_F(LinkServerTest, RandomFaultsDropAcksCutLinksAndKeepAnswerOrder) {
  // The rate runs from 0 to 1000, so 1000 drops each acknowledgement and the outcome here does not
  // depend on chance. 1001 is refused at the end of the test.
  StartServer({"--drop-acks", "1000", "--seed", "7"});
  auto alice = LoggedIn("alice");
  ReceivedFrame frame;
  // Stored without an acknowledgement; the retransmission gets one and the
  // history holds the message once.
  ASSERT_TRUE(SendMessage(alice.get(), "m1", "first"));
  EXPECT_FALSE(alice->ReceiveCommand(kChat, cid::kSendMsg, &frame, 300));
  // The history command lists the stored message ids as a JSON array. It shows that "m1" was kept
  // although its sender heard nothing.
  EXPECT_EQ("ok [\"m1\"]", Control("history 42"));
  EXPECT_EQ("ok", Control("drop-acks 0"));
  ASSERT_TRUE(SendMessage(alice.get(), "m1", "first", /*resend=*/true));
  ASSERT_TRUE(alice->ReceiveCommand(kChat, cid::kSendMsg, &frame));
  EXPECT_EQ(200, frame.frame.res);
  EXPECT_EQ("ok [\"m1\"]", Control("history 42"));
  // Nobody has entered room 43, so the command must report an error and not an empty list.
  EXPECT_EQ(0u, Control("history 43").rfind("error:", 0));

  // Jittered answers arrive late but in the order asked.
  EXPECT_EQ("ok", Control("jitter 150"));
  std::vector<uint16_t> asked;
  // The six requests go out without reading in between, so several answers are pending at once and
  // could change places if each one waited out its own delay alone.
  for (int i = 0; i < 6; ++i) {
    asked.push_back(alice->NextSerial());
    ASSERT_TRUE(alice->Send(xbiz::LinkFrame(kChat, cid::kGetRoomInfo, asked.back()),
                            xbase::Voidmable()));
  }
  for (uint16_t serial : asked) {
    ASSERT_TRUE(alice->ReceiveCommand(kChat, cid::kGetRoomInfo, &frame));
    // An answer carries the serial of its request, so equal serials in this order prove the
    // answers were not swapped.
    EXPECT_EQ(serial, frame.frame.ser);
  }

  // Held acknowledgements are overtaken by other answers.
  EXPECT_EQ("ok", Control("jitter 0"));
  EXPECT_EQ("ok", Control("delay-acks 300"));
  ASSERT_TRUE(SendMessage(alice.get(), "m2", "second"));
  ASSERT_TRUE(alice->Send(xbiz::LinkFrame(kChat, cid::kGetRoomInfo, alice->NextSerial()),
                          xbase::Voidmable()));
  // Receive takes whichever frame comes next, because the order is what is tested: the room
  // information was asked for second but must arrive first.
  ASSERT_TRUE(alice->Receive(&frame));
  EXPECT_EQ(cid::kGetRoomInfo, frame.frame.cid);
  ASSERT_TRUE(alice->Receive(&frame));
  EXPECT_EQ(cid::kSendMsg, frame.frame.cid);
  EXPECT_EQ("ok", Control("delay-acks 0"));

  // Random cuts close logged-in links; a link not logged in stays.
  auto bob = std::make_unique<LinkTestClient>();
  ASSERT_TRUE(bob->Connect(port_));
  EXPECT_EQ("ok", Control("cut-links 20"));
  EXPECT_TRUE(alice->WaitClosed());
  // The cuts must be off before bob logs in; from then on his link could be closed too.
  EXPECT_EQ("ok", Control("cut-links 0"));
  EXPECT_EQ(200, bob->Login(key_.public_blob, "bob", kRoom));

  std::string status = Control("status");
  // Only the first "m1" lost its acknowledgement, since the rate was 0 from then on, and only
  // alice's link was cut. Both counters must therefore be exactly 1.
  EXPECT_NE(std::string::npos, status.find(R"("acks_dropped":1)")) << status;
  EXPECT_NE(std::string::npos, status.find(R"("links_cut":1)")) << status;
  EXPECT_EQ(0u, Control("drop-acks 1001").rfind("error:", 0));
}

TEST_F(LinkServerTest, SessionKeyAnswerAnnouncesAReplacementKey) {
  TestKeyPair next;
  ASSERT_TRUE(MakeTestKeyPair(dir_.File("next.pem"), &next));
  // The server needs the next key pair's private half from the PEM file as well as the modulus it
  // announces; without the former it could not open the later connection at the end.
  StartServer({"--extra-key", next.pem_file, "--key-update-modulus", xbase::ToHex(next.modulus),
               "--key-update-version", "7"});
  LinkTestClient client;
  ASSERT_TRUE(client.Connect(port_));
  xbiz::ChatRoomAuthRequest login;
  login.login.Put(xbiz::login_tag::kEnter2, "alice");
  // The login travels together with the session key request, so one call brings two answers: first
  // the key exchange, then the login.
  ASSERT_TRUE(client.SendSessionKey(key_.public_blob, 0,
                                    xbiz::LinkFrame(kChat, cid::kLogin, 1), login));
  ReceivedFrame frame;
  ASSERT_TRUE(client.ReceiveCommand(xbiz::kServiceIdLink, xbiz::link_cid::kSessionKey, &frame));
  // 201 in place of the usual 200 tells the client that the body holds a replacement key.
  EXPECT_EQ(201, frame.frame.res);
  xbiz::SessionKeyUpdate update;
  update.unmarshal(frame.Body());
  EXPECT_EQ(7u, update.key_version);
  EXPECT_EQ(next.modulus, update.modulus);
  // The checksum is zlib's CRC-32 over the raw modulus bytes, so the client can check the key
  // before it stores it.
  EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(next.modulus.data()),
                  static_cast<uInt>(next.modulus.size())),
            update.crc);
  ASSERT_TRUE(client.ReceiveCommand(kChat, cid::kLogin, &frame));
  // The announcement does not disturb the current link: the login sent under the old key still
  // succeeds.
  EXPECT_EQ(200, frame.frame.res);

  // The announced key opens later connections.
  LinkTestClient later;
  ASSERT_TRUE(later.Connect(port_));
  EXPECT_EQ(200, later.Login(next.public_blob, "bob", kRoom));
}

TEST_F(LinkServerTest, AccountsFileRefusesUnknownAccounts) {
  const std::string accounts = dir_.File("accounts");
  {
    std::FILE* file = std::fopen(accounts.c_str(), "w");
    ASSERT_NE(nullptr, file);
    // Each line pairs an account with its token, and a line starting with "#" is a comment. Bob's
    // entry does not match the token his client sends, and mallory has no entry, so both get the
    // configured code 302.
    std::fputs("# account token\nalice token-alice\nbob wrong\n", file);
    std::fclose(file);
  }
  StartServer({"--accounts", accounts, "--refuse-code", "302"});
  struct Case {
    const char* account;
    int code;
  } cases[] = {{"alice", 200}, {"bob", 302}, {"mallory", 302}};
  for (const Case& c : cases) {
    LinkTestClient client;
    ASSERT_TRUE(client.Connect(port_));
    EXPECT_EQ(c.code, client.Login(key_.public_blob, c.account, kRoom)) << c.account;
  }
}

TEST_F(LinkServerTest, UnreadableFirstFramesCloseTheLink) {
  StartServer();
  xbiz::GetSessionKeyReqeust garbage;
  // Both cases send this same body and differ only in the frame header: one is a login before any
  // key exchange, the other a key request that cannot be decrypted.
  garbage.encrypted = std::string(128, 'z');
  struct Case {
    const char* name;
    xbiz::LinkFrame frame;
  } cases[] = {
      {"login in clear", xbiz::LinkFrame(kChat, cid::kLogin, 1)},
      {"key no server key opens",
       xbiz::LinkFrame(xbiz::kServiceIdLink, xbiz::link_cid::kSessionKey, 0)},
  };
  for (const Case& c : cases) {
    LinkTestClient client;
    ASSERT_TRUE(client.Connect(port_));
    xbiz::LinkPacker packer;
    xbiz::PackFrame(c.frame, garbage, &packer);
    // SendRaw puts the packed bytes on the socket as they are, past the client's own key exchange.
    ASSERT_TRUE(client.SendRaw(packer.ToString()));
    EXPECT_TRUE(client.WaitClosed()) << c.name;
  }
  // The server still serves others.
  auto alice = LoggedIn("alice");
}

// There is no common server here; a test that needs one starts it with the options under test.
class LinkServerCommandLineTest : public ::testing::Test {};

TEST_F(LinkServerCommandLineTest, HelpAndBadOptions) {
  RunResult help = RunProgram(LinkServerPath(), {"--help"});
  EXPECT_EQ(0, help.status);
  EXPECT_NE(std::string::npos, help.out.find("--control"));
  EXPECT_NE(std::string::npos, help.out.find("--threads"));
  EXPECT_NE(std::string::npos, help.out.find("Linux only"));

  // RunProgram waits for the program to end, so a case must hold options that stop the server from
  // starting. The thread cases try both sides of the range, 0 and 1025, as well as text and a
  // negative number.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"--bogus"}, "unknown option"},
      {{"--port"}, "needs a value"},
      {{"--port", "70000"}, "bad value for --port"},
      {{"--deliver", "carrier-pigeon"}, "bad value for --deliver"},
      {{"--no-answer", "13:999"}, "bad value for --no-answer"},
      {{"--drop-acks", "1001"}, "bad value for --drop-acks"},
      {{"--threads", "0"}, "bad value for --threads"},
      {{"--threads", "1025"}, "bad value for --threads"},
      {{"--threads", "four"}, "bad value for --threads"},
      {{"--threads", "-2"}, "bad value for --threads"},
      {{"--key", "/nonexistent/key.pem"}, "cannot read key file"},
  };
  for (const Case& c : cases) {
    RunResult run = RunProgram(LinkServerPath(), c.args);
    // Any status but 0 is accepted; the message is what tells the cases apart.
    EXPECT_NE(0, run.status) << c.args[0];
    EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
  }
}

// IPv4 only, and the help says why; "localhost" is the loopback address.
TEST_F(LinkServerCommandLineTest, HostTakesLocalhostAndRefusesIpv6WithAReason) {
  RunResult help = RunProgram(LinkServerPath(), {"--help"});
  EXPECT_NE(std::string::npos, help.out.find("IPv6 (::1) is refused")) << help.out;
  // The address is refused both bare and in the bracketed form used in URLs, in each case with
  // status 2 and the reason.
  for (const char* ipv6 : {"::1", "[::1]"}) {
    RunResult run = RunProgram(LinkServerPath(), {"--host", ipv6});
    EXPECT_EQ(2, run.status) << ipv6;
    EXPECT_NE(std::string::npos, run.err.find("IPv6 is not served")) << run.err;
  }
  ChildProcess server;
  ASSERT_TRUE(server.Start(LinkServerPath(), {"--host", "localhost", "--port", "0", "--quiet"}));
  std::string line;
  ASSERT_TRUE(server.ReadLine(&line));
  ASSERT_EQ(0u, line.rfind("port ", 0)) << line;
  LinkTestClient client;
  // "port " is five characters long, so "port 40123" gives 40123. The client connects over
  // loopback, which shows where "localhost" led.
  EXPECT_TRUE(client.Connect(static_cast<uint16_t>(std::stoi(line.substr(5)))))
      << "listens on 127.0.0.1";
  EXPECT_EQ(0, server.Stop(SIGTERM));
}

TEST_F(LinkServerCommandLineTest, DefaultKeyIsTheProjectTestKey) {
#ifndef VEL_RSA_TEST_MODULUS
  GTEST_SKIP() << "this build has no project test key";
#else
  ChildProcess server;
  // No key option is passed, so the server must fall back to its built-in key.
  ASSERT_TRUE(server.Start(LinkServerPath(), {"--port", "0", "--quiet"}));
  std::string line;
  ASSERT_TRUE(server.ReadLine(&line)) << "the server did not start with its built-in key";
  xbase::Buffer buffer;
  xbase::Pack blob(buffer);
  // The blob holds the modulus, then the exponent, each with its length in front. The explicit 3
  // is needed because the second byte is zero: built from the literal alone, the string would end
  // after one byte.
  blob.push_string32(xbase::FromHex(VEL_RSA_TEST_MODULUS)).push_string32(std::string("\x01\x00\x01", 3));
  LinkTestClient client;
  ASSERT_TRUE(client.Connect(static_cast<uint16_t>(std::stoi(line.substr(5)))));
  EXPECT_EQ(200, client.Login(std::string(blob.data(), blob.size()), "alice", kRoom));
  EXPECT_EQ(0, server.Stop(SIGTERM));
#endif
}

TEST_F(LinkServerCommandLineTest, ControlPortTakesCommands) {
  // Locals are destroyed in reverse order, so the directory with the key file outlives the server
  // declared after it.
  TempDir dir;
  TestKeyPair key;
  ASSERT_TRUE(MakeTestKeyPair(dir.File("key.pem"), &key));
  ChildProcess server;
  ASSERT_TRUE(server.Start(LinkServerPath(),
                           {"--port", "0", "--key", key.pem_file, "--control", "0", "--quiet"}));
  std::string port_line, control_line;
  ASSERT_TRUE(server.ReadLine(&port_line));
  // The server prints the link port first and the control port second, so the lines must be read
  // in this order.
  ASSERT_TRUE(server.ReadLine(&control_line));
  ASSERT_EQ(0u, control_line.rfind("control-port ", 0)) << control_line;
  // The test client serves here as a plain TCP socket: the control channel speaks lines of text,
  // without key exchange or frames.
  LinkTestClient control;
  ASSERT_TRUE(control.Connect(static_cast<uint16_t>(std::stoi(control_line.substr(13)))));
  // Both commands go out in one write, so the server must split them at the line breaks and answer
  // them in order.
  ASSERT_TRUE(control.SendRaw("status\nquit\n"));
  std::string replies;
  ASSERT_TRUE(control.ReadRaw(&replies, 2));
  EXPECT_EQ(0u, replies.rfind("ok {", 0)) << replies;
  // The line breaks on both sides make sure that the second reply is exactly "ok" and not part of
  // the status line.
  EXPECT_NE(std::string::npos, replies.find("\nok\n")) << replies;
  EXPECT_EQ(0, server.Wait(10000)) << "quit ends the server";
}

TEST_F(LinkServerCommandLineTest, InterruptEndsTheServerCleanly) {
  TempDir dir;
  TestKeyPair key;
  ASSERT_TRUE(MakeTestKeyPair(dir.File("key.pem"), &key));
  for (int signal : {SIGINT, SIGTERM}) {
    ChildProcess server;
    ASSERT_TRUE(server.Start(LinkServerPath(), {"--port", "0", "--key", key.pem_file, "--quiet"}));
    std::string line;
    ASSERT_TRUE(server.ReadLine(&line));
    LinkTestClient client;
    // The client connects without logging in and stays open, so the server must exit with status 0
    // even while a link is still in its first stage.
    ASSERT_TRUE(client.Connect(static_cast<uint16_t>(std::stoi(line.substr(5)))));
    EXPECT_EQ(0, server.Stop(signal)) << "signal " << signal;
  }
}

}  // namespace
}  // namespace tools_test
