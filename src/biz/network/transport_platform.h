#ifndef BIZ_NETWORK_TRANSPORT_PLATFORM_H_
#define BIZ_NETWORK_TRANSPORT_PLATFORM_H_

// The operating-system side of the transport kit: sockets, the wake-up
// pair, waits and error codes. Each system has its own implementation
// (transport_core_posix.cc and tnet_transport_posix.cc, or the _win.cc
// pair); the kit's logic above it is shared. Only the kit's own files
// include this.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>

#include "biz/network/tnet_transport.h"

namespace xbiz {
namespace tinynet {
namespace internal {

// The system's codes for the kit's socket errors.
extern const int kErrorAlready;        // the transport was started before
extern const int kErrorNoThread;       // the network thread could not start
extern const int kErrorInvalid;        // a bad argument
extern const int kErrorNotConnected;   // the transport is not running
extern const int kErrorIsConnected;    // the transport has its connection
extern const int kErrorInProgress;     // a connect has started
extern const int kErrorBadDescriptor;  // not the transport's connection
extern const int kErrorEnded;          // the connection has ended
extern const int kErrorWouldBlock;     // a send that could not take bytes yet
extern const int kErrorRefused;        // the connect failed
extern const int kErrorTimedOut;       // a wait ran out
extern const int kErrorNotSupported;   // the kit is not started

// The calling thread's socket error (errno, or Winsock's last error).
void SetSocketError(int error);

// The wake-up pair of a transport: the owner's calls signal the write end,
// the network thread waits on the read end beside its socket. Both ends
// are non-blocking. False with the socket error set on failure.
bool OpenWakePair(int* read_end, int* write_end);
void CloseWakePair(int read_end, int write_end);
// Signals the network thread; a failure is ignored (a full pair is
// signalled already).
void SignalWake(int write_end);
void DrainWake(int read_end);
// Waits without a limit until the read end is signalled, then drains it.
void WaitForWake(int read_end);

// A fresh non-blocking TCP/IPv4 socket not inherited by child processes;
// kInvalidFd with the socket error set on failure.
tnet_fd_t OpenStreamSocket();
// A later connect attempt of libcurl (another address): a fresh socket
// under the number `fd`, when the system can give one.
bool ReopenSocket(tnet_fd_t fd, int family, int socktype, int protocol);
void CloseSocketHandle(curl_socket_t handle);
// A second descriptor of the socket `fd` for libcurl, so that whatever
// libcurl closes is never `fd` itself: kInvalidFd where the system cannot
// give one (libcurl is then given `fd`).
tnet_fd_t DuplicateForCurl(tnet_fd_t fd);

// One non-blocking send without SIGPIPE: the bytes taken, or a negative
// value with *error set to the socket error.
long SendSome(tnet_fd_t fd, const void* buffer, size_t size, int* error);
// One non-blocking receive: the bytes read, 0 at the peer's end, or a
// negative value with *error set to the socket error.
long ReceiveSome(tnet_fd_t fd, char* buffer, size_t size, int* error);
// Whether received bytes (or the peer's end) wait to be read, without
// reading them.
bool HasUnreadInput(tnet_fd_t fd);

// What one wait of the established connection saw.
struct SocketReadiness {
  bool wake = false;      // the wake-up pair was signalled
  bool readable = false;  // data, the peer's end or an error
  bool writable = false;
};
// Waits on the wake-up pair and on `fd`: its input when `want_read`, its
// writability when `want_write` (neither: the wake-up pair alone; input is
// never reported unless wanted). Without a limit when `wait_ms` is
// negative, only a look when it is 0. False when the wait itself failed;
// nothing ready when the time ran out.
bool WaitSocketOrWake(int wake_read, tnet_fd_t fd, bool want_read, bool want_write, int wait_ms,
                      SocketReadiness* ready);

// Waits up to `wait_ms` (real milliseconds) until the connect on `fd` has
// completed; 0 when it succeeded, -1 with the socket error set otherwise.
int WaitConnected(tnet_fd_t fd, int64_t wait_ms);
// The same wait for a descriptor of no transport: 0 when writable.
int WaitPlainWritable(tnet_fd_t fd, int64_t wait_ms);

}  // namespace internal
}  // namespace tinynet
}  // namespace xbiz

#endif  // BIZ_NETWORK_TRANSPORT_PLATFORM_H_
