#ifndef BASE_THREADING_WATCH_AFTER_WORK_H_
#define BASE_THREADING_WATCH_AFTER_WORK_H_

#include <cstdint>

namespace xbase {

// Real microseconds a thread that has just done work may watch for more
// before it sleeps. Work handed from thread to thread (a message on its way
// to the socket, its answer on the way back) then need not pay for waking a
// sleeping thread, which on a virtual machine costs tens of microseconds of
// CPU as well as of latency.
constexpr int64_t kWatchAfterWorkMicros = 100;
// Watching needs the thread it waits for to run on another CPU meanwhile:
// on one CPU the watch only takes the CPU from it.
constexpr int kWatchMinCpus = 2;

// One turn of a watching loop: tells the processor that the thread spins.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Whether this process may watch at all now: it may run on kWatchMinCpus
// CPUs or more, and the machine's CPUs are not contended (no more runnable
// threads than the machine has CPUs). Looked at again every 100 ms, by
// whichever thread asks first; cheap otherwise.
bool WatchingAllowed();
// Tests: 1 allows, 0 forbids, -1 goes back to the machine's facts.
void SetWatchingAllowedForTesting(int allowed);

// One thread's watching, kept only while it pays: a watch that finds no
// work before its time is up is a miss, and after a few misses in a row the
// thread sleeps at once for a growing number of waits (up to a thousand)
// before it tries again; a watch that finds work starts afresh. A watch
// during which the thread was preempted (its own CPUs are contended, which
// the machine-wide figure misses for a process confined to a few) counts
// as a run of misses at once. Owners ask only after real work, never after
// a timer tick.
class WatchAfterWork {
 public:
  // Before sleeping: true when the thread should watch first.
  bool ShouldWatch();
  // What the watch that ShouldWatch allowed came to.
  void Record(bool found_work);

 private:
  static constexpr uint32_t kMissesBeforeBackoff = 4;
  static constexpr uint32_t kMaxSkippedWaits = 1024;
  uint32_t misses_ = 0;
  uint32_t skip_ = 0;      // waits left that sleep at once
  uint32_t backoff_ = 0;   // the next run of skipped waits
  int64_t preemptions_ = -1;  // the thread's count when the watch began
};

}  // namespace xbase

#endif  // BASE_THREADING_WATCH_AFTER_WORK_H_
