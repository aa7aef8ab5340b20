// Several vel_link_server nodes on one Redis (--engine redis): rooms,
// members, presence and history are shared, so members on different nodes
// hear one order, what one node stores the others serve, management on one
// node reaches members on another, the members of a node that dies leave
// within the presence time-to-live, and a Redis that stops or stalls fails
// requests with 500 without closing or blocking the links.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "biz_chatroom/protocol/chatroom_records.h"
#include "biz_chatroom/protocol/protocol_ids.h"
#include "support/redis_process.h"
#include "tools/link_test_client.h"

namespace tools_test {
namespace {

namespace cid = xbiz::chatroom_cid;
namespace msg_tag = xbiz::msg_tag;
namespace member_tag = xbiz::member_tag;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr uint8_t kChat = xbiz::kServiceIdChatRoom;
constexpr int64_t kRoom = 9;
constexpr int kOk = 200;
constexpr int kForbidden = 403;
constexpr int kUnavailable = 500;
constexpr int kMutedCode = 13004;
// Exit reasons of the kick-out push (cid 3).
constexpr uint32_t kKickedByManager = 2;
constexpr uint32_t kLoggedInElsewhere = 3;
constexpr uint32_t kInBlacklist = 5;
// Member attributes of the reference server.
constexpr int32_t kBlacklist = -1;
constexpr int32_t kMute = -2;
// The smallest presence time-to-live the server takes, so that a dead
// node's members go in two seconds of real time.
constexpr int kPresenceTtlSeconds = 2;
constexpr int kRedisTimeoutMs = 300;
// Real time for answers that need no Redis (a session key, a heartbeat)
// while Redis is stalled: well inside the stall's time-out, so that an
// answer that waited for it shows.
constexpr int kPromptMs = 1000;

int64_t ElapsedMs(steady_clock::time_point since) {
  return std::chrono::duration_cast<milliseconds>(steady_clock::now() - since).count();
}

// One node: the server with its control channel on stdin and its stderr
// in a file of its own (through sh, which execs the server, so the pid is
// the server's).
class Node {
 public:
  Node(std::string name, std::string stderr_path)
      : name_(std::move(name)), stderr_path_(std::move(stderr_path)) {}

  bool Start(const std::vector<std::string>& args) {
    std::vector<std::string> wrapped = {"-c", "exec \"$0\" \"$@\" 2>>'" + stderr_path_ + "'",
                                        LinkServerPath()};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    if (!process_.Start("/bin/sh", wrapped)) return false;
    std::string line;
    if (!process_.ReadLine(&line) || line.rfind("port ", 0) != 0) return false;
    port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
    return port_ != 0;
  }

  std::string Control(const std::string& command) {
    std::string reply;
    if (!process_.WriteLine(command) || !process_.ReadLine(&reply)) return "";
    return reply;
  }

  // kill -9: no clean-up of any kind in the server.
  void Kill() { process_.Stop(SIGKILL); }
  // SIGTERM; the exit status.
  int Stop() { return process_.Stop(SIGTERM); }
  bool running() const { return process_.pid() > 0; }

  std::vector<std::string> StderrLines() const { return ReadLines(stderr_path_); }
  const std::string& name() const { return name_; }
  uint16_t port() const { return port_; }

 private:
  std::string name_;
  std::string stderr_path_;
  ChildProcess process_;
  uint16_t port_ = 0;
};

struct Ack {
  int res = 0;
  xbiz::Property msg;  // the stored message, for 200
  std::string id() const { return msg.Get(msg_tag::kClientMsgId); }
};

// What a link received, sorted by kind, each in arrival order.
struct Inbox {
  std::vector<Ack> acks;
  std::vector<xbiz::Property> delivered;
  std::vector<uint32_t> kicks;  // exit reasons

  std::vector<std::string> DeliveredIds() const {
    std::vector<std::string> ids;
    for (const xbiz::Property& msg : delivered) ids.push_back(msg.Get(msg_tag::kClientMsgId));
    return ids;
  }
};

// Reads frames into `inbox` until it holds `acks` acknowledgements and
// `deliveries` messages, or `wait_ms` passed; true when it got them.
bool Collect(LinkTestClient* client, Inbox* inbox, size_t acks, size_t deliveries,
             int wait_ms = 10000) {
  const auto start = steady_clock::now();
  while (inbox->acks.size() < acks || inbox->delivered.size() < deliveries) {
    const int64_t left = wait_ms - ElapsedMs(start);
    ReceivedFrame frame;
    if (left <= 0 || !client->Receive(&frame, static_cast<int>(left))) return false;
    if (frame.frame.sid != kChat) continue;
    if (frame.frame.cid == cid::kSendMsg) {
      Ack ack;
      ack.res = frame.frame.res;
      if (ack.res == kOk) {
        xbiz::ChatRoomMsgResponse answer;
        answer.unmarshal(frame.Body());
        ack.msg = answer.msg;
      }
      inbox->acks.push_back(ack);
    } else if (frame.frame.cid == cid::kReceiveMsg) {
      xbiz::ChatRoomMsgResponse message;
      message.unmarshal(frame.Body());
      inbox->delivered.push_back(message.msg);
    } else if (frame.frame.cid == cid::kKicked) {
      xbiz::ChatRoomKickResponse kick;
      kick.unmarshal(frame.Body());
      inbox->kicks.push_back(kick.reason);
    }
  }
  return true;
}

bool Send(LinkTestClient* client, const std::string& id, bool resend = false) {
  xbiz::ChatRoomMsgRequest request;
  request.msg.Put(msg_tag::kClientMsgId, id);
  request.msg.PutInt(msg_tag::kMsgType, 0);
  request.msg.Put(msg_tag::kMsgAttach, "text of " + id);
  if (resend) request.msg.PutInt(msg_tag::kResendFlag, 1);
  return client->Send(xbiz::LinkFrame(kChat, cid::kSendMsg, client->NextSerial()), request);
}

// The next acknowledgement (other frames skipped); res 0 when none came.
Ack NextAck(LinkTestClient* client, int wait_ms = 5000) {
  Ack ack;
  ReceivedFrame frame;
  if (!client->ReceiveCommand(kChat, cid::kSendMsg, &frame, wait_ms)) return ack;
  ack.res = frame.frame.res;
  if (ack.res == kOk) {
    xbiz::ChatRoomMsgResponse answer;
    answer.unmarshal(frame.Body());
    ack.msg = answer.msg;
  }
  return ack;
}

// Sends and waits for the acknowledgement.
Ack SendAndAck(LinkTestClient* client, const std::string& id, bool resend = false) {
  if (!Send(client, id, resend)) return Ack();
  return NextAck(client);
}

// A request and its answer frame; the answer's code (0 when none came).
int Answer(LinkTestClient* client, uint8_t command, const xbase::Marshallable& body,
           ReceivedFrame* frame, int wait_ms = 5000) {
  if (!client->Send(xbiz::LinkFrame(kChat, command, client->NextSerial()), body)) return 0;
  return client->ReceiveCommand(kChat, command, frame, wait_ms) ? frame->frame.res : 0;
}

// The room's history, oldest first.
std::vector<xbiz::Property> History(LinkTestClient* client) {
  xbiz::ChatRoomGetMsgHistoryRequest query;  // from the newest, no limit
  ReceivedFrame frame;
  EXPECT_EQ(kOk, Answer(client, cid::kGetMsgHistory, query, &frame));
  xbiz::ChatRoomGetMsgHistoryResponse history;
  history.unmarshal(frame.Body());
  std::reverse(history.msgs.begin(), history.msgs.end());
  return history.msgs;
}

std::vector<std::string> HistoryIds(LinkTestClient* client) {
  std::vector<std::string> ids;
  for (const xbiz::Property& msg : History(client)) ids.push_back(msg.Get(msg_tag::kClientMsgId));
  return ids;
}

// Accounts online in the client's room, in the server's order.
std::vector<std::string> OnlineAccounts(LinkTestClient* client) {
  xbiz::ChatRoomGetMembersRequest online;  // every online member
  ReceivedFrame frame;
  EXPECT_EQ(kOk, Answer(client, cid::kGetMembers, online, &frame));
  xbiz::ChatRoomGetMembersResponse answer;
  answer.unmarshal(frame.Body());
  std::vector<std::string> accounts;
  for (const xbiz::Property& member : answer.members) {
    accounts.push_back(member.Get(member_tag::kAccountId));
  }
  return accounts;
}

// The room information's online count; -1 when the query failed.
int OnlineCount(LinkTestClient* client) {
  ReceivedFrame frame;
  if (Answer(client, cid::kGetRoomInfo, xbiz::ChatRoomGetInfoRequest(), &frame) != kOk) return -1;
  xbiz::ChatRoomGetInfoResponse info;
  info.unmarshal(frame.Body());
  return static_cast<int>(info.room_info.GetInt64(xbiz::room_tag::kOnlineCount));
}

int SetAttribute(LinkTestClient* client, const std::string& account, int32_t attribute,
                 bool on = true) {
  xbiz::ChatRoomSetMemberAttributeRequest request;
  request.account_id = account;
  request.attribute = static_cast<uint32_t>(attribute);
  request.opt = on ? 1 : 0;
  ReceivedFrame frame;
  return Answer(client, cid::kSetMemberAttribute, request, &frame);
}

// A heartbeat; the real time its answer took, or -1 when none came.
int64_t HeartbeatMs(LinkTestClient* client, int wait_ms = 5000) {
  const auto start = steady_clock::now();
  const xbiz::LinkFrame ping(xbiz::kServiceIdLink, xbiz::link_cid::kHeartbeat, 0);
  ReceivedFrame frame;
  if (!client->Send(ping, xbase::Voidmable()) ||
      !client->ReceiveCommand(xbiz::kServiceIdLink, xbiz::link_cid::kHeartbeat, &frame,
                              wait_ms)) {
    return -1;
  }
  return ElapsedMs(start);
}

// What became of a link that was logged in before Redis lost or forgot its
// presence, once Redis serves again: "served" when a message of `id` is
// acknowledged 200, "closed" when the node closed the link (so that its
// client logs in again); anything else names the answer.
std::string ServedOrClosed(LinkTestClient* client, const std::string& id) {
  if (!Send(client, id)) return "closed";
  ReceivedFrame frame;
  for (;;) {
    if (!client->Receive(&frame, 5000)) return client->WaitClosed(100) ? "closed" : "no answer";
    if (frame.frame.sid != kChat) continue;
    if (frame.frame.cid == cid::kSendMsg) {
      return frame.frame.res == kOk ? "served" : "refused with " + std::to_string(frame.frame.res);
    }
    if (frame.frame.cid == cid::kKicked) return "kicked out";
  }
}

// The lines of `lines` that contain `text`.
std::vector<std::string> LinesWith(const std::vector<std::string>& lines, const std::string& text) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "\n  " + line;
  return text;
}

// Redis on a free loopback port and up to three nodes on it, each with
// the test key, --presence-ttl 2 and a short --redis-timeout-ms.
class RedisEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::RedisServer::Available()) {
      GTEST_SKIP() << "redis-server not found (" << testsupport::RedisServer::Program()
                   << "); install Debian's redis-server (scripts/setup.sh does) to test "
                      "the Redis engine";
    }
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(MakeTestKeyPair(dir_.File("key.pem"), &key_));
    ASSERT_TRUE(redis_.Start(dir_.path())) << redis_.Log();
  }

  void TearDown() override {
    if (redis_.paused()) redis_.Resume();
    for (const std::unique_ptr<Node>& node : nodes_) {
      if (HasFailure()) {
        std::printf("[ node %s stderr ]%s\n", node->name().c_str(),
                    Joined(node->StderrLines()).c_str());
      }
      if (node->running()) {
        EXPECT_EQ(0, node->Stop()) << node->name() << " did not exit cleanly";
      }
    }
    redis_.Stop();
  }

  // Starts nodes A, B, ... (their stderr in A.stderr, ...), each with the
  // common options and then `extra`.
  void StartNodes(int count, const std::vector<std::string>& extra = {}) {
    for (int i = 0; i < count; ++i) {
      const std::string name(1, static_cast<char>('A' + nodes_.size()));
      nodes_.push_back(std::make_unique<Node>(name, dir_.File(name + ".stderr")));
      std::vector<std::string> args = {"--port", "0", "--key", key_.pem_file, "--control",
                                       "stdin", "--threads", "2", "--engine", "redis",
                                       "--redis", redis_.address(), "--presence-ttl",
                                       std::to_string(kPresenceTtlSeconds), "--redis-timeout-ms",
                                       std::to_string(kRedisTimeoutMs)};
      args.insert(args.end(), extra.begin(), extra.end());
      ASSERT_TRUE(nodes_.back()->Start(args))
          << "node " << name << " did not start:" << Joined(nodes_.back()->StderrLines());
    }
  }

  Node* node(size_t index) { return nodes_.at(index).get(); }

  // A client logged in to `room` on `node`, the login answered `expected`.
  std::unique_ptr<LinkTestClient> Enter(Node* on, const std::string& account,
                                        int64_t room = kRoom, int expected = kOk) {
    auto client = std::make_unique<LinkTestClient>();
    EXPECT_TRUE(client->Connect(on->port()));
    EXPECT_EQ(expected, client->Login(key_.public_blob, account, room))
        << account << " on node " << on->name();
    return client;
  }

  // The login answer's code; 0 when none came.
  int LoginCode(Node* on, const std::string& account, int64_t room = kRoom) {
    LinkTestClient client;
    if (!client.Connect(on->port())) return 0;
    return client.Login(key_.public_blob, account, room);
  }

  TempDir dir_;
  TestKeyPair key_;
  testsupport::RedisServer redis_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

// Three senders on three nodes pipeline their messages at once. Every
// member, on whichever node, receives the room's messages in one order
// (its own left out), which is also the history's, and each sender's
// messages keep the order it sent them in.
TEST_F(RedisEngineTest, MembersOnEveryNodeReceiveTheRoomsMessagesInOneOrder) {
  ASSERT_NO_FATAL_FAILURE(StartNodes(3));
  constexpr int kEach = 40;
  struct Member {
    const char* account;
    size_t node;
    bool sends;
  };
  const Member kPlan[] = {{"ann", 0, true},  {"al", 0, false}, {"ben", 1, true},
                          {"bea", 1, false}, {"cid", 2, true}, {"cy", 2, false}};
  std::vector<std::unique_ptr<LinkTestClient>> clients;
  for (const Member& member : kPlan) clients.push_back(Enter(node(member.node), member.account));

  for (int i = 0; i < kEach; ++i) {
    for (size_t m = 0; m < clients.size(); ++m) {
      if (kPlan[m].sends) {
        ASSERT_TRUE(Send(clients[m].get(), std::string(kPlan[m].account) + "-" + std::to_string(i)));
      }
    }
  }
  constexpr size_t kSenders = 3;
  constexpr size_t kTotal = kSenders * kEach;
  std::vector<Inbox> inboxes(clients.size());
  for (size_t m = 0; m < clients.size(); ++m) {
    const size_t acks = kPlan[m].sends ? kEach : 0;
    const size_t deliveries = kPlan[m].sends ? kTotal - kEach : kTotal;
    EXPECT_TRUE(Collect(clients[m].get(), &inboxes[m], acks, deliveries))
        << kPlan[m].account << ": " << inboxes[m].acks.size() << " acknowledgements, "
        << inboxes[m].delivered.size() << " messages";
  }

  // The order every listener heard is the history's, read on node B.
  const std::vector<std::string> order = inboxes[1].DeliveredIds();
  ASSERT_EQ(kTotal, order.size());
  EXPECT_EQ(order, HistoryIds(clients[3].get())) << "the history is another order";
  for (size_t m = 0; m < clients.size(); ++m) {
    const std::string account = kPlan[m].account;
    const std::string own = account + "-";
    std::vector<std::string> expected;
    for (const std::string& id : order) {
      if (!kPlan[m].sends || id.rfind(own, 0) != 0) expected.push_back(id);
    }
    EXPECT_EQ(expected, inboxes[m].DeliveredIds()) << account << " heard another order";
    if (!kPlan[m].sends) continue;
    std::vector<std::string> acked;
    for (const Ack& ack : inboxes[m].acks) {
      EXPECT_EQ(kOk, ack.res) << account;
      acked.push_back(ack.id());
    }
    std::vector<std::string> mine;
    for (int i = 0; i < kEach; ++i) mine.push_back(own + std::to_string(i));
    EXPECT_EQ(mine, acked) << account << "'s acknowledgements";
    std::vector<std::string> mine_in_order;
    for (const std::string& id : order) {
      if (id.rfind(own, 0) == 0) mine_in_order.push_back(id);
    }
    EXPECT_EQ(mine, mine_in_order) << account << "'s messages were reordered";
  }
}

// What node A stored and acknowledged is what a member on B receives and
// what the history on B and C (and C's control channel) holds.
TEST_F(RedisEngineTest, MessageStoredThroughOneNodeIsServedByTheOthers) {
  ASSERT_NO_FATAL_FAILURE(StartNodes(3));
  auto ann = Enter(node(0), "ann");
  auto bea = Enter(node(1), "bea");
  auto cy = Enter(node(2), "cy");
  const Ack ack = SendAndAck(ann.get(), "hello-from-a");
  ASSERT_EQ(kOk, ack.res);
  EXPECT_EQ("ann", ack.msg.Get(msg_tag::kFromId));
  EXPECT_EQ(std::to_string(kRoom), ack.msg.Get(msg_tag::kRoomId));
  EXPECT_FALSE(ack.msg.Get(msg_tag::kTime).empty());

  ReceivedFrame frame;
  ASSERT_TRUE(bea->ReceiveCommand(kChat, cid::kReceiveMsg, &frame));
  xbiz::ChatRoomMsgResponse delivered;
  delivered.unmarshal(frame.Body());
  EXPECT_EQ(ack.msg, delivered.msg) << "B delivered another message than A stored";
  for (LinkTestClient* reader : {bea.get(), cy.get()}) {
    const std::vector<xbiz::Property> history = History(reader);
    ASSERT_EQ(1u, history.size());
    EXPECT_EQ(ack.msg, history[0]);
  }
  EXPECT_EQ("ok [\"hello-from-a\"]", node(2)->Control("history " + std::to_string(kRoom)));
}

// A retransmission (resend flag 1, same client message id) of a stored
// message, to the node that stored it or to another (where the library
// goes after a failover), is acknowledged with the stored message and
// neither stored nor delivered again. One no node stored is a new message.
TEST_F(RedisEngineTest, RetransmissionToAnyNodeIsAcknowledgedWithTheStoredMessageOnce) {
  ASSERT_NO_FATAL_FAILURE(StartNodes(2));
  auto lee = Enter(node(1), "lee");
  struct Case {
    const char* name;
    size_t resend_node;
    const char* id;
  };
  const Case kCases[] = {{"to the node that stored it", 0, "r-same"},
                         {"to another node", 1, "r-other"}};
  std::unique_ptr<LinkTestClient> ann;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ann = Enter(node(0), "ann");
    const Ack first = SendAndAck(ann.get(), c.id);
    ASSERT_EQ(kOk, first.res);
    ReceivedFrame frame;
    ASSERT_TRUE(lee->ReceiveCommand(kChat, cid::kReceiveMsg, &frame));
    if (c.resend_node != 0) ann = Enter(node(c.resend_node), "ann");  // A's link is logged out
    const Ack again = SendAndAck(ann.get(), c.id, /*resend=*/true);
    EXPECT_EQ(kOk, again.res);
    EXPECT_EQ(first.msg, again.msg) << "not acknowledged with the stored message";
    EXPECT_FALSE(lee->ReceiveCommand(kChat, cid::kReceiveMsg, &frame, 500)) << "delivered twice";
  }
  const Ack fresh = SendAndAck(ann.get(), "r-new", /*resend=*/true);
  EXPECT_EQ(kOk, fresh.res);
  ReceivedFrame frame;
  ASSERT_TRUE(lee->ReceiveCommand(kChat, cid::kReceiveMsg, &frame));
  const std::vector<std::string> kKept = {"r-same", "r-other", "r-new"};
  EXPECT_EQ(kKept, HistoryIds(lee.get()));
  EXPECT_EQ("ok [\"r-same\",\"r-other\",\"r-new\"]",
            node(0)->Control("history " + std::to_string(kRoom)));
}

// A kick, a blacklisting and a second login, made through node A or C,
// take the member's link on node B out with the kick-out's reason; the
// room's members on every node see it gone.
TEST_F(RedisEngineTest, KickOutsMadeThroughOneNodeReachTheMemberOnAnother) {
  ASSERT_NO_FATAL_FAILURE(StartNodes(3));
  struct Case {
    const char* name;
    uint32_t reason;
    // Takes "tom" out of `room`, through the creator's link (on A); a link
    // it opens goes into *kept.
    std::function<void(LinkTestClient* creator, int64_t room,
                       std::unique_ptr<LinkTestClient>* kept)>
        act;
    bool online_after;  // tom is in the room afterwards (through C)
  };
  const Case kCases[] = {
      {"kick", kKickedByManager,
       [](LinkTestClient* creator, int64_t, std::unique_ptr<LinkTestClient>*) {
         xbiz::ChatRoomKickMemberRequest kick;
         kick.account_id = "tom";
         ReceivedFrame frame;
         EXPECT_EQ(kOk, Answer(creator, cid::kKickMember, kick, &frame));
       },
       false},
      {"blacklist", kInBlacklist,
       [](LinkTestClient* creator, int64_t, std::unique_ptr<LinkTestClient>*) {
         EXPECT_EQ(kOk, SetAttribute(creator, "tom", kBlacklist));
       },
       false},
      {"login on another node", kLoggedInElsewhere,
       [this](LinkTestClient*, int64_t room, std::unique_ptr<LinkTestClient>* kept) {
         *kept = Enter(node(2), "tom", room);
       },
       true},
  };
  int64_t room = kRoom;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ++room;
    auto creator = Enter(node(0), "creator", room);
    auto tom = Enter(node(1), "tom", room);
    auto watcher = Enter(node(2), "watcher", room);
    std::unique_ptr<LinkTestClient> kept;
    c.act(creator.get(), room, &kept);
    ReceivedFrame frame;
    ASSERT_TRUE(tom->ReceiveCommand(kChat, cid::kKicked, &frame)) << "no kick-out on node B";
    xbiz::ChatRoomKickResponse kick;
    kick.unmarshal(frame.Body());
    EXPECT_EQ(c.reason, kick.reason);
    std::vector<std::string> expected = {"creator", "watcher"};
    if (c.online_after) expected.insert(expected.begin() + 1, "tom");  // sorted
    for (LinkTestClient* reader : {creator.get(), watcher.get()}) {
      std::vector<std::string> online = OnlineAccounts(reader);
      std::sort(online.begin(), online.end());
      EXPECT_EQ(expected, online);
    }
    if (c.reason == kInBlacklist) {
      EXPECT_EQ(kForbidden, LoginCode(node(2), "tom", room)) << "a blacklisted member came back";
    }
    if (kept) {
      EXPECT_EQ(kOk, SendAndAck(kept.get(), "tom-goes-on").res);
    }
  }
}

// A mute, permanent or temporary, made through node A refuses the member's
// messages on node B with 13004; lifting the permanent one lets them
// through again.
TEST_F(RedisEngineTest, MutesMadeThroughOneNodeRefuseTheMembersMessagesOnAnother) {
  ASSERT_NO_FATAL_FAILURE(StartNodes(2));
  struct Case {
    const char* name;
    std::function<int(LinkTestClient* creator)> mute;
    std::function<int(LinkTestClient* creator)> lift;  // empty: none
  };
  const Case kCases[] = {
      {"mute attribute", [](LinkTestClient* creator) { return SetAttribute(creator, "mia", kMute); },
       [](LinkTestClient* creator) { return SetAttribute(creator, "mia", kMute, false); }},
      {"temporary mute",
       [](LinkTestClient* creator) {
         xbiz::ChatRoomTempMuteRequest mute;
         mute.account_id = "mia";
         mute.duration = 600;
         ReceivedFrame frame;
         return Answer(creator, cid::kTempMute, mute, &frame);
       },
       nullptr},
  };
  int64_t room = kRoom;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ++room;
    auto creator = Enter(node(0), "creator", room);
    auto mia = Enter(node(1), "mia", room);
    EXPECT_EQ(kOk, SendAndAck(mia.get(), "before").res);
    EXPECT_EQ(kOk, c.mute(creator.get()));
    EXPECT_EQ(kMutedCode, SendAndAck(mia.get(), "while-muted").res);
    if (c.lift) {
      EXPECT_EQ(kOk, c.lift(creator.get()));
      EXPECT_EQ(kOk, SendAndAck(mia.get(), "after").res);
    }
    const std::vector<std::string> history = HistoryIds(creator.get());
    EXPECT_EQ(history.end(), std::find(history.begin(), history.end(), "while-muted"));
  }
}

// kill -9 of node A: its members leave the room within the presence
// time-to-live, as node B reports, and may log in again through B.
TEST_F(RedisEngineTest, MembersOfAKilledNodeLeaveTheirRoomWithinThePresenceTtl) {
  ASSERT_NO_FATAL_FAILURE(StartNodes(2));
  auto ann = Enter(node(0), "ann");
  auto al = Enter(node(0), "al");
  auto bob = Enter(node(1), "bob");
  ASSERT_EQ(3, OnlineCount(bob.get()));

  node(0)->Kill();
  const auto killed = steady_clock::now();
  const int64_t bound_ms = kPresenceTtlSeconds * 1000 + 1500;
  int online = -1;
  while (ElapsedMs(killed) < bound_ms + 3000) {
    online = OnlineCount(bob.get());
    if (online == 1) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  const int64_t took_ms = ElapsedMs(killed);
  ASSERT_EQ(1, online) << "the dead node's members are still online after " << took_ms << " ms";
  EXPECT_LE(took_ms, bound_ms) << "--presence-ttl is " << kPresenceTtlSeconds << " s";
  EXPECT_EQ(std::vector<std::string>{"bob"}, OnlineAccounts(bob.get()));

  ann = Enter(node(1), "ann");
  EXPECT_EQ(2, OnlineCount(bob.get()));
  ASSERT_TRUE(Send(ann.get(), "back-on-b"));
  EXPECT_EQ(kOk, NextAck(ann.get()).res);
  ReceivedFrame frame;
  EXPECT_TRUE(bob->ReceiveCommand(kChat, cid::kReceiveMsg, &frame));
}

// Redis stopped: the node keeps its links (heartbeats are answered),
// answers every message and login with 500 (never 200), says so once on
// stderr however many requests fail (even with --quiet), and serves again
// once Redis is back on its port, without a restart of its own.
TEST_F(RedisEngineTest, RedisStoppedFailsRequestsWith500OnceLoggedAndTheNodeRecovers) {
  const std::string wire_log = dir_.File("A.jsonl");
  ASSERT_NO_FATAL_FAILURE(StartNodes(1, {"--quiet", "--log", wire_log}));
  auto ann = Enter(node(0), "ann");
  auto bob = Enter(node(0), "bob");
  ASSERT_EQ(kOk, SendAndAck(ann.get(), "before").res);
  const std::string down = "redis " + redis_.address() + " unreachable";
  const std::string up = "redis " + redis_.address() + " reachable again";

  redis_.Stop();
  constexpr int kTries = 6;
  for (int i = 0; i < kTries; ++i) ASSERT_TRUE(Send(ann.get(), "lost-" + std::to_string(i)));
  Inbox inbox;
  EXPECT_TRUE(Collect(ann.get(), &inbox, kTries, 0)) << inbox.acks.size() << " answers";
  for (const Ack& ack : inbox.acks) EXPECT_EQ(kUnavailable, ack.res);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(kUnavailable, LoginCode(node(0), "late-" + std::to_string(i)));
  }
  ReceivedFrame frame;
  EXPECT_EQ(kUnavailable, Answer(bob.get(), cid::kGetRoomInfo, xbiz::ChatRoomGetInfoRequest(),
                                 &frame))
      << "a query";
  EXPECT_GE(HeartbeatMs(ann.get()), 0) << "the link did not stay";
  EXPECT_GE(HeartbeatMs(bob.get()), 0) << "the link did not stay";
  EXPECT_EQ(1u, LinesWith(node(0)->StderrLines(), down).size())
      << "the outage is logged once:" << Joined(node(0)->StderrLines());

  ASSERT_TRUE(redis_.Restart()) << redis_.Log();
  const auto restarted = steady_clock::now();
  int code = 0;
  while (ElapsedMs(restarted) < 10000) {
    code = LoginCode(node(0), "carol");
    if (code == kOk) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_EQ(kOk, code) << "no login 10 s after Redis came back";
  auto dan = Enter(node(0), "dan");
  EXPECT_EQ(kOk, SendAndAck(dan.get(), "after").res);
  // The restarted Redis holds nothing: the links from before are either
  // present again or closed, never left open and refused.
  for (LinkTestClient* before : {ann.get(), bob.get()}) {
    const std::string fate = ServedOrClosed(before, "from-before");
    EXPECT_TRUE(fate == "served" || fate == "closed") << fate;
  }
  const std::vector<std::string> lines = node(0)->StderrLines();
  EXPECT_EQ(1u, LinesWith(lines, down).size()) << Joined(lines);
  EXPECT_EQ(1u, LinesWith(lines, up).size()) << "the outage's end is logged once:" << Joined(lines);
  const std::vector<std::string> wire = ReadLines(wire_log);
  EXPECT_EQ(1u, LinesWith(wire, R"("event":"engine-down")").size());
  EXPECT_EQ(1u, LinesWith(wire, R"("event":"engine-up")").size());
}

// A node started while Redis is down serves regardless once
// --redis-timeout-ms has passed (logins answered 500), and takes Redis up
// when it comes, by itself.
TEST_F(RedisEngineTest, NodeStartedWhileRedisIsDownServesOnceRedisComes) {
  redis_.Stop();
  const auto started = steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(StartNodes(1));
  EXPECT_LT(ElapsedMs(started), kRedisTimeoutMs + 2000) << "the start waited too long";
  EXPECT_EQ(kUnavailable, LoginCode(node(0), "early"));

  ASSERT_TRUE(redis_.Restart()) << redis_.Log();
  const auto restarted = steady_clock::now();
  int code = 0;
  while (ElapsedMs(restarted) < 10000) {
    code = LoginCode(node(0), "ann");
    if (code == kOk) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(kOk, code) << "no login 10 s after Redis came";
  const std::vector<std::string> lines = node(0)->StderrLines();
  EXPECT_EQ(1u, LinesWith(lines, "redis " + redis_.address() + " unreachable").size())
      << Joined(lines);
  EXPECT_EQ(1u, LinesWith(lines, "redis " + redis_.address() + " reachable again").size())
      << Joined(lines);
}

// Redis stopped (SIGSTOP) for longer than --redis-timeout-ms, with one
// link thread: a message and a login are answered with 500 once the
// time-out passes, and meanwhile another client's session key and a
// heartbeat are answered at once, so no link thread waits for Redis.
// After SIGCONT the node serves again.
TEST_F(RedisEngineTest, RedisPausedPastItsTimeoutLeavesTheLinkThreadsFree) {
  constexpr int kTimeoutMs = 2000;
  // Presence outlives the stall here (see the next test for one that
  // does not).
  ASSERT_NO_FATAL_FAILURE(StartNodes(1, {"--threads", "1", "--redis-timeout-ms",
                                         std::to_string(kTimeoutMs), "--presence-ttl", "20"}));
  auto ann = Enter(node(0), "ann");
  auto bob = Enter(node(0), "bob");
  auto cy = Enter(node(0), "cy");  // only listens
  ASSERT_EQ(kOk, SendAndAck(ann.get(), "before").res);

  ASSERT_TRUE(redis_.Pause());
  const auto paused = steady_clock::now();
  ASSERT_TRUE(Send(ann.get(), "stalled"));
  // Another client's session key, on the same thread, while the message
  // waits for Redis.
  LinkTestClient late;
  ASSERT_TRUE(late.Connect(node(0)->port()));
  xbiz::ChatRoomAuthRequest login;
  login.login.Put(xbiz::login_tag::kEnter1, "app");
  login.login.Put(xbiz::login_tag::kEnter2, "late");
  login.login.Put(xbiz::login_tag::kEnter3, "token-late");
  login.login.PutUint64(xbiz::login_tag::kEnter5, static_cast<uint64_t>(kRoom));
  login.client.Put(xbiz::client_tag::kClientType, xbiz::client_tag::kClientTypeValue);
  const auto asked = steady_clock::now();
  ASSERT_TRUE(late.SendSessionKey(key_.public_blob, 0,
                                  xbiz::LinkFrame(kChat, cid::kLogin, 1), login));
  ReceivedFrame frame;
  ASSERT_TRUE(late.ReceiveCommand(xbiz::kServiceIdLink, xbiz::link_cid::kSessionKey, &frame));
  EXPECT_LT(ElapsedMs(asked), kPromptMs) << "the session key waited for Redis";
  const int64_t heartbeat_ms = HeartbeatMs(bob.get());
  EXPECT_GE(heartbeat_ms, 0);
  EXPECT_LT(heartbeat_ms, kPromptMs) << "the heartbeat waited for Redis";

  ASSERT_TRUE(late.ReceiveCommand(kChat, cid::kLogin, &frame, kTimeoutMs + 3000));
  EXPECT_EQ(kUnavailable, frame.frame.res);
  const Ack stalled = NextAck(ann.get(), kTimeoutMs + 3000);
  EXPECT_EQ(kUnavailable, stalled.res);
  EXPECT_LT(ElapsedMs(paused), 2 * kTimeoutMs + 2000) << "the answers took too long";
  EXPECT_GE(HeartbeatMs(ann.get()), 0) << "the link did not stay";

  ASSERT_TRUE(redis_.Resume());
  const auto resumed = steady_clock::now();
  int code = 0;
  for (int i = 0; ElapsedMs(resumed) < 10000; ++i) {
    code = SendAndAck(ann.get(), "after-" + std::to_string(i)).res;
    if (code == kOk) break;
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_EQ(kOk, code) << "no message stored 10 s after Redis went on";
  EXPECT_EQ(kOk, LoginCode(node(0), "later"));
  // A message answered 500 may still have reached Redis, which runs what
  // it was sent once it goes on; it must not be there twice.
  const std::vector<std::string> kept = HistoryIds(bob.get());
  const auto copies = std::count(kept.begin(), kept.end(), "stalled");
  EXPECT_LE(copies, 1);
  Inbox heard;
  Collect(cy.get(), &heard, 0, kept.size(), 1000);
  const std::vector<std::string> ids = heard.DeliveredIds();
  const bool delivered = std::find(ids.begin(), ids.end(), "stalled") != ids.end();
  std::printf("[ redis ] the message answered 500 during the stall was %s, %s\n",
              copies == 0 ? "not stored" : "stored anyway",
              delivered ? "delivered to the others" : "not delivered");
}

// Redis stalled for longer than the presence time-to-live: the presence
// of the node's links expired in Redis meanwhile. Once Redis answers
// again, each of those links is either present again (its messages are
// stored and delivered) or closed by the node so that its client logs in
// again; none stays open with its messages refused.
TEST_F(RedisEngineTest, LinksWhosePresenceExpiredDuringAStallAreRestoredOrClosed) {
  ASSERT_NO_FATAL_FAILURE(StartNodes(2));
  auto ann = Enter(node(0), "ann");
  auto bob = Enter(node(0), "bob");
  auto cy = Enter(node(1), "cy");
  ASSERT_TRUE(redis_.Pause());
  std::this_thread::sleep_for(milliseconds(kPresenceTtlSeconds * 1000 + 1000));
  ASSERT_TRUE(redis_.Resume());
  // Both nodes find Redis again (a login through each is served).
  for (Node* on : {node(0), node(1)}) {
    const auto resumed = steady_clock::now();
    int code = 0;
    while (ElapsedMs(resumed) < 10000) {
      code = LoginCode(on, "probe-" + on->name());
      if (code == kOk) break;
      std::this_thread::sleep_for(milliseconds(100));
    }
    ASSERT_EQ(kOk, code) << "node " << on->name() << " did not serve again";
  }
  struct Case {
    const char* account;
    LinkTestClient* link;
  };
  const Case kCases[] = {{"ann", ann.get()}, {"bob", bob.get()}, {"cy", cy.get()}};
  std::string fates;
  for (const Case& c : kCases) {
    const std::string fate = ServedOrClosed(c.link, std::string(c.account) + "-after");
    EXPECT_TRUE(fate == "served" || fate == "closed") << c.account << ": " << fate;
    fates += std::string(" ") + c.account + " " + fate;
  }
  std::printf("[ redis ] after the stall:%s\n", fates.c_str());
}

// A Redis that wants a password: nodes log in with --redis-password-file.
TEST_F(RedisEngineTest, NodesAuthenticateWithThePasswordFile) {
  const std::string password = "a password with spaces";
  ASSERT_TRUE(redis_.Start(dir_.path(), password)) << redis_.Log();
  const std::string file = dir_.File("redis.password");
  {
    std::FILE* out = std::fopen(file.c_str(), "w");
    ASSERT_NE(nullptr, out);
    std::fprintf(out, "%s\n", password.c_str());
    std::fclose(out);
  }
  ASSERT_NO_FATAL_FAILURE(StartNodes(2, {"--redis-password-file", file}));
  auto ann = Enter(node(0), "ann");
  auto bob = Enter(node(1), "bob");
  EXPECT_EQ(kOk, SendAndAck(ann.get(), "with-password").res);
  ReceivedFrame frame;
  EXPECT_TRUE(bob->ReceiveCommand(kChat, cid::kReceiveMsg, &frame));
}

// The fixture itself: a free port, PING, a pause that silences it, a
// restart on the same port with nothing kept.
TEST(RedisServerSupport, PausesResumesAndRestartsOnItsPort) {
  if (!testsupport::RedisServer::Available()) GTEST_SKIP() << "redis-server not found";
  TempDir dir;
  testsupport::RedisServer redis;
  ASSERT_TRUE(redis.Start(dir.path())) << redis.Log();
  const uint16_t port = redis.port();
  EXPECT_EQ("+PONG", redis.Command("PING"));
  EXPECT_EQ("+OK", redis.Command("SET k v"));
  ASSERT_TRUE(redis.Pause());
  EXPECT_EQ("", redis.Command("PING", 300));
  ASSERT_TRUE(redis.Resume());
  EXPECT_EQ("+PONG", redis.Command("PING"));
  ASSERT_TRUE(redis.Restart()) << redis.Log();
  EXPECT_EQ(port, redis.port());
  EXPECT_EQ("$-1", redis.Command("GET k")) << "nothing is saved";
  redis.Stop();
  EXPECT_FALSE(redis.running());
  EXPECT_EQ("", redis.Command("PING", 300));
}

}  // namespace
}  // namespace tools_test
