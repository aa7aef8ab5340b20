// A narrow link: a large history answer, which the server sends as a
// compressed frame, arrives whole through a link of a few kilobytes per
// second, and the link survives it.
#include <iostream>
#include <random>
#include <thread>

#include "netfault/netfault_fixture.h"
#include "vel_chatroom/vel_chatroom.h"

namespace netfault {
namespace {

constexpr int64_t kAlice = 1;
constexpr int kHistory = 400;
constexpr int kAttachBytes = 1200;
constexpr long kBandwidth = 24000;  // bytes per second each way
constexpr int kHistoryCid = 9;
constexpr int kCompressedFlag = 0x01;

// Text that compresses about as well as chat does: words from a small
// vocabulary in a random order.
std::string Chatter(std::mt19937* random, size_t bytes) {
  static const char* const kWords[] = {"the", "link", "room", "message", "hello", "network",
                                       "partition", "again", "late", "mobile", "station",
                                       "coffee", "seven", "window", "answer", "quiet"};
  std::string text;
  while (text.size() < bytes) {
    text += kWords[(*random)() % (sizeof(kWords) / sizeof(kWords[0]))];
    text += ' ';
  }
  text.resize(bytes);
  return text;
}

class NarrowLinkTest : public NetfaultTest {
 protected:
  // Twice as fast only: the 10-second query time-out is 5 s of real time,
  // enough for the answer at this bandwidth.
  double TimeScale() const override { return 2; }
};

TEST_F(NarrowLinkTest, LargeCompressedHistoryAnswerArrivesWhole) {
  ASSERT_TRUE(Enter(kAlice, "alice"));
  std::mt19937 random(7);
  const size_t base = AckCount();
  for (int i = 0; i < kHistory; ++i) {
    if (i >= 64) {
      ASSERT_TRUE(WaitAcks(base + i - 63, std::chrono::seconds(10)));
    }
    Send(kAlice, "h-" + std::to_string(i), Chatter(&random, kAttachBytes));
  }
  ASSERT_TRUE(WaitAcks(base + kHistory, std::chrono::seconds(10)));

  ASSERT_TRUE(net_.SetShape({10, 0, kBandwidth}));
  // Through the narrow link, a few more messages and the whole history.
  ASSERT_TRUE(SendPipelined(kAlice, "n", 20, 8, std::chrono::seconds(20)));
  apitest::QueryTag tag{&recorder_, "history"};
  const int64_t asked = NowMs();
  vel_chatroom_get_msg_history_online_async(
      kAlice, ("{\"start\":0,\"limit\":" + std::to_string(kHistory + 20) + "}").c_str(), nullptr,
      apitest::ApiRecorder::OnQuery, &tag);
  apitest::ApiEvent answer;
  ASSERT_TRUE(recorder_.WaitFor(apitest::Query("history"), &answer, std::chrono::seconds(30)));
  const int64_t took = NowMs() - asked;
  ASSERT_EQ(answer.code, 200);
  ASSERT_TRUE(answer.json.isArray());
  ASSERT_EQ(answer.json.size(), static_cast<Json::ArrayIndex>(kHistory + 20));
  // Newest first, each with its whole text.
  EXPECT_EQ(answer.json[0]["client_msg_id"].asString(), "n-19");
  EXPECT_EQ(answer.json[kHistory + 19]["client_msg_id"].asString(), "h-0");
  for (const Json::Value& message : answer.json) {
    if (message["client_msg_id"].asString().rfind("h-", 0) == 0) {
      ASSERT_EQ(message["msg_attach"].asString().size(), static_cast<size_t>(kAttachBytes));
    }
  }
  std::vector<Json::Value> frames = server_.Frames("send", kChatRoomSid, kHistoryCid);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NE(frames[0]["flags"].asInt() & kCompressedFlag, 0) << "history answer not compressed";
  std::cout << "[netfault] history of " << kHistory + 20 << " messages ("
            << (kHistory * kAttachBytes) / 1024 << " KiB of text) through " << kBandwidth / 1000
            << " kB/s in " << took << " ms" << std::endl;
  EXPECT_EQ(recorder_.Count(apitest::Condition(kAlice, 1)), 0u);
}

}  // namespace
}  // namespace netfault
