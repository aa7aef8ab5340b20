// The reference server with several link threads: one order per room
// across threads, and a client that stops reading costs nobody else.

#include <json/json.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/link_test_client.h"
#include "tools/link_test_client_fixture.h"

namespace tools_test {
namespace {

namespace cid = xbiz::chatroom_cid;
constexpr uint8_t kChat = xbiz::kServiceIdChatRoom;
constexpr int64_t kRoom = 42;

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  reader->parse(text.data(), text.data() + text.size(), &value, &errors);
  return value;
}

class LinkServerThreadsTest : public LinkServerFixture {
 protected:
  void StartServer(const std::vector<std::string>& extra) {
    std::vector<std::string> args = ServerArgs({"--control", "stdin", "--quiet"});
    args.insert(args.end(), extra.begin(), extra.end());
    StartProcess(args);
  }

  std::unique_ptr<LinkTestClient> LoggedIn(const std::string& account, int receive_buffer = 0) {
    return Enter(account, kRoom, 200, "", receive_buffer);
  }

  static bool SendMessage(LinkTestClient* client, const std::string& id,
                          const std::string& attach) {
    xbiz::ChatRoomMsgRequest request;
    request.msg.Put(xbiz::msg_tag::kClientMsgId, id);
    request.msg.PutInt(xbiz::msg_tag::kMsgType, 0);
    request.msg.Put(xbiz::msg_tag::kMsgAttach, attach);
    return client->Send(xbiz::LinkFrame(kChat, cid::kSendMsg, client->NextSerial()), request);
  }

  static char Prefix(int sender) { return static_cast<char>('a' + sender); }

  // The client message id of a received acknowledgement or push.
  static std::string MessageId(const ReceivedFrame& frame) {
    xbiz::ChatRoomMsgResponse message;
    message.unmarshal(frame.Body());
    return message.msg.Get(xbiz::msg_tag::kClientMsgId);
  }

};

// Three senders on links of different threads send at once into a room whose
// members are spread over all threads: every member receives the room's
// messages in one order, the order of the history, and each sender's
// acknowledgements follow its own sending order.
TEST_F(LinkServerThreadsTest, EveryMemberSeesTheRoomsOneOrderAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kMembers = 8;
  constexpr int kSenders = 3;
  constexpr int kPerSender = 1000;
  StartServer({"--threads", std::to_string(kThreads), "--log", dir_.File("wire.jsonl")});
  // Links are dealt round-robin: the senders land on threads 0, 1 and 2,
  // the members on every thread.
  std::vector<std::unique_ptr<LinkTestClient>> senders;
  for (int s = 0; s < kSenders; ++s) senders.push_back(LoggedIn(std::string("sender-") + Prefix(s)));
  std::vector<std::unique_ptr<LinkTestClient>> members;
  for (int i = 0; i < kMembers; ++i) members.push_back(LoggedIn("member-" + std::to_string(i)));
  std::vector<int> threads;
  for (const std::string& text : ReadLines(dir_.File("wire.jsonl"))) {
    Json::Value line = ParseJson(text);
    if (line["event"].asString() == "open") threads.push_back(line["thread"].asInt());
  }
  ASSERT_EQ(static_cast<size_t>(kSenders + kMembers), threads.size());
  EXPECT_TRUE(threads[0] != threads[1] && threads[1] != threads[2] && threads[0] != threads[2])
      << "senders share a thread";

  // Each sender sends all its messages without waiting, then reads its
  // acknowledgements and the other senders' messages.
  struct Seen {
    std::vector<std::string> acked;
    std::vector<std::string> received;
    bool ok = true;
  };
  Seen seen[kSenders];
  std::atomic<int> ready{0};
  std::vector<std::thread> sending;
  for (int s = 0; s < kSenders; ++s) {
    sending.emplace_back([&, s] {
      LinkTestClient* client = senders[s].get();
      const std::string prefix(1, Prefix(s));
      ++ready;
      while (ready.load() < kSenders) std::this_thread::yield();
      for (int i = 0; i < kPerSender && seen[s].ok; ++i) {
        seen[s].ok = SendMessage(client, prefix + std::to_string(i), "x");
      }
      while (seen[s].ok && (seen[s].acked.size() < static_cast<size_t>(kPerSender) ||
                            seen[s].received.size() <
                                static_cast<size_t>((kSenders - 1) * kPerSender))) {
        ReceivedFrame frame;
        if (!client->Receive(&frame)) {
          seen[s].ok = false;
          break;
        }
        if (frame.frame.cid == cid::kSendMsg) seen[s].acked.push_back(MessageId(frame));
        if (frame.frame.cid == cid::kReceiveMsg) seen[s].received.push_back(MessageId(frame));
      }
    });
  }
  for (std::thread& t : sending) t.join();
  for (const Seen& one : seen) ASSERT_TRUE(one.ok) << "a sender missed acknowledgements or messages";

  // Every member receives every message, all in one order.
  std::vector<std::vector<std::string>> received(kMembers);
  for (int i = 0; i < kMembers; ++i) {
    while (received[i].size() < static_cast<size_t>(kSenders * kPerSender)) {
      ReceivedFrame frame;
      ASSERT_TRUE(members[i]->ReceiveCommand(kChat, cid::kReceiveMsg, &frame))
          << "member " << i << " after " << received[i].size();
      received[i].push_back(MessageId(frame));
    }
  }
  const std::vector<std::string>& order = received[0];
  for (int i = 1; i < kMembers; ++i) {
    EXPECT_EQ(order, received[i]) << "member " << i << " (thread " << threads[kSenders + i]
                                  << ") and member 0 (thread " << threads[kSenders] << ")";
  }
  // The senders see that order too, and acknowledgements come in it.
  for (int s = 0; s < kSenders; ++s) {
    const char own = Prefix(s);
    std::vector<std::string> own_order, others;
    for (const std::string& id : order) (id[0] == own ? own_order : others).push_back(id);
    EXPECT_EQ(own_order, seen[s].acked) << "sender " << own << ": acknowledgements";
    EXPECT_EQ(others, seen[s].received) << "sender " << own << ": the others' messages";
  }
  // The history holds the same order (its newest part, if the room keeps
  // fewer).
  const std::string reply = Control("history 42");
  ASSERT_EQ(0u, reply.rfind("ok ", 0)) << reply;
  const Json::Value history = ParseJson(reply.substr(3));
  ASSERT_GT(history.size(), 0u);
  ASSERT_LE(history.size(), order.size());
  std::vector<std::string> kept;
  for (const Json::Value& id : history) kept.push_back(id.asString());
  EXPECT_EQ(std::vector<std::string>(order.end() - static_cast<long>(kept.size()), order.end()),
            kept);
}

// A member that stops reading is cut off once its unread output passes the
// server's bound (64 MiB); a member on the same thread receives every
// message in time all along.
TEST_F(LinkServerThreadsTest, AClientThatStopsReadingIsCutOffAndNobodyWaitsForIt) {
  StartServer({"--threads", "1"});
  auto alice = LoggedIn("alice");
  auto bob = LoggedIn("bob");
  auto carol = LoggedIn("carol", 4096);  // never reads from here on

  // Most of the bound at once, then messages until carol passes it.
  EXPECT_EQ("ok 1", Control("garbage carol " + std::to_string(62 << 20)));
  constexpr int kMessages = 40;
  std::string attach(256 * 1024, '\0');
  uint32_t state = 12345;
  for (char& byte : attach) {
    // Bytes that do not compress, so the frames stay their size.
    state = state * 1103515245u + 12345u;
    byte = static_cast<char>(state >> 24);
  }
  for (int i = 0; i < kMessages; ++i) {
    const std::string id = "m" + std::to_string(i);
    ASSERT_TRUE(SendMessage(alice.get(), id, attach));
    ReceivedFrame frame;
    ASSERT_TRUE(alice->ReceiveCommand(kChat, cid::kSendMsg, &frame)) << id;
    EXPECT_EQ(200, frame.frame.res);
    ASSERT_TRUE(bob->ReceiveCommand(kChat, cid::kReceiveMsg, &frame)) << id;
    EXPECT_EQ(id, MessageId(frame));
  }
  EXPECT_TRUE(carol->WaitClosed());
  const Json::Value status = ParseJson(Control("status").substr(3));
  EXPECT_EQ(2, status["links"].asInt());
  EXPECT_EQ(2, status["rooms"]["42"]["online"].asInt());
}

}  // namespace
}  // namespace tools_test
