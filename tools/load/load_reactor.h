#ifndef LOAD_LOAD_REACTOR_H_
#define LOAD_LOAD_REACTOR_H_

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/marshal/pack.h"
#include "biz_chatroom/protocol/chatroom_records.h"
#include "biz_chatroom/protocol/frame_header.h"
#include "load/latency_histogram.h"
#include "load/load_link.h"
#include "load/load_options.h"

namespace vel_load {

// The phases of a run, set by the coordinator and followed by every reactor.
enum Phase : int {
  kPhaseLogin = 0,  // open every link and log it in
  kPhaseSend = 1,   // send messages (until the budget or the duration ends)
  kPhaseStop = 2,   // close every link and leave
};

// What the coordinator and the reactors share. Written by the coordinator
// before it publishes a phase (release), read by the reactors after they
// saw it (acquire).
struct RunShared {
  explicit RunShared(const LoadOptions& o) : options(o) {}

  struct Endpoint {
    sockaddr_storage address{};
    socklen_t size = 0;
  };

  const LoadOptions& options;
  std::vector<Endpoint> endpoints;  // per options.servers entry
  std::atomic<int> phase{kPhaseLogin};
  // Set when the login time-out passed: links not logged in are given up.
  std::atomic<bool> login_deadline{false};
  // For the send phase.
  int64_t send_start_ns = 0;
  // 0: no time bound. Atomic: an interrupt moves it to now.
  std::atomic<int64_t> send_end_ns{0};
  uint64_t total_logged_in = 0;
  std::vector<uint32_t> fanout;  // per room slot: its other members online
};

// A reactor's figures. Each field has one writer, the reactor thread; the
// coordinator reads them for progress lines and its phase decisions.
struct alignas(64) ReactorCounters {
  std::atomic<uint64_t> logged_in{0};
  std::atomic<uint64_t> login_failed{0};
  std::atomic<uint64_t> sent{0};
  std::atomic<uint64_t> acked{0};
  std::atomic<uint64_t> refused{0};
  std::atomic<uint64_t> abandoned{0};  // in flight on links that were lost
  std::atomic<uint64_t> deliveries{0};
  std::atomic<uint64_t> expected{0};
  std::atomic<uint64_t> lost{0};
  std::atomic<int64_t> last_login_ns{0};
  std::atomic<int64_t> last_ack_ns{0};
  std::atomic<int64_t> last_delivery_ns{0};
  // Every link of this reactor logged in or failed; online_by_room is final.
  std::atomic<bool> settled{false};
  std::atomic<bool> done_sending{false};
};

// Adds to a counter that only the calling thread writes: no locked
// instruction, and readers still see whole values.
inline void Bump(std::atomic<uint64_t>& counter, uint64_t n = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

// One thread with one epoll loop driving its share of the links: link i
// belongs to reactor i % threads. Everything but the counters is touched
// by that thread only, between Start and Join.
class Reactor {
 public:
  Reactor(RunShared* shared, uint32_t id, uint32_t threads);
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // False with *error when the epoll instance cannot be made.
  bool Start(std::string* error);
  void Join();

  const ReactorCounters& counters() const { return counters_; }
  // Per room slot, the links of this reactor that logged in; final once
  // counters().settled is set.
  const std::vector<uint32_t>& online_by_room() const { return online_by_room_; }
  // Messages this reactor may send; set by the coordinator before the send
  // phase is published (UINT64_MAX: no count bound).
  void set_budget(uint64_t messages) { budget_ = messages; }
  // Links of this reactor that may send (--senders).
  uint64_t sender_links() const {
    uint64_t n = 0;
    for (const Link& link : links_) n += link.index < options_.senders ? 1 : 0;
    return n;
  }
  // After Join.
  const LatencyHistogram& latency() const { return latency_; }
  // Send to arrival at another member, by whether that member is on the
  // sender's server.
  const LatencyHistogram& delivery_same_server() const { return delivery_same_; }
  const LatencyHistogram& delivery_other_server() const { return delivery_other_; }
  // Per server: links of this reactor logged in there, deliveries read.
  const std::vector<uint64_t>& logged_in_by_server() const { return logged_in_by_server_; }
  const std::vector<uint64_t>& deliveries_by_server() const { return deliveries_by_server_; }
  const std::string& first_error() const { return first_error_; }

 private:
  void Run();
  int WaitMs(int phase) const;
  void OpenMore(int64_t now);
  void Open(Link* link, int64_t now);
  void Settle();
  void GiveUpPending();
  void HandleEvent(Link* link, uint32_t events, int64_t now);
  void Connected(Link* link, int64_t now);
  void ReadLink(Link* link, int64_t now);
  void Feed(Link* link, char* data, size_t size, int64_t now);
  // Handles the complete frames at the front of data; returns the bytes
  // used, or SIZE_MAX when the link was closed on the way.
  size_t CutFrames(Link* link, const char* data, size_t size, int64_t now);
  void HandleFrame(Link* link, const char* bytes, uint32_t size, int64_t now);
  void HandleChatroom(Link* link, const xbiz::LinkFrame& frame, const xbase::Unpack& body,
                      int64_t now);
  void LoginAnswered(Link* link, uint16_t res, int64_t now);
  void Acknowledged(Link* link, const xbiz::LinkFrame& frame, int64_t now);
  void Delivered(Link* link, const xbase::Unpack& body, int64_t now);

  void SendKeyRequest(Link* link, int64_t now);
  // Packs, encrypts and queues one frame; false (the link failed) when it
  // cannot be packed.
  bool QueueFrame(Link* link, xbiz::LinkFrame& frame, const xbase::Marshallable& body,
                  int64_t now);
  void MarkDirty(Link* link);
  void FlushDirty();
  void Flush(Link* link);

  void StartSending(int64_t now);
  void StopSending();
  bool CanSend(const Link& link) const;
  void SendMessage(Link* link, int64_t now);
  void SendDue(int64_t now);
  void Heartbeats(int64_t now);

  // The link failed before logging in (`why`) or was lost after.
  void Fail(Link* link, const std::string& why);
  void Close(Link* link);
  void Note(const std::string& why);

  RunShared* const shared_;
  const LoadOptions& options_;
  const uint32_t id_;
  std::thread thread_;
  int epoll_fd_ = -1;

  std::vector<Link> links_;
  std::vector<uint32_t> dirty_;          // positions in links_ with output queued
  std::vector<uint32_t> online_by_room_;  // logged-in links per room slot
  size_t next_to_open_ = 0;
  uint32_t pending_ = 0;  // links between connect and login answer
  uint32_t handshake_limit_ = 1;
  bool settled_ = false;

  bool sending_ = false;
  uint64_t budget_ = UINT64_MAX;
  double rate_ = 0;              // this reactor's share, messages/s
  uint64_t rate_sent_ = 0;       // messages sent on the rate's schedule
  size_t rate_cursor_ = 0;       // the next link to take a turn
  uint64_t inflight_ = 0;        // messages in flight on all links
  int64_t next_heartbeat_check_ns_ = 0;

  xbiz::ChatRoomMsgRequest message_;  // reused: only the client id changes
  std::string frame_bytes_;
  std::vector<char> scratch_;
  LatencyHistogram latency_;
  LatencyHistogram delivery_same_;
  LatencyHistogram delivery_other_;
  std::vector<uint64_t> logged_in_by_server_;
  std::vector<uint64_t> deliveries_by_server_;
  std::string first_error_;
  ReactorCounters counters_;
};

int64_t MonotonicNs();

}  // namespace vel_load

#endif  // LOAD_LOAD_REACTOR_H_
