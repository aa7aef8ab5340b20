/*
 * Runs the echo child and the client's connections to it. Construction waits for the child's port
 * line, connects and starts the reader; from then on Send writes requests while Read turns the
 * byte stream back into a count of answers. Destruction shuts the sockets down to end the reader.
 */
#include "raw_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace bench {

RawEcho::RawEcho(const std::string& program, const std::vector<std::string>& prefix,
                 size_t request, size_t answer) {
  std::vector<std::string> args = prefix;
  args.insert(args.end(), {program, "--request", std::to_string(request), "--answer",
                           std::to_string(answer)});
  Spawn(&child_, args, false);
  std::string line;
  if (!child_.ReadLine(&line, kChildAnswerMs) || line.rfind("port ", 0) != 0) Fail("vel_raw_echo did not start");
  port_ = static_cast<uint16_t>(std::atoi(line.c_str() + 5));
}

RawEcho::~RawEcho() { StopChild(&child_); }

RawLinks::RawLinks(uint16_t port, size_t request, size_t answer, int count, Waiter* waiter)
    : answer_(answer), request_(request, 'r'), waiter_(waiter) {
  for (int i = 0; i < count; ++i) {
    const int fd = Connect(port);
    if (fd < 0) Fail("cannot connect to vel_raw_echo");
    fds_.push_back(fd);
  }
  // Started last because Read sizes its tables from fds_ once and uses the vector without a lock.
  reader_ = std::thread([this] { Read(); });
}

RawLinks::~RawLinks() {
  // Shutdown wakes a reader blocked in poll or recv; closing waits for the join, so no descriptor
  // number can be reused under it.
  for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  reader_.join();
  for (int fd : fds_) close(fd);
}

void RawLinks::Send(size_t link) {
  if (!WriteAll(fds_[link], request_.data(), request_.size())) Fail("raw write failed");
}

void RawLinks::Read() {
  char buffer[65536];
  std::vector<size_t> partial(fds_.size(), 0);
  std::vector<pollfd> polled;
  for (int fd : fds_) polled.push_back({fd, POLLIN, 0});
  for (;;) {
    if (fds_.size() > 1 && poll(polled.data(), polled.size(), -1) < 0) return;
    uint64_t answers = 0;
    for (size_t i = 0; i < fds_.size(); ++i) {
      if (fds_.size() > 1 && polled[i].revents == 0) continue;
      const ssize_t n = recv(fds_[i], buffer, sizeof(buffer), 0);
      if (n <= 0) return;  // shut down: the benchmark is done with it
      partial[i] += static_cast<size_t>(n);
      // With 100-byte answers, 30 bytes left over and 250 read give 280: two answers, 80 kept.
      answers += partial[i] / answer_;
      partial[i] %= answer_;
    }
    if (answers > 0) waiter_->Add(answers);
  }
}

}  // namespace bench
