// One transport: libcurl sets its connection up (name resolution, connect,
// proxy handshakes) through the multi interface with CURLOPT_CONNECT_ONLY;
// once the connection is made the network thread reads and writes the
// socket itself.
//
// The transport owns its socket: libcurl opens and "closes" it through
// callbacks, but the descriptor is closed only by the network thread after
// the owner removed the connection or dropped the transport, so its number
// cannot be reused while the owner may still name it.
//
// The system's socket calls are behind transport_platform.h.
#include "biz/network/transport_core.h"

#include <atomic>
#include <memory>

#include "base/platform/platform.h"
#include "base/threading/watch_after_work.h"
#include "biz/network/transport_platform.h"

namespace xbiz {
namespace tinynet {
namespace internal {

namespace {

constexpr size_t kReceiveBufferSize = 64 * 1024;
// libcurl's own limit for a connect with its proxy handshake. Longer than
// the owner's connect time-out, which decides.
constexpr long kCurlConnectTimeoutMs = 60 * 1000;
// Upper bound of one wait of the network thread while libcurl works.
constexpr int kCurlPollMs = 1000;
constexpr size_t kMaxHostLength = 253;
// Processor pauses between two looks at a watched socket.
constexpr int kWatchPauses = 50;
constexpr char kNetworkThreadName[] = "LinkTransport";
// How often at most an ended connection hands the heap's free pages back.
constexpr int64_t kReleaseHeapEveryMicros = 10 * 1000 * 1000;

std::atomic<int64_t> g_heap_released_at{0};

// An ended connection has freed its buffers; the allocator keeps the free
// pages unless they are handed back now and then.
void ReleaseFreeHeapNowAndThen() {
  const int64_t now = xbase::platform::MonotonicMicros();
  int64_t last = g_heap_released_at.load();
  if (last != 0 && now - last < kReleaseHeapEveryMicros) return;
  if (!g_heap_released_at.compare_exchange_strong(last, now)) return;
  xbase::platform::ReleaseFreeHeap();
}

// Host names and IPv4 literals only: anything else could change the URL or
// the proxy string libcurl is given.
bool IsPlainHostName(const std::string& host) {
  if (host.empty() || host.size() > kMaxHostLength) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

long CurlProxyType(ProxyKind kind) {
  switch (kind) {
    case kProxyHttp:
      return CURLPROXY_HTTP;
    case kProxySocks4:
      return CURLPROXY_SOCKS4;
    case kProxySocks4a:
      return CURLPROXY_SOCKS4A;
    case kProxySocks5:
      // The proxy resolves names; IPv4 literals are sent as addresses.
      return CURLPROXY_SOCKS5_HOSTNAME;
    default:
      return -1;
  }
}

}  // namespace

TransportCore::TransportCore(SocketType type, std::string description, int wake_read,
                             int wake_write)
    : type_(type), description_(std::move(description)),
      wake_read_(wake_read), wake_write_(wake_write) {}

TransportCore::~TransportCore() { CloseWakePair(wake_read_, wake_write_); }

void TransportCore::Wake() { SignalWake(wake_write_); }

int TransportCore::Start() {
  std::lock_guard<std::mutex> hold_join(join_mu_);
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (started_ || stop_) {
      SetSocketError(kErrorAlready);
      return -1;
    }
    started_ = true;
  }
  xbase::RefPtr<TransportCore> self(this);
  if (!thread_.Start([self] { Run(self); }, kNetworkThreadName)) {
    std::lock_guard<std::mutex> hold(mu_);
    started_ = false;
    SetSocketError(kErrorNoThread);
    return -1;
  }
  return 0;
}

void TransportCore::StopAndJoin() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    stop_ = true;
    held_.clear();
  }
  cv_.notify_all();
  Wake();
  std::lock_guard<std::mutex> hold_join(join_mu_);
  if (!thread_.joinable()) {
    // Never started: nothing else closes the socket.
    CloseSocket();
    return;
  }
  if (thread_.OnCurrentThread()) {
    // Dropped from inside an event: the run ends by itself after it.
    thread_.Detach();
  } else {
    thread_.Join();
  }
}

tnet_fd_t TransportCore::Connect(const char* host, uint16_t port, SocketType type) {
  if (type != kSocketTypeTcpIPv4 || host == nullptr || !IsPlainHostName(host) || port == 0) {
    SetSocketError(kErrorInvalid);
    return kInvalidFd;
  }
  std::unique_lock<std::mutex> hold(mu_);
  if (!started_ || stop_) {
    SetSocketError(kErrorNotConnected);
    return kInvalidFd;
  }
  if (state_ != State::kIdle || fd_ != kInvalidFd) {
    SetSocketError(kErrorIsConnected);
    return kInvalidFd;
  }
  tnet_fd_t fd = OpenStreamSocket();
  if (fd == kInvalidFd) return kInvalidFd;
  fd_ = fd;
  host_ = host;
  port_ = port;
  state_ = State::kRequested;
  fd_given_ = opened_ = connect_issued_ = attempt_over_ = released_ = removed_ = want_writable_ = false;
  curl_fd_ = kInvalidFd;
  input_held_ = false;
  held_.clear();
  hold.unlock();
  RegisterSocket(fd, this);
  Wake();
  SetSocketError(kErrorInProgress);
  return fd;
}

size_t TransportCore::Send(tnet_fd_t fd, const void* buffer, size_t size) {
  std::lock_guard<std::mutex> hold(mu_);
  if (fd == kInvalidFd || fd != fd_ || removed_ || stop_) {
    SetSocketError(kErrorBadDescriptor);
    return 0;
  }
  if (state_ == State::kEnded) {
    SetSocketError(kErrorEnded);
    return 0;
  }
  if (state_ != State::kEstablished) {
    // Nothing may reach the socket before the set-up (and any proxy
    // handshake) is complete.
    want_writable_ = true;
    SetSocketError(kErrorWouldBlock);
    return 0;
  }
  if (size == 0) {
    SetSocketError(0);
    return 0;
  }
  int error = 0;
  long sent = SendSome(fd_, buffer, size, &error);
  if (sent < 0) {
    if (tnet_error_would_block(error)) {
      want_writable_ = true;
      Wake();
    }
    SetSocketError(error);
    return 0;
  }
  if (static_cast<size_t>(sent) < size) {
    want_writable_ = true;
    Wake();
  }
  SetSocketError(0);
  return static_cast<size_t>(sent);
}

int TransportCore::Remove(tnet_fd_t fd) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (fd == kInvalidFd || fd != fd_) {
      SetSocketError(kErrorBadDescriptor);
      return -1;
    }
    removed_ = true;
    held_.clear();
  }
  cv_.notify_all();
  Wake();
  return 0;
}

long TransportCore::Receive(tnet_fd_t fd, void* buffer, size_t size) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    // Under mu_, so the socket cannot be closed, and its number reused,
    // while it is read.
    if (fd == kInvalidFd || fd != fd_ || removed_ || stop_ || !owner_reads_ || !released_ ||
        state_ != State::kEstablished) {
      SetSocketError(kErrorBadDescriptor);
      return -1;
    }
    int error = 0;
    long got = ReceiveSome(fd_, static_cast<char*>(buffer), size, &error);
    if (got > 0) return got;
    if (got < 0 && tnet_error_would_block(error)) {
      SetSocketError(error);
      return 0;
    }
    // The end goes to the owner as every other event does: from the
    // network thread, once.
    state_ = State::kEnded;
    Queue(kTransportEventClosed);
  }
  Wake();
  return -1;
}

bool TransportCore::HasUnreadInput(tnet_fd_t fd) {
  std::lock_guard<std::mutex> hold(mu_);
  if (fd == kInvalidFd || fd != fd_ || removed_ || stop_ || state_ != State::kEstablished) {
    return false;
  }
  return internal::HasUnreadInput(fd_);
}

void TransportCore::HoldInput(bool hold) {
  {
    std::lock_guard<std::mutex> hold_mu(mu_);
    if (input_held_ == hold) return;
    input_held_ = hold;
  }
  // The network thread looks again: a held socket leaves its wait, a
  // released one is waited on again.
  Wake();
}

int TransportCore::WaitWritable(tnet_fd_t fd, std::chrono::steady_clock::time_point deadline) {
  {
    std::unique_lock<std::mutex> hold(mu_);
    cv_.wait_until(hold, deadline, [&] {
      return connect_issued_ || attempt_over_ || removed_ || stop_ || fd != fd_;
    });
    if (fd != fd_ || removed_ || stop_) {
      SetSocketError(kErrorBadDescriptor);
      return -1;
    }
    if (!connect_issued_) {
      SetSocketError(attempt_over_ ? kErrorRefused : kErrorTimedOut);
      return -1;
    }
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (WaitConnected(fd, left.count() > 0 ? left.count() : 0) != 0) return -1;
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (fd != fd_ || removed_) {
      SetSocketError(kErrorBadDescriptor);
      return -1;
    }
    released_ = true;
  }
  Wake();
  SetSocketError(0);
  return 0;
}

void TransportCore::Queue(TransportEventType type) { held_.push_back(type); }

void TransportCore::Deliver(TransportEventType type, const void* data, size_t size) {
  TransportCallback callback;
  TransportEvent event{type, data, size, nullptr, kInvalidFd};
  {
    std::lock_guard<std::mutex> hold(mu_);
    if (stop_ || removed_ || !released_ || callback_ == nullptr) return;
    callback = callback_;
    event.callback_data = callback_data_;
    event.local_fd = fd_;
  }
  callback(&event);
}

void TransportCore::DeliverHeld() {
  for (;;) {
    TransportEventType type;
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (!released_ || held_.empty()) return;
      type = held_.front();
      held_.pop_front();
    }
    Deliver(type, nullptr, 0);
  }
}

curl_socket_t TransportCore::OpenSocket(void* clientp, curlsocktype purpose,
                                        struct curl_sockaddr* address) {
  auto* self = static_cast<TransportCore*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  std::lock_guard<std::mutex> hold(self->mu_);
  if (self->fd_ == kInvalidFd || self->removed_ || self->stop_) return CURL_SOCKET_BAD;
  if (!self->fd_given_ && address->family == AF_INET && address->socktype == SOCK_STREAM) {
    self->opened_ = true;
  } else if (!ReopenSocket(self->fd_, address->family, address->socktype, address->protocol)) {
    // A later attempt (another address) needs a fresh socket under the
    // same number; where the system cannot give one, the attempt ends here.
    return CURL_SOCKET_BAD;
  }
  self->fd_given_ = true;
  // libcurl works on a descriptor of its own for the same socket: however
  // it closes it (its failed attempts close some without the callback), the
  // transport's number stays open until the transport closes it, once, and
  // no number another thread has been given meanwhile is closed.
  const tnet_fd_t copy = DuplicateForCurl(self->fd_);
  self->curl_fd_ = copy != kInvalidFd ? copy : self->fd_;
  return static_cast<curl_socket_t>(self->curl_fd_);
}

int TransportCore::CloseSocketCallback(void* clientp, curl_socket_t item) {
  auto* self = static_cast<TransportCore*>(clientp);
  std::lock_guard<std::mutex> hold(self->mu_);
  if (static_cast<tnet_fd_t>(item) != self->fd_) {
    CloseSocketHandle(item);
  }
  if (static_cast<tnet_fd_t>(item) == self->curl_fd_) {
    // The transport's own number is kept open until the owner is done with
    // it; see the file comment.
    self->curl_fd_ = kInvalidFd;
    self->fd_given_ = false;
  }
  return 0;
}

bool TransportCore::BeginCurl(CURLM** multi, CURL** easy) {
  std::string host;
  uint16_t port;
  bool auto_detect;
  bool has_proxy;
  ProxySnapshot proxy;
  {
    std::lock_guard<std::mutex> hold(mu_);
    host = host_;
    port = port_;
    auto_detect = auto_detect_;
    has_proxy = has_proxy_;
    proxy = proxy_;
  }
  long proxy_type = has_proxy ? CurlProxyType(proxy.type) : -1;
  if (proxy_type >= 0 && (!IsPlainHostName(proxy.hostname) || proxy.port == 0)) return false;

  *multi = curl_multi_init();
  *easy = curl_easy_init();
  if (*multi == nullptr || *easy == nullptr) return false;
  CURL* e = *easy;
  std::string url = "http://" + host + ":" + std::to_string(port) + "/";
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(e, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kCurlConnectTimeoutMs);
#if LIBCURL_VERSION_NUM >= 0x075700
  // Dropping a transport must not wait for a name lookup to finish.
  curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
#endif
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &TransportCore::OpenSocket);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &TransportCore::CloseSocketCallback);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
  if (proxy_type >= 0) {
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.hostname.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYPORT, static_cast<long>(proxy.port));
    curl_easy_setopt(e, CURLOPT_PROXYTYPE, proxy_type);
    // The proxy applies to every host, whatever the environment says.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    if (proxy.type == kProxyHttp) curl_easy_setopt(e, CURLOPT_HTTPPROXYTUNNEL, 1L);
    if (!proxy.username.empty()) {
      curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy.username.c_str());
      curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
    }
  } else if (has_proxy || !auto_detect) {
    // No proxy, not even one named by the environment.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }
  return curl_multi_add_handle(*multi, e) == CURLM_OK;
}

void TransportCore::EndCurl(CURLM** multi, CURL** easy) {
  if (*multi && *easy) curl_multi_remove_handle(*multi, *easy);
  if (*easy) curl_easy_cleanup(*easy);
  if (*multi) curl_multi_cleanup(*multi);
  *easy = nullptr;
  *multi = nullptr;
}

void TransportCore::StepCurl(CURLM* multi, CURL* easy) {
  int running = 0;
  curl_multi_perform(multi, &running);
  bool done = false;
  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
      done = true;
      result = message->data.result;
    }
  }
  curl_socket_t active = CURL_SOCKET_BAD;
  if (done && result == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &active);
  {
    std::lock_guard<std::mutex> hold(mu_);
    // libcurl returns from the perform once its connect is under way.
    if (opened_) connect_issued_ = true;
    if (done) {
      attempt_over_ = true;
      if (result == CURLE_OK && active != CURL_SOCKET_BAD &&
          static_cast<tnet_fd_t>(active) == curl_fd_) {
        state_ = State::kEstablished;
        Queue(kTransportEventConnected);
        if (want_writable_) {
          want_writable_ = false;
          Queue(kTransportEventWritable);
        }
      } else {
        state_ = State::kEnded;
        Queue(kTransportEventClosed);
      }
    }
  }
  cv_.notify_all();
}

void TransportCore::StepSocket(std::unique_ptr<char[]>* buffer) {
  tnet_fd_t fd;
  bool want_read;
  bool want_write;
  {
    std::lock_guard<std::mutex> hold(mu_);
    fd = fd_;
    want_read = !input_held_ && !owner_reads_;
    want_write = want_writable_;
  }
  // A connection that has just delivered data is watched a moment before
  // the thread sleeps: the answer to what the owner sends next then rarely
  // waits for a wake-up. The watch takes no lock (the owner's sends take
  // mu_); every change of the state above signals the wake-up pair.
  SocketReadiness ready;
  bool watched = false;
  for (;;) {
    const bool watching = std::chrono::steady_clock::now() < watch_until_;
    watched |= watching;
    if (!WaitSocketOrWake(wake_read_, fd, want_read, want_write, watching ? 0 : -1, &ready)) {
      return;
    }
    if (ready.wake || ready.readable || ready.writable) break;
    if (watching && std::chrono::steady_clock::now() >= watch_until_) {
      watch_.Record(false);  // the watch ran out: the next wait sleeps
    }
    // About a microsecond between looks; each is a system call.
    if (watching) {
      for (int turn = 0; turn < kWatchPauses; ++turn) xbase::CpuRelax();
    }
  }
  if (watched && std::chrono::steady_clock::now() < watch_until_) watch_.Record(true);
  if (ready.wake) DrainWake(wake_read_);
  if (ready.readable) {
    int error = 0;
    if (!*buffer) buffer->reset(new char[kReceiveBufferSize]);
    long got = ReceiveSome(fd, buffer->get(), kReceiveBufferSize, &error);
    if (got > 0) {
      watch_until_ = watch_.ShouldWatch()
                         ? std::chrono::steady_clock::now() +
                               std::chrono::microseconds(xbase::kWatchAfterWorkMicros)
                         : std::chrono::steady_clock::time_point();
      Deliver(kTransportEventData, buffer->get(), static_cast<size_t>(got));
    } else if (got == 0 || !tnet_error_would_block(error)) {
      {
        std::lock_guard<std::mutex> hold(mu_);
        state_ = State::kEnded;
      }
      Deliver(kTransportEventClosed, nullptr, 0);
      return;
    }
  }
  if (ready.writable) {
    bool report;
    {
      std::lock_guard<std::mutex> hold(mu_);
      report = want_writable_ && state_ == State::kEstablished;
      want_writable_ = false;
    }
    if (report) Deliver(kTransportEventWritable, nullptr, 0);
  }
}

void TransportCore::CloseSocket() {
  tnet_fd_t fd;
  {
    std::lock_guard<std::mutex> hold(mu_);
    fd = fd_;
  }
  if (fd == kInvalidFd) return;
  // Out of the registry before the number can be reused.
  UnregisterSocket(fd, this);
  {
    std::lock_guard<std::mutex> hold(mu_);
    CloseSocketHandle(static_cast<curl_socket_t>(fd_));
    fd_ = kInvalidFd;
    state_ = State::kIdle;
    removed_ = false;
    released_ = false;
    held_.clear();
  }
  cv_.notify_all();
}

void TransportCore::Loop() {
  // It reads and decrypts every frame of its connection: named, so that it
  // shows in top -H and in a debugger.
  xbase::platform::SetCurrentThreadName(kNetworkThreadName);
  // Made at the first read of its own: a connection its owner reads never
  // needs it.
  std::unique_ptr<char[]> buffer;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  for (;;) {
    State state;
    bool stop;
    bool removed;
    bool released;
    {
      std::lock_guard<std::mutex> hold(mu_);
      state = state_;
      stop = stop_;
      removed = removed_;
      released = released_;
    }
    if (stop) break;
    if (removed) {
      EndCurl(&multi, &easy);
      CloseSocket();
      continue;
    }
    if (state == State::kRequested) {
      bool ok = BeginCurl(&multi, &easy);
      {
        std::lock_guard<std::mutex> hold(mu_);
        if (ok) {
          state_ = State::kConnecting;
        } else {
          state_ = State::kEnded;
          attempt_over_ = true;
          Queue(kTransportEventClosed);
        }
      }
      cv_.notify_all();
      if (ok) StepCurl(multi, easy);
      continue;
    }
    DeliverHeld();
    if (state == State::kConnecting) {
      struct curl_waitfd extra = {static_cast<curl_socket_t>(wake_read_), CURL_WAIT_POLLIN, 0};
      curl_multi_poll(multi, &extra, 1, kCurlPollMs, nullptr);
      if (extra.revents) DrainWake(wake_read_);
      StepCurl(multi, easy);
    } else if (state == State::kEstablished && released) {
      StepSocket(&buffer);
    } else {
      WaitForWake(wake_read_);
    }
  }
  EndCurl(&multi, &easy);
  CloseSocket();
  buffer.reset();
  ReleaseFreeHeapNowAndThen();
}

}  // namespace internal
}  // namespace tinynet
}  // namespace xbiz
