// The transport kit's functions on Winsock: start-up and clean-up through
// libcurl, the descriptor registry, socket errors (WSA codes).
#include "biz/network/tnet_transport.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <curl/curl.h>

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/log/log.h"
#include "base/time/time.h"
#include "biz/network/transport_core_posix.h"

namespace xbiz {
namespace tinynet {

namespace {

// Kit start-up count and the live transports, for clean-up.
std::mutex g_kit_lock;  // Guards g_startup_count and g_live.
int g_startup_count = 0;
std::set<internal::TransportCore*> g_live;

std::mutex g_socket_lock;  // Guards g_sockets.
std::map<tnet_fd_t, xbase::RefPtr<internal::TransportCore>> g_sockets;

// The transport's wake-up pair: a UDP socket connected to itself on
// loopback, so that the network thread's poll can wait on it beside the
// TCP socket (Winsock polls sockets only). Keeps one Winsock start-up,
// released by the transport core.
bool MakeWakePair(int* read_end, int* write_end) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  bool ok = s != INVALID_SOCKET;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  int length = sizeof(address);
  ok = ok && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ok = ok && getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ok = ok && connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  u_long non_blocking = 1;
  ok = ok && ioctlsocket(s, FIONBIO, &non_blocking) == 0;
  if (!ok) {
    int error = WSAGetLastError();
    if (s != INVALID_SOCKET) closesocket(s);
    WSACleanup();
    WSASetLastError(error);
    return false;
  }
  // One socket serves both ends; the core closes each end it is given, so
  // the second end is a duplicate.
  WSAPROTOCOL_INFOW info;
  SOCKET twin = INVALID_SOCKET;
  if (WSADuplicateSocketW(s, GetCurrentProcessId(), &info) == 0) {
    twin = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                      WSA_FLAG_NO_HANDLE_INHERIT);
  }
  if (twin == INVALID_SOCKET) {
    int error = WSAGetLastError();
    closesocket(s);
    WSACleanup();
    WSASetLastError(error);
    return false;
  }
  ioctlsocket(twin, FIONBIO, &non_blocking);
  *read_end = static_cast<int>(s);
  *write_end = static_cast<int>(twin);
  return true;
}

}  // namespace

namespace internal {

void RegisterSocket(tnet_fd_t fd, TransportCore* core) {
  std::lock_guard<std::mutex> hold(g_socket_lock);
  g_sockets[fd] = xbase::RefPtr<TransportCore>(core);
}

void UnregisterSocket(tnet_fd_t fd, TransportCore* core) {
  xbase::RefPtr<TransportCore> dropped;  // released after the lock
  std::lock_guard<std::mutex> hold(g_socket_lock);
  auto it = g_sockets.find(fd);
  if (it != g_sockets.end() && it->second.get() == core) {
    dropped = std::move(it->second);
    g_sockets.erase(it);
  }
}

xbase::RefPtr<TransportCore> FindSocket(tnet_fd_t fd) {
  std::lock_guard<std::mutex> hold(g_socket_lock);
  auto it = g_sockets.find(fd);
  return it == g_sockets.end() ? nullptr : it->second;
}

}  // namespace internal

Transport::Transport(internal::TransportCore* core) : core_(core) {
  std::lock_guard<std::mutex> hold(g_kit_lock);
  g_live.insert(core);
}

Transport::~Transport() {
  {
    std::lock_guard<std::mutex> hold(g_kit_lock);
    g_live.erase(core_.get());
  }
  core_->StopAndJoin();
}

xbase::RefPtr<ProxyInfo> tnet_proxyinfo_create() { return xbase::RefPtr<ProxyInfo>(new ProxyInfo()); }

int tnet_startup() {
  std::lock_guard<std::mutex> hold(g_kit_lock);
  if (g_startup_count == 0 && curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return -1;
  ++g_startup_count;
  return 0;
}

int tnet_cleanup() {
  std::vector<xbase::RefPtr<internal::TransportCore>> live;
  {
    std::lock_guard<std::mutex> hold(g_kit_lock);
    if (g_startup_count == 0) return -1;
    if (g_startup_count > 1) {
      --g_startup_count;
      return 0;
    }
    for (internal::TransportCore* core : g_live) live.emplace_back(core);
  }
  if (!live.empty()) {
    XLOG(xbase::kLogWarning, "transport kit clean-up stops %d live transports",
         static_cast<int>(live.size()));
  }
  // The handles still own their cores; g_kit_lock is not held while joining.
  for (const auto& core : live) core->StopAndJoin();
  live.clear();
  std::lock_guard<std::mutex> hold(g_kit_lock);
  if (--g_startup_count == 0) curl_global_cleanup();
  return 0;
}

bool tnet_is_started() {
  std::lock_guard<std::mutex> hold(g_kit_lock);
  return g_startup_count > 0;
}

int tnet_geterrno() { return WSAGetLastError(); }
bool tnet_error_would_block(int error) { return error == WSAEWOULDBLOCK; }
bool tnet_error_in_progress(int error) { return error == WSAEINPROGRESS || error == WSAEALREADY; }

xbase::RefPtr<Transport> tnet_transport_create(const char* host, uint16_t port, SocketType type,
                                               const char* description) {
  if (host != nullptr || port != 0 || type != kSocketTypeTcpIPv4) {
    WSASetLastError(WSAEINVAL);
    return nullptr;
  }
  int pipe_fds[2];
  if (!MakeWakePair(&pipe_fds[0], &pipe_fds[1])) return nullptr;
  auto* core = new internal::TransportCore(type, description ? description : "", pipe_fds[0],
                                           pipe_fds[1]);
  return xbase::RefPtr<Transport>(new Transport(core));
}

int tnet_transport_set_callback(Transport* transport, TransportCallback callback,
                                const void* callback_data) {
  if (!transport) return -1;
  transport->core()->SetCallback(callback, callback_data);
  return 0;
}

int tnet_transport_set_proxy_auto_detect(Transport* transport, bool auto_detect) {
  if (!transport) return -1;
  transport->core()->SetAutoDetect(auto_detect);
  return 0;
}

int tnet_transport_set_proxy_info(Transport* transport, ProxyInfo* info) {
  if (!transport) return -1;
  transport->core()->SetProxy(info);
  return 0;
}

int tnet_transport_start(Transport* transport) {
  if (!transport) return -1;
  if (!tnet_is_started()) {
    WSASetLastError(WSAEOPNOTSUPP);
    return -1;
  }
  return transport->core()->Start();
}

const char* tnet_transport_get_description(const Transport* transport) {
  return transport ? transport->core()->description() : "";
}

SocketType tnet_transport_get_type(const Transport* transport) {
  return transport ? transport->core()->type() : kSocketTypeInvalid;
}

tnet_fd_t tnet_transport_connectto_3(Transport* transport, const char* host, uint16_t port,
                                     SocketType type) {
  if (!transport) {
    WSASetLastError(WSAEINVAL);
    return kInvalidFd;
  }
  return transport->core()->Connect(host, port, type);
}

size_t tnet_transport_send(Transport* transport, tnet_fd_t fd, const void* buffer, size_t size) {
  if (!transport || (buffer == nullptr && size != 0)) {
    WSASetLastError(WSAEINVAL);
    return 0;
  }
  return transport->core()->Send(fd, buffer, size);
}

int tnet_transport_remove_socket(Transport* transport, tnet_fd_t* fd) {
  if (!transport || !fd) return -1;
  int result = transport->core()->Remove(*fd);
  *fd = kInvalidFd;
  return result;
}

int tnet_sockfd_waitUntilWritable(tnet_fd_t fd, int64_t timeout_ms) {
  if (fd <= 0) {
    WSASetLastError(WSAEBADF);
    return -1;
  }
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(xbase::RealWaitMilliseconds(timeout_ms));
  xbase::RefPtr<internal::TransportCore> core = internal::FindSocket(fd);
  if (core) return core->WaitWritable(fd, deadline);
  // A descriptor of no transport: a plain wait.
  SOCKET socket_handle = static_cast<SOCKET>(fd);
  fd_set writable;
  fd_set failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(socket_handle, &writable);
  FD_SET(socket_handle, &failed);
  long wait_ms = static_cast<long>(xbase::RealWaitMilliseconds(timeout_ms));
  timeval wait = {wait_ms / 1000, (wait_ms % 1000) * 1000};
  int ready = select(0, nullptr, &writable, &failed, &wait);
  if (ready == 1 && FD_ISSET(socket_handle, &writable) && !FD_ISSET(socket_handle, &failed)) {
    return 0;
  }
  if (ready == 0) WSASetLastError(WSAETIMEDOUT);
  return -1;
}

}  // namespace tinynet
}  // namespace xbiz
