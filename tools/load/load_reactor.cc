// The reactor's event loop: opening links, reading, the once-a-turn
// flush, and following the coordinator's phases.

#include "load/load_reactor.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace vel_load {

namespace {

constexpr int kMaxEvents = 1024;
constexpr size_t kReadChunk = 64 * 1024;
// How often a reactor looks at the coordinator's phase while it waits,
// and how often it paces the rate.
constexpr int kPhaseCheckMs = 10;
constexpr int kRateTickMs = 1;
constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kHeartbeatCheckNs = 1000 * kNsPerMs;

}  // namespace

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

Reactor::Reactor(RunShared* shared, uint32_t id, uint32_t threads)
    : shared_(shared), options_(shared->options), id_(id), scratch_(kReadChunk) {
  for (uint32_t i = id; i < options_.links; i += threads) {
    links_.emplace_back();
    links_.back().index = i;
  }
  online_by_room_.assign(options_.rooms, 0);
  logged_in_by_server_.assign(options_.servers.size(), 0);
  deliveries_by_server_.assign(options_.servers.size(), 0);
  handshake_limit_ = std::max<uint32_t>(1, options_.handshakes / threads);
  message_.msg.PutInt(xbiz::msg_tag::kMsgType, 0);
  message_.msg.Put(xbiz::msg_tag::kMsgAttach, std::string(options_.size, 'x'));
}

Reactor::~Reactor() {
  Join();
  for (Link& link : links_) Close(&link);
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

bool Reactor::Start(std::string* error) {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) {
    *error = std::string("epoll_create1: ") + std::strerror(errno);
    return false;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

void Reactor::Join() {
  if (thread_.joinable()) thread_.join();
}

void Reactor::Run() {
  std::vector<epoll_event> events(kMaxEvents);
  OpenMore(MonotonicNs());
  for (;;) {
    const int phase = shared_->phase.load(std::memory_order_acquire);
    if (phase == kPhaseStop) break;
    const int n = epoll_wait(epoll_fd_, events.data(), kMaxEvents, WaitMs(phase));
    const int64_t now = MonotonicNs();
    for (int k = 0; k < n; ++k) {
      Link* link = &links_[events[k].data.u32];
      if (link->fd >= 0) HandleEvent(link, events[k].events, now);
    }
    if (!settled_) {
      if (shared_->login_deadline.load(std::memory_order_acquire)) GiveUpPending();
      OpenMore(now);
      if (next_to_open_ == links_.size() && pending_ == 0) Settle();
    }
    if (phase == kPhaseSend) {
      if (!sending_ && !counters_.done_sending.load(std::memory_order_relaxed)) StartSending(now);
      if (sending_ && rate_ > 0) SendDue(now);
      // Paced by acknowledgements, nothing in flight means nothing will
      // ever send again (the budget is spent or the links are gone).
      const int64_t end_ns = shared_->send_end_ns.load(std::memory_order_relaxed);
      if (sending_ && ((end_ns != 0 && now >= end_ns) ||
                       budget_ == 0 || (rate_ == 0 && inflight_ == 0))) {
        StopSending();
      }
    }
    if (now >= next_heartbeat_check_ns_) {
      Heartbeats(now);
      next_heartbeat_check_ns_ = now + kHeartbeatCheckNs;
    }
    FlushDirty();
  }
  for (Link& link : links_) Close(&link);
}

int Reactor::WaitMs(int phase) const {
  if (!dirty_.empty()) return 0;
  if (phase == kPhaseSend && sending_ && rate_ > 0) return kRateTickMs;
  return kPhaseCheckMs;
}

void Reactor::OpenMore(int64_t now) {
  while (pending_ < handshake_limit_ && next_to_open_ < links_.size() &&
         !shared_->login_deadline.load(std::memory_order_relaxed)) {
    Open(&links_[next_to_open_++], now);
  }
}

void Reactor::Open(Link* link, int64_t now) {
  const RunShared::Endpoint& to = shared_->endpoints[options_.ServerOf(link->index)];
  const int fd = socket(to.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Fail(link, std::string("socket: ") + std::strerror(errno));
    return;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  link->fd = fd;
  link->state = LinkState::kConnecting;
  ++pending_;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.u32 = static_cast<uint32_t>(link - links_.data());
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    Fail(link, std::string("epoll_ctl: ") + std::strerror(errno));
    return;
  }
  const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&to.address), to.size);
  if (rc == 0) {
    Connected(link, now);
  } else if (errno != EINPROGRESS) {
    Fail(link, std::string("connect: ") + std::strerror(errno));
  }
}

void Reactor::Settle() {
  settled_ = true;
  counters_.settled.store(true, std::memory_order_release);
}

void Reactor::GiveUpPending() {
  for (size_t k = 0; k < next_to_open_; ++k) {
    Link& link = links_[k];
    if (link.state == LinkState::kConnecting || link.state == LinkState::kLoggingIn) {
      Fail(&link, "not logged in before the login time-out");
    }
  }
  for (; next_to_open_ < links_.size(); ++next_to_open_) {
    Fail(&links_[next_to_open_], "not opened before the login time-out");
  }
}

void Reactor::HandleEvent(Link* link, uint32_t events, int64_t now) {
  if (link->state == LinkState::kConnecting) {
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
    int error = 0;
    socklen_t size = sizeof(error);
    getsockopt(link->fd, SOL_SOCKET, SO_ERROR, &error, &size);
    if (error != 0) {
      Fail(link, std::string("connect: ") + std::strerror(error));
      return;
    }
    Connected(link, now);
    return;
  }
  if ((events & EPOLLOUT) != 0 && !link->writable) {
    link->writable = true;
    if (!link->output.empty()) MarkDirty(link);
  }
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) ReadLink(link, now);
}

void Reactor::Connected(Link* link, int64_t now) {
  link->writable = true;
  link->state = LinkState::kLoggingIn;
  SendKeyRequest(link, now);
}

void Reactor::ReadLink(Link* link, int64_t now) {
  // Edge-triggered: read until the socket has nothing more. A short read
  // emptied it; bytes arriving later raise a new edge, so no second call
  // is spent on learning EAGAIN.
  while (link->fd >= 0) {
    const ssize_t n = recv(link->fd, scratch_.data(), scratch_.size(), 0);
    if (n > 0) {
      // Read per chunk, not per loop turn: another reactor may stamp a
      // message after this turn began and it may arrive within it.
      now = MonotonicNs();
      link->rx.Apply(scratch_.data(), static_cast<size_t>(n));
      Feed(link, scratch_.data(), static_cast<size_t>(n), now);
      if (static_cast<size_t>(n) < scratch_.size()) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    Fail(link, n == 0 ? "closed by the server" : std::string("recv: ") + std::strerror(errno));
    return;
  }
}

void Reactor::Feed(Link* link, char* data, size_t size, int64_t now) {
  if (link->input.empty()) {
    // The usual case: whole frames straight from the read buffer; only a
    // frame's incomplete tail is kept on the link.
    const size_t used = CutFrames(link, data, size, now);
    if (used != SIZE_MAX && used < size) link->input.assign(data + used, size - used);
    return;
  }
  // Taken off the link while its frames are handled: closing the link on
  // the way must not free the bytes being read.
  std::string buffer;
  buffer.swap(link->input);
  buffer.append(data, size);
  const size_t used = CutFrames(link, buffer.data(), buffer.size(), now);
  if (used == SIZE_MAX) return;
  buffer.erase(0, used);
  // A large frame's room is given back once it has been handled.
  if (buffer.empty() && buffer.capacity() > kReadChunk) return;
  link->input.swap(buffer);
}

void Reactor::MarkDirty(Link* link) {
  if (link->dirty) return;
  link->dirty = true;
  dirty_.push_back(static_cast<uint32_t>(link - links_.data()));
}

void Reactor::FlushDirty() {
  for (size_t k = 0; k < dirty_.size(); ++k) {
    Link* link = &links_[dirty_[k]];
    link->dirty = false;
    Flush(link);
  }
  dirty_.clear();
}

// One write of everything the link queued this turn.
void Reactor::Flush(Link* link) {
  if (link->fd < 0 || !link->writable || link->output.empty()) return;
  const ssize_t n = send(link->fd, link->output.data(), link->output.size(), MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      link->writable = false;
      return;
    }
    Fail(link, std::string("send: ") + std::strerror(errno));
    return;
  }
  if (static_cast<size_t>(n) == link->output.size()) {
    link->output.clear();
  } else {
    link->output.erase(0, static_cast<size_t>(n));
    link->writable = false;  // the next EPOLLOUT edge says when to go on
  }
}

void Reactor::Fail(Link* link, const std::string& why) {
  if (link->state == LinkState::kClosed) return;
  const bool was_logged_in = link->state == LinkState::kLoggedIn;
  const bool was_pending =
      link->state == LinkState::kConnecting || link->state == LinkState::kLoggingIn;
  if (was_logged_in) {
    Bump(counters_.lost);
    Bump(counters_.abandoned, link->inflight.size());
    inflight_ -= link->inflight.size();
  } else {
    if (was_pending) --pending_;
    Bump(counters_.login_failed);
  }
  Note("link " + std::to_string(link->index) + ": " + why);
  Close(link);
}

void Reactor::Close(Link* link) {
  if (link->fd >= 0) close(link->fd);  // also leaves the epoll set
  link->fd = -1;
  link->state = LinkState::kClosed;
  link->inflight.Clear();
  std::string().swap(link->input);
  std::string().swap(link->output);
}

void Reactor::Note(const std::string& why) {
  if (first_error_.empty()) first_error_ = why;
}

}  // namespace vel_load
