// The socket primitives of a transport on POSIX: a pipe wakes the network
// thread, poll waits.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "biz/network/transport_platform.h"

namespace xbiz {
namespace tinynet {
namespace internal {

namespace {

// One poll for the writability of `fd`: poll's result, and its events.
int PollWritable(tnet_fd_t fd, int64_t wait_ms, short* events) {
  // The caller's events start at zero, and on a timeout poll leaves revents at 0, so both waits
  // below can test the bits whatever the result was.
  struct pollfd entry = {fd, POLLOUT, 0};
  int ready = poll(&entry, 1, static_cast<int>(wait_ms));
  *events = entry.revents;
  return ready;
}

}  // namespace

void CloseWakePair(int read_end, int write_end) {
  close(read_end);
  close(write_end);
}

void SignalWake(int write_end) {
  // A full pipe is signalled already.
  char byte = 1;
  ssize_t ignored = write(write_end, &byte, 1);
  (void)ignored;
}

void DrainWake(int read_end) {
  char buffer[64];
  // Reads until the pipe is empty, so many wakes collapse into one: with 100 bytes waiting, the
  // reads give 64, then 36, then -1. The loop ends only because the read end is non-blocking; on a
  // blocking pipe the last read would hang the network thread.
  while (read(read_end, buffer, sizeof(buffer)) > 0) {
  }
}

void WaitForWake(int read_end) {
  struct pollfd entry = {read_end, POLLIN, 0};
  if (poll(&entry, 1, -1) > 0) DrainWake(read_end);
}

tnet_fd_t OpenStreamSocket() {
  // Setting both flags in the socket call leaves no moment in which a child started by another
  // thread could inherit the descriptor.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  return fd < 0 ? kInvalidFd : fd;
}

bool ReopenSocket(tnet_fd_t fd, int family, int socktype, int protocol) {
  int fresh = socket(family, socktype | SOCK_CLOEXEC, protocol);
  if (fresh < 0) return false;
  // dup3 closes the old socket and puts the fresh one under the same number in one step, so a
  // holder of `fd` keeps a valid number and no other thread can be handed it in between.
  // Close-on-exec is passed again because a duplicate does not inherit it.
  int result = dup3(fresh, fd, O_CLOEXEC);
  close(fresh);
  return result >= 0;
}

void CloseSocketHandle(curl_socket_t handle) { close(handle); }

tnet_fd_t DuplicateForCurl(tnet_fd_t fd) {
  // Both descriptors name one socket: closing the copy leaves the connection up, while status
  // flags such as non-blocking mode are shared.
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return copy < 0 ? kInvalidFd : copy;
}

long SendSome(tnet_fd_t fd, const void* buffer, size_t size, int* error) {
  // MSG_DONTWAIT keeps this one call from blocking whatever mode the socket is in. The result may
  // be less than `size`, and the error is meaningful only when the result is negative.
  ssize_t sent = send(fd, buffer, size, MSG_NOSIGNAL | MSG_DONTWAIT);
  *error = errno;
  return static_cast<long>(sent);
}

long ReceiveSome(tnet_fd_t fd, char* buffer, size_t size, int* error) {
  ssize_t got = recv(fd, buffer, size, MSG_DONTWAIT);
  *error = errno;
  return static_cast<long>(got);
}

bool HasUnreadInput(tnet_fd_t fd) {
  struct pollfd entry = {fd, POLLIN, 0};
  // A hang-up or an error counts as input, because the next receive returns at once with the end
  // or the error.
  return poll(&entry, 1, 0) > 0 && (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool WaitSocketOrWake(int wake_read, tnet_fd_t fd, bool want_read, bool want_write, int wait_ms,
                      SocketReadiness* ready) {
  const short wanted = static_cast<short>((want_read ? POLLIN : 0) | (want_write ? POLLOUT : 0));
  struct pollfd entries[2] = {{wake_read, POLLIN, 0}, {fd, wanted, 0}};
  // The socket is left out when nothing of it is wanted: its errors and
  // hang-up would otherwise wake the wait again and again.
  if (poll(entries, wanted != 0 ? 2 : 1, wait_ms) < 0) return false;
  ready->wake = entries[0].revents != 0;
  short events = wanted != 0 ? entries[1].revents : 0;
  ready->readable = want_read && (events & (POLLIN | POLLERR | POLLHUP)) != 0;
  ready->writable = (events & POLLOUT) != 0;
  return true;
}

int WaitConnected(tnet_fd_t fd, int64_t wait_ms) {
  short events = 0;
  int ready = PollWritable(fd, wait_ms, &events);
  if (ready == 0) {
    // poll does not set errno when time runs out, so the timeout is stored here.
    errno = ETIMEDOUT;
    return -1;
  }
  if (ready < 0) return -1;
  int so_error = 0;
  socklen_t length = sizeof(so_error);
  // A failed connect also ends the poll, so writability alone proves nothing; SO_ERROR holds the
  // outcome, and reading it clears it.
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length) != 0) return -1;
  if (so_error != 0 || (events & (POLLERR | POLLHUP | POLLNVAL)) || !(events & POLLOUT)) {
    // A refused connect normally gives its own code here; the fallback covers a poll that shows
    // failure while SO_ERROR is 0.
    errno = so_error != 0 ? so_error : ECONNREFUSED;
    return -1;
  }
  return 0;
}

int WaitPlainWritable(tnet_fd_t fd, int64_t wait_ms) {
  short events = 0;
  int ready = PollWritable(fd, wait_ms, &events);
  // Only one entry is polled, so 1 is the sole success count, and an error bit overrules POLLOUT.
  if (ready == 1 && (events & POLLOUT) && !(events & (POLLERR | POLLHUP | POLLNVAL))) return 0;
  if (ready == 0) errno = ETIMEDOUT;
  return -1;
}

}  // namespace internal
}  // namespace tinynet
}  // namespace xbiz
