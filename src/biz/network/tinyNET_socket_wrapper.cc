/*
 * Drives one outgoing TCP connection through the tnet_transport functions. Init creates a
 * transport, configures and starts it, connects and waits until the socket is writable; Write then
 * sends on that descriptor. Events come back through the static OnTransportEvent, which finds the
 * client in the callback data and calls its handler. Close drops the proxy details along with the
 * transport, so SetProxy has to run again before the next Init that needs them.
 */
#include "biz/network/tinyNET_socket_wrapper.h"

#include <limits>

#include "base/log/log.h"

namespace xbiz {

bool WouldBlock(bool zero_in_progress) {
  int error = tinynet::tnet_geterrno();
  if (tinynet::tnet_error_would_block(error) || tinynet::tnet_error_in_progress(error)) {
    return true;
  }
  if (error == 0 && zero_in_progress) return true;
  XLOG(xbase::kLogError, "[xbiz::WouldBlock] err_code:%d", error);
  return false;
}

namespace tinynet {

constexpr int64_t BizTcpClient::kConnectWaitMs;
constexpr char BizTcpClient::kDescription[];

BizTcpClient::BizTcpClient() = default;

BizTcpClient::~BizTcpClient() { Close(); }

bool BizTcpClient::Init(const char* host, uint16_t port) {
  connected_.store(false);
  fd_ = kInvalidFd;
  transport_ = tnet_transport_create(nullptr, 0, kSocketTypeTcpIPv4, kDescription);
  if (!transport_) {
    XLOG(xbase::kLogError, "[BizTcpClient::Init] create socket fail, err=%d", tnet_geterrno());
    return false;
  }
  // Callback, reading mode and proxy are in place before the start, so the first event already
  // finds this client.
  tnet_transport_set_callback(transport_.get(), &BizTcpClient::OnTransportEvent, this);
  tnet_transport_set_owner_reads(transport_.get(), owner_reads_);
  if (proxy_info_) {
    tnet_transport_set_proxy_auto_detect(transport_.get(), false);
    tnet_transport_set_proxy_info(transport_.get(), proxy_info_.get());
  }
  if (tnet_transport_start(transport_.get()) != 0) {
    XLOG(xbase::kLogError, "[BizTcpClient::Init] Failed to create %s.",
         tnet_transport_get_description(transport_.get()));
    return false;
  }
  fd_ = tnet_transport_connectto_3(transport_.get(), host, port,
                                   tnet_transport_get_type(transport_.get()));
  if (fd_ == kInvalidFd && !WouldBlock(true)) {
    XLOG(xbase::kLogError, "[BizTcpClient::Init] Failed to connect %s.",
         tnet_transport_get_description(transport_.get()));
    return false;
  }
  // The limit is library time: at a time scale of 4 the 2000 ms are 500 real ones.
  if (tnet_sockfd_waitUntilWritable(fd_, kConnectWaitMs) != 0) {
    XLOG(xbase::kLogError,
         "[BizTcpClient::Init] %d milliseconds elapsed and the socket is still not connected.",
         static_cast<int>(kConnectWaitMs));
    // Takes the address so that fd_ becomes kInvalidFd too and no later Write uses the removed
    // descriptor.
    tnet_transport_remove_socket(transport_.get(), &fd_);
    return false;
  }
  return true;
}

int32_t BizTcpClient::Write(const uint8_t* data, int32_t length) {
  if (!transport_) {
    XLOG(xbase::kLogError, "write encounter tcp handler null");
    return -1;
  }
  if (length < 0 || (data == nullptr && length != 0)) {
    XLOG(xbase::kLogError, "[BizTcpClient::Write] invalid buffer, length %d", length);
    return -1;
  }
  if (length == 0) return 0;
  // A count of 0 means either a full socket or a failure. The socket error tells them apart, so
  // nothing that could change it belongs between this call and WouldBlock.
  size_t sent = tnet_transport_send(transport_.get(), fd_, data, static_cast<size_t>(length));
  if (sent != 0) return static_cast<int32_t>(sent);
  if (WouldBlock(false)) return 0;
  XLOG(xbase::kLogError, "[BizTcpClient::Write] Failed to send data using %s.",
       tnet_transport_get_description(transport_.get()));
  return -1;
}

// Looks only at the socket error, so it has to follow the failed receive directly.
int32_t BizTcpClient::Read() {
  if (WouldBlock(false)) return 0;
  XLOG(xbase::kLogError, "[BizTcpClient::Read] receive fail");
  return -1;
}

void BizTcpClient::HoldInput(bool hold) {
  if (transport_) tnet_transport_hold_input(transport_.get(), hold);
}

void BizTcpClient::Close() {
  // Joins the kit's thread: no event reaches the handler after this.
  transport_.reset();
  fd_ = kInvalidFd;
  proxy_info_.reset();
  // Cleared after the join, since until then a connected event could still set it to true.
  connected_.store(false);
}

int BizTcpClient::OnTransportEvent(const TransportEvent* event) {
  // The pointer was registered as a non-const `this`, so casting the const away is valid.
  auto* client = static_cast<BizTcpClient*>(const_cast<void*>(event->callback_data));
  if (client == nullptr) return -1;
  // Loaded once: if the owner clears the handler meanwhile, the null check and the call still see
  // the same pointer.
  TcpClientHandler* handler = client->handler_.load();
  switch (event->type) {
    case kTransportEventData:
      if (handler && event->size <= static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        handler->OnReceive(0, static_cast<const uint8_t*>(event->data),
                           static_cast<int32_t>(event->size));
      }
      break;
    case kTransportEventClosed:
      XLOG(xbase::kLogTrace, "Socket Peer closed with fd = %d", event->local_fd);
      // Set before the handler is called, so that connected() already gives the new state inside
      // OnClose; OnConnect is treated alike.
      client->connected_.store(false);
      if (handler) handler->OnClose(0);
      break;
    case kTransportEventConnected:
      XLOG(xbase::kLogTrace, "Socket Peer accepted/connected with fd = %d", event->local_fd);
      client->connected_.store(true);
      if (handler) handler->OnConnect(0);
      break;
    case kTransportEventWritable:
      if (handler) handler->OnWritable();
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace tinynet
}  // namespace xbiz
