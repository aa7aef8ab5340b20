/*
 * Small socket helpers for the event loops: they open a non-blocking IPv4 listener and push queued
 * output without waiting. Failures come back as return values, with the text taken from errno
 * where there is an error string.
 */
#include "link_server/net/sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

#include "base/platform/system_facts.h"

namespace link_server {

bool SetNonBlocking(int fd) {
  // The current flags are read first because F_SETFL replaces the whole set; the others must
  // survive.
  int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int ListenBacklog() {
  std::ifstream file("/proc/sys/net/core/somaxconn");
  long value = 0;
  // The kernel caps whatever it is given at somaxconn; INT_MAX says "all".
  if (!(file >> value) || value <= 0 || value > INT_MAX) return INT_MAX;
  return static_cast<int>(value);
}

int Listen(const std::string& host, uint16_t port, uint16_t* bound, std::string* error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    *error = "not an IPv4 address: " + host;
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int one = 1;
  // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // The chain stops at the first failure, so errno still belongs to that step when the message is
  // built; close() comes after, as it may change errno.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(fd, ListenBacklog()) != 0 || !SetNonBlocking(fd)) {
    *error = "cannot listen on " + host + ":" + std::to_string(port) + ": " +
             std::strerror(errno);
    close(fd);
    return -1;
  }
  socklen_t len = sizeof(addr);
  // For port 0 the system picks a free port at bind; reading the address back yields the real one.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *bound = ntohs(addr.sin_port);
  return fd;
}

// With 10 bytes pending, a send that takes 6 and then EAGAIN leave the last 4 in *pending, with
// *blocked set and true returned.
bool WriteSome(int fd, std::string* pending, bool* blocked) {
  *blocked = false;
  size_t done = 0;
  bool ok = true;
  while (done < pending->size()) {
    // Without MSG_NOSIGNAL, writing to a link the peer has closed would raise SIGPIPE, which ends
    // the process by default; this way it is a plain error.
    ssize_t n = send(fd, pending->data() + done, pending->size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      *blocked = true;
    } else {
      ok = false;
    }
    break;
  }
  // Erased once after the loop, so the tail moves only once; bytes sent before a hard error are
  // removed too.
  pending->erase(0, done);
  return ok;
}

unsigned UsableCpus() { return static_cast<unsigned>(xbase::platform::UsableCpuCount()); }

}  // namespace link_server
