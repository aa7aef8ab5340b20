/*
 * Two rate limits on log lines, both counting what they leave out and reporting that number with
 * the next line they let through. LimitLog spaces the lines of each kind by a fixed interval, and
 * Print is meant for a caller whose Take returned true. LineBudget spends tokens that refill with
 * time. Neither writes its out parameter when Take returns false.
 */
#include "link_server/limits/limit_log.h"

#include <algorithm>
#include <cstdio>

namespace link_server {

namespace {

struct KindNames {
  const char* option;
  const char* label;
};

// Indexed by LimitKind's value, so the rows must keep the enum's order. The two bad-login kinds
// share one name.
constexpr KindNames kNames[kLimitKinds] = {
    {"max-links", "max_links"},
    {"max-links-per-address", "max_links_per_address"},
    {"bad-logins", "bad_logins"},
    {"descriptors", "descriptors"},
    {"login-timeout", "login_timeout"},
    {"max-pending", "max_pending"},
    {"max-input-bytes", "max_input_bytes"},
    {"bad-logins", "bad_logins"},
    {"max-output-bytes", "max_output_bytes"},
};

}  // namespace

const char* LimitName(LimitKind kind) { return kNames[static_cast<int>(kind)].option; }
const char* LimitLabel(LimitKind kind) { return kNames[static_cast<int>(kind)].label; }

bool LimitLog::Take(LimitKind kind, int64_t now_ms, uint64_t* more) {
  const int k = static_cast<int>(kind);
  counts_[k].fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::mutex> hold(lock_);
  // Events at 0, 3000, 9999 and 10000 ms give lines at 0 and 10000, the second with 2 more.
  // printed_ lets a kind's first event through whatever the clock reads.
  if (printed_[k] && now_ms - last_line_ms_[k] < kLineIntervalMs) {
    ++quiet_since_[k];
    return false;
  }
  printed_[k] = true;
  last_line_ms_[k] = now_ms;
  *more = quiet_since_[k];
  quiet_since_[k] = 0;
  return true;
}

void LimitLog::Print(LimitKind kind, const std::string& detail, uint64_t more) {
  // On stderr even with --quiet: an operator needs to know the server
  // turns clients away, and the rate keeps it to a line per kind.
  if (more == 0) {
    std::fprintf(stderr, "vel_link_server: limit %s: %s\n", LimitName(kind), detail.c_str());
  } else {
    std::fprintf(stderr, "vel_link_server: limit %s: %s (and %llu more in the last %llds)\n",
                 LimitName(kind), detail.c_str(), static_cast<unsigned long long>(more),
                 static_cast<long long>(kLineIntervalMs / 1000));
  }
}

bool LineBudget::Take(int64_t now_ms, uint64_t* held_back) {
  std::lock_guard<std::mutex> hold(lock_);
  if (refilled_ms_ != 0) {
    // 50 ms give back one token: 50 * 20 / 1000.
    tokens_ = std::min(kBurst, tokens_ + (now_ms - refilled_ms_) * kPerSecond / 1000.0);
  }
  refilled_ms_ = now_ms;
  if (tokens_ < 1) {
    ++held_back_;
    return false;
  }
  tokens_ -= 1;
  *held_back = held_back_;
  held_back_ = 0;
  return true;
}

}  // namespace link_server
