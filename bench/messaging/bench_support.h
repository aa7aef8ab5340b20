#ifndef BENCH_MESSAGING_BENCH_SUPPORT_H_
#define BENCH_MESSAGING_BENCH_SUPPORT_H_

// What the messaging benchmark's three clients share: loopback sockets,
// child processes, the client's CPU time, and the hand-over from the thread
// that receives an answer to the application thread that waits for it.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace bench {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& why);

double Micros(Clock::duration d);
// CPU time (user + system) of this whole process, every thread, in µs.
double ProcessCpuMicros();
// The value at `fraction` (0 to 1) of the sorted samples; 0 when empty.
double Percentile(std::vector<double> samples, double fraction);

// A loopback listener on a free port; the port in *port.
int Listen(uint16_t* port);
// A connection to 127.0.0.1:port with TCP_NODELAY, or -1.
int Connect(uint16_t port);
bool WriteAll(int fd, const char* data, size_t size);
bool ReadAll(int fd, char* data, size_t size);

// A child process with its stdin and stdout as pipes: the tests' launcher.
using Child = testsupport::ChildProcess;

// Real time a child is given for a line or an answer; a flood of the
// largest size takes a while.
constexpr int kChildAnswerMs = 300000;

// Starts `args[0]` with the rest as its arguments, or fails the benchmark.
// Stderr goes to /dev/null when quiet. The child is sent SIGTERM should
// this process end first.
void Spawn(Child* child, const std::vector<std::string>& args, bool quiet_stderr);
// One line to its stdin and the line it answers ("" when none came).
std::string Command(Child* child, const std::string& line);
// Closes its stdin, sends SIGTERM and waits for it.
void StopChild(Child* child);

// Counts the answers a receiving thread takes off the wire and wakes the
// application thread waiting for a count. The library's acknowledgement
// callback, libmosquitto's publish callback and the raw client's reader
// thread all report here, so that every client's round trip ends the same
// way: the waiting thread woken through this condition variable.
class Waiter {
 public:
  // From the receiving thread: `n` more answers.
  void Add(uint64_t n);
  uint64_t done();
  // Blocks until `count` answers have come; returns how many have, which
  // is less than `count` only after `limit`.
  uint64_t WaitFor(uint64_t count, std::chrono::seconds limit);

 private:
  std::mutex mu_;  // Guards done_ and wake_at_.
  std::condition_variable cv_;
  uint64_t done_ = 0;
  uint64_t wake_at_ = UINT64_MAX;  // the waiter's count; none waits at the maximum
};

// One message at a time: `send()` on this thread, then a wait for the next
// answer on `waiter`. Returns each round trip in µs, stamped on this thread
// before the send and after the wake-up.
template <typename Send>
std::vector<double> RoundTrips(Waiter* waiter, int count, Send send) {
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const uint64_t before = waiter->done();
    const Clock::time_point start = Clock::now();
    send();
    if (waiter->WaitFor(before + 1, std::chrono::seconds(20)) <= before) Fail("no answer");
    samples.push_back(Micros(Clock::now() - start));
  }
  return samples;
}

// `count` messages with at most `window` unanswered: `send(i)` on this
// thread, refilled once half the window has been answered. Returns answered
// messages per second, the end stamped on this thread after the last
// wake-up.
template <typename Send>
double Windowed(Waiter* waiter, uint64_t count, uint64_t window, Send send) {
  const uint64_t base = waiter->done();
  const Clock::time_point start = Clock::now();
  uint64_t sent = 0;
  uint64_t answered = 0;
  while (answered < count) {
    while (sent < count && sent - answered < window) send(sent++);
    const uint64_t low = sent - std::min(sent, window / 2);
    const uint64_t want = sent == count ? count : std::max<uint64_t>(low, answered + 1);
    answered = waiter->WaitFor(base + want, std::chrono::seconds(60)) - base;
    if (answered < want) Fail("answers missing");
  }
  return static_cast<double>(count) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace bench

#endif  // BENCH_MESSAGING_BENCH_SUPPORT_H_
