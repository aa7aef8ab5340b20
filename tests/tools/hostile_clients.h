#ifndef TESTS_TOOLS_HOSTILE_CLIENTS_H_
#define TESTS_TOOLS_HOSTILE_CLIENTS_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace tools_test {

// A TCP connection to 127.0.0.1:port from the loopback address `source`
// (127.0.0.0/8 is all local, so each attacker can have an address of its
// own); -1 when the connect did not complete within a second.
int ConnectFrom(const std::string& source, uint16_t port);

// True when the peer closed `fd` within `timeout_ms`; what it sent before
// is read and dropped.
bool WaitPeerClosed(int fd, int timeout_ms);

// The bytes of a session-key request under `public_blob` carrying a login
// of `account` to `room` with `token`: what a client sends first.
std::string SessionKeyLoginBytes(const std::string& public_blob, const std::string& account,
                                 int64_t room, const std::string& token);

// Clients nobody wrote to be polite, each kind from its own address. Every
// call is bounded: a count of links, each with a time limit.
class Attackers {
 public:
  Attackers(uint16_t port, std::string public_blob)
      : port_(port), public_blob_(std::move(public_blob)) {}
  ~Attackers();
  Attackers(const Attackers&) = delete;
  Attackers& operator=(const Attackers&) = delete;

  // Connects `count` links that never send and keeps them open; how many
  // connects completed.
  int HalfOpen(const std::string& source, int count);
  // Links sending a length prefix that names 2^28 - 1 bytes; how many the
  // server closed.
  int Oversized(const std::string& source, int count);
  // Links sending one frame of `bytes` (at least 130) of noise; how many
  // the server closed.
  int Garbage(const std::string& source, int count, size_t bytes);
  // Links each logging in with a token the server refuses; how many were
  // closed without a login answer (refused at accept, or closed after it).
  int BadLogins(const std::string& source, int count);
  // Links sending a session-key request one byte every `gap_ms`, at most
  // `max_bytes` of it; how many the server closed before they finished.
  int Slow(const std::string& source, int count, int gap_ms, int max_bytes);
  // Closes the half-open links.
  void CloseHeld();
  const std::vector<int>& fds() const { return held_; }

 private:
  const uint16_t port_;
  const std::string public_blob_;
  std::vector<int> held_;
  uint32_t noise_ = 12345;
};

// What /proc says of a process: open descriptors and resident memory.
size_t OpenDescriptors(pid_t pid);
size_t ResidentKib(pid_t pid);

}  // namespace tools_test

#endif  // TESTS_TOOLS_HOSTILE_CLIENTS_H_
