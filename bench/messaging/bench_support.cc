/*
 * Gives benchmark clients their loopback TCP connections, child processes, CPU and percentile
 * figures, and a counter that passes answers between threads. A receiving thread adds answers to
 * the counter while the application thread sleeps until its target is reached. Setup failures such
 * as a listener or child that cannot start end the process, whereas connecting, socket transfers
 * and child commands report failure to the caller.
 */
#include "bench_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace bench {

void Fail(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
  std::exit(1);
}

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double ProcessCpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto micros = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  // Covers all threads of this process but not its children.
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  // Rounds to the nearest rank: 100 samples at 0.99 give 98.51, so index 98.
  size_t index = static_cast<size_t>(fraction * (samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

int Listen(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 64) != 0) {
    Fail("cannot listen on loopback");
  }
  socklen_t len = sizeof(addr);
  // The port was left at 0, so the kernel chose one; this reads it back.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  // Sends small messages at once; Nagle's algorithm could hold them back and distort round trips.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    // Part of the data may already have been sent when this fails.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = recv(fd, data, size, 0);
    // 0 means the peer closed before size bytes came.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void Spawn(Child* child, const std::vector<std::string>& args, bool quiet_stderr) {
  testsupport::ChildOptions options;
  options.end_with_parent = SIGTERM;
  if (quiet_stderr) options.errors = testsupport::ChildErrors::kDiscard;
  if (!child->Start(args[0], {args.begin() + 1, args.end()}, options)) Fail("cannot start " + args[0]);
}

std::string Command(Child* child, const std::string& line) {
  std::string reply;
  // An empty reply line looks the same as a failure.
  if (!child->WriteLine(line)) return "";
  return child->ReadLine(&reply, kChildAnswerMs) ? reply : "";
}

void StopChild(Child* child) {
  child->CloseInput();
  child->Stop(SIGTERM, testsupport::kChildWaitMs);
}

void Waiter::Add(uint64_t n) {
  bool wake;
  {
    std::lock_guard<std::mutex> hold(mu_);
    done_ += n;
    wake = done_ >= wake_at_;
    // Disarms the target, so one wait gets one notification: with a target of 10 and 7 done,
    // Add(2) is silent and Add(1) wakes.
    if (wake) wake_at_ = UINT64_MAX;
  }
  if (wake) cv_.notify_one();
}

uint64_t Waiter::done() {
  std::lock_guard<std::mutex> hold(mu_);
  return done_;
}

uint64_t Waiter::WaitFor(uint64_t count, std::chrono::seconds limit) {
  std::unique_lock<std::mutex> hold(mu_);
  if (done_ < count) {
    // Set under the lock that Add takes, so no wake-up is missed. There is room for one target, so
    // only one thread may wait at a time.
    wake_at_ = count;
    cv_.wait_for(hold, limit, [&] { return done_ >= count; });
    wake_at_ = UINT64_MAX;
  }
  return done_;
}

}  // namespace bench
