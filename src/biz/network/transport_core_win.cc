// The socket primitives of a transport on Winsock: a UDP socket connected
// to itself wakes the network thread (Winsock polls sockets only), WSAPoll
// and select wait.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "biz/network/transport_platform.h"

namespace xbiz {
namespace tinynet {
namespace internal {

namespace {

// One select for the writability of `handle`: select's result, and whether
// the socket came back writable or failed. select, not WSAPoll: only
// select reports a refused connect at once.
int SelectWritable(SOCKET handle, int64_t wait_ms, bool* writable, bool* failed) {
  fd_set write_set;
  fd_set fail_set;
  FD_ZERO(&write_set);
  FD_ZERO(&fail_set);
  FD_SET(handle, &write_set);
  FD_SET(handle, &fail_set);
  long wait_long = static_cast<long>(wait_ms);
  timeval wait = {wait_long / 1000, (wait_long % 1000) * 1000};
  int ready = select(0, nullptr, &write_set, &fail_set, &wait);
  *writable = FD_ISSET(handle, &write_set) != 0;
  *failed = FD_ISSET(handle, &fail_set) != 0;
  return ready;
}

}  // namespace

void CloseWakePair(int read_end, int write_end) {
  closesocket(static_cast<SOCKET>(read_end));
  closesocket(static_cast<SOCKET>(write_end));
  // Balances the start-up made for the wake pair.
  WSACleanup();
}

void SignalWake(int write_end) {
  char byte = 1;
  int error = WSAGetLastError();
  send(static_cast<SOCKET>(write_end), &byte, 1, 0);
  // The owner's call reports its own error, not the wake's.
  WSASetLastError(error);
}

void DrainWake(int read_end) {
  char buffer[64];
  while (recv(static_cast<SOCKET>(read_end), buffer, sizeof(buffer), 0) > 0) {
  }
}

void WaitForWake(int read_end) {
  WSAPOLLFD entry = {static_cast<SOCKET>(read_end), POLLRDNORM, 0};
  if (WSAPoll(&entry, 1, -1) > 0) DrainWake(read_end);
}

tnet_fd_t OpenStreamSocket() {
  SOCKET raw = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (raw == INVALID_SOCKET) return kInvalidFd;
  u_long non_blocking = 1;
  if (ioctlsocket(raw, FIONBIO, &non_blocking) != 0) {
    int error = WSAGetLastError();
    closesocket(raw);
    WSASetLastError(error);
    return kInvalidFd;
  }
  // Socket handles are small multiples of four on 32-bit Windows.
  return static_cast<tnet_fd_t>(raw);
}

bool ReopenSocket(tnet_fd_t, int, int, int) {
  // Winsock cannot give a fresh socket under a chosen number.
  return false;
}

void CloseSocketHandle(curl_socket_t handle) { closesocket(handle); }

// A Winsock handle is not duplicated within a process: libcurl gets the
// transport's own, which the close callback then keeps open.
tnet_fd_t DuplicateForCurl(tnet_fd_t) { return kInvalidFd; }

long SendSome(tnet_fd_t fd, const void* buffer, size_t size, int* error) {
  int chunk = size > (1u << 30) ? (1 << 30) : static_cast<int>(size);
  int sent = send(static_cast<SOCKET>(fd), static_cast<const char*>(buffer), chunk, 0);
  *error = sent < 0 ? WSAGetLastError() : 0;
  return sent;
}

long ReceiveSome(tnet_fd_t fd, char* buffer, size_t size, int* error) {
  int got = recv(static_cast<SOCKET>(fd), buffer, static_cast<int>(size), 0);
  *error = got < 0 ? WSAGetLastError() : 0;
  return got;
}

bool HasUnreadInput(tnet_fd_t fd) {
  u_long waiting = 0;
  return ioctlsocket(static_cast<SOCKET>(fd), FIONREAD, &waiting) == 0 && waiting > 0;
}

bool WaitSocketOrWake(int wake_read, tnet_fd_t fd, bool want_read, bool want_write, int wait_ms,
                      SocketReadiness* ready) {
  const short wanted =
      static_cast<short>((want_read ? POLLRDNORM : 0) | (want_write ? POLLWRNORM : 0));
  WSAPOLLFD entries[2] = {{static_cast<SOCKET>(wake_read), POLLRDNORM, 0},
                          {static_cast<SOCKET>(fd), wanted, 0}};
  // The socket is left out when nothing of it is wanted: its errors and
  // hang-up would otherwise wake the wait again and again.
  if (WSAPoll(entries, wanted != 0 ? 2 : 1, wait_ms) < 0) return false;
  ready->wake = entries[0].revents != 0;
  short events = wanted != 0 ? entries[1].revents : 0;
  ready->readable = want_read && (events & (POLLRDNORM | POLLERR | POLLHUP)) != 0;
  ready->writable = (events & POLLWRNORM) != 0;
  return true;
}

int WaitConnected(tnet_fd_t fd, int64_t wait_ms) {
  SOCKET socket_handle = static_cast<SOCKET>(fd);
  bool writable = false;
  bool failed = false;
  int ready = SelectWritable(socket_handle, wait_ms, &writable, &failed);
  if (ready == 0) {
    WSASetLastError(WSAETIMEDOUT);
    return -1;
  }
  if (ready < 0) return -1;
  int so_error = 0;
  int length = sizeof(so_error);
  if (getsockopt(socket_handle, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error),
                 &length) != 0) {
    return -1;
  }
  if (so_error != 0 || failed || !writable) {
    WSASetLastError(so_error != 0 ? so_error : WSAECONNREFUSED);
    return -1;
  }
  return 0;
}

int WaitPlainWritable(tnet_fd_t fd, int64_t wait_ms) {
  bool writable = false;
  bool failed = false;
  int ready = SelectWritable(static_cast<SOCKET>(fd), wait_ms, &writable, &failed);
  if (ready == 1 && writable && !failed) return 0;
  if (ready == 0) WSASetLastError(WSAETIMEDOUT);
  return -1;
}

}  // namespace internal
}  // namespace tinynet
}  // namespace xbiz
