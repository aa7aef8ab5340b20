// The transport kit's system part on POSIX: socket errors (errno), the
// wake-up pipe, the plain writability wait.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "biz/network/tnet_transport.h"
#include "biz/network/transport_platform.h"

namespace xbiz {
namespace tinynet {

namespace internal {

const int kErrorAlready = EALREADY;
const int kErrorNoThread = EAGAIN;
const int kErrorInvalid = EINVAL;
const int kErrorNotConnected = ENOTCONN;
const int kErrorIsConnected = EISCONN;
const int kErrorInProgress = EINPROGRESS;
const int kErrorBadDescriptor = EBADF;
const int kErrorEnded = EPIPE;
const int kErrorWouldBlock = EAGAIN;
const int kErrorRefused = ECONNREFUSED;
const int kErrorTimedOut = ETIMEDOUT;
const int kErrorNotSupported = ENOTSUP;

void SetSocketError(int error) { errno = error; }

bool OpenWakePair(int* read_end, int* write_end) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  *read_end = pipe_fds[0];
  *write_end = pipe_fds[1];
  return true;
}

int WaitPlainWritable(tnet_fd_t fd, int64_t wait_ms) {
  struct pollfd entry = {fd, POLLOUT, 0};
  int ready = poll(&entry, 1, static_cast<int>(wait_ms));
  if (ready == 1 && (entry.revents & POLLOUT) &&
      !(entry.revents & (POLLERR | POLLHUP | POLLNVAL))) {
    return 0;
  }
  if (ready == 0) errno = ETIMEDOUT;
  return -1;
}

}  // namespace internal

int tnet_geterrno() { return errno; }
bool tnet_error_would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
bool tnet_error_in_progress(int error) { return error == EINPROGRESS || error == EALREADY; }

}  // namespace tinynet
}  // namespace xbiz
