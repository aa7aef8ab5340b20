// The server's operations side through real sockets: the metrics page, the
// drain on SIGTERM and SIGINT, and the wire log reopened on SIGHUP.

#include <arpa/inet.h>
#include <json/json.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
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

// A default reply is what a failed connect, a failed send or an unreadable answer gives back, so a
// comparison with an expected status then fails on 0.
struct HttpReply {
  int status = 0;  // 0: no answer
  std::string head;
  std::string body;
};

// One HTTP/1.0 request over a loopback socket; the server closes after the
// answer.
HttpReply HttpRequest(uint16_t port, const std::string& method, const std::string& path) {
  HttpReply reply;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return reply;
  }
  const std::string request = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would end
  // the test process. A partial send counts as a failure too.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    close(fd);
    return reply;
  }
  std::string raw;
  char chunk[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 5000 ms limit holds for each wait, not for the whole answer. A timeout ends the loop
    // like a close does, and what has arrived by then is parsed.
    if (poll(&p, 1, 5000) <= 0) break;
    ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    raw.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  const size_t end = raw.find("\r\n\r\n");
  // The prefix is nine characters long, so the code starts at offset 9: "HTTP/1.1 404 Not Found"
  // gives 404. The request says 1.0, but the status line is expected to say 1.1.
  if (end == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  reply.head = raw.substr(0, end);
  // The 4 skips the "\r\n\r\n" that separates the head from the body.
  reply.body = raw.substr(end + 4);
  return reply;
}

// A page in the text exposition format: samples by "name{labels}", and the
// type each family declares.
struct MetricsPage {
  std::map<std::string, double> samples;
  std::map<std::string, std::string> types;
  std::map<std::string, bool> helped;
  // A missing sample gives -1, which keeps "not on the page" apart from a count of 0.
  double Get(const std::string& key) const {
    auto it = samples.find(key);
    return it == samples.end() ? -1 : it->second;
  }
};

// A sample line is split at white space, so label values must hold no spaces: `name{code="400"} 1`
// is stored as 1 under `name{code="400"}`. Lines starting with "#" fill the types and help marks
// instead.
MetricsPage ParsePage(const std::string& body) {
  MetricsPage page;
  std::istringstream lines(body);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first, name, rest;
    words >> first;
    if (first == "#") {
      std::string kind;
      words >> kind >> name;
      // getline leaves the space before the text in `rest`. For "# TYPE x gauge" it holds "
      // gauge", so TYPE drops one character, and HELP needs more than one to count as having text.
      std::getline(words, rest);
      if (kind == "TYPE") page.types[name] = rest.substr(1);
      if (kind == "HELP") page.helped[name] = rest.size() > 1;
      continue;
    }
    words >> rest;
    page.samples[first] = std::stod(rest);
  }
  return page;
}

// StartServer must come first in a test, since it sets the port that Scrape uses. The helpers then
// make traffic through clients and read its effect from the page or from the wire log.
class LinkServerOpsTest : public LinkServerFixture {
 protected:
  // The signal tests see the server exit themselves.
  void TearDown() override {
    // A server without a positive pid is left alone. This override does not call the base class's
    // TearDown.
    if (server_ && server_->pid() > 0) {
      EXPECT_EQ(0, server_->Stop(SIGTERM)) << "server did not exit cleanly";
    }
  }

  // Starts the server with the metrics page on a free port; reads the
  // port lines it prints.
  void StartServer(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = ServerArgs({"--quiet", "--metrics", "0"});
    args.insert(args.end(), extra.begin(), extra.end());
    StartProcess(args);
    std::string line;
    // The ASSERT macros need a function returning void, so the port goes into a member instead of
    // being returned.
    ASSERT_TRUE(server_->ReadLine(&line)) << "no metrics-port line";
    ASSERT_EQ(0u, line.rfind("metrics-port ", 0)) << line;
    // "metrics-port " is 13 characters long, so "metrics-port 40123" gives 40123.
    metrics_port_ = static_cast<uint16_t>(std::stoi(line.substr(13)));
  }

  std::unique_ptr<LinkTestClient> Client(const std::string& account, int expected_code = 200) {
    return Enter(account, kRoom, expected_code);
  }

  // EXPECT is used because the method returns a value. An unanswered request parses as an empty
  // page, on which Get gives -1 for any key.
  MetricsPage Scrape() {
    HttpReply reply = HttpRequest(metrics_port_, "GET", "/metrics");
    EXPECT_EQ(200, reply.status);
    return ParsePage(reply.body);
  }

  // Scrapes until `key` shows `value` (the links' threads count on their
  // own time); the last value seen.
  double WaitForSample(const std::string& key, double value) {
    // The loop makes at most 200 tries with 10 ms pauses, about two seconds of sleep. Returning
    // the last value lets the caller's EXPECT_EQ print what was there instead.
    double seen = -1;
    for (int i = 0; i < 200 && seen != value; ++i) {
      seen = Scrape().Get(key);
      if (seen != value) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return seen;
  }

  // This only writes the request; the caller reads the acknowledgement. A retransmission repeats
  // the client message id with the resend flag set, but travels under a new serial.
  static bool SendMessage(LinkTestClient* client, const std::string& id, bool resend = false) {
    xbiz::ChatRoomMsgRequest request;
    request.msg.Put(xbiz::msg_tag::kClientMsgId, id);
    if (resend) request.msg.PutInt(xbiz::msg_tag::kResendFlag, 1);
    request.msg.PutInt(xbiz::msg_tag::kMsgType, 0);
    request.msg.Put(xbiz::msg_tag::kMsgAttach, "hello");
    return client->Send(xbiz::LinkFrame(kChat, cid::kSendMsg, client->NextSerial()), request);
  }

  // The wire log's lines with this event, parsed.
  std::vector<Json::Value> Events(const std::string& file, const std::string& event) {
    std::vector<Json::Value> found;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    for (const std::string& text : ReadLines(file)) {
      Json::Value line;
      std::string errors;
      // Lines that do not parse are passed over, so a log read while the server is still writing
      // does not fail the test.
      if (reader->parse(text.data(), text.data() + text.size(), &line, &errors) &&
          line["event"].asString() == event) {
        found.push_back(line);
      }
    }
    return found;
  }

  uint16_t metrics_port_ = 0;
};

TEST_F(LinkServerOpsTest, MetricsPageNamesEveryFamilyAndItsCountsMove) {
  StartServer({"--threads", "2"});
  const std::map<std::string, std::string> families = {
      {"vel_link_server_links_open", "gauge"},
      {"vel_link_server_links_accepted_total", "counter"},
      {"vel_link_server_logins_total", "counter"},
      {"vel_link_server_login_refusals_total", "counter"},
      {"vel_link_server_messages_stored_total", "counter"},
      {"vel_link_server_deliveries_total", "counter"},
      {"vel_link_server_output_queued_bytes", "gauge"},
      {"vel_link_server_output_cap_cuts_total", "counter"},
      {"vel_link_server_thread_busy_seconds_total", "counter"},
  };
  MetricsPage before = Scrape();
  for (const auto& family : families) {
    // operator[] gives an empty string for a family that is not on the page, which fails the
    // comparison. It may insert, so `before` cannot be const.
    EXPECT_EQ(family.second, before.types[family.first]) << family.first;
    EXPECT_TRUE(before.helped[family.first]) << family.first << " has no help";
  }
  // The scrape itself came over a connection, and it must not count as a link.
  EXPECT_EQ(0, before.Get("vel_link_server_links_accepted_total"));
  for (const char* thread : {"main", "vel-link-0", "vel-link-1"}) {
    // Since a missing key reads as -1, this also proves that the thread has a sample.
    EXPECT_GE(before.Get(std::string("vel_link_server_thread_busy_seconds_total{thread=\"") +
                         thread + "\"}"),
              0)
        << thread;
  }

  // Two members on the two threads, one login refused (no account id), one
  // message stored and delivered once.
  auto alice = Client("alice");
  auto bob = Client("bob");
  // The refused client is kept in a variable so that its link stays open; it is the third link in
  // the counts below.
  auto nobody = Client("", 400);
  ASSERT_TRUE(SendMessage(alice.get(), "m-1"));
  ReceivedFrame frame;
  ASSERT_TRUE(alice->ReceiveCommand(kChat, cid::kSendMsg, &frame));
  // Both frames are read before the page is, so storing and delivery have already happened when
  // the counts are compared.
  ASSERT_TRUE(bob->ReceiveCommand(kChat, cid::kReceiveMsg, &frame));
  // A retransmission is acknowledged, neither stored nor delivered again.
  ASSERT_TRUE(SendMessage(alice.get(), "m-1", /*resend=*/true));
  ASSERT_TRUE(alice->ReceiveCommand(kChat, cid::kSendMsg, &frame));

  MetricsPage after = Scrape();
  EXPECT_EQ(3, after.Get("vel_link_server_links_open"));
  EXPECT_EQ(3, after.Get("vel_link_server_links_accepted_total"));
  EXPECT_EQ(2, after.Get("vel_link_server_logins_total"));
  EXPECT_EQ(1, after.Get("vel_link_server_login_refusals_total{code=\"400\"}"));
  EXPECT_EQ(1, after.Get("vel_link_server_messages_stored_total"));
  EXPECT_EQ(1, after.Get("vel_link_server_deliveries_total"));
  // Everything queued was taken by the sockets: the level comes back to 0
  // (the thread counts a write just after the bytes left).
  EXPECT_EQ(0, WaitForSample("vel_link_server_output_queued_bytes", 0));
  EXPECT_EQ(0, after.Get("vel_link_server_output_cap_cuts_total"));
  double busy = 0;
  for (const char* thread : {"vel-link-0", "vel-link-1"}) {
    // The sum is tested, not each thread, so the check does not depend on how much work either one
    // got.
    busy += after.Get(std::string("vel_link_server_thread_busy_seconds_total{thread=\"") +
                      thread + "\"}");
  }
  EXPECT_GT(busy, 0) << "the link threads did work";

  // A link that goes leaves the gauge, not the counter.
  bob.reset();
  EXPECT_EQ(2, WaitForSample("vel_link_server_links_open", 2));
  EXPECT_EQ(3, Scrape().Get("vel_link_server_links_accepted_total"));
}

// HEAD is accepted beside GET, "/metrics/x" shows that a longer path does not match, and POST on
// the right path gets 405 instead of 404.
TEST_F(LinkServerOpsTest, MetricsPageAnswersGetOfItsPathOnly) {
  StartServer();
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"GET", "/metrics", 200}, {"HEAD", "/metrics", 200}, {"GET", "/", 404},
      {"GET", "/metrics/x", 404}, {"POST", "/metrics", 405},
  };
  for (const Case& c : cases) {
    HttpReply reply = HttpRequest(metrics_port_, c.method, c.path);
    EXPECT_EQ(c.status, reply.status) << c.method << " " << c.path;
    if (c.status == 200) {
      EXPECT_NE(std::string::npos, reply.head.find("text/plain; version=0.0.4")) << reply.head;
    }
  }
}

TEST_F(LinkServerOpsTest, MetricsPortThatCannotBeServedIsRefused) {
  // A port something else holds.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  ASSERT_EQ(0, listen(holder, 1));
  socklen_t len = sizeof(addr);
  // The bind was to port 0, so the kernel chose the port; this reads it back into `addr`.
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string taken = std::to_string(ntohs(addr.sin_port));
  struct Case {
    std::string port;
    int status;
    const char* says;
  };
  // 65536 is one above the highest port and "x" is no number, so both are option errors with
  // status 2. The taken port is a valid value that fails only when it is opened, with status 1.
  const Case cases[] = {
      {"65536", 2, "--metrics"}, {"x", 2, "--metrics"}, {taken, 1, "cannot serve metrics"}};
  for (const Case& c : cases) {
    RunResult run = RunProgram(LinkServerPath(), {"--port", "0", "--quiet", "--metrics", c.port});
    EXPECT_EQ(c.status, run.status) << c.port;
    EXPECT_NE(std::string::npos, run.err.find(c.says)) << run.err;
  }
  // The holder is closed only after the loop, because the last case needs its port still taken.
  close(holder);
}

TEST_F(LinkServerOpsTest, StopSignalsCloseEveryLinkAndExitZero) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    // The signal number in the name gives each round its own log, so the second round does not
    // count the first one's events.
    const std::string log = dir_.File("wire-" + std::to_string(signal) + ".jsonl");
    StartServer({"--threads", "2", "--log", log});
    std::vector<std::unique_ptr<LinkTestClient>> clients;
    for (const char* account : {"alice", "bob", "carol"}) clients.push_back(Client(account));
    ASSERT_EQ(0, kill(server_->pid(), signal));
    for (auto& client : clients) EXPECT_TRUE(client->WaitClosed()) << "a link stayed open";
    // Waiting for the exit before reading the log ensures that the drain and close lines have been
    // written.
    EXPECT_EQ(0, server_->Wait(10000)) << "no clean exit";
    std::vector<Json::Value> drain = Events(log, "drain");
    ASSERT_EQ(1u, drain.size());
    EXPECT_EQ(signal == SIGTERM ? "SIGTERM" : "SIGINT", drain[0]["signal"].asString());
    size_t shut = 0;
    for (const Json::Value& close : Events(log, "close")) {
      // The comparison adds 1 for each close with this reason; three clients must give 3.
      shut += close["reason"].asString() == "shutdown";
    }
    EXPECT_EQ(3u, shut);
  }
}

TEST_F(LinkServerOpsTest, HangUpReopensTheWireLogForRotation) {
  const std::string log = dir_.File("wire.jsonl");
  StartServer({"--log", log});
  auto before = Client("alice");
  // A rename does not affect the file the server holds open, so its lines go on to "wire.jsonl.1"
  // until it opens the old name again.
  ASSERT_EQ(0, std::rename(log.c_str(), (log + ".1").c_str()));
  ASSERT_EQ(0, kill(server_->pid(), SIGHUP));
  bool reopened = false;
  for (int i = 0; i < 500 && !reopened; ++i) {
    // The event is looked for under the original name, so finding it proves that a new file exists
    // there. The wait is up to 500 pauses of 10 ms, five seconds.
    reopened = !Events(log, "log-reopened").empty();
    if (!reopened) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(reopened) << "no new log file after SIGHUP";
  // Bob connects only after the reopening was seen; earlier, his lines could still land in the
  // renamed file.
  auto after = Client("bob");
  // The new link's lines go to the new file only; the old file kept its own.
  EXPECT_EQ(1u, Events(log, "open").size());
  EXPECT_EQ(1u, Events(log + ".1", "open").size());
  EXPECT_EQ(1u, Events(log, "login").size());
  EXPECT_EQ("bob", Events(log, "login")[0]["account"].asString());
}

TEST_F(LinkServerOpsTest, HangUpWithoutALogFileKeepsServing) {
  // SIGHUP's default would end the process.
  for (const std::vector<std::string>& log :
       {std::vector<std::string>{}, std::vector<std::string>{"--log", "-"}}) {
    StartServer(log);
    ASSERT_EQ(0, kill(server_->pid(), SIGHUP));
    auto alice = Client("alice");
    EXPECT_EQ(1, Scrape().Get("vel_link_server_logins_total"));
    // Each round stops its server before the next StartServer. The login count is 1 in both rounds
    // because each has a new process.
    EXPECT_EQ(0, server_->Stop(SIGTERM));
  }
}

}  // namespace
}  // namespace tools_test
