// The transport kit's functions: start-up and clean-up through libcurl,
// the descriptor registry, the handles. The system's part is behind
// transport_platform.h.
#include "biz/network/tnet_transport.h"

#include <curl/curl.h>

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "base/log/log.h"
#include "base/time/time.h"
#include "biz/network/transport_core.h"
#include "biz/network/transport_platform.h"

namespace xbiz {
namespace tinynet {

namespace {

// The kit's process-wide state. Never destroyed: when a process ends
// without clean-up, transport threads still run while statics go.
struct KitState {
  // Kit start-up count and the live transports, for clean-up.
  std::mutex kit_lock;  // Guards startup_count and live.
  // Successful tnet_startup calls not yet matched by a tnet_cleanup.
  int startup_count = 0;
  // Plain pointers, which do not keep a core alive: a Transport enters its core when built and
  // takes it out before letting go of it.
  std::set<internal::TransportCore*> live;

  std::mutex socket_lock;  // Guards sockets.
  // Each entry holds a reference to its core.
  std::map<tnet_fd_t, xbase::RefPtr<internal::TransportCore>> sockets;
};

// The first call builds the state; C++ runs this initialization once even when several threads
// arrive together.
KitState& Kit() {
  static KitState* const state = new KitState();
  return *state;
}

}  // namespace

namespace internal {

void RegisterSocket(tnet_fd_t fd, TransportCore* core) {
  std::lock_guard<std::mutex> hold(Kit().socket_lock);
  // Replaces an entry left under the same number, as the system reuses descriptor numbers.
  Kit().sockets[fd] = xbase::RefPtr<TransportCore>(core);
}

void UnregisterSocket(tnet_fd_t fd, TransportCore* core) {
  // Declared before the guard and therefore destroyed after it: if this is the last reference, the
  // core's destructor runs with socket_lock free.
  xbase::RefPtr<TransportCore> dropped;  // released after the lock
  std::lock_guard<std::mutex> hold(Kit().socket_lock);
  auto it = Kit().sockets.find(fd);
  // The number may by now belong to another core, whose entry must stay.
  if (it != Kit().sockets.end() && it->second.get() == core) {
    dropped = std::move(it->second);
    Kit().sockets.erase(it);
  }
}

xbase::RefPtr<TransportCore> FindSocket(tnet_fd_t fd) {
  // The reference is copied under the lock, so an UnregisterSocket right afterwards cannot destroy
  // the core the caller got.
  std::lock_guard<std::mutex> hold(Kit().socket_lock);
  auto it = Kit().sockets.find(fd);
  return it == Kit().sockets.end() ? nullptr : it->second;
}

}  // namespace internal

Transport::Transport(internal::TransportCore* core) : core_(core) {
  std::lock_guard<std::mutex> hold(Kit().kit_lock);
  Kit().live.insert(core);
}

Transport::~Transport() {
  {
    std::lock_guard<std::mutex> hold(Kit().kit_lock);
    // Has to come before core_ is released: tnet_cleanup makes references from these pointers
    // under the same lock, and must not find one to a destroyed core.
    Kit().live.erase(core_.get());
  }
  // After a clean-up this is the second call for the same core, so StopAndJoin has to accept being
  // repeated.
  core_->StopAndJoin();
}

xbase::RefPtr<ProxyInfo> tnet_proxyinfo_create() { return xbase::RefPtr<ProxyInfo>(new ProxyInfo()); }

int tnet_startup() {
  std::lock_guard<std::mutex> hold(Kit().kit_lock);
  // The first start sets up libcurl with the lock held, so no other caller returns before that is
  // done. On failure the count stays 0 and the next call tries again.
  if (Kit().startup_count == 0 && curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return -1;
  ++Kit().startup_count;
  return 0;
}

// With a count of 2 this only lowers it to 1; with 1 it stops the live transports and releases
// libcurl; with 0 it returns -1.
int tnet_cleanup() {
  std::vector<xbase::RefPtr<internal::TransportCore>> live;
  {
    std::lock_guard<std::mutex> hold(Kit().kit_lock);
    if (Kit().startup_count == 0) return -1;
    if (Kit().startup_count > 1) {
      --Kit().startup_count;
      return 0;
    }
    // References taken under the lock keep the cores alive through the joins below, even if their
    // handles are destroyed meanwhile.
    for (internal::TransportCore* core : Kit().live) live.emplace_back(core);
  }
  if (!live.empty()) {
    XLOG(xbase::kLogWarning, "transport kit clean-up stops %d live transports",
         static_cast<int>(live.size()));
  }
  // The handles still own their cores; the kit lock is not held while joining.
  for (const auto& core : live) core->StopAndJoin();
  // Released before curl_global_cleanup, so that a core whose last reference is here is destroyed
  // while libcurl is still set up.
  live.clear();
  std::lock_guard<std::mutex> hold(Kit().kit_lock);
  // The count stayed at 1 during the joins. A tnet_startup in that time makes it 2, this leaves 1,
  // and libcurl is kept for the new user.
  if (--Kit().startup_count == 0) curl_global_cleanup();
  return 0;
}

bool tnet_is_started() {
  std::lock_guard<std::mutex> hold(Kit().kit_lock);
  return Kit().startup_count > 0;
}

xbase::RefPtr<Transport> tnet_transport_create(const char* host, uint16_t port, SocketType type,
                                               const char* description) {
  if (host != nullptr || port != 0 || type != kSocketTypeTcpIPv4) {
    internal::SetSocketError(internal::kErrorInvalid);
    return nullptr;
  }
  int wake_read;
  int wake_write;
  // Opened before anything is allocated, so a failure leaves nothing to undo here.
  if (!internal::OpenWakePair(&wake_read, &wake_write)) return nullptr;
  auto* core = new internal::TransportCore(type, description ? description : "", wake_read,
                                           wake_write);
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
  // Creating a transport does not check for start-up; starting one does.
  if (!tnet_is_started()) {
    internal::SetSocketError(internal::kErrorNotSupported);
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
    internal::SetSocketError(internal::kErrorInvalid);
    return kInvalidFd;
  }
  return transport->core()->Connect(host, port, type);
}

size_t tnet_transport_send(Transport* transport, tnet_fd_t fd, const void* buffer, size_t size) {
  if (!transport || (buffer == nullptr && size != 0)) {
    // A return of 0 does not say why nothing was sent, so the socket error is set for the caller
    // to read.
    internal::SetSocketError(internal::kErrorInvalid);
    return 0;
  }
  return transport->core()->Send(fd, buffer, size);
}

int tnet_transport_set_owner_reads(Transport* transport, bool owner_reads) {
  if (!transport) return -1;
  transport->core()->SetOwnerReads(owner_reads);
  return 0;
}

long tnet_transport_receive(Transport* transport, tnet_fd_t fd, void* buffer, size_t size) {
  if (!transport || buffer == nullptr || size == 0) return -1;
  return transport->core()->Receive(fd, buffer, size);
}

bool tnet_transport_has_unread_input(Transport* transport, tnet_fd_t fd) {
  return transport && transport->core()->HasUnreadInput(fd);
}

int tnet_transport_hold_input(Transport* transport, bool hold) {
  if (!transport) return -1;
  transport->core()->HoldInput(hold);
  return 0;
}

int tnet_transport_remove_socket(Transport* transport, tnet_fd_t* fd) {
  if (!transport || !fd) return -1;
  // The caller's descriptor is cleared whatever Remove returns, because the number may soon name
  // another socket.
  int result = transport->core()->Remove(*fd);
  *fd = kInvalidFd;
  return result;
}

int tnet_sockfd_waitUntilWritable(tnet_fd_t fd, int64_t timeout_ms) {
  if (fd <= 0) {
    internal::SetSocketError(internal::kErrorBadDescriptor);
    return -1;
  }
  // Fixed before the lookup, so time spent waiting for the registry lock counts too. Real waits
  // round up: 3 ms at a scale of 2 become 2 ms, not 1.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(xbase::RealWaitMilliseconds(timeout_ms));
  // The reference keeps the core alive during the wait even if the socket is unregistered
  // meanwhile, and the registry lock is already free again.
  xbase::RefPtr<internal::TransportCore> core = internal::FindSocket(fd);
  if (core) return core->WaitWritable(fd, deadline);
  // A descriptor of no transport: a plain wait.
  return internal::WaitPlainWritable(fd, xbase::RealWaitMilliseconds(timeout_ms));
}

}  // namespace tinynet
}  // namespace xbiz
