// What a proxy answers to the transport kit's handshake. A real transport
// connects through a loopback "proxy" played by this target, which hands it
// the input as its answer, in pieces, and then closes. The handshake itself
// is libcurl's (not instrumented here): the target holds the kit to its own
// promises over whatever comes back.
//
// First byte: bits 0-1 the proxy kind (HTTP CONNECT, SOCKS4, SOCKS4a,
// SOCKS5), bit 2 with a user and password, bits 3-5 the number of pieces
// less one. The rest: the answer.
//
// Checked: the connection ends (closed is reported once, last) soon after
// the proxy closed; connected comes at most once and before any data; the
// data reported after the handshake is a tail of the answer, unchanged.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "biz/network/tnet_transport.h"
#include "fuzz_support.h"

namespace {

namespace tn = xbiz::tinynet;
using vel_fuzz::Check;

constexpr char kLoopback[] = "127.0.0.1";
constexpr uint16_t kTargetPort = 7;
constexpr tn::ProxyKind kKinds[] = {tn::kProxyHttp, tn::kProxySocks4, tn::kProxySocks4a,
                                    tn::kProxySocks5};
// Real milliseconds. Far above what a loopback handshake takes, so that
// only a client that never ends trips them.
constexpr int kRequestWaitMs = 1000;
constexpr int kPieceGapMs = 1;
constexpr auto kEndWait = std::chrono::seconds(10);
constexpr int64_t kConnectWaitMs = 10000;

// The transport's events, as its network thread reports them.
class Recorder {
 public:
  static int OnEvent(const tn::TransportEvent* event) {
    auto* self = static_cast<Recorder*>(const_cast<void*>(event->callback_data));
    std::lock_guard<std::mutex> hold(self->mu_);
    switch (event->type) {
      case tn::kTransportEventData:
        Check(!self->closed_, "data after closed");
        Check(self->connected_, "data before connected");
        self->data_.append(static_cast<const char*>(event->data), event->size);
        break;
      case tn::kTransportEventConnected:
        Check(!self->closed_ && !self->connected_, "connected twice or after closed");
        self->connected_ = true;
        break;
      case tn::kTransportEventClosed:
        Check(!self->closed_, "closed twice");
        self->closed_ = true;
        self->cv_.notify_all();
        break;
      case tn::kTransportEventWritable:
        break;
    }
    return 0;
  }

  // Waits for the end, accepting and dropping any further connection the
  // client makes to the proxy meanwhile (a retry must not wait on it).
  bool WaitClosed(int listener) {
    auto deadline = std::chrono::steady_clock::now() + kEndWait;
    std::unique_lock<std::mutex> hold(mu_);
    while (!closed_) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      hold.unlock();
      DropPending(listener, 0);
      hold.lock();
      cv_.wait_for(hold, std::chrono::milliseconds(1), [&] { return closed_; });
    }
    return true;
  }

  static void DropPending(int listener, int wait_ms) {
    pollfd entry{listener, POLLIN, 0};
    while (poll(&entry, 1, wait_ms) > 0) {
      int extra = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (extra >= 0) close(extra);
      wait_ms = 0;
    }
  }

  bool connected() {
    std::lock_guard<std::mutex> hold(mu_);
    return connected_;
  }
  std::string data() {
    std::lock_guard<std::mutex> hold(mu_);
    return data_;
  }

 private:
  std::mutex mu_;  // Guards the fields below.
  std::condition_variable cv_;
  bool connected_ = false;
  bool closed_ = false;
  std::string data_;
};

int Listener(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(fd, 16) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    vel_fuzz::Fail("no loopback listener");
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// Reads what the client has sent within `wait_ms`; true when it sent any.
bool DrainRequest(int fd, int wait_ms) {
  pollfd entry{fd, POLLIN, 0};
  bool got = false;
  char buffer[4096];
  while (poll(&entry, 1, got ? 0 : wait_ms) > 0) {
    ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n <= 0) break;
    got = true;
  }
  return got;
}

// Plays the proxy on one accepted connection: each piece follows the
// client's next request, or a short gap when the client sends nothing.
void Answer(int fd, const std::string& answer, size_t pieces) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  DrainRequest(fd, kRequestWaitMs);
  size_t piece = std::max<size_t>(1, (answer.size() + pieces - 1) / pieces);
  for (size_t at = 0; at < answer.size(); at += piece) {
    if (at > 0) DrainRequest(fd, kPieceGapMs);
    size_t n = std::min(piece, answer.size() - at);
    if (send(fd, answer.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
  }
  shutdown(fd, SHUT_WR);
}

int g_listener = -1;
uint16_t g_proxy_port = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Check(tn::tnet_startup() == 0, "the kit does not start");
  g_listener = Listener(&g_proxy_port);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t pieces = ((data[0] >> 3) & 7) + 1;

  xbase::RefPtr<tn::ProxyInfo> proxy = tn::tnet_proxyinfo_create();
  proxy->type = kKinds[data[0] & 3];
  proxy->hostname = kLoopback;
  proxy->port = g_proxy_port;
  if (data[0] & 4) {
    proxy->username = "alice";
    proxy->password = "s3cret";
  }

  Recorder recorder;
  xbase::RefPtr<tn::Transport> transport =
      tn::tnet_transport_create(nullptr, 0, tn::kSocketTypeTcpIPv4, "fuzz");
  Check(transport.get() != nullptr, "no transport");
  tn::tnet_transport_set_callback(transport.get(), &Recorder::OnEvent, &recorder);
  tn::tnet_transport_set_proxy_auto_detect(transport.get(), false);
  tn::tnet_transport_set_proxy_info(transport.get(), proxy.get());
  Check(tn::tnet_transport_start(transport.get()) == 0, "the transport does not start");
  tn::tnet_fd_t fd =
      tn::tnet_transport_connectto_3(transport.get(), kLoopback, kTargetPort, tn::kSocketTypeTcpIPv4);
  Check(fd != tn::kInvalidFd, "no connect");
  Check(tn::tnet_sockfd_waitUntilWritable(fd, kConnectWaitMs) == 0,
        "the connection to the proxy is not made");

  pollfd entry{g_listener, POLLIN, 0};
  Check(poll(&entry, 1, kRequestWaitMs) == 1, "the client does not reach the proxy");
  int conn = accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
  Check(conn >= 0, "accept fails");
  Answer(conn, answer, pieces);

  Check(recorder.WaitClosed(g_listener), "the connection does not end after the proxy closed");
  if (recorder.connected()) {
    const std::string got = recorder.data();
    Check(got.size() <= answer.size() &&
              answer.compare(answer.size() - got.size(), got.size(), got) == 0,
          "the bytes after the handshake are not the answer's tail");
  }
  tn::tnet_transport_remove_socket(transport.get(), &fd);
  transport.reset();
  close(conn);
  Recorder::DropPending(g_listener, 0);
  return 0;
}
