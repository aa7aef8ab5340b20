#ifndef LINK_SERVER_LIVE_FAULTS_H_
#define LINK_SERVER_LIVE_FAULTS_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <set>

#include "link_server/server_options.h"

namespace link_server {

// The fault settings while the server runs: read by every link thread,
// changed by the control channel. Numbers and switches are atomics (a
// frame's checks take no lock); the no-answer set and the random generator
// have a lock each, taken only while a fault of theirs is on.
class LiveFaults {
 public:
  explicit LiveFaults(const FaultSettings& initial);
  LiveFaults(const LiveFaults&) = delete;
  LiveFaults& operator=(const LiveFaults&) = delete;

  std::atomic<uint32_t> delay_ms{0};
  std::atomic<uint32_t> close_after{0};
  std::atomic<uint32_t> refuse_login{0};
  std::atomic<bool> no_heartbeat{false};
  std::atomic<bool> malformed_after_login{false};
  std::atomic<uint32_t> drop_acks_permille{0};
  std::atomic<uint32_t> cut_links_ms{0};
  std::atomic<uint32_t> jitter_ms{0};
  std::atomic<uint32_t> delay_acks_ms{0};

  void SetDropMessages(uint32_t count) { drop_messages_ = count; }
  // True (and one fewer left) while message frames are to be dropped.
  bool TakeDroppedMessage();

  void SetNoAnswer(const CommandId& id, bool never);
  bool NoAnswer(const CommandId& id);

  // The generator shared by the random faults; one seed repeats a run on
  // one link thread (with several, the draws follow the threads' timing).
  void Seed(uint32_t seed);
  // True on `permille` draws in 1,000; no draw when `permille` is 0.
  bool Chance(uint32_t permille);
  // A draw from 0 to `max`, both included.
  uint32_t Uniform(uint32_t max);
  uint64_t UniformIndex(uint64_t count);  // 0 .. count - 1; count > 0
  void Fill(std::string* bytes);

 private:
  std::atomic<uint32_t> drop_messages_{0};
  std::atomic<bool> any_no_answer_{false};
  std::mutex no_answer_lock_;  // Guards no_answer_.
  std::set<CommandId> no_answer_;
  std::mutex random_lock_;  // Guards random_.
  std::mt19937 random_;
};

}  // namespace link_server

#endif  // LINK_SERVER_LIVE_FAULTS_H_
