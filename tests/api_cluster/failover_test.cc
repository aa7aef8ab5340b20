// Three link server nodes on one Redis, seen by library clients through
// the public interface. Six clients in one room, spread over the nodes
// (each enter request lists all three, its own node first), send without
// pause; meanwhile one node dies by kill -9. Its clients log in to another
// node by the library's own rules, and every message ends with exactly one
// acknowledgement: none stored twice, none acknowledged 200 missing from
// the history, none received twice. The library clock runs twenty times
// faster, so its resend and relogin waits take a fraction of a second.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/api_client.h"
#include "support/child_process.h"
#include "support/redis_process.h"
#include "vel_chatroom/vel_chatroom.h"

namespace apitest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

constexpr int kOk = 200;
constexpr int kChatSid = 13;
constexpr int kLoginCid = 2;
constexpr int kSendMsgCid = 6;
constexpr int kConditionFailed = 2;
// The server room of every client (the fixture's enter requests name it).
constexpr uint64_t kServerRoom = 42;
constexpr int kClients = 6;
constexpr int kMessagesEach = 60;
// Messages a client keeps unacknowledged at most, and the real time
// between two of its sends: the run lasts a few seconds, so the kill
// lands in the middle of it.
constexpr int kWindow = 4;
constexpr auto kPace = milliseconds(25);
// Node A holds each acknowledgement back this long (real time).
constexpr int kHeldAckMs = 150;
// Node A dies once every client has this many acknowledgements.
constexpr int kAckedBeforeKill = 10;
// Real time for the whole run to end, and then for any late second
// acknowledgement to show (thirty protocol seconds at twenty times).
constexpr auto kRunWait = seconds(40);
constexpr auto kQuietWait = milliseconds(1500);

// The message a sender thread is handing to the library right now: a
// local refusal (not logged in) is reported inside the call, on this
// thread, without a result text to name the message.
thread_local const std::string* t_sending = nullptr;

// A node started here rather than through testsupport::LinkServer, so that
// the test can kill -9 it by its pid.
class KillableNode {
 public:
  // Starts `args` (the server program first) listening on `port`, its
  // output in `output`; true once it accepts connections.
  bool Start(const std::vector<std::string>& args, uint16_t port, const std::string& output) {
    testsupport::ChildOptions options;
    options.input_pipe = false;
    options.output_file = output;
    options.errors = testsupport::ChildErrors::kToOutput;
    return process_.Start(args[0], {args.begin() + 1, args.end()}, options) &&
           testsupport::WaitForListener(port);
  }

  void Kill() { process_.Stop(SIGKILL); }

 private:
  testsupport::ChildProcess process_;
};

// What the application saw per room, from every library thread.
struct ClientState {
  std::set<std::string> sent;
  std::map<std::string, std::vector<int>> acks;  // client_msg_id -> codes
  std::map<std::string, int> received;           // client_msg_id -> times
  int in_flight = 0;
  int acked_ok = 0;
  int logins = 0;
  bool logged_in = false;
};

class Traffic {
 public:
  std::mutex mu;  // Guards everything below.
  std::condition_variable cv;
  std::map<int64_t, ClientState> clients;
  std::vector<std::string> strays;  // acknowledgements we cannot place

  // The recorder's hook: runs on the library's thread of each callback
  // (or the sender's, for a local refusal).
  void OnEvent(const ApiEvent& event) {
    {
      std::lock_guard<std::mutex> hold(mu);
      ClientState& client = clients[event.room_id];
      switch (event.kind) {
        case ApiEvent::kEnter:
          if (event.step == 5) {
            client.logged_in = event.code == kOk;
            if (event.code == kOk) ++client.logins;
          }
          break;
        case ApiEvent::kLinkCondition:
          if (event.detail != 0) client.logged_in = false;
          break;
        case ApiEvent::kExit:
          client.logged_in = false;
          break;
        case ApiEvent::kSendAck: {
          std::string id = event.json.get("client_msg_id", "").asString();
          if (event.result_null && t_sending != nullptr) id = *t_sending;
          if (client.sent.count(id) == 0) {
            strays.push_back("room " + std::to_string(event.room_id) + " code " +
                             std::to_string(event.code) + ": " + event.result);
            break;
          }
          std::vector<int>& codes = client.acks[id];
          codes.push_back(event.code);
          if (codes.size() == 1) {
            --client.in_flight;
            if (event.code == kOk) ++client.acked_ok;
          }
          break;
        }
        case ApiEvent::kReceive:
          ++client.received[event.json.get("client_msg_id", "").asString()];
          break;
        default:
          break;
      }
    }
    cv.notify_all();
  }

  template <typename Done>
  bool WaitUntil(milliseconds wait, Done done) {
    std::unique_lock<std::mutex> hold(mu);
    return cv.wait_for(hold, wait, [&] { return done(); });
  }
};

// Sends kMessagesEach messages into `room`, kWindow in flight at most, one
// every kPace; after a local refusal it waits for the next login.
void SendAll(Traffic* traffic, int64_t room) {
  for (int n = 1; n <= kMessagesEach; ++n) {
    const std::string id = "c" + std::to_string(room) + "-" + std::to_string(n);
    int logins = 0;
    {
      std::unique_lock<std::mutex> hold(traffic->mu);
      ClientState& mine = traffic->clients[room];
      traffic->cv.wait_for(hold, seconds(20), [&] { return mine.in_flight < kWindow; });
      mine.sent.insert(id);
      ++mine.in_flight;
      logins = mine.logins;
    }
    const std::string msg =
        R"({"msg_type":0,"msg_attach":"failover )" + id + R"(","client_msg_id":")" + id + R"("})";
    t_sending = &id;
    vel_chatroom_send_msg(room, msg.c_str());
    t_sending = nullptr;
    std::unique_lock<std::mutex> hold(traffic->mu);
    ClientState& mine = traffic->clients[room];
    auto ack = mine.acks.find(id);
    if (ack != mine.acks.end() && ack->second[0] != kOk) {
      // Refused at once: the room is between two logins. A room that does
      // not come back ends its sending (and fails the test's checks).
      if (!traffic->cv.wait_for(hold, seconds(20), [&] { return mine.logins > logins; })) return;
    } else {
      hold.unlock();
      std::this_thread::sleep_for(kPace);
    }
  }
}

class FailoverTest : public ApiTest {
 protected:
  // Node B is the fixture's server (with its control channel, for the
  // history); A and C are started here.
  void SetUp() override {
    if (!testsupport::RedisServer::Available()) {
      GTEST_SKIP() << "redis-server not found (" << testsupport::RedisServer::Program()
                   << "); install Debian's redis-server (scripts/setup.sh does) to test "
                      "failover between Redis nodes";
    }
    ASSERT_TRUE(redis_.Start(dir_.path())) << redis_.Log();
    ASSERT_NO_FATAL_FAILURE(ApiTest::SetUp());
    ASSERT_TRUE(node_c_.Start(dir_.path(), NodeArgs(), 0, "wire-c.jsonl"));
    node_a_port_ = testsupport::FreePort();
    std::vector<std::string> args = {testsupport::ToolPath("vel_link_server", "VEL_LINK_SERVER"),
                                     "--host", "127.0.0.1", "--port",
                                     std::to_string(node_a_port_), "--quiet"};
    for (const std::string& arg : NodeArgs()) args.push_back(arg);
    // Node A holds its acknowledgements back, so that it dies with messages
    // stored but not yet acknowledged: their retransmissions go to B or C.
    args.push_back("--delay-acks");
    args.push_back(std::to_string(kHeldAckMs));
    ASSERT_TRUE(node_a_.Start(args, node_a_port_, dir_.path() + "/node-a.out"))
        << testsupport::ReadFile(dir_.path() + "/node-a.out");
  }

  void TearDown() override {
    ApiTest::TearDown();
    node_c_.Stop();
    node_a_.Kill();
    redis_.Stop();
  }

  std::vector<std::string> ServerArgs() override { return NodeArgs(); }

  std::vector<std::string> NodeArgs() const {
    return {"--engine", "redis", "--redis", redis_.address(), "--presence-ttl", "2",
            "--threads", "2", "--history", "100000"};
  }

  std::string NodeA() const { return "127.0.0.1:" + std::to_string(node_a_port_); }

  // Every login the node received, by account.
  static std::map<std::string, int> Logins(const testsupport::LinkServer& node) {
    std::map<std::string, int> logins;
    for (const Json::Value& frame : node.Frames("recv", kChatSid, kLoginCid)) {
      ++logins[frame["record"]["login"]["2"].asString()];
    }
    return logins;
  }

  testsupport::RedisServer redis_;
  testsupport::LinkServer node_c_;
  KillableNode node_a_;
  uint16_t node_a_port_ = 0;
};

TEST_F(FailoverTest, ClientsOfAKilledNodeGoOnThroughAnotherAndEveryMessageEndsOnce) {
  Traffic traffic;
  recorder_.SetHook([&traffic](const ApiEvent& event) { traffic.OnEvent(event); });
  // Client i starts on node i % 3 (A, B, C) and lists the other two after.
  const std::vector<std::string> nodes = {NodeA(), server_.address(), node_c_.address()};
  std::vector<std::string> accounts;
  for (int i = 0; i < kClients; ++i) {
    std::vector<std::string> links;
    for (int k = 0; k < 3; ++k) links.push_back(nodes[(i + k) % 3]);
    accounts.push_back("user" + std::to_string(i + 1));
    ASSERT_TRUE(Enter(i + 1, accounts.back(), links)) << accounts.back();
  }
  const std::set<int64_t> on_a = {1, 4};

  const auto started = steady_clock::now();
  std::vector<std::thread> senders;
  for (int64_t room = 1; room <= kClients; ++room) senders.emplace_back(SendAll, &traffic, room);
  const bool warmed = traffic.WaitUntil(seconds(20), [&] {
    for (auto& client : traffic.clients) {
      if (client.second.acked_ok < kAckedBeforeKill) return false;
    }
    return true;
  });
  EXPECT_TRUE(warmed) << "messages did not flow before the kill";
  node_a_.Kill();
  for (std::thread& sender : senders) sender.join();

  // Every message gets its last word; every client is logged in again.
  EXPECT_TRUE(traffic.WaitUntil(kRunWait, [&] {
    for (auto& client : traffic.clients) {
      if (client.second.in_flight != 0 || !client.second.logged_in) return false;
    }
    return true;
  })) << "not every message was answered, or a client is not back";
  std::this_thread::sleep_for(kQuietWait);
  const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - started);

  std::map<std::string, int> stored;
  const std::string reply = server_.Control("history " + std::to_string(kServerRoom));
  ASSERT_EQ(0u, reply.rfind("ok [", 0)) << reply.substr(0, 200);
  Json::Value ids;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  ASSERT_TRUE(reader->parse(reply.data() + 3, reply.data() + reply.size(), &ids, &errors));
  for (const Json::Value& id : ids) ++stored[id.asString()];
  for (const auto& kept : stored) EXPECT_EQ(1, kept.second) << kept.first << " stored twice";

  // Retransmissions (resend flag 1) that reached the surviving nodes.
  size_t resent = 0;
  for (const testsupport::LinkServer* node : {&server_, &node_c_}) {
    for (const Json::Value& frame : node->Frames("recv", kChatSid, kSendMsgCid)) {
      if (frame["record"]["msg"]["5"].asString() == "1") ++resent;
    }
  }
  const std::map<std::string, int> on_b = Logins(server_);
  const std::map<std::string, int> on_c = Logins(node_c_);
  std::lock_guard<std::mutex> hold(traffic.mu);
  EXPECT_TRUE(traffic.strays.empty()) << traffic.strays.size() << " stray acknowledgements, first: "
                                      << (traffic.strays.empty() ? "" : traffic.strays[0]);
  std::map<int, int> codes;
  for (int64_t room = 1; room <= kClients; ++room) {
    SCOPED_TRACE("client " + std::to_string(room));
    ClientState& client = traffic.clients[room];
    EXPECT_EQ(static_cast<size_t>(kMessagesEach), client.sent.size());
    for (const std::string& id : client.sent) {
      auto acks = client.acks.find(id);
      if (acks == client.acks.end()) {
        ADD_FAILURE() << id << " was never acknowledged";
        continue;
      }
      EXPECT_EQ(1u, acks->second.size()) << id << " acknowledged more than once";
      const int code = acks->second[0];
      ++codes[code];
      if (code == kOk) {
        EXPECT_EQ(1u, stored.count(id)) << id << " acknowledged 200, not stored";
      }
    }
    for (const auto& heard : client.received) {
      EXPECT_EQ(1, heard.second) << heard.first << " received twice";
    }
    const std::string& account = accounts[static_cast<size_t>(room - 1)];
    if (on_a.count(room) != 0) {
      // Logged in once on A, then again on B or C.
      EXPECT_GE(client.logins, 2);
      EXPECT_GE((on_b.count(account) ? on_b.at(account) : 0) +
                    (on_c.count(account) ? on_c.at(account) : 0),
                1)
          << account << " did not log in to another node";
    }
  }
  for (int64_t room = 1; room <= kClients; ++room) {
    EXPECT_EQ(0u, recorder_.Count(Condition(room, kConditionFailed))) << "room " << room;
  }
  std::string summary;
  for (const auto& code : codes) {
    summary += " " + std::to_string(code.second) + " x " + std::to_string(code.first);
  }
  std::printf(
      "[ failover ] %d messages in %lld ms; acknowledgements:%s; %zu stored; %zu retransmitted "
      "to B or C\n",
      kClients * kMessagesEach, static_cast<long long>(took.count()), summary.c_str(),
      stored.size(), resent);
  EXPECT_GT(codes[kOk], kClients * kMessagesEach / 2);
  EXPECT_GT(resent, 0u) << "node A died with no message in flight: nothing was retransmitted";
}

}  // namespace
}  // namespace apitest
