#ifndef LOAD_LOAD_SUMMARY_H_
#define LOAD_LOAD_SUMMARY_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "load/latency_histogram.h"
#include "load/system_limits.h"

namespace vel_load {

// The figures of one load run, in the same shape for every load client (the
// link protocol's vel_load and the MQTT anchor), so that scripts compare
// them key by key. For MQTT a link is a client, a room a topic, a login a
// CONNACK with its SUBACK, an acknowledgement a PUBACK.
struct LoadSummary {
  std::string tool;
  std::string mode;  // "window" or "rate"
  // What the readable lines call a link and a room.
  std::string link_word = "links";
  std::string room_word = "rooms";
  uint64_t links = 0;
  uint64_t rooms = 0;
  uint64_t threads = 0;
  uint64_t window = 0;  // 0: no limit
  double rate = 0;      // messages/s asked for; 0 in window mode
  uint64_t size = 0;    // attachment bytes per message
  uint64_t senders = 0;  // links that send (the first ones)

  uint64_t logged_in = 0;
  uint64_t login_failed = 0;
  double login_seconds = 0;  // first connect to last login answer

  uint64_t sent = 0;
  uint64_t acked = 0;
  uint64_t refused = 0;     // acknowledged with a code other than success
  uint64_t unanswered = 0;  // sent, never acknowledged
  uint64_t deliveries = 0;
  uint64_t deliveries_expected = 0;  // acked messages times the other members online
  uint64_t links_lost = 0;           // closed by the peer after logging in
  double send_seconds = 0;      // first message to last acknowledgement
  double delivery_seconds = 0;  // first message to last delivery

  LatencyHistogram latency;  // send to acknowledgement, microseconds
  // Send to arrival at another member, microseconds: members on the
  // sender's server, and on another one (empty when not timed).
  LatencyHistogram delivery_same_server;
  LatencyHistogram delivery_other_server;

  // The servers the links were spread over, in the order given (empty when
  // the tool does not tell them apart).
  struct ServerShare {
    std::string address;
    uint64_t links = 0;
    uint64_t logged_in = 0;
    uint64_t deliveries = 0;  // read on its links
  };
  std::vector<ServerShare> servers;

  // The server process (--server-pid; 0: none), sampled before the first
  // connect, once every link logged in, after the idle hold (--idle) and
  // at the end. With several processes: the first pid, and the sums.
  int server_pid = 0;
  double idle_seconds = 0;
  ProcessSample server_start;
  ProcessSample server_logged_in;
  ProcessSample server_idle_end;
  ProcessSample server_end;
  // Each sampled process at the same moments (empty when the tool samples
  // one process only).
  struct ProcessTrace {
    int pid = 0;
    ProcessSample start;
    ProcessSample logged_in;
    ProcessSample idle_end;
    ProcessSample end;
  };
  std::vector<ProcessTrace> processes;
};

double PerSecond(uint64_t count, double seconds);
// The summary as readable lines.
void PrintSummary(const LoadSummary& s, std::FILE* out);
// The summary as one JSON object on one line (no newline).
std::string SummaryJson(const LoadSummary& s);

}  // namespace vel_load

#endif  // LOAD_LOAD_SUMMARY_H_
