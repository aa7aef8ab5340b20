// The coordinator: starts the reactors, moves the run through its phases,
// prints progress once a second and the summary at the end.

#include "load/load_run.h"

#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "load/load_reactor.h"
#include "load/load_summary.h"

namespace vel_load {

namespace {

// The coordinator polls at this interval rather than being woken, so a settled login, an interrupt
// or the end of the drain is noticed up to about one tick late.
constexpr auto kTick = std::chrono::milliseconds(20);
constexpr int64_t kNsPerSecond = 1000000000;
// Once every message is answered, deliveries that stop coming for this
// long are not waited for any more.
constexpr int64_t kDeliveryQuietNs = kNsPerSecond;

// Number of interrupts seen, capped at 2. It is a volatile sig_atomic_t, the type a signal handler
// may write while the polling loop in Run reads it.
volatile std::sig_atomic_t g_interrupts = 0;

double Seconds(int64_t ns) { return static_cast<double>(ns) / kNsPerSecond; }

// Sums of every reactor's counters at one moment.
struct Totals {
  uint64_t logged_in = 0;
  uint64_t login_failed = 0;
  uint64_t sent = 0;
  uint64_t acked = 0;
  uint64_t refused = 0;
  uint64_t abandoned = 0;
  uint64_t deliveries = 0;
  uint64_t expected = 0;
  uint64_t lost = 0;
  int64_t last_login_ns = 0;
  int64_t last_ack_ns = 0;
  int64_t last_delivery_ns = 0;
  // The two flags start true because Sum ANDs them over the reactors: one reactor still busy makes
  // the total false.
  bool settled = true;
  bool done_sending = true;
};

Totals Sum(const std::vector<std::unique_ptr<Reactor>>& reactors) {
  Totals t;
  for (const auto& r : reactors) {
    const ReactorCounters& c = r->counters();
    constexpr auto kRelaxed = std::memory_order_relaxed;
    t.logged_in += c.logged_in.load(kRelaxed);
    t.login_failed += c.login_failed.load(kRelaxed);
    t.sent += c.sent.load(kRelaxed);
    t.acked += c.acked.load(kRelaxed);
    t.refused += c.refused.load(kRelaxed);
    t.abandoned += c.abandoned.load(kRelaxed);
    t.deliveries += c.deliveries.load(kRelaxed);
    t.expected += c.expected.load(kRelaxed);
    t.lost += c.lost.load(kRelaxed);
    // Time stamps are combined by maximum, not added: they all come from MonotonicNs, so the
    // largest is the latest event on any reactor. Zero means it has not happened.
    t.last_login_ns = std::max(t.last_login_ns, c.last_login_ns.load(kRelaxed));
    t.last_ack_ns = std::max(t.last_ack_ns, c.last_ack_ns.load(kRelaxed));
    t.last_delivery_ns = std::max(t.last_delivery_ns, c.last_delivery_ns.load(kRelaxed));
    // Acquire pairs with the release store in Reactor::Settle. Once settled is seen, the reactor's
    // plain online_by_room vector can be read from this thread, which PublishSendPhase relies on.
    t.settled = t.settled && c.settled.load(std::memory_order_acquire);
    t.done_sending = t.done_sending && c.done_sending.load(std::memory_order_acquire);
  }
  return t;
}

bool Resolve(const LoadOptions& o, RunShared* shared, std::string* error) {
  shared->endpoints.clear();
  // Endpoints are pushed in the order of options.servers, because Reactor::Open indexes them with
  // ServerOf.
  for (const ServerAddress& server : o.servers) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(server.port);
    const int rc = getaddrinfo(server.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
      *error = "cannot resolve " + server.host + ": " + gai_strerror(rc);
      return false;
    }
    RunShared::Endpoint endpoint;
    // Only the first address found is kept, and a failed connect does not try another. The bytes
    // are copied into a sockaddr_storage, so the list can be freed right after.
    std::memcpy(&endpoint.address, found->ai_addr, found->ai_addrlen);
    endpoint.size = found->ai_addrlen;
    freeaddrinfo(found);
    shared->endpoints.push_back(endpoint);
  }
  return true;
}

// Every sampled process at one moment.
std::vector<ProcessSample> SampleAll(const std::vector<int>& pids) {
  // One sample per pid, in the order given, so that index k means the same process in every set of
  // samples.
  std::vector<ProcessSample> samples;
  for (int pid : pids) samples.push_back(SampleProcess(pid));
  return samples;
}

// The processes' figures added up; ok only when every one was read.
ProcessSample SumOf(const std::vector<ProcessSample>& samples) {
  ProcessSample sum;
  // No samples gives ok = false. After a failed read the sums still hold what the other samples
  // reported, so ok has to be looked at before the figures.
  sum.ok = !samples.empty();
  for (const ProcessSample& s : samples) {
    sum.ok = sum.ok && s.ok;
    sum.cpu_seconds += s.cpu_seconds;
    sum.rss_kib += s.rss_kib;
  }
  return sum;
}

// Drives one run from a single thread: it polls the reactors' counters and steers them through
// shared_ alone. The reactors do the network work on their own threads.
class Coordinator {
 public:
  explicit Coordinator(const LoadOptions& o) : options_(o), shared_(o) {}

  int Run();

 private:
  void PublishSendPhase(const Totals& t, int64_t now);
  void Progress(const Totals& t, int64_t now);
  LoadSummary Summary(const Totals& t) const;

  const LoadOptions& options_;
  RunShared shared_;
  uint32_t threads_ = 1;
  // Declared after shared_, so destroyed before it. Each reactor holds a pointer to shared_ and
  // joins its thread in its destructor, so this order must stay.
  std::vector<std::unique_ptr<Reactor>> reactors_;
  int64_t start_ns_ = 0;
  int64_t drain_start_ns_ = 0;
  int64_t last_progress_ns_ = 0;
  int64_t idle_end_ns_ = 0;  // 0: the idle hold has not begun
  Totals last_progress_;
  // Per --server-pid.
  std::vector<ProcessSample> server_start_;
  std::vector<ProcessSample> server_logged_in_;
  std::vector<ProcessSample> server_idle_end_;
};

int Coordinator::Run() {
  std::string error;
  if (!Resolve(options_, &shared_, &error)) {
    std::fprintf(stderr, "vel_load: %s\n", error.c_str());
    return 1;
  }
  threads_ = options_.threads != 0 ? options_.threads
                                   : std::max<uint32_t>(1, std::thread::hardware_concurrency());
  // Never more reactors than links: links are dealt out by index modulo the thread count, so a
  // surplus reactor would own none.
  threads_ = std::min(threads_, options_.links);
  server_start_ = SampleAll(options_.server_pids);
  start_ns_ = MonotonicNs();
  last_progress_ns_ = start_ns_;
  for (uint32_t id = 0; id < threads_; ++id) {
    reactors_.push_back(std::make_unique<Reactor>(&shared_, id, threads_));
  }
  for (auto& reactor : reactors_) {
    if (!reactor->Start(&error)) {
      std::fprintf(stderr, "vel_load: %s\n", error.c_str());
      // Reactors already started leave their loops on this phase. Their destructors join them when
      // the coordinator goes away; without the store those joins would never return.
      shared_.phase.store(kPhaseStop, std::memory_order_release);
      return 1;
    }
  }

  int handled_interrupts = 0;
  for (;;) {
    std::this_thread::sleep_for(kTick);
    const int64_t now = MonotonicNs();
    const Totals t = Sum(reactors_);
    const int phase = shared_.phase.load(std::memory_order_relaxed);
    const int interrupts = g_interrupts;
    // A second interrupt, or a first one before the send phase (the idle hold included), ends the
    // loop at once. The summary is still printed.
    if (interrupts >= 2 || (interrupts == 1 && phase == kPhaseLogin)) break;
    if (interrupts == 1 && handled_interrupts == 0) {
      handled_interrupts = 1;
      // The first interrupt while sending only moves the end of sending to now, so messages in
      // flight still get their drain. handled_interrupts keeps later ticks from moving it again.
      shared_.send_end_ns.store(now, std::memory_order_relaxed);
    }
    if (now - last_progress_ns_ >= kNsPerSecond) Progress(t, now);

    if (phase == kPhaseLogin) {
      if (t.settled) {
        if (t.logged_in == 0) break;
        // Runs once, on the first tick that finds every reactor settled. With idle = 0 the end
        // equals now, so the hold passes and sending is published in this same tick.
        if (idle_end_ns_ == 0) {
          server_logged_in_ = SampleAll(options_.server_pids);
          idle_end_ns_ = now + static_cast<int64_t>(options_.idle * kNsPerSecond);
        }
        if (now < idle_end_ns_) continue;
        server_idle_end_ = SampleAll(options_.server_pids);
        PublishSendPhase(t, now);
      } else if (Seconds(now - start_ns_) >= options_.login_timeout) {
        // This does not end the phase. The reactors fail their unfinished links, which settles
        // them, and a later tick goes on with the links that did log in, or stops if there are
        // none.
        shared_.login_deadline.store(true, std::memory_order_release);
      }
      continue;
    }
    if (!t.done_sending) continue;
    if (drain_start_ns_ == 0) drain_start_ns_ = now;
    // Messages in flight on a lost link will get no answer, so they count as settled here;
    // otherwise one lost link would hold the run for the whole drain time.
    const bool answered = t.acked + t.refused + t.abandoned >= t.sent;
    const bool delivered =
        t.deliveries >= t.expected ||
        now - std::max(t.last_delivery_ns, t.last_ack_ns) >= kDeliveryQuietNs;
    // Missing deliveries cost about a second of quiet: with the last acknowledgement at 12.0 s and
    // the last delivery at 12.3 s, waiting ends near 13.3 s. The drain limit bounds the wait in
    // any case.
    if ((answered && delivered) || Seconds(now - drain_start_ns_) >= options_.drain) break;
  }
  shared_.phase.store(kPhaseStop, std::memory_order_release);
  // Join comes before the summary because histograms, per-server figures and first_error are plain
  // members that the reactor threads write.
  for (auto& reactor : reactors_) reactor->Join();

  // Summed again, since the counters may have moved between the last tick and the join.
  const Totals t = Sum(reactors_);
  LoadSummary summary = Summary(t);
  if (!options_.server_pids.empty()) {
    const std::vector<ProcessSample> end = SampleAll(options_.server_pids);
    // A run stopped during its logins never took the later samples.
    const auto at = [](const std::vector<ProcessSample>& samples, size_t k) {
      return k < samples.size() ? samples[k] : ProcessSample();
    };
    summary.server_pid = options_.server_pids.front();
    summary.idle_seconds = options_.idle;
    for (size_t k = 0; k < options_.server_pids.size(); ++k) {
      LoadSummary::ProcessTrace trace;
      trace.pid = options_.server_pids[k];
      trace.start = at(server_start_, k);
      trace.logged_in = at(server_logged_in_, k);
      trace.idle_end = at(server_idle_end_, k);
      trace.end = end[k];
      summary.processes.push_back(trace);
    }
    summary.server_start = SumOf(server_start_);
    summary.server_logged_in = SumOf(server_logged_in_);
    summary.server_idle_end = SumOf(server_idle_end_);
    summary.server_end = SumOf(end);
  }
  // With JSON the readable summary goes to stderr, leaving stdout to the JSON line. quiet drops it
  // only together with JSON; alone it silences just the progress lines.
  if (!options_.quiet || !options_.json) PrintSummary(summary, options_.json ? stderr : stdout);
  if (options_.json) std::printf("%s\n", SummaryJson(summary).c_str());
  // Prints one failure at most, from the lowest-numbered reactor that has one, which need not be
  // the earliest in time.
  for (const auto& reactor : reactors_) {
    if (!reactor->first_error().empty()) {
      std::fprintf(stderr, "vel_load: first failure: %s\n", reactor->first_error().c_str());
      break;
    }
  }
  std::fflush(stdout);
  // Missing deliveries do not affect the exit status; a failed login, a lost link, or a refused or
  // unanswered message does.
  const bool clean = summary.login_failed == 0 && summary.logged_in == options_.links &&
                     summary.unanswered == 0 && summary.refused == 0 && summary.links_lost == 0;
  return clean ? 0 : 1;
}

// Called once, after every reactor has settled. The fan-out, budgets and start time are plain
// fields, so they must all be written before the release store of the phase at the end.
void Coordinator::PublishSendPhase(const Totals& t, int64_t now) {
  // Every link that logged in is a member online; each acknowledged
  // message goes to the room's other members.
  std::vector<uint32_t> online(options_.rooms, 0);
  for (const auto& reactor : reactors_) {
    const std::vector<uint32_t>& mine = reactor->online_by_room();
    for (uint32_t r = 0; r < options_.rooms; ++r) online[r] += mine[r];
  }
  shared_.fanout.assign(options_.rooms, 0);
  // An empty room gets 0; subtracting from an unsigned zero would wrap to a huge fan-out.
  for (uint32_t r = 0; r < options_.rooms; ++r) shared_.fanout[r] = online[r] > 0 ? online[r] - 1 : 0;
  shared_.total_logged_in = t.logged_in;

  // The message count is shared out by logged-in links; the remainder of
  // the integer shares (fewer messages than reactors) one by one.
  if (options_.messages != 0) {
    std::vector<uint64_t> shares;
    uint64_t given = 0;
    const uint64_t senders = options_.senders;
    // senders defaults to UINT32_MAX, so without a limit the weight is the number of logged-in
    // links.
    const uint64_t weight = senders < t.logged_in ? senders : t.logged_in;
    for (const auto& reactor : reactors_) {
      // With --senders, by the links that may send.
      const uint64_t mine = senders < t.logged_in
                                ? reactor->sender_links()
                                : reactor->counters().logged_in.load(std::memory_order_relaxed);
      // Rounded down, and computed in floating point so that a large count times the links cannot
      // wrap. Ten messages over three reactors with one link each give 3, 3, 3, and the loop below
      // makes that 4, 3, 3.
      shares.push_back(static_cast<uint64_t>(static_cast<long double>(options_.messages) * mine /
                                             std::max<uint64_t>(1, weight)));
      given += shares.back();
    }
    uint64_t left = options_.messages - given;
    for (size_t k = 0; k < reactors_.size(); ++k) {
      // A reactor with no logged-in link, or none among the permitted senders, gets no extra
      // message, as it could not send it.
      if (left > 0 && reactors_[k]->counters().logged_in.load(std::memory_order_relaxed) > 0 &&
          (senders >= t.logged_in || reactors_[k]->sender_links() > 0)) {
        ++shares[k];
        --left;
      }
      reactors_[k]->set_budget(shares[k]);
    }
  }
  shared_.send_start_ns = now;
  if (options_.duration > 0) {
    shared_.send_end_ns.store(now + static_cast<int64_t>(options_.duration * kNsPerSecond),
                              std::memory_order_relaxed);
  }
  shared_.phase.store(kPhaseSend, std::memory_order_release);
}

void Coordinator::Progress(const Totals& t, int64_t now) {
  const double span = Seconds(now - last_progress_ns_);
  if (!options_.quiet) {
    std::fprintf(stderr,
                 "vel_load %6.1f s  logged in %llu/%u (%llu failed)  sent %llu  acked %llu "
                 "(%.0f/s)  deliveries %llu (%.0f/s)\n",
                 Seconds(now - start_ns_), static_cast<unsigned long long>(t.logged_in),
                 options_.links, static_cast<unsigned long long>(t.login_failed),
                 static_cast<unsigned long long>(t.sent),
                 static_cast<unsigned long long>(t.acked),
                 PerSecond(t.acked - last_progress_.acked, span),
                 static_cast<unsigned long long>(t.deliveries),
                 PerSecond(t.deliveries - last_progress_.deliveries, span));
  }
  // Updated even when quiet, so the next call measures its rates over its own interval only.
  last_progress_ = t;
  last_progress_ns_ = now;
}

LoadSummary Coordinator::Summary(const Totals& t) const {
  LoadSummary s;
  s.tool = "vel_load";
  s.mode = options_.rate > 0 ? "rate" : "window";
  s.links = options_.links;
  s.rooms = options_.rooms;
  s.threads = threads_;
  s.window = options_.window;
  s.rate = options_.rate;
  s.size = options_.size;
  s.senders = options_.senders;
  s.logged_in = t.logged_in;
  // Derived rather than taken from the counter, so links still unopened or logging in when a run
  // is interrupted count as failed too.
  s.login_failed = options_.links - t.logged_in;
  if (t.last_login_ns > 0) s.login_seconds = Seconds(t.last_login_ns - start_ns_);
  s.sent = t.sent;
  s.acked = t.acked;
  s.refused = t.refused;
  // Abandoned messages stay in this figure: 10 sent, 7 acknowledged and 1 refused leave 2. The min
  // keeps the unsigned subtraction from wrapping.
  s.unanswered = t.sent - std::min(t.sent, t.acked + t.refused);
  s.deliveries = t.deliveries;
  s.deliveries_expected = t.expected;
  s.links_lost = t.lost;
  // Measured up to the last acknowledgement, so the drain wait does not lower the rate. It stays
  // unset if sending never began or nothing was acknowledged.
  if (shared_.send_start_ns != 0 && t.last_ack_ns > shared_.send_start_ns) {
    s.send_seconds = Seconds(t.last_ack_ns - shared_.send_start_ns);
  }
  if (shared_.send_start_ns != 0 && t.last_delivery_ns > shared_.send_start_ns) {
    s.delivery_seconds = Seconds(t.last_delivery_ns - shared_.send_start_ns);
  }
  for (const auto& reactor : reactors_) {
    s.latency.Merge(reactor->latency());
    s.delivery_same_server.Merge(reactor->delivery_same_server());
    s.delivery_other_server.Merge(reactor->delivery_other_server());
  }
  s.servers.resize(options_.servers.size());
  for (size_t k = 0; k < options_.servers.size(); ++k) {
    const ServerAddress& address = options_.servers[k];
    // A host containing a colon is an IPv6 literal and gets brackets, so ::1 with port 9000 reads
    // [::1]:9000.
    s.servers[k].address = address.host.find(':') == std::string::npos
                               ? address.host + ":" + std::to_string(address.port)
                               : "[" + address.host + "]:" + std::to_string(address.port);
    for (const auto& reactor : reactors_) {
      s.servers[k].logged_in += reactor->logged_in_by_server()[k];
      s.servers[k].deliveries += reactor->deliveries_by_server()[k];
    }
  }
  // Counts the links assigned to each server, whether or not they logged in, for comparison with
  // logged_in.
  for (uint32_t i = 0; i < options_.links; ++i) ++s.servers[options_.ServerOf(i)].links;
  return s;
}

}  // namespace

int RunLoad(const LoadOptions& options) {
  Coordinator coordinator(options);
  return coordinator.Run();
}

void InterruptLoad() {
  // Only counts; Run acts on it at its next tick. Stopping at 2 loses nothing, as Run treats two
  // or more alike.
  if (g_interrupts < 2) g_interrupts = g_interrupts + 1;
}

}  // namespace vel_load
