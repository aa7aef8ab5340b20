#ifndef BIZ_NETWORK_TNET_TRANSPORT_H_
#define BIZ_NETWORK_TNET_TRANSPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/memory/ref_count.h"
#include "base/memory/ref_ptr.h"

// The transport kit: outgoing TCP connections, each with a network thread
// of its own that resolves the name, connects (through a proxy when one is
// given, handshake included) and then reports what happens on the socket.
//
// Threads: the owner creates, starts, connects, sends and removes from one
// thread of its own; events arrive on the transport's network thread, one
// at a time, in order. A connection's events start only after the owner's
// writability wait on its descriptor (tnet_sockfd_waitUntilWritable) has
// succeeded; a connection removed after a failed wait reports nothing.
namespace xbiz {
namespace tinynet {

using tnet_fd_t = int;
constexpr tnet_fd_t kInvalidFd = -1;

enum SocketType : int32_t {
  kSocketTypeInvalid = 0,
  kSocketTypeTcpIPv4 = 1,
};

// Proxy kinds of the kit (bit values).
enum ProxyKind : int32_t {
  kProxyNone = 0,
  kProxyHttp = 1,
  kProxySocks4 = 4,
  kProxySocks4a = 8,
  kProxySocks5 = 16,
};

// Where and how to reach a proxy. The transport copies the fields when it
// is given the object, so the owner may change or drop it afterwards.
class ProxyInfo : public xbase::ThreadSafeRefCountT<ProxyInfo> {
 public:
  ProxyKind type = kProxyNone;
  std::string hostname;
  uint16_t port = 0;
  std::string username;
  std::string password;
};

xbase::RefPtr<ProxyInfo> tnet_proxyinfo_create();

enum TransportEventType : int32_t {
  kTransportEventData = 0,       // bytes received: data, size
  kTransportEventClosed = 1,     // the connection (or the attempt) ended
  kTransportEventConnected = 2,  // established; for a proxy, after the handshake
  // A send that could not take all its bytes is followed by this, once,
  // when the socket can take more.
  kTransportEventWritable = 3,
};

struct TransportEvent {
  TransportEventType type;
  const void* data;  // valid only during the callback
  size_t size;
  const void* callback_data;
  tnet_fd_t local_fd;
};

using TransportCallback = int (*)(const TransportEvent* event);

namespace internal {
class TransportCore;
}

// A client transport handle; holding pointers count references. When the
// last reference goes the network thread is stopped and joined (detached
// when that happens on the network thread itself) and the socket closed.
class Transport : public xbase::ThreadSafeRefCountT<Transport> {
 public:
  explicit Transport(internal::TransportCore* core);
  ~Transport() override;
  internal::TransportCore* core() const { return core_.get(); }

 private:
  xbase::RefPtr<internal::TransportCore> core_;
};

// Kit start-up and clean-up; counted, so that pairs may nest. Clean-up of
// the last pair stops every transport still alive (no events are reported)
// before it releases the kit's libraries. Both return 0 on success.
int tnet_startup();
int tnet_cleanup();
bool tnet_is_started();

// The last socket error of the calling thread, and its classes.
int tnet_geterrno();
bool tnet_error_would_block(int error);  // the operation would block
bool tnet_error_in_progress(int error);  // an operation is in progress

// A client transport; `host` must be null and `port` 0 (no local binding).
// Null on failure, with the socket error set.
xbase::RefPtr<Transport> tnet_transport_create(const char* host, uint16_t port,
                                               SocketType type, const char* description);
int tnet_transport_set_callback(Transport* transport, TransportCallback callback,
                                const void* callback_data);
// With auto-detection on (off by default) and no proxy information, the
// proxies named by the environment apply.
int tnet_transport_set_proxy_auto_detect(Transport* transport, bool auto_detect);
int tnet_transport_set_proxy_info(Transport* transport, ProxyInfo* info);
// Starts the network thread; the kit must be started. 0 on success.
int tnet_transport_start(Transport* transport);
const char* tnet_transport_get_description(const Transport* transport);
SocketType tnet_transport_get_type(const Transport* transport);

// Starts a non-blocking connect and returns its descriptor at once (the
// socket error is then "in progress"), or kInvalidFd with the socket error
// set. One connection per transport.
tnet_fd_t tnet_transport_connectto_3(Transport* transport, const char* host, uint16_t port,
                                     SocketType type);
// Sends from the owner's thread without blocking and without SIGPIPE.
// Returns the bytes taken; 0 with the socket error set when none were
// (would block while the connection is not yet established or the socket
// buffer is full).
size_t tnet_transport_send(Transport* transport, tnet_fd_t fd, const void* buffer, size_t size);
// Before the connect: the owner reads the connection itself, with
// tnet_transport_receive on a thread of its own, and the network thread
// never reads it (held input is then the owner's to honour). The network
// thread still connects, reports the events and waits for writability.
int tnet_transport_set_owner_reads(Transport* transport, bool owner_reads);
// One non-blocking read of an owner-read connection, from one owner thread
// at a time: the bytes read (> 0), 0 when none are there now, -1 when the
// connection ended (its end is reported as the closed event, once, on the
// network thread) or `fd` is not this transport's established connection.
long tnet_transport_receive(Transport* transport, tnet_fd_t fd, void* buffer, size_t size);
// Whether bytes wait unread on the established connection `fd`.
bool tnet_transport_has_unread_input(Transport* transport, tnet_fd_t fd);
// Stops (hold true) or resumes reading the connection: while held, received
// bytes stay in the system's buffer, so TCP slows the peer down, and no data
// or end of the connection is reported. Any thread; 0 on success.
int tnet_transport_hold_input(Transport* transport, bool hold);
// Forgets the connection: no event starts after this returns (one already
// running may finish; dropping the transport waits for it), and the socket
// is closed on the network thread. Sets *fd to kInvalidFd.
int tnet_transport_remove_socket(Transport* transport, tnet_fd_t* fd);

// One bounded wait (library milliseconds, scaled) until the connection of
// `fd` is writable: the TCP connection to the peer, or to the proxy, is
// made. Returns 0 on success; a descriptor of 0 or less fails at once.
int tnet_sockfd_waitUntilWritable(tnet_fd_t fd, int64_t timeout_ms);

}  // namespace tinynet
}  // namespace xbiz

#endif  // BIZ_NETWORK_TNET_TRANSPORT_H_
