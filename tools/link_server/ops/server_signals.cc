/*
 * Turns SIGTERM, SIGINT and SIGHUP into numbers read from a non-blocking descriptor: Open blocks
 * them and creates the signalfd, then each Take call removes one pending signal.
 */
#include "link_server/ops/server_signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace link_server {
namespace ops {

ServerSignals::~ServerSignals() {
  if (fd_ >= 0) close(fd_);
}

bool ServerSignals::Open(std::string* error) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  // Blocking comes before the signalfd is made: an unblocked signal would get its normal
  // disposition instead of waiting to be read.
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
    *error = "cannot block signals";
    return false;
  }
  fd_ = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ < 0) {
    *error = std::string("signalfd: ") + std::strerror(errno);
    return false;
  }
  signal(SIGPIPE, SIG_IGN);
  return true;
}

int ServerSignals::Take() {
  signalfd_siginfo info;
  for (;;) {
    ssize_t n = read(fd_, &info, sizeof(info));
    if (n == static_cast<ssize_t>(sizeof(info))) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

}  // namespace ops
}  // namespace link_server
