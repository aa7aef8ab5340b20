// vel_load against the reference server: every link logs in, every message
// is acknowledged and reaches the room's other members, the summary's JSON
// says so; bad options and too few open files are refused plainly.

#include <json/json.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/link_server_process.h"
#include "support/redis_process.h"
#include "tools/link_test_client.h"

namespace tools_test {
namespace {

std::string LoadPath() { return testsupport::ToolPath("vel_load", "VEL_LOAD"); }

bool ParseJson(const std::string& text, Json::Value* value) {
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  return Json::parseFromStream(builder, in, value, &errors);
}

class VelLoadTest : public ::testing::Test {
 protected:
  void StartServer(const std::vector<std::string>& args = {}) {
    ASSERT_TRUE(server_.Start(dir_.path(), args)) << "the reference server did not start";
  }

  // Runs vel_load against the server with --json --quiet and `args`.
  RunResult Load(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--server", server_.address(), "--json", "--quiet"};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(LoadPath(), all);
  }

  // The server's room summary: room id -> {online, members, messages}.
  Json::Value ServerRooms() {
    const std::string reply = server_.Control("status");
    Json::Value status;
    EXPECT_EQ(0u, reply.rfind("ok ", 0)) << reply;
    EXPECT_TRUE(ParseJson(reply.substr(3), &status)) << reply;
    return status["rooms"];
  }

  testsupport::TempDir dir_;
  testsupport::RedisServer redis_;  // outlives the servers that use it
  testsupport::LinkServer server_;
};

// Each run: 240 links over 6 rooms (40 members each) with a bounded message
// count. The reference server sends a message to every other member online,
// never back to its sender. Attachments of 16 bytes or more carry the send
// time, so every delivery is timed, also when it comes compressed or inside
// a notification; shorter ones are not.
TEST_F(VelLoadTest, EveryMessageIsAcknowledgedAndReachesTheOtherMembers) {
  struct Case {
    const char* name;
    std::vector<std::string> server_args;
    std::vector<std::string> load_args;
    const char* mode;
    bool timed;
  };
  const Case cases[] = {
      {"window", {}, {"--window", "2", "--threads", "3"}, "window", true},
      {"rate, no window", {}, {"--rate", "4000", "--threads", "2"}, "rate", true},
      {"one thread, notifications", {"--deliver", "notify"}, {"--threads", "1"}, "window", true},
      {"compressed deliveries", {}, {"--size", "3000"}, "window", true},
      {"attachments too short to time", {}, {"--size", "8"}, "window", false},
  };
  constexpr int kLinks = 240;
  constexpr int kRooms = 6;
  constexpr int kMembers = kLinks / kRooms;
  constexpr int kMessages = 480;
  constexpr int kFirstRoom = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Stop();
    StartServer(c.server_args);
    std::vector<std::string> args = {"--links", std::to_string(kLinks), "--rooms",
                                     std::to_string(kRooms), "--messages",
                                     std::to_string(kMessages), "--first-room",
                                     std::to_string(kFirstRoom)};
    args.insert(args.end(), c.load_args.begin(), c.load_args.end());
    const RunResult run = Load(args);
    EXPECT_EQ(0, run.status) << run.err;
    Json::Value s;
    ASSERT_TRUE(ParseJson(run.out, &s)) << run.out;
    EXPECT_EQ(c.mode, s["mode"].asString());
    EXPECT_EQ(kLinks, s["logged_in"].asInt());
    EXPECT_EQ(0, s["login_failed"].asInt());
    EXPECT_EQ(kMessages, s["sent"].asInt());
    EXPECT_EQ(kMessages, s["acked"].asInt());
    EXPECT_EQ(0, s["unanswered"].asInt());
    EXPECT_EQ(0, s["refused"].asInt());
    EXPECT_EQ(kMessages * (kMembers - 1), s["deliveries"].asInt());
    EXPECT_EQ(s["deliveries"], s["deliveries_expected"]);
    EXPECT_GT(s["logins_per_second"].asDouble(), 0);
    EXPECT_GT(s["acked_per_second"].asDouble(), 0);
    const Json::Value& latency = s["latency_us"];
    EXPECT_EQ(kMessages, latency["samples"].asInt());
    EXPECT_LE(latency["p50"].asUInt64(), latency["p90"].asUInt64());
    EXPECT_LE(latency["p90"].asUInt64(), latency["p99"].asUInt64());
    EXPECT_LE(latency["p99"].asUInt64(), latency["max"].asUInt64());
    EXPECT_GT(latency["max"].asUInt64(), 0u);
    const Json::Value& delivery = s["delivery_latency_us"];
    EXPECT_EQ(c.timed ? s["deliveries"].asInt() : 0, delivery["samples"].asInt());
    EXPECT_EQ(delivery["samples"], s["delivery_latency_same_server_us"]["samples"]);
    EXPECT_EQ(0, s["delivery_latency_other_server_us"]["samples"].asInt());
    EXPECT_LE(delivery["p50"].asUInt64(), delivery["p99"].asUInt64());
    EXPECT_LE(delivery["p99"].asUInt64(), delivery["max"].asUInt64());
    // A delivery cannot take longer than the whole run.
    EXPECT_LT(delivery["max"].asDouble(), 1e6 * (s["delivery_seconds"].asDouble() + 1));

    // The server's side: the rooms asked for, each with its members, and
    // every message stored once.
    const Json::Value rooms = ServerRooms();
    ASSERT_EQ(static_cast<Json::ArrayIndex>(kRooms), rooms.size());
    int stored = 0;
    for (int r = 0; r < kRooms; ++r) {
      const Json::Value& room = rooms[std::to_string(kFirstRoom + r)];
      EXPECT_EQ(kMembers, room["members"].asInt()) << "room " << kFirstRoom + r;
      stored += room["messages"].asInt();
    }
    EXPECT_EQ(kMessages, stored);
  }
}

// A time-bounded run keeps every link busy until the end and still has
// every message answered before it reports.
TEST_F(VelLoadTest, DurationRunAnswersEverythingItSent) {
  StartServer();
  const RunResult run = Load({"--links", "60", "--rooms", "3", "--duration", "0.5"});
  EXPECT_EQ(0, run.status) << run.err;
  Json::Value s;
  ASSERT_TRUE(ParseJson(run.out, &s)) << run.out;
  EXPECT_GT(s["sent"].asInt(), 60);
  EXPECT_EQ(s["sent"], s["acked"]);
  EXPECT_EQ(s["deliveries_expected"], s["deliveries"]);
  EXPECT_EQ(s["acked"].asInt() * 19, s["deliveries"].asInt());
}

// Only the first links send; the rest stay logged in and receive. The
// process named by --server-pid (here this test's own) is sampled.
TEST_F(VelLoadTest, SendersLimitWhoSendsAndTheServerProcessIsSampled) {
  StartServer();
  const RunResult run = Load({"--links", "40", "--rooms", "2", "--senders", "2", "--messages",
                              "30", "--idle", "0.2", "--server-pid", std::to_string(getpid())});
  EXPECT_EQ(0, run.status) << run.err;
  Json::Value s;
  ASSERT_TRUE(ParseJson(run.out, &s)) << run.out;
  EXPECT_EQ(30, s["acked"].asInt());
  EXPECT_EQ(30 * 19, s["deliveries"].asInt());
  // Link 0 sends to room 1, link 1 to room 2: ids are "INDEX-N".
  for (const char* room : {"1", "2"}) {
    Json::Value ids;
    const std::string reply = server_.Control(std::string("history ") + room);
    ASSERT_TRUE(ParseJson(reply.substr(3), &ids)) << reply;
    EXPECT_GT(ids.size(), 0u) << room;
    for (const Json::Value& id : ids) {
      EXPECT_EQ(0u, id.asString().rfind(room[0] == '1' ? "0-" : "1-", 0)) << id;
    }
  }
  const Json::Value& server = s["server"];
  ASSERT_TRUE(server.isObject()) << run.out;
  EXPECT_GT(server["rss_logged_in_kib"].asUInt64(), 0u);
  EXPECT_GE(server["cpu_send_s"].asDouble(), 0.0);
  EXPECT_DOUBLE_EQ(0.2, server["idle_seconds"].asDouble());

  // No senders: every link logs in, nothing is sent, the run is clean.
  const RunResult idle = Load({"--links", "10", "--rooms", "1", "--senders", "0",
                               "--account-prefix", "idle"});
  EXPECT_EQ(0, idle.status) << idle.err;
  ASSERT_TRUE(ParseJson(idle.out, &s)) << idle.out;
  EXPECT_EQ(10, s["logged_in"].asInt());
  EXPECT_EQ(0, s["sent"].asInt());
}

// Two servers with rooms of their own: each room's members take the
// servers in turn, the senders (one per room) are on the first, and every
// delivery there is timed as one on the sender's server. The summary tells
// each server's share and each sampled process.
TEST_F(VelLoadTest, SpreadsEachRoomOverTheServers) {
  StartServer();
  testsupport::LinkServer second;
  ASSERT_TRUE(second.Start(dir_.path(), {}, 0, "second.jsonl"));
  const std::string pid = std::to_string(getpid());
  const RunResult run = Load({"--server", second.address(), "--links", "40", "--rooms", "2",
                              "--senders", "2", "--messages", "100", "--server-pid", pid,
                              "--server-pid", pid});
  EXPECT_EQ(0, run.status) << run.err;
  Json::Value s;
  ASSERT_TRUE(ParseJson(run.out, &s)) << run.out;
  EXPECT_EQ(2, s["server_count"].asInt());
  const Json::Value& shares = s["per_server"];
  ASSERT_EQ(2u, shares.size()) << run.out;
  EXPECT_EQ(server_.address(), shares[0]["address"].asString());
  EXPECT_EQ(second.address(), shares[1]["address"].asString());
  for (const Json::Value& share : shares) {
    EXPECT_EQ(20, share["links"].asInt());
    EXPECT_EQ(20, share["logged_in"].asInt());
  }
  // Only the first server's members hear its senders: 9 others per room.
  EXPECT_EQ(100, s["acked"].asInt());
  EXPECT_EQ(100 * 9, s["deliveries"].asInt());
  EXPECT_EQ(100 * 9, shares[0]["deliveries"].asInt());
  EXPECT_EQ(0, shares[1]["deliveries"].asInt());
  EXPECT_EQ(100 * 9, s["delivery_latency_same_server_us"]["samples"].asInt());
  EXPECT_EQ(0, s["delivery_latency_other_server_us"]["samples"].asInt());

  for (testsupport::LinkServer* server : {&server_, &second}) {
    Json::Value status;
    const std::string reply = server->Control("status");
    ASSERT_TRUE(ParseJson(reply.substr(3), &status)) << reply;
    ASSERT_EQ(2u, status["rooms"].size()) << reply;
    for (const char* room : {"1", "2"}) EXPECT_EQ(10, status["rooms"][room]["members"].asInt());
  }

  const Json::Value& processes = s["processes"];
  ASSERT_EQ(2u, processes.size()) << run.out;
  EXPECT_EQ(getpid(), processes[0]["pid"].asInt());
  EXPECT_EQ(processes[0]["rss_logged_in_kib"].asUInt64() + processes[1]["rss_logged_in_kib"].asUInt64(),
            s["server"]["rss_logged_in_kib"].asUInt64());
}

// Two nodes sharing their rooms through one Redis: every member hears every
// message, and the deliveries are timed apart by where the member is (the
// senders are on the first node).
TEST_F(VelLoadTest, TimesDeliveriesOnTheSendersServerAndOnAnother) {
  if (!testsupport::RedisServer::Available()) GTEST_SKIP() << "redis-server not found";
  ASSERT_TRUE(redis_.Start(dir_.path())) << redis_.Log();
  const std::vector<std::string> node = {"--engine", "redis", "--redis", redis_.address(),
                                         "--threads", "2"};
  StartServer(node);
  testsupport::LinkServer second;
  ASSERT_TRUE(second.Start(dir_.path(), node, 0, "second.jsonl"));
  const RunResult run = Load({"--server", second.address(), "--links", "40", "--rooms", "2",
                              "--senders", "2", "--messages", "100"});
  EXPECT_EQ(0, run.status) << run.err;
  Json::Value s;
  ASSERT_TRUE(ParseJson(run.out, &s)) << run.out;
  EXPECT_EQ(100, s["acked"].asInt());
  EXPECT_EQ(100 * 19, s["deliveries"].asInt());
  EXPECT_EQ(s["deliveries_expected"], s["deliveries"]);
  // Each room: the sender and 9 more on the first node, 10 on the second.
  const Json::Value& shares = s["per_server"];
  ASSERT_EQ(2u, shares.size()) << run.out;
  EXPECT_EQ(100 * 9, shares[0]["deliveries"].asInt());
  EXPECT_EQ(100 * 10, shares[1]["deliveries"].asInt());
  EXPECT_EQ(100 * 9, s["delivery_latency_same_server_us"]["samples"].asInt());
  EXPECT_EQ(100 * 10, s["delivery_latency_other_server_us"]["samples"].asInt());
  EXPECT_EQ(100 * 19, s["delivery_latency_us"]["samples"].asInt());
  EXPECT_GT(s["delivery_latency_other_server_us"]["p50"].asUInt64(), 0u);
}

TEST_F(VelLoadTest, RefusedLoginsFailTheRunAndSayWhy) {
  StartServer({"--refuse-login", "403"});
  const RunResult run = Load({"--links", "20", "--rooms", "2", "--messages", "10"});
  EXPECT_EQ(1, run.status);
  Json::Value s;
  ASSERT_TRUE(ParseJson(run.out, &s)) << run.out;
  EXPECT_EQ(0, s["logged_in"].asInt());
  EXPECT_EQ(20, s["login_failed"].asInt());
  EXPECT_EQ(0, s["sent"].asInt());
  EXPECT_NE(std::string::npos, run.err.find("login refused with code 403")) << run.err;
}

TEST_F(VelLoadTest, ServerNotListeningFailsEveryLink) {
  const uint16_t port = testsupport::FreePort();
  const RunResult run = RunProgram(
      LoadPath(), {"--server", "127.0.0.1:" + std::to_string(port), "--links", "5", "--rooms",
                   "1", "--messages", "5", "--json", "--quiet"});
  EXPECT_EQ(1, run.status);
  Json::Value s;
  ASSERT_TRUE(ParseJson(run.out, &s)) << run.out;
  EXPECT_EQ(5, s["login_failed"].asInt());
  EXPECT_NE(std::string::npos, run.err.find("connect: Connection refused")) << run.err;
}

TEST(VelLoadOptions, BadOptionsExitWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--links", "10"},                                         // no --server
      {"--server", "127.0.0.1"},                                 // no port
      {"--server", "127.0.0.1:1", "--links", "0"},
      {"--server", "127.0.0.1:1", "--links", "2", "--rooms", "3"},  // rooms without links
      {"--server", "127.0.0.1:1", "--window", "0"},              // nothing paces the links
      {"--server", "127.0.0.1:1", "--rate", "-5"},
      {"--server", "127.0.0.1:1", "--duration", "0"},
      {"--server", "127.0.0.1:1", "--messages", "many"},
      {"--server", "127.0.0.1:1", "--rsa-modulus", "xyz"},
      {"--server", "127.0.0.1:1", "--frobnicate"},
      {"--server", "127.0.0.1:1", "--server", "127.0.0.1"},      // the second without a port
      {"--server", "127.0.0.1:1", "--server-pid", "0"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    SCOPED_TRACE(shown);
    const RunResult run = RunProgram(LoadPath(), args);
    EXPECT_EQ(2, run.status);
    EXPECT_EQ(0u, run.err.rfind("vel_load: ", 0)) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out;
  }
  const RunResult help = RunProgram(LoadPath(), {"--help"});
  EXPECT_EQ(0, help.status);
  EXPECT_EQ(0u, help.out.rfind("Usage: vel_load", 0)) << help.out;
  const RunResult version = RunProgram(LoadPath(), {"--version"});
  EXPECT_EQ(0, version.status);
  EXPECT_EQ(0u, version.out.rfind("vel_load ", 0)) << version.out;
}

// The soft limit is raised by vel_load itself; a hard limit below what the
// links need is reported with what to change, before any link is opened.
TEST_F(VelLoadTest, RaisesItsOwnOpenFileLimitAndNamesATooLowHardOne) {
  StartServer();
  const std::string load = LoadPath() + " --server " + server_.address() + " --json --quiet";
  const RunResult raised =
      RunProgram("/bin/sh", {"-c", "ulimit -Sn 64 && exec " + load +
                                       " --links 200 --rooms 4 --messages 200"});
  EXPECT_EQ(0, raised.status) << raised.err;
  Json::Value s;
  ASSERT_TRUE(ParseJson(raised.out, &s)) << raised.out;
  EXPECT_EQ(200, s["logged_in"].asInt());

  const RunResult refused =
      RunProgram("/bin/sh", {"-c", "ulimit -Sn 64 && ulimit -Hn 128 && exec " + load +
                                       " --links 500 --rooms 4 --messages 10"});
  EXPECT_EQ(1, refused.status);
  EXPECT_TRUE(refused.out.empty()) << refused.out;
  EXPECT_NE(std::string::npos, refused.err.find("RLIMIT_NOFILE")) << refused.err;
  EXPECT_NE(std::string::npos, refused.err.find("ulimit -Hn")) << refused.err;
  const Json::Value rooms = ServerRooms();
  EXPECT_EQ(4u, rooms.size()) << "the refused run opened links";
}

}  // namespace
}  // namespace tools_test
