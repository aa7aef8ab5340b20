// vel_mosquitto_load: the MQTT anchor for vel_load. N libmosquitto clients
// over M topics, every client subscribed to its topic (QoS 1, no echo of
// its own messages) and publishing to it at QoS 1, all driven from one
// thread: each client's socket in one poll set, mosquitto_loop_read,
// _write and _misc called per client. Reports PUBACKs/s, deliveries/s and
// send-to-PUBACK latency in vel_load's summary shape. It starts no broker.

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/command_line.h"
#include "load/load_summary.h"
#include "load/system_limits.h"

namespace {

constexpr int kKeepAliveSeconds = 60;
// Bounds the sleep in Drive, so Run looks at the rate, the deadlines and the signals again about
// every 10 ms even when no socket is active.
constexpr int kPollMs = 10;
constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kMiscEveryNs = kNsPerSecond / 10;
// Once every message is answered, deliveries that stop coming for this
// long are not waited for any more.
constexpr int64_t kDeliveryQuietNs = kNsPerSecond;
// Holds even when the window is 0 (no limit). MQTT message ids are 16 bits wide, so staying well
// under 65535 keeps the ids in one client's inflight list distinct, which the lookup in OnPublish
// relies on.
constexpr uint64_t kMaxWindow = 30000;

const char kUsage[] =
    "Usage: vel_mosquitto_load --server HOST:PORT [options]\n"
    "N MQTT clients over M topics against a running broker, one thread: each\n"
    "subscribes to its topic and publishes to it at QoS 1. Prints PUBACKs/s,\n"
    "deliveries/s and send-to-PUBACK latency like vel_load.\n"
    "\n"
    "  --server HOST:PORT   the broker (required)\n"
    "  --clients N          clients (default 100; alias --links); client i uses\n"
    "                       topic vel_load/i % M\n"
    "  --topics M           topics (default 10; alias --rooms)\n"
    "  --rate R             publish R messages/s over all clients (open loop)\n"
    "  --window W           messages in flight per client (default 1; with --rate\n"
    "                       no limit unless given)\n"
    "  --duration S         seconds of publishing\n"
    "  --messages K         messages in total (with neither, 10 seconds)\n"
    "  --size B             payload bytes (default 16)\n"
    "  --senders N          only the first N clients publish (default all; 0: none)\n"
    "  --idle S             hold every client connected and idle S seconds first\n"
    "  --server-pid PID     sample the broker's CPU time and resident memory from\n"
    "                       /proc (start, connected, after the idle hold, end)\n"
    "  --connect-timeout S  seconds for every client to connect and subscribe\n"
    "                       (default 60)\n"
    "  --drain S            seconds to wait for answers after publishing (default 10)\n"
    "  --json               the summary as one JSON object on stdout\n"
    "  --quiet              no progress lines on stderr\n"
    "  --version, --help\n";

// Written by the signal handler, hence the type. The first signal ends publishing and lets the run
// drain; a second one, or a first one while clients still connect, leaves the loop in Run.
// Counting stops at 2.
volatile sig_atomic_t g_interrupts = 0;
void OnInterrupt(int) {
  if (g_interrupts < 2) g_interrupts = g_interrupts + 1;
}

int64_t NowNs() {
  timespec ts{};
  // The monotonic clock does not jump when the wall clock is set, so latencies and deadlines stay
  // right.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

double Seconds(int64_t ns) { return static_cast<double>(ns) / kNsPerSecond; }

// Zero in rate, duration, messages and server_pid means the option was not given; main relies on
// that when it fills in defaults.
struct Options {
  std::string host;
  int port = 0;
  uint32_t clients = 100;
  uint32_t topics = 10;
  double rate = 0;
  uint32_t window = 1;
  bool window_given = false;
  double duration = 0;
  uint64_t messages = 0;
  uint32_t size = 16;
  double connect_timeout = 60;
  double drain = 10;
  uint32_t senders = UINT32_MAX;
  double idle = 0;
  int server_pid = 0;
  bool json = false;
  bool quiet = false;
};

class Load;

// One MQTT client and how far it has come: connected is set by the CONNACK, ready by the SUBACK.
// dead is set in Lost and never cleared; Drive and CanPublish skip such a client. libmosquitto
// holds a pointer to this struct as its user data, so it must not move once mosquitto_new has been
// called.
struct Client {
  Load* load = nullptr;
  mosquitto* mosq = nullptr;
  uint32_t index = 0;
  bool connected = false;
  bool ready = false;  // subscribed
  bool dead = false;
  std::deque<std::pair<int, int64_t>> inflight;  // message id, send time
  uint64_t next_message = 0;
};

// The whole run on the calling thread; the libmosquitto callbacks come
// from inside the loop calls made here.
class Load {
 public:
  explicit Load(const Options& o) : o_(o) {}
  ~Load();
  int Run();

  void OnConnect(Client* c, int rc);
  void OnSubscribe(Client* c);
  void OnPublish(Client* c, int mid);
  void OnMessage(Client* c, const mosquitto_message* message);

 private:
  bool CanPublish(const Client& c) const;
  void Publish(Client* c);
  void PublishDue(int64_t now);
  void StartPublishing(int64_t now);
  void Lost(Client* c, const char* why);
  void Drive(int64_t now);
  void Progress(int64_t now);
  vel_load::LoadSummary Summary() const;
  void Note(const std::string& why) {
    if (first_error_.empty()) first_error_ = why;
  }

  // A reference, so the Options must outlive the Load.
  const Options& o_;
  std::vector<Client> clients_;
  // Subscribed clients per topic, the sender included; OnPublish works out the expected deliveries
  // from it.
  std::vector<uint32_t> ready_by_topic_;
  std::string payload_;
  bool publishing_ = false;
  bool done_publishing_ = false;
  // Messages that may still be sent. The maximum stands for no limit and is not counted down.
  uint64_t budget_ = UINT64_MAX;
  double rate_ = 0;
  uint64_t rate_sent_ = 0;
  // The client whose turn is next at a fixed rate. It is kept between calls so that the load goes
  // round all clients and does not restart at the first.
  size_t cursor_ = 0;
  // The sum of the inflight sizes over all clients. Publish, OnPublish and Lost must change both
  // together, because Run ends windowed publishing when this reaches 0.
  uint64_t inflight_ = 0;

  int64_t start_ns_ = 0;
  int64_t send_start_ns_ = 0;
  int64_t send_end_ns_ = 0;
  int64_t last_misc_ns_ = 0;
  uint64_t ready_ = 0;
  uint64_t failed_ = 0;
  uint64_t sent_ = 0;
  uint64_t acked_ = 0;
  uint64_t deliveries_ = 0;
  uint64_t own_deliveries_ = 0;
  uint64_t expected_ = 0;
  uint64_t lost_ = 0;
  // Unanswered messages of clients that were lost. The drain counts them as settled, since no
  // PUBACK can come for them.
  uint64_t abandoned_ = 0;
  int64_t last_ready_ns_ = 0;
  int64_t last_ack_ns_ = 0;
  int64_t last_delivery_ns_ = 0;
  int64_t last_progress_ns_ = 0;
  uint64_t progress_acked_ = 0;
  uint64_t progress_deliveries_ = 0;
  vel_load::ProcessSample server_start_;
  vel_load::ProcessSample server_logged_in_;
  vel_load::ProcessSample server_idle_end_;
  vel_load::LatencyHistogram latency_;
  std::string first_error_;
};

Client* Of(void* user) { return static_cast<Client*>(user); }

Load::~Load() {
  for (Client& c : clients_) {
    if (c.mosq == nullptr) continue;
    if (c.connected && !c.dead) mosquitto_disconnect(c.mosq);
    mosquitto_destroy(c.mosq);
  }
}

std::string Topic(const Options& o, uint32_t index) {
  // With 10 topics, client 23 uses vel_load/3, the same as clients 3 and 13.
  return "vel_load/" + std::to_string(index % o.topics);
}

// Second step of a client's start: the CONNACK leads to the subscription, and only the SUBACK
// makes the client ready to publish.
void Load::OnConnect(Client* c, int rc) {
  if (rc != 0) {
    Lost(c, "connection refused by the broker");
    return;
  }
  c->connected = true;
  const std::string topic = Topic(o_, c->index);
  // No local: like a chatroom, a client does not get its own messages back.
  if (mosquitto_subscribe_v5(c->mosq, nullptr, topic.c_str(), 1, MQTT_SUB_OPT_NO_LOCAL,
                             nullptr) != MOSQ_ERR_SUCCESS) {
    Lost(c, "subscribe failed");
  }
}

void Load::OnSubscribe(Client* c) {
  // Counts a client once, even if the callback comes again; ready_ and the topic's count would
  // otherwise be too high.
  if (c->ready) return;
  c->ready = true;
  ++ready_;
  ++ready_by_topic_[c->index % o_.topics];
  last_ready_ns_ = NowNs();
}

// Matches a PUBACK to its send by message id. The callback runs inside the loop calls of Drive, on
// the thread that publishes, so Publish has already stored the entry. An id that is not in the
// list is ignored.
void Load::OnPublish(Client* c, int mid) {
  const int64_t now = NowNs();
  auto it = std::find_if(c->inflight.begin(), c->inflight.end(),
                         [mid](const std::pair<int, int64_t>& e) { return e.first == mid; });
  if (it == c->inflight.end()) return;
  // Whole microseconds, the rest cut off: 1234567 ns is recorded as 1234.
  latency_.Add(static_cast<uint64_t>(now - it->second) / 1000);
  c->inflight.erase(it);
  --inflight_;
  ++acked_;
  const uint32_t others = ready_by_topic_[c->index % o_.topics];
  // Each answered message should reach every subscriber of the topic but its sender: 9 deliveries
  // with 10 clients ready. Counting at the PUBACK means that unanswered messages raise no
  // expectation. The test for 0 keeps the unsigned subtraction from wrapping.
  expected_ += others > 0 ? others - 1 : 0;
  last_ack_ns_ = now;
  // In window mode the answer itself triggers the next send, which keeps the window full without a
  // pass over all clients. At a fixed rate PublishDue does the sending instead.
  if (publishing_ && rate_ == 0 && CanPublish(*c)) Publish(c);
}

void Load::OnMessage(Client* c, const mosquitto_message* message) {
  // The payload starts with the sender's index: an echo of one's own
  // message (a broker ignoring "no local") is not a delivery.
  const char* text = static_cast<const char*>(message->payload);
  // Reads the digits up to the first other character: "23-7-xxxx" gives 23. The length is checked
  // first because a payload has no terminating zero.
  uint32_t from = 0;
  for (int k = 0; k < message->payloadlen && text[k] >= '0' && text[k] <= '9'; ++k) {
    from = from * 10 + static_cast<uint32_t>(text[k] - '0');
  }
  if (from == c->index) {
    ++own_deliveries_;
    return;
  }
  ++deliveries_;
  last_delivery_ns_ = NowNs();
}

bool Load::CanPublish(const Client& c) const {
  // A window of 0 lifts the user's limit but not kMaxWindow. Only indexes below senders publish;
  // the other clients just receive.
  return c.ready && !c.dead && c.index < o_.senders && budget_ > 0 && (o_.window == 0 || c.inflight.size() < o_.window) &&
         c.inflight.size() < kMaxWindow;
}

void Load::Publish(Client* c) {
  // The sender's index and a count lead the payload (even past --size).
  char head[48];
  // Client 3's first message at size 16 is "3-0-" and twelve x. The longest head is 10 + 1 + 20 +
  // 1 characters and the zero, 33 in all, so 48 is enough.
  std::snprintf(head, sizeof(head), "%" PRIu32 "-%" PRIu64 "-", c->index, c->next_message++);
  payload_ = head;
  if (payload_.size() < o_.size) payload_.append(o_.size - payload_.size(), 'x');
  int mid = 0;
  const std::string topic = Topic(o_, c->index);
  // Taken before the library call, so the latency includes the time the library needs to queue or
  // write the message.
  const int64_t now = NowNs();
  // The last two arguments are QoS 1, without which no PUBACK would come, and no retain. On
  // failure the client is marked dead, which also ends the loops that go on while CanPublish
  // holds.
  if (mosquitto_publish(c->mosq, &mid, topic.c_str(), static_cast<int>(payload_.size()),
                        payload_.data(), 1, false) != MOSQ_ERR_SUCCESS) {
    Lost(c, "publish failed");
    return;
  }
  c->inflight.emplace_back(mid, now);
  ++inflight_;
  ++sent_;
  if (budget_ != UINT64_MAX) --budget_;
}

void Load::PublishDue(int64_t now) {
  // Worked out from the whole time since the start, not from the last call, so a late pass catches
  // up: 2.5 s at 1000/s makes 2500 due, and if 2480 have gone out, 20 go now.
  const uint64_t due = static_cast<uint64_t>(Seconds(now - send_start_ns_) * rate_);
  size_t skipped = 0;
  while (rate_sent_ < due && budget_ > 0 && skipped < clients_.size()) {
    Client& c = clients_[cursor_];
    cursor_ = (cursor_ + 1) % clients_.size();
    if (!CanPublish(c)) {
      // Counts clients in a row that cannot publish. After a full lap without a send the loop
      // gives up, and the messages stay due for the next call.
      ++skipped;
      continue;
    }
    skipped = 0;
    Publish(&c);
    ++rate_sent_;
  }
}

void Load::StartPublishing(int64_t now) {
  publishing_ = true;
  send_start_ns_ = now;
  // Duration and message count may both be given; whichever runs out first ends the publishing.
  if (o_.duration > 0) send_end_ns_ = now + static_cast<int64_t>(o_.duration * kNsPerSecond);
  if (o_.messages != 0) budget_ = o_.messages;
  rate_ = o_.rate;
  if (rate_ == 0) {
    // Fills each window once; after that OnPublish refills it. A small budget goes to the first
    // clients: 5 messages with a window of 2 give clients 0 and 1 two each and client 2 one.
    for (Client& c : clients_) {
      while (CanPublish(c)) Publish(&c);
    }
  }
}

// Takes a client out of the run, once. One that was ready counts as lost and stays in ready_; one
// that was not counts as failed. Run waits for ready_ + failed_ to reach the number of clients, so
// a start that fails has to end up here.
void Load::Lost(Client* c, const char* why) {
  if (c->dead) return;
  c->dead = true;
  if (c->ready) {
    ++lost_;
    // Must come before the list is cleared. With 100 sent, 97 acknowledged and 3 abandoned, the
    // drain sees everything settled.
    abandoned_ += c->inflight.size();
    inflight_ -= c->inflight.size();
  } else {
    ++failed_;
  }
  c->inflight.clear();
  Note("client " + std::to_string(c->index) + ": " + why);
}

// One poll over every client's socket, then the loop calls each needs.
void Load::Drive(int64_t now) {
  std::vector<pollfd> fds;
  // Runs parallel to fds: owners[k] has the socket in fds[k]. Clients without a usable socket are
  // left out, so k is not a client index.
  std::vector<Client*> owners;
  fds.reserve(clients_.size());
  for (Client& c : clients_) {
    if (c.mosq == nullptr || c.dead) continue;
    const int fd = mosquitto_socket(c.mosq);
    if (fd < 0) continue;
    short events = POLLIN;
    // Asked for only when output is waiting. An idle socket is nearly always writable, and poll
    // would then return at once on every pass.
    if (mosquitto_want_write(c.mosq)) events |= POLLOUT;
    fds.push_back(pollfd{fd, events, 0});
    owners.push_back(&c);
  }
  // A signal also ends poll this way. revents is not valid then, so nothing is read, and Run
  // checks the interrupt count next.
  if (poll(fds.data(), fds.size(), kPollMs) < 0) return;
  for (size_t k = 0; k < fds.size(); ++k) {
    Client* c = owners[k];
    // Hang-ups and errors go through the read as well, so that the library finds the failure and
    // the client is marked lost.
    if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
        mosquitto_loop_read(c->mosq, 1) != MOSQ_ERR_SUCCESS) {
      Lost(c, "connection lost");
      continue;
    }
    // Asks the library again and does not look for POLLOUT, because callbacks in the read above
    // may have queued a subscription or new messages. They go out in this pass. Those callbacks
    // may also have marked the client dead.
    if (!c->dead && mosquitto_want_write(c->mosq) &&
        mosquitto_loop_write(c->mosq, 1) != MOSQ_ERR_SUCCESS) {
      Lost(c, "write failed");
    }
  }
  // mosquitto_loop_misc does the library's timed work, such as keep-alive pings. Ten times a
  // second is ample for a 60 s keep-alive and spares a call per client on each pass.
  if (now - last_misc_ns_ >= kMiscEveryNs) {
    last_misc_ns_ = now;
    for (Client& c : clients_) {
      if (c.mosq != nullptr && !c.dead) mosquitto_loop_misc(c.mosq);
    }
  }
}

void Load::Progress(int64_t now) {
  const double span = Seconds(now - last_progress_ns_);
  if (!o_.quiet) {
    std::fprintf(stderr,
                 "vel_mosquitto_load %6.1f s  ready %" PRIu64 "/%u (%" PRIu64
                 " failed)  sent %" PRIu64 "  acked %" PRIu64 " (%.0f/s)  deliveries %" PRIu64
                 " (%.0f/s)\n",
                 Seconds(now - start_ns_), ready_, o_.clients, failed_, sent_, acked_,
                 vel_load::PerSecond(acked_ - progress_acked_, span), deliveries_,
                 vel_load::PerSecond(deliveries_ - progress_deliveries_, span));
  }
  // Moved on even when quiet, so the rates always cover the time since the last call.
  progress_acked_ = acked_;
  progress_deliveries_ = deliveries_;
  last_progress_ns_ = now;
}

int Load::Run() {
  mosquitto_lib_init();
  ready_by_topic_.assign(o_.topics, 0);
  // Sized once, before any client's address goes to libmosquitto. Growing the vector later would
  // leave the library with dangling pointers.
  clients_.resize(o_.clients);
  server_start_ = vel_load::SampleProcess(o_.server_pid);
  start_ns_ = NowNs();
  last_progress_ns_ = start_ns_;
  for (uint32_t i = 0; i < o_.clients; ++i) {
    Client& c = clients_[i];
    c.load = this;
    c.index = i;
    const std::string id = "vel-load-" + std::to_string(i);
    // The id must be unique on the broker: MQTT has it drop the older connection when a second one
    // arrives with the same id, so two runs at a time would push each other out. The second
    // argument asks for a clean session, with nothing left over from an earlier run.
    c.mosq = mosquitto_new(id.c_str(), true, &c);
    if (c.mosq == nullptr) {
      Lost(&c, "mosquitto_new failed");
      continue;
    }
    // Has to precede the connect. The no-local option in OnConnect exists only in MQTT 5.
    mosquitto_int_option(c.mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    // The window is ours to keep; the library's own limit stays out of it.
    mosquitto_max_inflight_messages_set(c.mosq, 0);
    // The library takes plain C function pointers, so the lambdas capture nothing and find the
    // client, and through it the Load, in the user pointer.
    mosquitto_connect_callback_set(c.mosq, [](mosquitto*, void* u, int rc) {
      Of(u)->load->OnConnect(Of(u), rc);
    });
    mosquitto_subscribe_callback_set(c.mosq, [](mosquitto*, void* u, int, int, const int*) {
      Of(u)->load->OnSubscribe(Of(u));
    });
    mosquitto_publish_callback_set(c.mosq, [](mosquitto*, void* u, int mid) {
      Of(u)->load->OnPublish(Of(u), mid);
    });
    mosquitto_message_callback_set(c.mosq, [](mosquitto*, void* u, const mosquitto_message* m) {
      Of(u)->load->OnMessage(Of(u), m);
    });
    // A blocking TCP connect (the loop without a thread of its own needs
    // it); the CONNACK comes through the poll loop.
    if (mosquitto_connect(c.mosq, o_.host.c_str(), o_.port, kKeepAliveSeconds) !=
        MOSQ_ERR_SUCCESS) {
      Lost(&c, "connect failed");
      continue;
    }
    // Keep CONNACKs flowing while the rest connect.
    if (i % 64 == 63) Drive(NowNs());
  }

  // The stages only move forward. Each pass of the loop drives the sockets first and then decides
  // on the counts that the callbacks have just changed.
  enum class Stage { kConnecting, kPublishing, kDraining } stage = Stage::kConnecting;
  int64_t drain_start = 0;
  int64_t idle_end = 0;
  for (;;) {
    const int64_t now = NowNs();
    Drive(now);
    if (g_interrupts >= 2 || (g_interrupts == 1 && stage == Stage::kConnecting)) break;
    if (now - last_progress_ns_ >= kNsPerSecond) Progress(now);
    if (stage == Stage::kConnecting) {
      if (ready_ + failed_ >= o_.clients) {
        if (ready_ == 0) break;
        // Still 0 only on the first pass with every client settled, so this sample is taken once.
        // Without --idle the hold ends at once.
        if (idle_end == 0) {
          server_logged_in_ = vel_load::SampleProcess(o_.server_pid);
          idle_end = now + static_cast<int64_t>(o_.idle * kNsPerSecond);
        }
        // Goes round through Drive, so pings keep the idle connections open during the hold.
        if (now < idle_end) continue;
        server_idle_end_ = vel_load::SampleProcess(o_.server_pid);
        StartPublishing(now);
        stage = Stage::kPublishing;
      } else if (Seconds(now - start_ns_) >= o_.connect_timeout) {
        for (Client& c : clients_) {
          // Turns the stragglers into failures. The next pass then finds every client settled and
          // starts with those that are ready.
          if (!c.ready) Lost(&c, "not subscribed before the connect time-out");
        }
      }
      continue;
    }
    if (stage == Stage::kPublishing) {
      if (rate_ > 0) PublishDue(now);
      // Publishing ends on a signal, when the messages are used up or when the time is over. In
      // window mode it also ends once nothing is in flight: OnPublish refills at once, so that
      // means no client is able to send, as with --senders 0.
      if (g_interrupts == 1 || budget_ == 0 || (send_end_ns_ != 0 && now >= send_end_ns_) ||
          (rate_ == 0 && inflight_ == 0)) {
        // Keeps OnPublish from sending again on answers that arrive during the drain.
        publishing_ = false;
        stage = Stage::kDraining;
        drain_start = now;
      }
      continue;
    }
    const bool answered = acked_ + abandoned_ >= sent_;
    // The quiet time runs from the later of the last delivery and the last PUBACK. Either can be
    // newer than now, which was read before Drive; the signed difference is then negative and does
    // not count as quiet.
    const bool delivered = deliveries_ >= expected_ ||
                           now - std::max(last_delivery_ns_, last_ack_ns_) >= kDeliveryQuietNs;
    if ((answered && delivered) || Seconds(now - drain_start) >= o_.drain) break;
  }

  vel_load::LoadSummary s = Summary();
  if (o_.server_pid != 0) {
    s.server_pid = o_.server_pid;
    s.idle_seconds = o_.idle;
    s.server_start = server_start_;
    s.server_logged_in = server_logged_in_;
    s.server_idle_end = server_idle_end_;
    // Sampled while the surviving clients are still connected; the destructor closes them later.
    s.server_end = vel_load::SampleProcess(o_.server_pid);
  }
  // With --json the readable summary moves to stderr, so that stdout carries only the JSON object.
  if (!o_.quiet || !o_.json) vel_load::PrintSummary(s, o_.json ? stderr : stdout);
  if (o_.json) std::printf("%s\n", vel_load::SummaryJson(s).c_str());
  if (!first_error_.empty()) std::fprintf(stderr, "vel_mosquitto_load: first failure: %s\n",
                                          first_error_.c_str());
  if (own_deliveries_ != 0) {
    std::fprintf(stderr, "vel_mosquitto_load: %" PRIu64 " echoes of own messages (not counted)\n",
                 own_deliveries_);
  }
  std::fflush(stdout);
  // Success needs every client subscribed, every message acknowledged and no client lost. Missing
  // deliveries are reported but do not change the exit code.
  return s.logged_in == o_.clients && s.unanswered == 0 && s.links_lost == 0 ? 0 : 1;
}

vel_load::LoadSummary Load::Summary() const {
  vel_load::LoadSummary s;
  s.tool = "vel_mosquitto_load";
  s.mode = o_.rate > 0 ? "rate" : "window";
  s.link_word = "clients";
  s.room_word = "topics";
  s.links = o_.clients;
  s.rooms = o_.topics;
  s.threads = 1;
  s.window = o_.window;
  s.rate = o_.rate;
  s.size = o_.size;
  s.senders = o_.senders;
  s.logged_in = ready_;
  // Includes clients that were still connecting when a signal ended the run, which failed_ does
  // not count.
  s.login_failed = o_.clients - ready_;
  if (last_ready_ns_ > 0) s.login_seconds = Seconds(last_ready_ns_ - start_ns_);
  s.sent = sent_;
  s.acked = acked_;
  s.unanswered = sent_ - std::min(sent_, acked_);
  s.deliveries = deliveries_;
  s.deliveries_expected = expected_;
  s.links_lost = lost_;
  // Runs from the start of publishing to the last PUBACK, so waiting for late answers counts too.
  // It stays unset when nothing was answered.
  if (send_start_ns_ != 0 && last_ack_ns_ > send_start_ns_) {
    s.send_seconds = Seconds(last_ack_ns_ - send_start_ns_);
  }
  if (send_start_ns_ != 0 && last_delivery_ns_ > send_start_ns_) {
    s.delivery_seconds = Seconds(last_delivery_ns_ - send_start_ns_);
  }
  s.latency.Merge(latency_);
  return s;
}

// Rates and times: above 0 and at most ten million, as vel_load takes them.
bool ParsePositive(const std::string& text, double* value) {
  return toolcli::ParsePositive(text, 1e7, value);
}

toolcli::ValueSetter Count(uint32_t* field, uint64_t min, uint64_t max) {
  return toolcli::Unsigned32(field, min, max);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string server;
  using Setter = std::function<bool(const std::string&)>;
  const std::map<std::string, Setter> options = {
      {"--server",
       [&](const std::string& v) {
         server = v;
         return toolcli::ValidHostPort(v);
       }},
      {"--clients", Count(&o.clients, 1, 1000000)},
      {"--links", Count(&o.clients, 1, 1000000)},
      {"--topics", Count(&o.topics, 1, 1000000)},
      {"--rooms", Count(&o.topics, 1, 1000000)},
      {"--rate", [&](const std::string& v) { return ParsePositive(v, &o.rate); }},
      {"--window",
       [&, set = Count(&o.window, 0, kMaxWindow)](const std::string& v) {
         // Tells an explicit --window 1 from the default of 1: with --rate only the default is
         // lifted to no limit.
         o.window_given = true;
         return set(v);
       }},
      {"--duration", [&](const std::string& v) { return ParsePositive(v, &o.duration); }},
      {"--messages",
       [&](const std::string& v) {
         // 0 is refused because it stands for "not given" further down.
         return toolcli::ParseUnsigned(v, UINT64_MAX, &o.messages) && o.messages > 0;
       }},
      {"--size", Count(&o.size, 0, 1u << 20)},
      {"--senders", Count(&o.senders, 0, 1000000)},
      {"--idle", [&](const std::string& v) { return ParsePositive(v, &o.idle); }},
      {"--server-pid",
       [&](const std::string& v) {
         uint64_t pid = 0;
         if (!toolcli::ParseUnsigned(v, INT32_MAX, &pid) || pid == 0) return false;
         o.server_pid = static_cast<int>(pid);
         return true;
       }},
      {"--connect-timeout",
       [&](const std::string& v) { return ParsePositive(v, &o.connect_timeout); }},
      {"--drain", [&](const std::string& v) { return ParsePositive(v, &o.drain); }},
  };
  bool help = false;
  bool version = false;
  const std::map<std::string, bool*> flags = {{"--help", &help},
                                              {"--version", &version},
                                              {"--json", &o.json},
                                              {"--quiet", &o.quiet}};
  std::string error;
  if (!toolcli::ParseCommandLine(argc, argv, flags, options, &error)) {
    std::fprintf(stderr, "vel_mosquitto_load: %s\nTry vel_mosquitto_load --help.\n",
                 error.c_str());
    return 2;
  }
  // Comes before the check for --server, so --help and --version work alone.
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (version) {
    std::printf("vel_mosquitto_load %s\n", VEL_TOOLS_VERSION);
    return 0;
  }
  if (server.empty()) error = "give the broker with --server HOST:PORT";
  else if (o.topics > o.clients) error = "--topics is more than --clients";
  else if (o.window == 0 && o.rate == 0) error = "--window 0 (no limit) needs --rate";
  if (!error.empty()) {
    std::fprintf(stderr, "vel_mosquitto_load: %s\nTry vel_mosquitto_load --help.\n",
                 error.c_str());
    return 2;
  }
  // Splits at the last colon: "localhost:1883" gives localhost and 1883.
  const size_t colon = server.rfind(':');
  o.host = server.substr(0, colon);
  o.port = std::atoi(server.c_str() + colon + 1);
  if (o.rate > 0 && !o.window_given) o.window = 0;
  // Brings the default of UINT32_MAX down to the real number, which the summary then shows.
  o.senders = std::min(o.senders, o.clients);
  if (o.duration == 0 && o.messages == 0) o.duration = 10;

  // libmosquitto keeps a socket pair per client beside its connection.
  constexpr uint32_t kFilesPerClient = 3;
  if (!vel_load::RaiseFileLimit(o.clients, 1, "vel_mosquitto_load", "--clients", &error,
                                kFilesPerClient)) {
    std::fprintf(stderr, "vel_mosquitto_load: %s\n", error.c_str());
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A write to a connection the broker has closed then returns an error, which costs one client
  // and not the whole process.
  signal(SIGPIPE, SIG_IGN);
  int code = 0;
  {
    // The inner block destroys the Load, and with it every mosquitto handle, before the library is
    // cleaned up below.
    Load load(o);
    code = load.Run();
  }
  mosquitto_lib_cleanup();
  return code;
}
