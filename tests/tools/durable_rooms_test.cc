// The reference server with durable room state (--data DIR): what it
// acknowledged outlives a kill -9, presence does not, and files it cannot
// trust are refused rather than replaced.

#include <signal.h>
#include <sys/stat.h>

#include <sqlcipher/sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "biz_chatroom/protocol/chatroom_records.h"
#include "biz_chatroom/protocol/protocol_ids.h"
#include "tools/link_test_client.h"
#include "tools/link_test_client_fixture.h"

namespace tools_test {
namespace {

namespace cid = xbiz::chatroom_cid;
namespace member_tag = xbiz::member_tag;
namespace msg_tag = xbiz::msg_tag;
constexpr uint8_t kChat = xbiz::kServiceIdChatRoom;
constexpr int64_t kRoom = 7;
constexpr int kMutedCode = 13004;
// The file's marks: PRAGMA application_id ("VELR") and user_version.
constexpr int kApplicationId = 0x56454C52;
constexpr int kSchemaVersion = 1;

struct Ack {
  int res = 0;
  std::string id;
  std::string time;
};

class DurableRoomsTest : public LinkServerFixture {
 protected:
  std::string DataDir() const { return dir_.File("data"); }

  void StartServer(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = ServerArgs(
        {"--control", "stdin", "--quiet", "--data", DataDir(), "--threads", "4"});
    args.insert(args.end(), extra.begin(), extra.end());
    StartProcess(args);
  }

  // kill -9: no clean-up of any kind in the server.
  void Crash() {
    server_->Stop(SIGKILL);
    server_.reset();
  }

  std::unique_ptr<LinkTestClient> LoggedIn(const std::string& account,
                                           const std::string& nick = "", int expect = 200) {
    return Enter(account, kRoom, expect, nick);
  }

  static bool Send(LinkTestClient* client, const std::string& id, bool resend = false,
                   size_t attach_bytes = 0) {
    xbiz::ChatRoomMsgRequest request;
    request.msg.Put(msg_tag::kClientMsgId, id);
    request.msg.PutInt(msg_tag::kMsgType, 0);
    request.msg.Put(msg_tag::kMsgAttach, "text of " + id + std::string(attach_bytes, '.'));
    if (resend) request.msg.PutInt(msg_tag::kResendFlag, 1);
    return client->Send(xbiz::LinkFrame(kChat, cid::kSendMsg, client->NextSerial()), request);
  }

  static Ack NextAck(LinkTestClient* client) {
    Ack ack;
    ReceivedFrame frame;
    if (!client->ReceiveCommand(kChat, cid::kSendMsg, &frame)) return ack;
    ack.res = frame.frame.res;
    if (ack.res != 200) return ack;  // a refusal has no body
    xbiz::ChatRoomMsgResponse answer;
    answer.unmarshal(frame.Body());
    ack.id = answer.msg.Get(msg_tag::kClientMsgId);
    ack.time = answer.msg.Get(msg_tag::kTime);
    return ack;
  }

  // The room's history, oldest first.
  static std::vector<xbiz::Property> History(LinkTestClient* client) {
    xbiz::ChatRoomGetMsgHistoryRequest query;  // from the newest, no limit
    ReceivedFrame frame;
    EXPECT_TRUE(client->Send(xbiz::LinkFrame(kChat, cid::kGetMsgHistory, client->NextSerial()),
                             query));
    EXPECT_TRUE(client->ReceiveCommand(kChat, cid::kGetMsgHistory, &frame));
    xbiz::ChatRoomGetMsgHistoryResponse history;
    history.unmarshal(frame.Body());
    std::reverse(history.msgs.begin(), history.msgs.end());
    return history.msgs;
  }

  static std::vector<std::string> HistoryIds(LinkTestClient* client) {
    std::vector<std::string> ids;
    for (const xbiz::Property& msg : History(client)) ids.push_back(msg.Get(msg_tag::kClientMsgId));
    return ids;
  }

  static int Answer(LinkTestClient* client, uint8_t command, const xbase::Marshallable& body,
                    ReceivedFrame* frame) {
    EXPECT_TRUE(client->Send(xbiz::LinkFrame(kChat, command, client->NextSerial()), body));
    return client->ReceiveCommand(kChat, command, frame) ? frame->frame.res : 0;
  }

  static int SetAttribute(LinkTestClient* client, const std::string& account, int32_t attribute) {
    xbiz::ChatRoomSetMemberAttributeRequest request;
    request.account_id = account;
    request.attribute = attribute;
    request.opt = 1;
    ReceivedFrame frame;
    return Answer(client, cid::kSetMemberAttribute, request, &frame);
  }

  template <typename Response>
  static std::vector<xbiz::Property> Members(LinkTestClient* client, uint8_t command,
                                             const xbase::Marshallable& request) {
    ReceivedFrame frame;
    EXPECT_EQ(200, Answer(client, command, request, &frame));
    Response answer;
    answer.unmarshal(frame.Body());
    return answer.members;
  }
};

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

mode_t Mode(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? (info.st_mode & 0777) : 0;
}

// One sender pipelines messages; the server dies by kill -9 while some are
// still in flight. After the restart the history is one unbroken run of
// the sender's messages from the first: every acknowledged message is there
// once and in order, and none of those the server dropped unanswered.
TEST_F(DurableRoomsTest, AcknowledgedMessagesOutliveKillNineOnceAndInOrder) {
  constexpr int kDropped = 3;
  // Enough in flight, and large enough, that commits lag behind a server
  // that would acknowledge before committing.
  constexpr int kSent = 3000;
  constexpr size_t kAttachBytes = 2000;
  constexpr int kAckedBeforeCrash = 1000;
  const std::string history = std::to_string(kSent);
  StartServer({"--drop-messages", std::to_string(kDropped), "--history", history});
  // The server made the folder and the file for its owner only.
  EXPECT_EQ(0700u, Mode(DataDir()));
  EXPECT_EQ(0600u, Mode(DataDir() + "/rooms.db"));

  auto alice = LoggedIn("alice");
  for (int i = 0; i < kDropped; ++i) ASSERT_TRUE(Send(alice.get(), "dropped-" + std::to_string(i)));
  for (int i = 0; i < kSent; ++i) {
    ASSERT_TRUE(Send(alice.get(), "m" + std::to_string(i), false, kAttachBytes));
  }
  std::vector<std::string> acked;
  while (acked.size() < static_cast<size_t>(kAckedBeforeCrash)) {
    Ack ack = NextAck(alice.get());
    ASSERT_EQ(200, ack.res) << "after " << acked.size() << " acknowledgements";
    acked.push_back(ack.id);
  }
  EXPECT_EQ(0600u, Mode(DataDir() + "/rooms.db-wal"));
  Crash();
  alice.reset();

  StartServer({"--history", history});
  auto bob = LoggedIn("bob");
  const std::vector<std::string> kept = HistoryIds(bob.get());
  ASSERT_GE(kept.size(), acked.size());
  ASSERT_LE(kept.size(), static_cast<size_t>(kSent));
  for (size_t i = 0; i < kept.size(); ++i) ASSERT_EQ("m" + std::to_string(i), kept[i]) << "at " << i;
  for (size_t i = 0; i < acked.size(); ++i) EXPECT_EQ("m" + std::to_string(i), acked[i]);
  // The room goes on after its last message.
  ASSERT_TRUE(Send(bob.get(), "after"));
  EXPECT_EQ(200, NextAck(bob.get()).res);
  const std::vector<std::string> later = HistoryIds(bob.get());
  ASSERT_EQ(kept.size() + 1, later.size());
  EXPECT_EQ("after", later.back());
}

// A retransmission (resend flag 1) of a message acknowledged before a crash,
// sent to the new process, is recognised: acknowledged with the stored
// message and kept once.
TEST_F(DurableRoomsTest, RetransmissionAfterARestartIsStoredOnce) {
  StartServer();
  auto alice = LoggedIn("alice");
  ASSERT_TRUE(Send(alice.get(), "once"));
  const Ack first = NextAck(alice.get());
  ASSERT_EQ(200, first.res);
  Crash();
  alice.reset();

  StartServer();
  alice = LoggedIn("alice");
  ASSERT_TRUE(Send(alice.get(), "once", /*resend=*/true));
  const Ack again = NextAck(alice.get());
  EXPECT_EQ(200, again.res);
  EXPECT_EQ("once", again.id);
  EXPECT_EQ(first.time, again.time) << "not the stored message";
  EXPECT_EQ(std::vector<std::string>{"once"}, HistoryIds(alice.get()));
}

// Members keep their attributes, display fields, mutes (with their end) and
// blacklisting across a crash; nobody is online after it.
TEST_F(DurableRoomsTest, MembersMutesAndBlacklistOutliveACrashPresenceDoesNot) {
  StartServer();
  auto alice = LoggedIn("alice", "Alice");  // the creator
  auto bob = LoggedIn("bob");
  auto carol = LoggedIn("carol");
  auto dave = LoggedIn("dave");
  auto eve = LoggedIn("eve");
  EXPECT_EQ(200, SetAttribute(alice.get(), "bob", 1));     // manager
  EXPECT_EQ(200, SetAttribute(alice.get(), "carol", -1));  // blacklist
  EXPECT_EQ(200, SetAttribute(alice.get(), "dave", -2));   // muted
  xbiz::ChatRoomTempMuteRequest mute;
  mute.account_id = "eve";
  mute.duration = 3600;
  ReceivedFrame frame;
  EXPECT_EQ(200, Answer(alice.get(), cid::kTempMute, mute, &frame));
  Crash();
  alice.reset();
  bob.reset();
  carol.reset();
  dave.reset();
  eve.reset();

  StartServer();
  LoggedIn("carol", "", 403);  // still blacklisted
  alice = LoggedIn("alice");
  xbiz::ChatRoomGetTheMembersRequest by_ids;
  by_ids.ids = {"alice", "bob", "dave", "eve"};
  const std::vector<xbiz::Property> members =
      Members<xbiz::ChatRoomGetMembersResponse>(alice.get(), cid::kGetMembersByIds, by_ids);
  ASSERT_EQ(4u, members.size());
  EXPECT_EQ("1", members[0].Get(member_tag::kType));
  EXPECT_EQ("Alice", members[0].Get(member_tag::kNick));
  EXPECT_EQ("2", members[1].Get(member_tag::kType));
  EXPECT_EQ("0", members[1].Get(member_tag::kOnlineState));
  EXPECT_EQ("1", members[2].Get(member_tag::kIsMuted));
  EXPECT_EQ("1", members[3].Get(member_tag::kTempMute));
  const int64_t rest = members[3].GetInt64(member_tag::kTempMuteRestDuration);
  EXPECT_GT(rest, 3500);
  EXPECT_LE(rest, 3600);

  xbiz::ChatRoomGetMembersRequest online;  // every online member
  const std::vector<xbiz::Property> present =
      Members<xbiz::ChatRoomGetMembersResponse>(alice.get(), cid::kGetMembers, online);
  ASSERT_EQ(1u, present.size());
  EXPECT_EQ("alice", present[0].Get(member_tag::kAccountId));

  for (const std::string account : {"dave", "eve"}) {
    auto muted = LoggedIn(account);
    ASSERT_TRUE(Send(muted.get(), account + "-speaks"));
    EXPECT_EQ(kMutedCode, NextAck(muted.get()).res) << account;
  }
}

// Each room keeps its last --history messages, in memory as in the file;
// a restart with a smaller bound prunes to it.
TEST_F(DurableRoomsTest, HistoryKeepsTheLastMessagesOfEachRoom) {
  for (bool durable : {false, true}) {
    SCOPED_TRACE(durable ? "--data" : "in memory");
    std::vector<std::string> args = ServerArgs({"--control", "stdin", "--quiet", "--history", "3"});
    if (durable) {
      args.push_back("--data");
      args.push_back(DataDir());
    }
    StartProcess(args);
    auto alice = LoggedIn("alice");
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(Send(alice.get(), "m" + std::to_string(i)));
      ASSERT_EQ(200, NextAck(alice.get()).res);
    }
    EXPECT_EQ((std::vector<std::string>{"m2", "m3", "m4"}), HistoryIds(alice.get()));
    alice.reset();
    EXPECT_EQ(0, server_->Stop(SIGTERM));
    server_.reset();
  }
  StartServer({"--history", "2"});
  auto alice = LoggedIn("alice");
  EXPECT_EQ((std::vector<std::string>{"m3", "m4"}), HistoryIds(alice.get()));
}

void MakeDatabase(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr)) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// A file the server cannot trust stops it at start-up, with the file and
// the cause named, and is left as it was.
TEST_F(DurableRoomsTest, RefusesADatabaseItCannotTrustAndLeavesItAlone) {
  const std::string db = DataDir() + "/rooms.db";
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* cause;
  };
  const Case cases[] = {
      {"garbage bytes",
       [&] { WriteFile(db, std::string(4096, '\x5a') + "not a database at all"); },
       "damaged or not a database"},
      {"a newer schema",
       [&] {
         MakeDatabase(db, "CREATE TABLE rooms(id INTEGER PRIMARY KEY);"
                          "PRAGMA application_id=" + std::to_string(kApplicationId) +
                              ";PRAGMA user_version=" + std::to_string(kSchemaVersion + 1));
       },
       "schema version 2 is newer than this server's (1)"},
      {"another program's database",
       [&] { MakeDatabase(db, "CREATE TABLE notes(text TEXT); INSERT INTO notes VALUES('x')"); },
       "not a vel_link_server room database"},
      {"ours, with its tables gone",
       [&] {
         MakeDatabase(db, "CREATE TABLE other(x);PRAGMA application_id=" +
                              std::to_string(kApplicationId) + ";PRAGMA user_version=" +
                              std::to_string(kSchemaVersion));
       },
       "damaged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, system(("rm -rf '" + DataDir() + "' && mkdir -m 700 '" + DataDir() + "'").c_str()));
    c.make();
    const std::string before = ReadFile(db);
    RunResult run = RunProgram(LinkServerPath(), {"--port", "0", "--key", key_.pem_file, "--data",
                                                  DataDir(), "--control", "stdin", "--quiet"});
    EXPECT_EQ(1, run.status);
    EXPECT_NE(std::string::npos, run.err.find(db)) << run.err;
    EXPECT_NE(std::string::npos, run.err.find(c.cause)) << run.err;
    EXPECT_TRUE(before == ReadFile(db)) << "the file was changed";
  }

  // A folder a running server holds is refused to a second one.
  ASSERT_EQ(0, system(("rm -rf '" + DataDir() + "'").c_str()));
  StartServer();
  RunResult second = RunProgram(LinkServerPath(), {"--port", "0", "--key", key_.pem_file,
                                                   "--data", DataDir(), "--control", "stdin"});
  EXPECT_EQ(1, second.status);
  EXPECT_NE(std::string::npos, second.err.find("in use by another process")) << second.err;
}

}  // namespace
}  // namespace tools_test
