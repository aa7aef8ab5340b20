#ifndef BIZ_NETWORK_TRANSPORT_CORE_H_
#define BIZ_NETWORK_TRANSPORT_CORE_H_

// The inside of a transport: libcurl drives the set-up, the socket
// primitives of each system (transport_platform.h) do the rest. Only the
// kit's own files include this.
#include <curl/curl.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "biz/network/tnet_transport.h"
#include "base/threading/thread_reserve.h"
#include "base/threading/watch_after_work.h"

namespace xbiz {
namespace tinynet {
namespace internal {

// The proxy fields a transport copied from the owner's ProxyInfo.
struct ProxySnapshot {
  ProxyKind type = kProxyNone;
  std::string hostname;
  uint16_t port = 0;
  std::string username;
  std::string password;
};

// The state of one transport, shared by its handle, its network thread and
// the descriptor registry. The owner's calls (Connect, Send, Remove,
// WaitWritable, StopAndJoin) and the network thread meet under mu_; no
// event callback runs with mu_ held.
class TransportCore : public xbase::ThreadSafeRefCountT<TransportCore> {
 public:
  TransportCore(SocketType type, std::string description, int wake_read, int wake_write);
  ~TransportCore() override;

  SocketType type() const { return type_; }
  const char* description() const { return description_.c_str(); }

  void SetCallback(TransportCallback callback, const void* data) {
    std::lock_guard<std::mutex> hold(mu_);
    callback_ = callback;
    callback_data_ = data;
  }
  void SetAutoDetect(bool on) {
    std::lock_guard<std::mutex> hold(mu_);
    auto_detect_ = on;
  }
  void SetProxy(const ProxyInfo* info) {
    std::lock_guard<std::mutex> hold(mu_);
    has_proxy_ = info != nullptr;
    proxy_ = ProxySnapshot();
    if (info) {
      proxy_ = ProxySnapshot{info->type, info->hostname, info->port, info->username,
                             info->password};
    }
  }

  void SetOwnerReads(bool on) {
    std::lock_guard<std::mutex> hold(mu_);
    owner_reads_ = on;
  }

  int Start();
  void StopAndJoin();
  tnet_fd_t Connect(const char* host, uint16_t port, SocketType type);
  size_t Send(tnet_fd_t fd, const void* buffer, size_t size);
  int Remove(tnet_fd_t fd);
  // The owner's read of an owner-read connection (tnet_transport_receive).
  long Receive(tnet_fd_t fd, void* buffer, size_t size);
  // Input waits on the established connection, unread.
  bool HasUnreadInput(tnet_fd_t fd);
  // While held, the socket is not read: its bytes wait in the system's
  // buffer and TCP slows the peer down.
  void HoldInput(bool hold);
  // The owner's writability wait on this transport's socket.
  int WaitWritable(tnet_fd_t fd, std::chrono::steady_clock::time_point deadline);

 private:
  enum class State { kIdle, kRequested, kConnecting, kEstablished, kEnded };

  static void Run(xbase::RefPtr<TransportCore> self) { self->Loop(); }
  void Loop();
  void Wake();
  bool BeginCurl(CURLM** multi, CURL** easy);
  void EndCurl(CURLM** multi, CURL** easy);
  void StepCurl(CURLM* multi, CURL* easy);
  void StepSocket(std::unique_ptr<char[]>* buffer);
  void CloseSocket();
  void Queue(TransportEventType type);
  void DeliverHeld();
  void Deliver(TransportEventType type, const void* data, size_t size);

  static curl_socket_t OpenSocket(void* clientp, curlsocktype purpose,
                                  struct curl_sockaddr* address);
  static int CloseSocketCallback(void* clientp, curl_socket_t item);

  const SocketType type_;
  const std::string description_;
  const int wake_read_;
  const int wake_write_;

  std::mutex join_mu_;  // Guards thread_ (joined by the handle or by clean-up).
  xbase::ReservedThread thread_;

  std::mutex mu_;  // Guards every field below, and the closing of fd_.
  std::condition_variable cv_;  // Signalled when connect_issued_ or attempt_over_ change.
  TransportCallback callback_ = nullptr;
  const void* callback_data_ = nullptr;
  bool auto_detect_ = false;
  bool has_proxy_ = false;
  ProxySnapshot proxy_;
  bool started_ = false;
  bool stop_ = false;
  State state_ = State::kIdle;
  tnet_fd_t fd_ = kInvalidFd;
  std::string host_;
  uint16_t port_ = 0;
  bool fd_given_ = false;        // libcurl holds the socket for an attempt
  // libcurl's descriptor of the socket (a duplicate of fd_ where the system
  // gives one), while it holds it.
  tnet_fd_t curl_fd_ = kInvalidFd;
  bool opened_ = false;          // libcurl has taken the socket at least once
  bool connect_issued_ = false;  // libcurl has started the TCP connect
  bool attempt_over_ = false;    // the set-up ended, well or not
  bool released_ = false;        // the owner's wait succeeded: events may flow
  bool removed_ = false;         // the owner forgot the connection
  bool want_writable_ = false;   // report the next writability
  bool input_held_ = false;      // the socket is not read for now
  bool owner_reads_ = false;     // the owner reads the socket, never this thread
  std::deque<TransportEventType> held_;  // events waiting for released_
  // Until then the network thread looks at its socket without sleeping,
  // where watching pays (WatchAfterWork).
  std::chrono::steady_clock::time_point watch_until_;  // Network thread.
  xbase::WatchAfterWork watch_;                        // Network thread.
};

// Sockets by descriptor, for the owner's writability wait.
void RegisterSocket(tnet_fd_t fd, TransportCore* core);
// Forgets `fd` when it still names `core`.
void UnregisterSocket(tnet_fd_t fd, TransportCore* core);
xbase::RefPtr<TransportCore> FindSocket(tnet_fd_t fd);

}  // namespace internal
}  // namespace tinynet
}  // namespace xbiz

#endif  // BIZ_NETWORK_TRANSPORT_CORE_H_
