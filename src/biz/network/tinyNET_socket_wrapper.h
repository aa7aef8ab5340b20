#ifndef BIZ_NETWORK_TINYNET_SOCKET_WRAPPER_H_
#define BIZ_NETWORK_TINYNET_SOCKET_WRAPPER_H_

#include <atomic>
#include <cstdint>

#include "base/memory/ref_ptr.h"
#include "biz/network/tnet_transport.h"

namespace xbiz {

// Whether the last socket error means the socket cannot proceed now but is
// not broken (would block, or in progress). An error of 0 counts as in
// progress when `zero_in_progress` is set. Other errors are logged.
bool WouldBlock(bool zero_in_progress);

namespace tinynet {

// Receiver of a client's events. Called on the kit's network thread: an
// implementation only hands the work over to its own thread.
class TcpClientHandler {
 public:
  // The connection ended (or its set-up failed after Init); code is 0.
  virtual void OnClose(int32_t code) = 0;
  // The connection is established (for a proxy, after the handshake).
  virtual void OnConnect(int32_t code) = 0;
  // A block of received bytes, valid only during the call; reserved is 0.
  virtual void OnReceive(int32_t reserved, const uint8_t* data, int32_t length) = 0;
  // Writes the owner's pending output; never called by the client.
  virtual void FlushOutput() = 0;
  // The socket can take bytes again after a Write that returned 0 or took
  // fewer than it was given: the owner schedules its flush.
  virtual void OnWritable() {}

  virtual ~TcpClientHandler() = default;
};

// One outgoing TCP connection over the transport kit, direct or through the
// process-wide proxy setting. SetProxy, Init, Write, Read and Close are
// called on the owner's thread; events reach the handler on the kit's
// thread. Close (and the destructor) wait for an event in progress to end,
// so the owner must not call them while holding a lock its handler takes.
class BizTcpClient {
 public:
  static constexpr int64_t kConnectWaitMs = 2000;
  static constexpr char kDescription[] = "TCP/IPV4 TRANSPORT";

  BizTcpClient();
  BizTcpClient(const BizTcpClient&) = delete;
  BizTcpClient& operator=(const BizTcpClient&) = delete;
  virtual ~BizTcpClient();

  // Set by the owner when it is built; cleared when it closes.
  void set_handler(TcpClientHandler* handler) { handler_.store(handler); }
  TcpClientHandler* handler() const { return handler_.load(); }

  // The owner reads the connections of later Inits itself (Receive), on a
  // thread of its own; OnReceive is then never called.
  void set_owner_reads(bool on) { owner_reads_ = on; }
  bool owner_reads() const { return owner_reads_; }
  // Applies the process-wide proxy setting to the next Init.
  void SetProxy();
  // Creates the transport and connects; true once the connection (or the
  // one to the proxy) is writable, after at most kConnectWaitMs.
  bool Init(const char* host, uint16_t port);
  // Bytes accepted (may be fewer than `length`), 0 when nothing can be
  // written now, -1 on failure.
  int32_t Write(const uint8_t* data, int32_t length);
  // Classifies a failed receive: 0 would block, -1 failed (logged).
  int32_t Read();
  // Stops or resumes reading the connection (TCP then slows the peer
  // down). Not while Init or Close runs.
  void HoldInput(bool hold);
  // Drops the transport and forgets the connection.
  void Close();

  bool connected() const { return connected_.load(); }
  // The connection's transport, for an owner that reads it: holding it
  // past Close keeps the kit's thread alive, so drop it first.
  const xbase::RefPtr<Transport>& transport() const { return transport_; }
  tnet_fd_t fd() const { return fd_; }
  const ProxyInfo* proxy_info() const { return proxy_info_.get(); }

 private:
  static int OnTransportEvent(const TransportEvent* event);

  std::atomic<TcpClientHandler*> handler_{nullptr};
  xbase::RefPtr<Transport> transport_;
  xbase::RefPtr<ProxyInfo> proxy_info_;
  tnet_fd_t fd_ = kInvalidFd;
  bool owner_reads_ = false;
  std::atomic<bool> connected_{false};  // written on the kit's thread
};

}  // namespace tinynet
}  // namespace xbiz

#endif  // BIZ_NETWORK_TINYNET_SOCKET_WRAPPER_H_
