// vel_raw_echo: the raw TCP baseline's peer, a process of its own (so that
// its work is not the client's CPU, and it can be pinned beside the link
// server and the broker). Answers every REQUEST-byte frame with an
// ANSWER-byte frame on each connection, from one epoll thread as a worker
// of the link server serves its links.
//
//   vel_raw_echo --request BYTES --answer BYTES
//
// Prints "port N" once listening on 127.0.0.1; exits when its stdin closes.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

constexpr int kStdin = 0;

struct Echo {
  Echo(size_t request_bytes, size_t answer_bytes)
      : request(request_bytes), answer(answer_bytes) {}

  const size_t request;
  const size_t answer;
  std::map<int, size_t> partial;  // connection -> bytes of a frame not yet whole
  std::vector<char> in = std::vector<char>(65536);
  std::string answers;

  // Reads what the connection has; false when it is closed.
  bool Serve(int fd) {
    const ssize_t n = recv(fd, in.data(), in.size(), 0);
    if (n <= 0) return false;
    size_t& part = partial[fd];
    part += static_cast<size_t>(n);
    const size_t frames = part / request;
    part %= request;
    if (frames == 0) return true;
    // The frames that came together are answered together, as a server
    // answers what one read brought.
    answers.assign(frames * answer, 'a');
    return bench::WriteAll(fd, answers.data(), answers.size());
  }
};

}  // namespace

int main(int argc, char** argv) {
  long request = 0;
  long answer = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--request") == 0) request = std::atol(argv[i + 1]);
    else if (std::strcmp(argv[i], "--answer") == 0) answer = std::atol(argv[i + 1]);
  }
  if (request <= 0 || answer <= 0 || argc != 5) {
    std::fprintf(stderr, "usage: %s --request BYTES --answer BYTES\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  uint16_t port = 0;
  const int listen_fd = bench::Listen(&port);
  const int epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  auto watch = [&](int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event);
  };
  watch(listen_fd);
  watch(kStdin);
  std::printf("port %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);

  Echo echo(static_cast<size_t>(request), static_cast<size_t>(answer));
  epoll_event events[64];
  for (;;) {
    const int n = epoll_wait(epoll_fd, events, 64, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == kStdin) return 0;  // stdin closed: the benchmark is done
      if (fd == listen_fd) {
        const int link = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (link < 0) continue;
        int one = 1;
        setsockopt(link, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        watch(link);
      } else if (!echo.Serve(fd)) {
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
        echo.partial.erase(fd);
        close(fd);
      }
    }
  }
}
