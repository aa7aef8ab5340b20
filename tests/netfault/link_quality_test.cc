// Delay, jitter and loss between the library and the server: every message
// is acknowledged once, stored once and delivered once, and heartbeats keep
// an idle link up.
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "netfault/netfault_fixture.h"
#include "vel_chatroom/vel_chatroom.h"

namespace netfault {
namespace {

constexpr int kMessages = 1000;
constexpr int kWindow = 32;
constexpr int64_t kAlice = 1;
constexpr int64_t kBob = 2;

// Five times faster: the connect's 2-second writability wait is 400 ms of
// real time, above the slowest round trip of the jittery link, and the
// 15-second resend wait is 3 s.
class LinkQualityTest : public NetfaultTest {
 protected:
  double TimeScale() const override { return 5; }

  // Every message acknowledged exactly once, with 200, and stored once.
  void ExpectEachOnce(const std::string& prefix) {
    std::map<std::string, std::vector<int>> codes = AckCodes();
    int once = 0;
    for (int i = 0; i < kMessages; ++i) {
      const std::string id = prefix + "-" + std::to_string(i);
      const std::vector<int>& got = codes[id];
      if (got.size() == 1 && got[0] == 200) {
        ++once;
      } else {
        ADD_FAILURE() << id << " acknowledged " << got.size() << " times";
      }
    }
    EXPECT_EQ(once, kMessages);
    EXPECT_EQ(AnonymousAcks(), 0u);
    std::map<std::string, int> stored;
    for (const std::string& id : ServerHistory()) ++stored[id];
    EXPECT_EQ(stored.size(), static_cast<size_t>(kMessages));
    for (const auto& [id, count] : stored) EXPECT_EQ(count, 1) << id << " stored twice";
  }

  void Report(const char* what) {
    std::vector<int64_t> times = AckTimes();
    std::cout << "[netfault] " << what << ": " << times.size()
              << " acknowledgements, p50 " << Percentile(times, 50) << " ms, p99 "
              << Percentile(times, 99) << " ms, max " << Percentile(times, 100) << " ms, "
              << "message frames received by the server "
              << server_.Frames("recv", kChatRoomSid, kMessageCid).size() << std::endl;
    RecordProperty("ack_p50_ms", static_cast<int>(Percentile(times, 50)));
    RecordProperty("ack_p99_ms", static_cast<int>(Percentile(times, 99)));
  }
};

TEST_F(LinkQualityTest, JitteryRoundTripAcknowledgesEachMessageOnceAndHeartbeatsKeepTheLink) {
  // 100 +- 25 ms each way: a 200 ms round trip with +- 50 ms of jitter.
  ASSERT_TRUE(net_.SetShape({100, 25, 0}));
  ASSERT_TRUE(Enter(kAlice, "alice"));
  const int64_t started = NowMs();
  ASSERT_TRUE(SendPipelined(kAlice, "j", kMessages, kWindow, std::chrono::seconds(30)));
  std::cout << "[netfault] 1000 messages over the jittery link in " << NowMs() - started << " ms"
            << std::endl;
  ExpectEachOnce("j");
  Report("200 ms round trip, +-50 ms jitter");

  // Idle for 100 s of library time: three receive-idle periods, each
  // answered by a heartbeat, and the link stays.
  const size_t heartbeats = server_.Frames("recv", kLinkSid, kHeartbeatCid).size();
  std::this_thread::sleep_for(Library(100));
  EXPECT_GE(server_.Frames("recv", kLinkSid, kHeartbeatCid).size(), heartbeats + 2);
  EXPECT_GE(server_.Frames("send", kLinkSid, kHeartbeatCid).size(), heartbeats + 2);
  EXPECT_EQ(recorder_.Count(apitest::Condition(kAlice, 1)), 0u);
  EXPECT_EQ(server_.Frames("recv", kChatRoomSid, kLoginCid).size(), 1u);
  EXPECT_EQ(server_.Events("open").size(), 1u);
}

// The jittery link of the test above, and 5 % of the packets lost each way.
TEST_F(LinkQualityTest, LossBothWaysNeitherRepeatsNorLosesAMessage) {
  ASSERT_TRUE(Enter(kAlice, "alice"));
  ASSERT_TRUE(Enter(kBob, "bob"));
  ASSERT_TRUE(net_.SetShape({100, 25, 0}));
  ASSERT_TRUE(net_.Drop(Direction::kBoth, 5));
  const int64_t started = NowMs();
  ASSERT_TRUE(SendPipelined(kAlice, "l", kMessages, kWindow, std::chrono::seconds(60)));
  std::cout << "[netfault] 1000 messages with 5 % loss in " << NowMs() - started << " ms"
            << std::endl;
  // Bob's copies may still be on their way through the lossy link.
  ASSERT_TRUE(recorder_.WaitCount(
      [](const apitest::ApiEvent& e) { return e.kind == apitest::ApiEvent::kReceive && e.room_id == kBob; },
      kMessages, std::chrono::seconds(30)));
  net_.Heal();
  ExpectEachOnce("l");
  Report("200 ms round trip, +-50 ms jitter, 5 % loss both ways");
  std::map<std::string, int> received;
  for (const std::string& id : Received(kBob)) ++received[id];
  EXPECT_EQ(received.size(), static_cast<size_t>(kMessages));
  for (const auto& [id, count] : received) EXPECT_EQ(count, 1) << id << " delivered twice";
  // Alice does not receive her own messages back.
  EXPECT_TRUE(Received(kAlice).empty());
  std::cout << "[netfault] message frames beyond the 1000 (retransmissions): "
            << server_.Frames("recv", kChatRoomSid, kMessageCid).size() - kMessages << std::endl;
  EXPECT_EQ(recorder_.Count(apitest::Condition(kAlice, 1)) + recorder_.Count(apitest::Condition(kBob, 1)),
            0u);
}

}  // namespace
}  // namespace netfault
