// The reference server facing clients nobody wrote to be polite: links that
// never send, a client that sends a byte at a time, oversized and malformed
// frames and a flood of bad logins, each kind from its own loopback address,
// while honest clients in the same room keep talking. The limits act, are
// counted on the metrics page and told on stderr once per kind, and the
// server's descriptors and memory stay bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "biz_chatroom/protocol/chatroom_records.h"
#include "biz_chatroom/protocol/protocol_ids.h"
#include "support/wire_log.h"
#include "tools/hostile_clients.h"
#include "tools/link_test_client.h"
#include "tools/link_test_client_fixture.h"

namespace tools_test {
namespace {

namespace cid = xbiz::chatroom_cid;
constexpr uint8_t kChat = xbiz::kServiceIdChatRoom;
constexpr int64_t kRoom = 1;
const char* const kHonest[] = {"alice", "bob", "carol", "dave", "eve"};

// The samples of a metrics page by "name{labels}".
std::map<std::string, double> ScrapeMetrics(uint16_t port) {
  std::map<std::string, double> samples;
  int fd = ConnectFrom("127.0.0.1", port);
  if (fd < 0) return samples;
  const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    close(fd);
    return samples;
  }
  std::string raw;
  char chunk[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    raw.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  const size_t body = raw.find("\r\n\r\n");
  if (body == std::string::npos) return samples;
  std::istringstream lines(raw.substr(body + 4));
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return samples;
}

double Sample(const std::map<std::string, double>& page, const std::string& key) {
  auto it = page.find(key);
  return it == page.end() ? -1 : it->second;
}

std::string Refused(const char* limit) {
  return std::string("vel_link_server_links_refused_total{limit=\"") + limit + "\"}";
}
std::string Closed(const char* limit) {
  return std::string("vel_link_server_limit_closes_total{limit=\"") + limit + "\"}";
}

bool SendMessage(LinkTestClient* client, const std::string& id) {
  xbiz::ChatRoomMsgRequest request;
  request.msg.Put(xbiz::msg_tag::kClientMsgId, id);
  request.msg.PutInt(xbiz::msg_tag::kMsgType, 0);
  request.msg.Put(xbiz::msg_tag::kMsgAttach, "hello");
  return client->Send(xbiz::LinkFrame(kChat, cid::kSendMsg, client->NextSerial()), request);
}

// Round-trip figures of one honest exchange, in microseconds.
struct Latencies {
  std::vector<double> acks;        // send to acknowledgement
  std::vector<double> deliveries;  // send to arrival at another member
  static double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
  }
};

// Runs the calling thread on the CPUs of `list` ("6-8", "9,10"); nothing
// when it is empty.
void PinThisThread(const std::string& list) {
  if (list.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream parts(list);
  for (std::string part; std::getline(parts, part, ',');) {
    const size_t dash = part.find('-');
    const int first = std::stoi(part.substr(0, dash));
    const int last = dash == std::string::npos ? first : std::stoi(part.substr(dash + 1));
    for (int cpu = first; cpu <= last; ++cpu) CPU_SET(cpu, &set);
  }
  pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

class LinkServerHostileTest : public LinkServerFixture {
 protected:
  // The server with `limits`, honest accounts in an accounts file, metrics
  // on a free port and stderr kept in a file. A shell that execs the server
  // (so the pid is the server's) runs `shell_prefix` before (a ulimit);
  // `launcher` wraps the server (a taskset).
  void StartServer(const std::vector<std::string>& limits, const std::string& shell_prefix = "",
                   const std::string& launcher = "") {
    std::ofstream accounts(dir_.File("accounts"));
    for (const char* account : kHonest) accounts << account << " token-" << account << "\n";
    accounts.close();
    std::vector<std::string> args = {"-c", shell_prefix + "exec " + launcher + " \"$0\" \"$@\"",
                                     LinkServerPath()};
    for (const std::string& arg :
         ServerArgs({"--accounts", dir_.File("accounts"), "--threads", "2", "--metrics", "0",
                     "--quiet"})) {
      args.push_back(arg);
    }
    args.insert(args.end(), limits.begin(), limits.end());
    testsupport::ChildOptions options;
    options.errors = testsupport::ChildErrors::kToFile;
    options.error_file = dir_.File("stderr");
    StartProcess(args, "/bin/sh", options);
    std::string line;
    ASSERT_TRUE(server_->ReadLine(&line));
    ASSERT_EQ(0u, line.rfind("metrics-port ", 0)) << line;
    metrics_port_ = static_cast<uint16_t>(std::stoi(line.substr(13)));
  }

  // Lines of the server's stderr that begin with `start`.
  int StderrLines(const std::string& start) {
    int count = 0;
    for (const std::string& line : ReadLines(dir_.File("stderr"))) {
      count += line.rfind(start, 0) == 0;
    }
    return count;
  }

  std::string StderrText() {
    std::string text;
    for (const std::string& line : ReadLines(dir_.File("stderr"))) text += line + "\n";
    return text;
  }

  // `rounds` messages from the first client, each acknowledged to it and
  // delivered to every other; false at the first that is not.
  static bool Exchange(const std::vector<std::unique_ptr<LinkTestClient>>& members, int rounds,
                       const std::string& tag, Latencies* figures) {
    for (int i = 0; i < rounds; ++i) {
      const auto sent = std::chrono::steady_clock::now();
      auto micros = [&sent] {
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent)
            .count();
      };
      if (!SendMessage(members[0].get(), tag + std::to_string(i))) return false;
      ReceivedFrame frame;
      if (!members[0]->ReceiveCommand(kChat, cid::kSendMsg, &frame) || frame.frame.res != 200) {
        return false;
      }
      if (figures != nullptr) figures->acks.push_back(micros());
      for (size_t m = 1; m < members.size(); ++m) {
        if (!members[m]->ReceiveCommand(kChat, cid::kReceiveMsg, &frame)) return false;
        if (figures != nullptr) figures->deliveries.push_back(micros());
      }
    }
    return true;
  }

  std::vector<std::unique_ptr<LinkTestClient>> EnterHonest(size_t count) {
    std::vector<std::unique_ptr<LinkTestClient>> members;
    for (size_t i = 0; i < count; ++i) members.push_back(Enter(kHonest[i], kRoom));
    return members;
  }

  uint16_t metrics_port_ = 0;
};

TEST_F(LinkServerHostileTest, HonestClientsKeepTalkingWhileEveryKindOfAttackIsTurnedAway) {
  // Loopback addresses stand for remote ones here.
  StartServer({"--limit-loopback", "--max-links-per-address", "40", "--max-pending", "64",
               "--login-timeout-ms", "1500", "--bad-logins", "5", "--max-input-bytes", "65536"});
  auto members = EnterHonest(3);
  ASSERT_TRUE(Exchange(members, 5, "warm-", nullptr));
  const pid_t pid = server_->pid();
  const size_t descriptors_before = OpenDescriptors(pid);
  const size_t memory_before = ResidentKib(pid);

  // The attack. Slow clients, bad logins, oversized and malformed frames
  // at once, each kind from its own address; then, with the slow ones
  // still at it, a flood of links that never send.
  Attackers held(port_, key_.public_blob);
  std::atomic<int> half_open{0}, oversized{0}, garbage{0}, bad_closed{0}, slow_closed{0};
  std::thread slow([&] {
    Attackers a(port_, key_.public_blob);
    slow_closed += a.Slow("127.0.0.7", 4, 200, 40);
  });
  std::thread frames([&] {
    Attackers a(port_, key_.public_blob);
    oversized += a.Oversized("127.0.0.8", 20);
      garbage += a.Garbage("127.0.0.8", 20, 300);
  });
  std::thread logins([&] {
    Attackers a(port_, key_.public_blob);
    bad_closed += a.BadLogins("127.0.0.9", 30);
  });
  ASSERT_TRUE(Exchange(members, 40, "under-attack-", nullptr));
  frames.join();
  logins.join();
  std::thread flood([&] {
    // 100 from one address: 40 are let in; then 160 more from four others,
    // past the pending limit.
    half_open += held.HalfOpen("127.0.0.2", 100);
    for (const char* source : {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
      half_open += held.HalfOpen(source, 40);
    }
  });
  ASSERT_TRUE(Exchange(members, 40, "flooded-", nullptr));
  flood.join();

  // A new member logs in, and one sends a frame past the logged-in input
  // limit, which ends that link only.
  members.push_back(Enter("dave", kRoom));
  ASSERT_TRUE(Exchange(members, 20, "with-dave-", nullptr));
  auto eve = Enter("eve", kRoom);
  const std::string big(100000, 'x');
  ASSERT_TRUE(eve->Send(xbiz::LinkFrame(kChat, cid::kSendMsg, eve->NextSerial()),
                        xbase::Rawmable(big.data(), static_cast<uint32_t>(big.size()))));
  EXPECT_TRUE(eve->WaitClosed()) << "a frame past --max-input-bytes";
  ASSERT_TRUE(Exchange(members, 20, "after-eve-", nullptr));
  slow.join();

  // The server closes every link of the flood it let in, by the pending
  // or the time limit, though the attacker still holds them all.
  std::map<std::string, double> page;
  for (int i = 0; i < 250; ++i) {
    page = ScrapeMetrics(metrics_port_);
    if (Sample(page, "vel_link_server_links_pending") == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(0, Sample(page, "vel_link_server_links_pending"));
  const size_t descriptors_under_attack = OpenDescriptors(pid);
  const size_t memory_under_attack = ResidentKib(pid);
  EXPECT_EQ(20, oversized.load());
  EXPECT_EQ(20, garbage.load());
  EXPECT_EQ(4, slow_closed.load()) << "a byte at a time never gets past the login time limit";
  EXPECT_GE(bad_closed.load(), 30 - 5) << "past the budget every link is refused or closed";
  EXPECT_EQ(260, half_open.load()) << "the kernel completes connects, refused or not";
  held.CloseHeld();
  ASSERT_TRUE(Exchange(members, 5, "after-", nullptr));

  // Bounded: the held links were closed by the server before we let go
  // of them, and the memory did not follow the attack.
  EXPECT_LE(descriptors_under_attack, descriptors_before + 2) << "dave and a scrape";
  EXPECT_LT(memory_under_attack, memory_before + 64 * 1024) << "KiB; before " << memory_before;

  page = ScrapeMetrics(metrics_port_);
  EXPECT_EQ(members.size(), Sample(page, "vel_link_server_links_open"));
  EXPECT_GE(Sample(page, Refused("max_links_per_address")), 60);
  EXPECT_GE(Sample(page, Closed("max_pending")), 100);
  EXPECT_GE(Sample(page, Closed("login_timeout")), 4);
  EXPECT_EQ(21, Sample(page, Closed("max_input_bytes"))) << "20 oversized and eve's frame";
  EXPECT_EQ(1, Sample(page, Closed("bad_logins"))) << "the login that used up the budget";
  EXPECT_EQ(30 - 5, Sample(page, Refused("bad_logins")));
  EXPECT_EQ(5, Sample(page, "vel_link_server_login_refusals_total{code=\"403\"}"));
  EXPECT_EQ(0, Sample(page, Refused("max_links")));
  EXPECT_EQ(0, Sample(page, Refused("descriptors")));

  // One line per kind, however many links it turned away (the test takes
  // less than the 10 s between lines of a kind).
  for (const char* kind : {"max-links-per-address", "max-pending", "login-timeout",
                           "max-input-bytes", "bad-logins"}) {
    EXPECT_EQ(kind == std::string("bad-logins") ? 2 : 1,
              StderrLines(std::string("vel_link_server: limit ") + kind + ":"))
        << kind;
  }
  EXPECT_LE(StderrLines("vel_link_server:"), 8);
}

TEST_F(LinkServerHostileTest, LoopbackClientsAreExemptFromThePerAddressLimitsByDefault) {
  StartServer({"--max-links-per-address", "3", "--bad-logins", "1"});
  Attackers local(port_, key_.public_blob);
  EXPECT_EQ(0, local.BadLogins("127.0.0.2", 4)) << "no budget: each refused link stays open";
  EXPECT_EQ(8, local.HalfOpen("127.0.0.2", 8));
  std::map<std::string, double> page;
  for (int i = 0; i < 200; ++i) {
    page = ScrapeMetrics(metrics_port_);
    if (Sample(page, "vel_link_server_links_open") == 8) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(8, Sample(page, "vel_link_server_links_open"));
  EXPECT_EQ(0, Sample(page, Refused("max_links_per_address")));
  EXPECT_EQ(0, Sample(page, Refused("bad_logins")));
  EXPECT_EQ(0, Sample(page, Closed("bad_logins")));
  EXPECT_EQ(4, Sample(page, "vel_link_server_login_refusals_total{code=\"403\"}"));
}

TEST_F(LinkServerHostileTest, LoginsRefusedForTheirCredentialsMakeNoRooms) {
  StartServer({"--control", "stdin"});
  for (int64_t room = 100; room < 105; ++room) {
    int fd = ConnectFrom("127.0.0.1", port_);
    ASSERT_GE(fd, 0);
    const std::string login = SessionKeyLoginBytes(key_.public_blob, "mallory", room, "guess");
    ASSERT_EQ(static_cast<ssize_t>(login.size()),
              send(fd, login.data(), login.size(), MSG_NOSIGNAL));
    EXPECT_FALSE(WaitPeerClosed(fd, 100)) << "a refused login leaves its link open";
    close(fd);
  }
  auto alice = Enter("alice", kRoom);
  const std::string status = Control("status");
  EXPECT_NE(std::string::npos, status.find("\"rooms\":{\"1\":")) << status;
  EXPECT_EQ(std::string::npos, status.find("\"100\"")) << status;
}

TEST_F(LinkServerHostileTest, OutOfDescriptorsTheListenerShedsAndRecovers) {
  // 64 descriptors: the server's own take about 20, so the links run out
  // of them well before --max-links.
  StartServer({"--max-links", "1000", "--max-links-per-address", "0", "--max-pending", "0",
               "--login-timeout-ms", "0"},
              "ulimit -n 64 && ");
  const pid_t pid = server_->pid();
  Attackers held(port_, key_.public_blob);
  EXPECT_EQ(120, held.HalfOpen("127.0.0.2", 120)) << "the kernel completes connects";
  // The server took what it could and closed the rest through its reserve
  // descriptor, rather than leaving them in the backlog with its listener
  // ready forever. (The metrics page needs a descriptor too: it is read
  // once some are back.)
  for (int i = 0; i < 200 && StderrLines("vel_link_server: limit descriptors:") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int shed_seen = 0;
  for (int fd : held.fds()) shed_seen += WaitPeerClosed(fd, 1);
  EXPECT_GT(shed_seen, 0) << "the shed links are closed, not left waiting";
  // Accepted in connect order: the first was taken in.
  const int taken = held.fds().front();
  // Idle with every descriptor in use: the main loop sleeps.
  auto cpu_ticks = [pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string field;
    long ticks = 0;
    for (int i = 1; i <= 15 && stat >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stol(field);
    }
    return ticks;
  };
  const long before = cpu_ticks();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(cpu_ticks() - before, 10) << "ticks in half a second";
  EXPECT_EQ(1, StderrLines("vel_link_server: limit descriptors:"));

  // One link ends while none is spare: the first the worker hears of it,
  // and the first it frees, with no descriptor for anything else (the
  // sanitizer builds' type checks included). The one it gives back serves
  // the metrics page.
  ASSERT_EQ(0, shutdown(taken, SHUT_WR));
  EXPECT_TRUE(WaitPeerClosed(taken, 5000)) << "the server closes its end";
  std::map<std::string, double> page;
  for (int i = 0; i < 200 && page.empty(); ++i) {
    page = ScrapeMetrics(metrics_port_);
    if (page.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(page.empty()) << "the server is gone; its stderr:\n" << StderrText();
  EXPECT_EQ(Sample(page, "vel_link_server_links_accepted_total") - 1,
            Sample(page, "vel_link_server_links_open"));

  // Descriptors come back: honest clients get in again, and the page
  // counts each link shed.
  held.CloseHeld();
  for (int i = 0; i < 200; ++i) {
    page = ScrapeMetrics(metrics_port_);
    if (Sample(page, "vel_link_server_links_open") == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(0, Sample(page, "vel_link_server_links_open"));
  const double shed = Sample(page, Refused("descriptors"));
  EXPECT_GT(shed, 0);
  EXPECT_EQ(120, shed + Sample(page, "vel_link_server_links_accepted_total"))
      << "every connect was taken in or shed";
  auto members = EnterHonest(2);
  EXPECT_TRUE(Exchange(members, 3, "recovered-", nullptr));
}

TEST_F(LinkServerHostileTest, FirstFramesThatCannotStartALinkEndItAtOnce) {
  // No time limit: each link must end on its bytes alone.
  StartServer({"--login-timeout-ms", "0", "--log", dir_.File("wire.jsonl")});
  // A session-key request (sid 1, cid 1) and a heartbeat (cid 2) header with
  // the compressed flag, over a body that is not a zlib stream.
  const std::string compressed_key("\x0C\x01\x01\x00\x00\x01\x10\x00\x00\x00junk", 13);
  const std::string compressed_other("\x0C\x01\x02\x00\x00\x01\x10\x00\x00\x00junk", 13);
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;  // the wire log's close reason
  } cases[] = {
      {"a prefix naming 2^28 - 1 bytes", std::string("\xFF\xFF\xFF\x7F\x01\x01", 6),
       "max-input-bytes"},
      {"a prefix naming 64 KiB + 1", std::string("\x81\x80\x04", 3), "max-input-bytes"},
      {"a frame shorter than a header", std::string("\x02\x01\x01", 3),
       "unreadable session-key request"},
      {"a heartbeat first", std::string("\x05\x01\x02\x00\x00\x00", 6),
       "first frame is not a session-key request"},
      {"a compressed heartbeat first", compressed_other,
       "first frame is not a session-key request"},
      {"a compressed session key that does not inflate", compressed_key,
       "unreadable session-key request"},
      {"a session key no server key reads",
       std::string("\x0B\x01\x01\x00\x00\x00\x00\x00\x00\x00\x01x", 12),
       "session key not readable with any server key"},
  };
  for (const Case& c : cases) {
    int fd = ConnectFrom("127.0.0.1", port_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(static_cast<ssize_t>(c.bytes.size()),
              send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL));
    EXPECT_TRUE(WaitPeerClosed(fd, 2000)) << c.name;
    close(fd);
  }
  std::vector<std::string> reasons;
  for (int i = 0; i < 100 && reasons.size() < std::size(cases); ++i) {
    reasons.clear();
    // In the order the links came: two workers may log their closes the
    // other way round.
    std::map<uint64_t, std::string> by_link;
    for (const Json::Value& closed : testsupport::WireEvents(dir_.File("wire.jsonl"), "close")) {
      by_link[closed.get("connection", 0).asUInt64()] = closed.get("reason", "").asString();
    }
    for (const auto& link : by_link) reasons.push_back(link.second);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(std::size(cases), reasons.size());
  for (size_t i = 0; i < reasons.size(); ++i) {
    EXPECT_EQ(cases[i].reason, reasons[i]) << cases[i].name;
  }
}

// Not a unit test: bench/hostile_latency.sh runs it and reports the
// figures. The honest exchange unloaded, then under a steady attack of
// every kind; the attacked latencies should stay within twice the
// unloaded ones.
TEST_F(LinkServerHostileTest, DISABLED_HonestLatencyUnderAttack) {
  auto env = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string(value != nullptr ? value : "");
  };
  const std::string rounds_text = env("VEL_HOSTILE_ROUNDS");
  const int rounds = rounds_text.empty() ? 2000 : std::stoi(rounds_text);
  // The server, the honest clients and the attackers on CPUs of their own
  // when given, so that the figures show what the server does under attack
  // rather than the attackers' own load on the clients' CPUs.
  const std::string server_cpus = env("VEL_HOSTILE_SERVER_CPUS");
  PinThisThread(env("VEL_HOSTILE_CLIENT_CPUS"));
  StartServer({"--limit-loopback", "--max-links-per-address", "100", "--max-pending", "64",
               "--login-timeout-ms", "1000", "--bad-logins", "5"},
              "", server_cpus.empty() ? "" : "taskset -c " + server_cpus);
  auto members = EnterHonest(3);
  ASSERT_TRUE(Exchange(members, 200, "warm-", nullptr));
  Latencies unloaded;
  ASSERT_TRUE(Exchange(members, rounds, "quiet-", &unloaded));

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> attack_links{0};
  std::vector<std::thread> attackers;
  // Each attacker loops over its kind until the honest run ends (bounded
  // by a round count as well).
  // VEL_HOSTILE_ATTACKS picks kinds (half-open,frames,logins,slow; all
  // by default), to see which costs what.
  const std::string kinds = env("VEL_HOSTILE_ATTACKS");
  auto loop = [&](const char* kind, auto body) {
    if (!kinds.empty() && kinds.find(kind) == std::string::npos) return;
    attackers.emplace_back([&, body] {
      PinThisThread(env("VEL_HOSTILE_ATTACK_CPUS"));
      for (int round = 0; round < 100000 && !stop; ++round) attack_links += body();
    });
  };
  const std::string sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  // VEL_HOSTILE_HOLD_MS: how long each batch of half-open links is held
  // before it is let go (default 200 ms: thousands held over a run); 0
  // connects as fast as the attacker can, a connection flood.
  const std::string hold_text = env("VEL_HOSTILE_HOLD_MS");
  const int hold_ms = hold_text.empty() ? 200 : std::stoi(hold_text);
  loop("half-open", [&, hold_ms] {
    static thread_local int turn = 0;
    Attackers a(port_, key_.public_blob);
    const int held = a.HalfOpen(sources[turn++ % 4], 150);  // past the pending limit
    for (int waited = 0; waited < hold_ms && !stop; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return held;
  });
  loop("frames", [&] {
    Attackers a(port_, key_.public_blob);
    return a.Oversized("127.0.0.8", 10) + a.Garbage("127.0.0.8", 10, 500);
  });
  loop("logins", [&] {
    Attackers a(port_, key_.public_blob);
    return a.BadLogins("127.0.0.9", 10);
  });
  loop("slow", [&] {
    Attackers a(port_, key_.public_blob);
    return a.Slow("127.0.0.7", 20, 100, 10);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Latencies attacked;
  const bool ok = Exchange(members, rounds, "loud-", &attacked);
  stop = true;
  for (auto& t : attackers) t.join();
  ASSERT_TRUE(ok);

  const auto page = ScrapeMetrics(metrics_port_);
  // Every percentile shown is held to twice the unloaded one.
  auto row = [](const char* name, const std::vector<double>& quiet,
                const std::vector<double>& loud) {
    std::printf("%-9s", name);
    for (double p : {0.5, 0.9, 0.99}) {
      const double q = Latencies::Percentile(quiet, p), l = Latencies::Percentile(loud, p);
      std::printf("  p%02d %6.1f -> %6.1f us (x%.2f)", static_cast<int>(p * 100), q, l, l / q);
      EXPECT_LE(l, 2 * q) << name << " percentile " << p;
    }
    std::printf("\n");
  };
  std::printf("honest round trips: %d unloaded, %d under attack (%llu hostile links)\n", rounds,
              rounds, static_cast<unsigned long long>(attack_links.load()));
  row("ack", unloaded.acks, attacked.acks);
  row("delivery", unloaded.deliveries, attacked.deliveries);
  for (const auto& sample : page) {
    if (sample.first.find("refused") != std::string::npos ||
        sample.first.find("limit_closes") != std::string::npos) {
      std::printf("  %s %.0f\n", sample.first.c_str(), sample.second);
    }
  }
}

}  // namespace
}  // namespace tools_test
