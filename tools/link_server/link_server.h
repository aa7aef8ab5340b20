#ifndef LINK_SERVER_LINK_SERVER_H_
#define LINK_SERVER_LINK_SERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link_server/engine/async_room_engine.h"
#include "link_server/limits/address_table.h"
#include "link_server/limits/limit_log.h"
#include "link_server/live_faults.h"
#include "link_server/net/reactor.h"
#include "link_server/ops/metrics.h"
#include "link_server/ops/metrics_http.h"
#include "link_server/ops/server_signals.h"
#include "link_server/server_key.h"
#include "link_server/server_options.h"
#include "link_server/wire_log.h"

namespace link_server {

class Worker;
struct Connection;

// Monotonic milliseconds (fault delays, limits).
int64_t MonotonicNowMs();

// Result codes this server answers with besides success.
constexpr uint16_t kResBadRequest = kEngineBadRequest;
constexpr uint16_t kResForbidden = kEngineForbidden;
constexpr uint16_t kResNotFound = kEngineNotFound;  // also: a command this server does not know
constexpr uint16_t kResMuted = 13004;


// The reference link server. Client links are spread round-robin over
// worker threads, one epoll reactor each; a link stays on its worker for
// its life. The main thread runs its own reactor: the listener (it accepts
// and hands links out), the control channel, the random cut timer and the
// stop signal. Room state lives in one engine that every worker calls; the
// engine hands each stored message back here (OnMessage), in the room's
// order, and this queues it to the workers of the room's members.
//
// Thread rules: options, keys and accounts are read-only once started; the
// engine, the wire log and the faults are thread-safe; a Connection is
// touched on its worker's thread only.
class LinkServer : public RoomListener {
 public:
  explicit LinkServer(const ServerOptions& options);
  ~LinkServer() override;
  LinkServer(const LinkServer&) = delete;
  LinkServer& operator=(const LinkServer&) = delete;

  // Loads keys and accounts, opens the room engine and the log, binds the
  // listener (and the control port), starts the workers. False with *error
  // set on failure.
  bool Start(std::string* error);
  uint16_t port() const { return port_; }
  int32_t control_port() const { return control_port_; }
  int32_t metrics_port() const { return metrics_ ? metrics_->port() : -1; }

  // Runs the main thread's loop until a stop is requested (SIGTERM or
  // SIGINT, "quit" on the control channel, or stdin closing when it is the
  // control channel); then drains: stops accepting, closes every link,
  // joins the workers and flushes the engine. SIGHUP reopens the wire log.
  // The exit code.
  int Run(ops::ServerSignals* signals);

  // Any thread: the figures of the metrics page (ops/server_ops.cc).
  ops::MetricsSample SampleMetrics() const;

  // Shared with the workers (any thread).
  const ServerOptions& options() const { return options_; }
  const std::vector<std::unique_ptr<ServerKey>>& keys() const { return keys_; }
  // True when `account` may log in with `token` (always without --accounts).
  bool AccountAllowed(const std::string& account, const std::string& token) const;
  bool accounts_loaded() const { return accounts_loaded_; }
  WireLog& log() { return log_; }
  AsyncRoomEngine& engine() { return *engine_; }
  LiveFaults& faults() { return faults_; }
  uint32_t node() const { return node_; }
  uint64_t NextNotifyId() { return next_notify_id_++; }
  // The worker that owns `link` (links are dealt out round-robin by id).
  Worker* WorkerOf(uint64_t link) const;
  // Queues the kick-out of a link the room state took offline.
  void PostKick(const LinkRef& link, int64_t room, const std::string& account, uint32_t reason);
  void Note(const std::string& text) const;
  // A note that comes once per link (opened, closed, logged in): like
  // Note(), but held to a rate, so that a flood of links does not flood
  // stderr.
  void NoteLink(const std::string& text);
  // A limit acted on `link` (0: a link refused at accept): counted, in the
  // wire log, and on stderr at most once per kind every few seconds.
  // `detail()` gives the text, and is called only when a line is written.
  template <typename Detail>
  void NoteLimit(LimitKind kind, uint64_t link, const Detail& detail);
  void LogLimit(LimitKind kind, uint64_t link, const std::string& detail);
  AddressTable& addresses() { return *addresses_; }
  const LimitLog& limit_log() const { return limit_log_; }
  // Worker threads (known from Start() on, before the workers are made).
  uint32_t thread_count() const { return thread_count_; }
  // The --max-links in force (the default follows the descriptor limit).
  uint32_t max_links() const { return max_links_; }
  // What the random faults did, for the status command.
  std::atomic<uint64_t> acks_dropped{0};
  std::atomic<uint64_t> messages_dropped{0};

  // RoomListener: queues the message to each recipient's worker (deferred
  // wake-ups: this runs under the room's lock).
  void OnMessage(int64_t room_id, const MessagePtr& message,
                 const std::vector<LinkRef>& recipients) override;
  void OnKick(int64_t room_id, const LinkRef& link, const std::string& account,
              uint32_t reason) override;
  void OnDropLink(const LinkRef& link, const char* why) override;
  // On stderr even with --quiet, and in the wire log.
  void OnEngineOutage(bool down, const std::string& text) override;
  void OnEngineNote(const std::string& text) override;

 private:
  class Watch;
  struct ControlClient;

  void Accept();
  // Out of descriptors: the reserve descriptor makes room to accept one
  // pending link and close it, so the backlog drains and the listener does
  // not stay ready forever. Without a reserve, accepting pauses briefly.
  void ShedOneLink(int error);
  void PauseAccepting(int64_t now_ms);
  void RefuseAtAccept(AddressTable::Verdict verdict, uint32_t address, uint32_t open_from);
  void AcceptControl();
  void ReadStdin();
  void OnControlClient(ControlClient* client, uint32_t events);
  void Shutdown();
  // A signal taken from the main loop's signal descriptor (ops/server_ops.cc).
  void OnSignal(int signal);
  bool StartMetrics(std::string* error);
  // The random cut fault: closes a logged-in link when one is due and
  // draws the next moment.
  void CutDueLink(int64_t now_ms);
  void ScheduleCut(int64_t now_ms);
  int TimeoutMs();

  // The engine's answer to `call(done)`, waited for on this thread: for
  // control commands, never on a link thread. A missing answer counts as
  // 500.
  template <typename T, typename Call>
  T AwaitEngine(Call call);

  // Control channel (control_channel.cc). Returns the reply lines.
  std::string Control(const std::string& line);
  // Runs `action` on every worker's thread for the logged-in links of
  // `account`; how many links there were.
  size_t ForLinksOf(const std::string& account,
                    const std::function<void(Worker*, Connection*)>& action);
  std::string Status();
  // True when the engine knows the room.
  bool RoomKnown(int64_t room_id);
  // Pushes `count` messages to every online member of the room at once
  // (flood.cc). Returns the reply line.
  std::string Flood(int64_t room_id, uint32_t count, uint32_t attach_bytes);

  ServerOptions options_;
  LiveFaults faults_;
  std::unique_ptr<AsyncRoomEngine> engine_;
  uint32_t node_ = 0;  // this server's node in the room state (set at start)
  std::vector<std::unique_ptr<ServerKey>> keys_;
  std::map<std::string, std::string> accounts_;  // account id -> token
  bool accounts_loaded_ = false;
  WireLog log_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<uint64_t> next_notify_id_{1};

  // Main thread only.
  Reactor main_;
  std::vector<std::unique_ptr<Watch>> watches_;
  std::vector<std::unique_ptr<ControlClient>> control_clients_;
  int listen_fd_ = -1;
  int control_fd_ = -1;
  uint16_t port_ = 0;
  int32_t control_port_ = -1;
  bool stdin_open_ = false;
  std::string stdin_input_;
  uint64_t next_link_id_ = 1;
  int reserve_fd_ = -1;
  Reactor::Watcher* listen_watch_ = nullptr;
  int64_t accept_paused_until_ms_ = 0;  // monotonic; 0 while accepting
  uint32_t thread_count_ = 0;
  uint32_t max_links_ = 0;
  std::unique_ptr<AddressTable> addresses_;
  LimitLog limit_log_;
  LineBudget link_notes_;
  ops::OwnedCounter links_accepted_;
  std::unique_ptr<ops::MetricsHttp> metrics_;  // stopped before the workers go
  int64_t next_cut_ms_ = 0;  // monotonic; 0 while the cut fault is off
  uint64_t links_cut_ = 0;
};

template <typename T, typename Call>
T LinkServer::AwaitEngine(Call call) {
  // Shared with `done`, which may come after the wait gave up.
  struct Wait {
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
    T result;
  };
  auto wait = std::make_shared<Wait>();
  call([wait](T result) {
    std::lock_guard<std::mutex> hold(wait->lock);
    wait->result = std::move(result);
    wait->done = true;
    wait->answered.notify_all();
  });
  Reactor::FlushWakes();
  std::unique_lock<std::mutex> hold(wait->lock);
  if (!wait->answered.wait_for(hold, std::chrono::seconds(10), [&] { return wait->done; })) {
    T none;
    none.code = kEngineUnavailable;
    return none;
  }
  return std::move(wait->result);
}

template <typename Detail>
void LinkServer::NoteLimit(LimitKind kind, uint64_t link, const Detail& detail) {
  uint64_t more = 0;
  const bool line_due = limit_log_.Take(kind, MonotonicNowMs(), &more);
  if (!line_due && !log_.is_open()) return;
  const std::string text = detail();
  if (log_.is_open()) LogLimit(kind, link, text);
  if (line_due) limit_log_.Print(kind, text, more);
}

// Wall-clock milliseconds since 1970 (message times, enter times).
int64_t NowMs();
// Monotonic milliseconds (fault delays).
int64_t MonotonicNowMs();

}  // namespace link_server

#endif  // LINK_SERVER_LINK_SERVER_H_
