#ifndef BENCH_MESSAGING_RAW_CLIENT_H_
#define BENCH_MESSAGING_RAW_CLIENT_H_

// The raw TCP baseline: frames of the library's sizes on the wire to
// vel_raw_echo, with nothing of a protocol around them. Built as the
// library is used: the application thread writes, a reader thread takes
// the answers and wakes it through a Waiter.

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"

namespace bench {

// vel_raw_echo as a child process; `prefix` (taskset and its CPUs, or
// nothing) goes before its command line.
class RawEcho {
 public:
  RawEcho(const std::string& program, const std::vector<std::string>& prefix, size_t request,
          size_t answer);
  ~RawEcho();
  RawEcho(const RawEcho&) = delete;
  RawEcho& operator=(const RawEcho&) = delete;
  uint16_t port() const { return port_; }

 private:
  Child child_;
  uint16_t port_ = 0;
};

// Connections to the echo and one reader thread for all of them, which
// reports every whole answer to `waiter` (one connection: a blocking read;
// more: a poll over them). Send runs on the application thread.
class RawLinks {
 public:
  RawLinks(uint16_t port, size_t request, size_t answer, int count, Waiter* waiter);
  ~RawLinks();
  RawLinks(const RawLinks&) = delete;
  RawLinks& operator=(const RawLinks&) = delete;
  // One request frame on connection `link`, written whole.
  void Send(size_t link);
  size_t size() const { return fds_.size(); }

 private:
  void Read();

  std::vector<int> fds_;
  size_t answer_;
  std::string request_;
  Waiter* waiter_;
  std::thread reader_;
};

}  // namespace bench

#endif  // BENCH_MESSAGING_RAW_CLIENT_H_
