/*
 * Lets a thread spin briefly for more work before it sleeps, as long as that pays. A process-wide
 * answer, kept in atomics, is combined with the back-off counters of one WatchAfterWork.
 * ShouldWatch notes the preemption count that Record later compares, so a watch that was allowed
 * is followed by one Record.
 */
#include "base/threading/watch_after_work.h"

#include <algorithm>
#include <atomic>

#include "base/platform/platform.h"
#include "base/platform/system_facts.h"

namespace xbase {

namespace {

constexpr int64_t kRecheckMicros = 100 * 1000;

std::atomic<int64_t> g_next_check_us{0};
std::atomic<bool> g_allowed{false};
std::atomic<int> g_forced{-1};

bool MachineAllowsWatching() {
  const int cpus = platform::UsableCpuCount();
  if (cpus < kWatchMinCpus) return false;
  // A negative count does not forbid watching.
  const int runnable = platform::RunnableThreadCount();
  // The asking thread is one of the runnable ones.
  return runnable < 0 || runnable <= platform::MachineCpuCount();
}

}  // namespace

bool WatchingAllowed() {
  const int forced = g_forced.load(std::memory_order_relaxed);
  if (forced >= 0) return forced == 1;
  const int64_t now = platform::MonotonicMicros();
  int64_t due = g_next_check_us.load(std::memory_order_relaxed);
  // The exchange lets one of several threads that find the answer stale take the new reading; the
  // others return the previous answer meanwhile, which is false at the start.
  if (now >= due &&
      g_next_check_us.compare_exchange_strong(due, now + kRecheckMicros,
                                              std::memory_order_relaxed)) {
    g_allowed.store(MachineAllowsWatching(), std::memory_order_relaxed);
  }
  return g_allowed.load(std::memory_order_relaxed);
}

void SetWatchingAllowedForTesting(int allowed) {
  g_forced.store(allowed, std::memory_order_relaxed);
}

bool WatchAfterWork::ShouldWatch() {
  if (skip_ > 0) {
    --skip_;
    return false;
  }
  if (!WatchingAllowed()) return false;
  preemptions_ = platform::ThreadPreemptions();
  return true;
}

void WatchAfterWork::Record(bool found_work) {
  const int64_t before = preemptions_;
  preemptions_ = -1;
  if (before >= 0 && platform::ThreadPreemptions() > before) {
    // One short of the limit, so that the increment below takes 3 to 4.
    misses_ = kMissesBeforeBackoff - 1;  // this miss starts a back-off
    found_work = false;
  }
  if (found_work) {
    misses_ = 0;
    backoff_ = 0;
    return;
  }
  if (++misses_ < kMissesBeforeBackoff) return;
  misses_ = 0;
  // Successive back-offs skip 16, 32, 64 and so on up to 1024 waits, with four new misses needed
  // before each step.
  backoff_ = backoff_ == 0 ? 16 : std::min(backoff_ * 2, kMaxSkippedWaits);
  skip_ = backoff_;
}

}  // namespace xbase
