#ifndef LINK_SERVER_OPS_METRICS_H_
#define LINK_SERVER_OPS_METRICS_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace link_server {
namespace ops {

// A count that one thread adds to and any thread reads. The writer does a
// relaxed load and store, no locked instruction: the hot path stays a
// plain add. Readers see some recent value, which is all a scrape needs.
class OwnedCounter {
 public:
  void Add(uint64_t n = 1) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

// A level that one thread moves up and down and any thread reads.
class OwnedGauge {
 public:
  void Add(int64_t delta) {
    value_.store(value_.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  }
  int64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// What one link thread counts. Only the owning thread writes; the metrics
// page reads from its own thread.
struct LinkThreadStats {
  OwnedCounter logins;
  OwnedCounter messages_stored;
  OwnedCounter deliveries;
  OwnedCounter output_cap_cuts;
  OwnedGauge output_bytes;  // bytes waiting in the thread's links' output

  // Refusals are rare next to messages: a map under a lock will do.
  void AddRefusal(uint16_t code);
  std::map<uint16_t, uint64_t> Refusals() const;

 private:
  mutable std::mutex refusals_lock_;  // Guards refusals_.
  std::map<uint16_t, uint64_t> refusals_;  // result code -> logins refused with it
};

// One scrape's figures, summed over the link threads.
struct MetricsSample {
  uint64_t links_open = 0;
  uint64_t links_accepted = 0;
  uint64_t logins = 0;
  std::map<uint16_t, uint64_t> login_refusals;  // by result code
  uint64_t messages_stored = 0;
  uint64_t deliveries = 0;
  int64_t output_bytes = 0;
  uint64_t output_cap_cuts = 0;
  uint64_t links_pending = 0;
  // By the limit's label ("max_links", ...): links refused as they were
  // accepted, and open links a limit closed.
  std::map<std::string, uint64_t> links_refused;
  std::map<std::string, uint64_t> limit_closes;
  struct Thread {
    std::string name;
    uint64_t busy_ns = 0;
  };
  std::vector<Thread> threads;
};

// Metric names (all prefixed vel_link_server_).
constexpr char kMetricLinksOpen[] = "vel_link_server_links_open";
constexpr char kMetricLinksAccepted[] = "vel_link_server_links_accepted_total";
constexpr char kMetricLogins[] = "vel_link_server_logins_total";
constexpr char kMetricLoginRefusals[] = "vel_link_server_login_refusals_total";
constexpr char kMetricMessagesStored[] = "vel_link_server_messages_stored_total";
constexpr char kMetricDeliveries[] = "vel_link_server_deliveries_total";
constexpr char kMetricOutputBytes[] = "vel_link_server_output_queued_bytes";
constexpr char kMetricOutputCapCuts[] = "vel_link_server_output_cap_cuts_total";
constexpr char kMetricLinksPending[] = "vel_link_server_links_pending";
constexpr char kMetricLinksRefused[] = "vel_link_server_links_refused_total";
constexpr char kMetricLimitCloses[] = "vel_link_server_limit_closes_total";
constexpr char kMetricThreadBusy[] = "vel_link_server_thread_busy_seconds_total";

// The sample in the Prometheus text exposition format (version 0.0.4):
// # HELP and # TYPE before each family, one sample per line.
std::string FormatMetrics(const MetricsSample& sample);

}  // namespace ops
}  // namespace link_server

#endif  // LINK_SERVER_OPS_METRICS_H_
