// Silent partitions (no FIN, no RST: the socket stays open and nothing
// passes): the library notices by its own timers, every message sent
// meanwhile is answered exactly once, and after the heal it logs in again
// by itself and new messages flow.
#include <iostream>
#include <map>
#include <thread>

#include "netfault/netfault_fixture.h"
#include "vel_chatroom/vel_chatroom.h"

namespace netfault {
namespace {

constexpr int64_t kAlice = 1;
constexpr int kDuringPartition = 5;
// Library seconds: 30 s without a frame, then 15 s for the heartbeat's
// answer, and the link counts as lost.
constexpr double kHeartbeatBudgetSeconds = 30 + 15;

class PartitionTest : public NetfaultTest {
 protected:
  // Twenty times faster: the 45-second heartbeat budget is 2.25 s of real
  // time, the 2-second connect wait 100 ms (the bridge's round trip is
  // well under a millisecond).
  double TimeScale() const override { return 20; }

  // Exactly one acknowledgement for each of `prefix`-0.. with 200 or 408.
  void ExpectOneAnswerEach(const std::string& prefix, int count) {
    std::map<std::string, std::vector<int>> codes = AckCodes();
    for (int i = 0; i < count; ++i) {
      const std::string id = prefix + "-" + std::to_string(i);
      const std::vector<int>& got = codes[id];
      ASSERT_EQ(got.size(), 1u) << id << " acknowledged " << got.size() << " times";
      EXPECT_TRUE(got[0] == 200 || got[0] == 408) << id << " acknowledged with " << got[0];
    }
  }

  void ExpectStoredAtMostOnce() {
    std::map<std::string, int> stored;
    for (const std::string& id : ServerHistory()) ++stored[id];
    for (const auto& [id, n] : stored) EXPECT_EQ(n, 1) << id << " stored " << n << " times";
  }

  // After a heal: a new login on its own, and messages acknowledged with 200.
  void ExpectRecovered(size_t logins_before, const std::string& prefix) {
    ASSERT_TRUE(recorder_.WaitCount(apitest::EnterStep(kAlice, 5, 200), logins_before + 1,
                                    std::chrono::seconds(30)))
        << "no login after the heal";
    for (int i = 0; i < 5; ++i) Send(kAlice, prefix + "-" + std::to_string(i));
    ASSERT_TRUE(WaitAnswered(prefix, 5, std::chrono::seconds(10)));
    std::map<std::string, std::vector<int>> codes = AckCodes();
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(codes[prefix + "-" + std::to_string(i)], std::vector<int>{200});
    }
  }

  // Partitions `direction` after the login, sends meanwhile, and heals
  // after twice the heartbeat budget.
  void PartitionAfterLogin(Direction direction) {
    ASSERT_TRUE(Enter(kAlice, "alice"));
    const size_t logins = Logins(kAlice);
    ASSERT_TRUE(net_.Drop(direction, 100));
    const int64_t cut = NowMs();
    for (int i = 0; i < kDuringPartition; ++i) Send(kAlice, "p-" + std::to_string(i));
    ASSERT_TRUE(recorder_.WaitFor(apitest::Condition(kAlice, 1), nullptr,
                                  Library(3 * kHeartbeatBudgetSeconds)))
        << "the library did not notice the partition";
    const int64_t noticed = NowMs() - cut;
    std::cout << "[netfault] partition noticed after " << noticed << " ms ("
              << noticed * TimeScale() / 1000 << " library s)" << std::endl;
    // Its own timers, not a signal from the network: not before the idle wait.
    EXPECT_GE(noticed, Library(kHeartbeatBudgetSeconds * 0.6).count());
    std::this_thread::sleep_for(Library(2 * kHeartbeatBudgetSeconds) -
                                std::chrono::milliseconds(NowMs() - cut));
    ASSERT_TRUE(net_.Heal());
    ExpectRecovered(logins, "after");
    ASSERT_TRUE(WaitAnswered("p", kDuringPartition, Library(60)));
    ExpectOneAnswerEach("p", kDuringPartition);
    ExpectStoredAtMostOnce();
    // Reconnection rounds while partitioned are counted, not required.
    std::cout << "[netfault] links opened on the server: " << server_.Events("open").size()
              << ", logins: " << server_.Frames("recv", kChatRoomSid, kLoginCid).size()
              << std::endl;
  }
};

TEST_F(PartitionTest, SilentPartitionBothWaysIsNoticedAndHealedWithOneAnswerPerMessage) {
  PartitionAfterLogin(Direction::kBoth);
  // Nothing sent during the partition reached the server before the heal.
  for (const auto& [id, codes] : AckCodes()) {
    if (id.rfind("p-", 0) == 0 && codes[0] == 408) {
      for (const std::string& stored : ServerHistory()) EXPECT_NE(stored, id);
    }
  }
}

TEST_F(PartitionTest, OneWayPartitionServerToClientIsNoticedAndHealed) {
  PartitionAfterLogin(Direction::kToClient);
  // The server heard the messages (and their retransmissions); the answers
  // were lost. Each is stored once whatever the library was told.
  size_t heard = 0;
  for (const Json::Value& frame : server_.Frames("recv", kChatRoomSid, kMessageCid)) {
    heard += frame["record"]["msg"]["1"].asString().rfind("p-", 0) == 0 ? 1 : 0;
  }
  EXPECT_GE(heard, static_cast<size_t>(kDuringPartition));
  std::cout << "[netfault] message frames of the partition heard by the server: " << heard
            << std::endl;
}

// Three outages, each costing the relogin one failed connect before the
// heal: failed connects over a room's life must not add up to the three
// rounds after which one outage ends it.
TEST_F(PartitionTest, FailedConnectsOfEarlierOutagesDoNotEndTheRoom) {
  ASSERT_TRUE(Enter(kAlice, "alice"));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("outage " + std::to_string(round + 1));
    const size_t logins = Logins(kAlice);
    const size_t losses = recorder_.Count(apitest::Condition(kAlice, 1));
    ASSERT_TRUE(net_.Drop(Direction::kBoth, 100));
    // The loss, then the first reconnection round failing into the partition.
    ASSERT_TRUE(recorder_.WaitCount(apitest::Condition(kAlice, 1), losses + 2,
                                    Library(3 * kHeartbeatBudgetSeconds)))
        << "no failed reconnection round";
    ASSERT_TRUE(net_.Heal());
    ExpectRecovered(logins, "o" + std::to_string(round));
    EXPECT_EQ(recorder_.Count(apitest::Condition(kAlice, 2)), 0u) << "the room was given up";
  }
}

// A relogin whose first connect fails (its SYN went into the partition) and
// whose next connect, to the next link of the list, succeeds at once. The
// link lost after that must be noticed like any other (it once was not:
// "OnDisConnected callback ignored because it has executed once!").
TEST_F(PartitionTest, LossAfterAReloginThatNeededASecondConnectIsNoticed) {
  ASSERT_TRUE(Enter(kAlice, "alice"));
  ASSERT_TRUE(net_.Drop(Direction::kBoth, 100));
  ASSERT_TRUE(recorder_.WaitFor(apitest::Condition(kAlice, 1), nullptr,
                                Library(3 * kHeartbeatBudgetSeconds)));
  // The relogin starts (enter step 2) and connects into the partition; the
  // heal comes within its 2-second connect wait, too late for that SYN.
  const size_t steps = recorder_.Count(apitest::AnyEnterStep(kAlice, 2));
  ASSERT_TRUE(recorder_.WaitCount(apitest::AnyEnterStep(kAlice, 2), steps + 1, Library(40)));
  ASSERT_TRUE(net_.Heal());
  ASSERT_TRUE(recorder_.WaitCount(apitest::EnterStep(kAlice, 5, 200), 2, Library(40)));
  ASSERT_EQ(recorder_.Count(apitest::Condition(kAlice, 1)), 2u)
      << "the relogin's first connect did not fail: nothing shown";
  // Now the link is lost again.
  ASSERT_TRUE(net_.Drop(Direction::kBoth, 100));
  EXPECT_TRUE(recorder_.WaitCount(apitest::Condition(kAlice, 1), 3,
                                  Library(3 * kHeartbeatBudgetSeconds)))
      << "the second link loss went unnoticed";
  ASSERT_TRUE(net_.Heal());
  ExpectRecovered(2, "after");
}

// Leaving a room that waits to reconnect, with messages still unanswered:
// each of them is still answered once, so the application learns their
// fate.
TEST_F(PartitionTest, LeavingAWaitingRoomStillAnswersItsMessages) {
  ASSERT_TRUE(Enter(kAlice, "alice"));
  ASSERT_TRUE(net_.Drop(Direction::kBoth, 100));
  // Sent late in the heartbeat budget, so that they are still being resent
  // when the loss is noticed and the room is left.
  std::this_thread::sleep_for(Library(25));
  for (int i = 0; i < kDuringPartition; ++i) Send(kAlice, "x-" + std::to_string(i));
  ASSERT_TRUE(recorder_.WaitFor(apitest::Condition(kAlice, 1), nullptr,
                                Library(3 * kHeartbeatBudgetSeconds)));
  ASSERT_LT(AckCount(), static_cast<size_t>(kDuringPartition)) << "answered before the exit";
  vel_chatroom_exit(kAlice);
  ASSERT_TRUE(recorder_.WaitFor(apitest::ExitOf(kAlice), nullptr, std::chrono::seconds(5)));
  // Longer than the resend queue could hold any of them.
  WaitAnswered("x", kDuringPartition, Library(90));
  ExpectOneAnswerEach("x", kDuringPartition);
}

// A partition while the link is being keyed or logged in: the answer is
// held back by the server for long enough that it goes into the partition.
struct HandshakeCase {
  const char* name;
  int sid;
  int cid;
};

void PrintTo(const HandshakeCase& c, std::ostream* out) { *out << c.name; }

class HandshakePartitionTest : public PartitionTest,
                               public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(HandshakePartitionTest, LoginSucceedsByItselfAfterTheHeal) {
  const HandshakeCase& c = GetParam();
  ASSERT_EQ(server_.Control("delay 300").rfind("ok", 0), 0u);
  ASSERT_TRUE(StartEnter(kAlice, "alice"));
  ASSERT_TRUE(server_.WaitFrames("recv", c.sid, c.cid, 1, std::chrono::seconds(10)));
  ASSERT_TRUE(net_.Drop(Direction::kBoth, 100));
  const int64_t cut = NowMs();
  ASSERT_EQ(server_.Control("delay 0").rfind("ok", 0), 0u);
  // The login waits 15 s for its answer, then it is retried.
  ASSERT_TRUE(recorder_.WaitFor(apitest::AnyEnterStep(kAlice, 5), nullptr, Library(60)));
  const apitest::ApiEvent first = recorder_.Of(apitest::AnyEnterStep(kAlice, 5))[0];
  EXPECT_NE(first.code, 200);
  EXPECT_EQ(recorder_.Count(apitest::Condition(kAlice, 2)), 0u) << "the library gave up";
  std::cout << "[netfault] " << c.name << ": first login answer " << first.code << " after "
            << NowMs() - cut << " ms" << std::endl;
  // Healed within the first reconnection round (17 s): a partition that
  // outlasts all three rounds of a first enter ends it for good, as
  // documented.
  std::this_thread::sleep_for(Library(5));
  ASSERT_TRUE(net_.Heal());
  ExpectRecovered(0, "after");
  EXPECT_GE(server_.Events("open").size(), 2u);
  EXPECT_EQ(server_.Frames("send", kChatRoomSid, kLoginCid).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Handshake, HandshakePartitionTest,
                         ::testing::Values(HandshakeCase{"SessionKey", kLinkSid, kSessionKeyCid},
                                           HandshakeCase{"Login", kChatRoomSid, kLoginCid}),
                         [](const ::testing::TestParamInfo<HandshakeCase>& each) {
                           return std::string(each.param.name);
                         });

// The server's host goes down without a word and comes back: its packets
// are dropped first, so the client sees no FIN, then the server is killed
// and started again on its port, then the network heals.
TEST_F(PartitionTest, ServerHostRebootIsSurvivedWithoutAFin) {
  ASSERT_TRUE(Enter(kAlice, "alice"));
  const size_t logins = Logins(kAlice);
  const uint16_t port = server_.port();
  ASSERT_TRUE(net_.Drop(Direction::kToClient, 100));
  server_.Kill();
  for (int i = 0; i < kDuringPartition; ++i) Send(kAlice, "p-" + std::to_string(i));
  // A rebooted host has no memory of the old connection: its orphaned
  // socket (still sending its FIN into the partition) goes as well.
  std::string error;
  ASSERT_TRUE(net_.RebootServerHost(&error)) << error;
  ASSERT_TRUE(server_.Start(net_.server_ns(), dir_.path() + "/wire-after.jsonl", ServerArgs(),
                            port));
  std::this_thread::sleep_for(Library(10));
  ASSERT_TRUE(net_.Heal());
  ExpectRecovered(logins, "after");
  ASSERT_TRUE(WaitAnswered("p", kDuringPartition, Library(60)));
  ExpectOneAnswerEach("p", kDuringPartition);
  EXPECT_EQ(recorder_.Count(apitest::Condition(kAlice, 2)), 0u);
  EXPECT_EQ(server_.Frames("recv", kChatRoomSid, kLoginCid).size(), 1u);
}

}  // namespace
}  // namespace netfault
