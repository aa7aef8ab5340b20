/*
 * Pairs an eventfd counter with ppoll so that one wait covers both a wake-up and a socket. Signals
 * add to the counter, which stays readable until a drain reads it back to zero; a waiter that does
 * not drain finds its next wait ending at once.
 */
#include "base/platform/descriptor_wait.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

namespace xbase {
namespace platform {

bool HasDescriptorWait() { return true; }

int OpenWakeDescriptor() { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void CloseWakeDescriptor(int wake) {
  if (wake >= 0) close(wake);
}

void SignalWakeDescriptor(int wake) {
  const uint64_t one = 1;
  // A counter at its limit is signalled already.
  ssize_t ignored = write(wake, &one, sizeof(one));
  (void)ignored;
}

void DrainWakeDescriptor(int wake) {
  uint64_t count = 0;
  ssize_t ignored = read(wake, &count, sizeof(count));
  (void)ignored;
}

bool WaitWakeOrInput(int wake, int fd, int64_t timeout_us, bool* woken, bool* input) {
  struct pollfd entries[2] = {{wake, POLLIN, 0}, {fd, POLLIN, 0}};
  const nfds_t count = fd >= 0 ? 2 : 1;
  struct timespec limit;
  struct timespec* limit_pointer = nullptr;
  if (timeout_us >= 0) {
    limit.tv_sec = static_cast<time_t>(timeout_us / 1000000);
    // The remainder becomes nanoseconds: 2500000 gives 2 s and 500000000 ns.
    limit.tv_nsec = static_cast<long>(timeout_us % 1000000) * 1000;
    limit_pointer = &limit;
  }
  *woken = false;
  *input = false;
  // A signal handler's interruption returns true with both flags false, so callers must accept an
  // early, empty return.
  if (ppoll(entries, count, limit_pointer, nullptr) < 0) return errno == EINTR;
  *woken = entries[0].revents != 0;
  *input = count == 2 && entries[1].revents != 0;
  return true;
}

}  // namespace platform
}  // namespace xbase
