// The transport kit's system part on POSIX: socket errors (errno) and the
// wake-up pipe.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "biz/network/tnet_transport.h"
#include "biz/network/transport_platform.h"

namespace xbiz {
namespace tinynet {

namespace internal {

// Supplies the portable transport core with errno values and a wake-up pipe; errno is per thread,
// so an error must be read on the thread that got it, before another call overwrites it.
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
  // Non-blocking, so a full pipe cannot stall the waking thread; close-on-exec keeps both ends out
  // of programs started later. On failure errno stays as set and neither output is written.
  if (pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  *read_end = pipe_fds[0];
  *write_end = pipe_fds[1];
  return true;
}

}  // namespace internal

int tnet_geterrno() { return errno; }
// POSIX lets these two codes differ, so both are tested.
bool tnet_error_would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
bool tnet_error_in_progress(int error) { return error == EINPROGRESS || error == EALREADY; }

}  // namespace tinynet
}  // namespace xbiz
