#include "link_server/link_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "base/crypto/encrypt.h"
#include "base/platform/platform.h"
#include "link_server/builtin_key.h"

namespace link_server {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr int kListenBacklog = 128;
// A client whose unread output passes this is dropped rather than buffered
// without bound.
constexpr size_t kMaxOutputBytes = 64u * 1024 * 1024;

bool SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A listening TCP socket on host:port; *bound receives the port in use.
int Listen(const std::string& host, uint16_t port, uint16_t* bound, std::string* error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    *error = "not an IPv4 address: " + host;
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(fd, kListenBacklog) != 0 || !SetNonBlocking(fd)) {
    *error = "cannot listen on " + host + ":" + std::to_string(port) + ": " +
             std::strerror(errno);
    close(fd);
    return -1;
  }
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *bound = ntohs(addr.sin_port);
  return fd;
}

// Writes as much of *pending as the socket takes. False on a hard error.
bool WriteSome(int fd, std::string* pending) {
  while (!pending->empty()) {
    ssize_t n = send(fd, pending->data(), pending->size(), MSG_NOSIGNAL);
    if (n > 0) {
      pending->erase(0, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
  return true;
}

int64_t MonotonicMs() { return xbase::platform::MonotonicMicros() / 1000; }

}  // namespace

int64_t NowMs() { return xbase::platform::UnixMicros() / 1000; }

int64_t MonotonicNowMs() { return MonotonicMs(); }

LinkServer::LinkServer(const ServerOptions& options)
    : options_(options), faults_(options_.faults), random_(options_.faults.seed) {}

LinkServer::~LinkServer() {
  for (auto& entry : connections_) {
    if (entry.second->fd >= 0) close(entry.second->fd);
  }
  for (ControlClient& client : control_clients_) close(client.fd);
  if (listen_fd_ >= 0) close(listen_fd_);
  if (control_fd_ >= 0) close(control_fd_);
}

void LinkServer::Note(const std::string& text) const {
  if (!options_.quiet) std::fprintf(stderr, "vel_link_server: %s\n", text.c_str());
}

bool LinkServer::Start(std::string* error) {
  // (name, PEM text) of every key, the primary one first.
  std::vector<std::pair<std::string, std::string>> pems;
  if (options_.key_file.empty()) {
    if (std::string(kBuiltinKeyPem).find("PRIVATE KEY") == std::string::npos) {
      *error = "no built-in key in this build; give --key PEM";
      return false;
    }
    pems.emplace_back("built-in key", kBuiltinKeyPem);
  }
  std::vector<std::string> files;
  if (!options_.key_file.empty()) files.push_back(options_.key_file);
  files.insert(files.end(), options_.extra_key_files.begin(), options_.extra_key_files.end());
  for (const std::string& file : files) {
    std::string pem;
    if (!ReadFile(file, &pem)) {
      *error = "cannot read key file " + file;
      return false;
    }
    pems.emplace_back(file, pem);
  }
  for (const auto& pem : pems) {
    auto key = std::make_unique<ServerKey>();
    std::string why;
    if (!key->LoadPem(pem.second, &why)) {
      *error = pem.first + ": " + why;
      return false;
    }
    keys_.push_back(std::move(key));
  }

  if (!options_.accounts_file.empty()) {
    std::string text;
    if (!ReadFile(options_.accounts_file, &text)) {
      *error = "cannot read accounts file " + options_.accounts_file;
      return false;
    }
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
      ++number;
      std::istringstream words(line);
      std::string account, token, extra;
      if (!(words >> account) || account[0] == '#') continue;
      words >> token;
      if (words >> extra) {
        *error = options_.accounts_file + ":" + std::to_string(number) +
                 ": expected \"ACCOUNT TOKEN\"";
        return false;
      }
      accounts_[account] = token;
    }
    accounts_loaded_ = true;
  }

  if (!options_.log_file.empty() && !log_.Open(options_.log_file, error)) return false;

  listen_fd_ = Listen(options_.host, options_.port, &port_, error);
  if (listen_fd_ < 0) return false;
  if (options_.control_port >= 0) {
    uint16_t bound = 0;
    control_fd_ = Listen("127.0.0.1", static_cast<uint16_t>(options_.control_port), &bound, error);
    if (control_fd_ < 0) return false;
    control_port_ = bound;
  }
  if (options_.control_stdin) {
    stdin_open_ = true;
    SetNonBlocking(STDIN_FILENO);
  }
  return true;
}

int LinkServer::Run(int stop_fd) {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;  // connection id per entry; 0 for the others
  while (!stop_) {
    fds.clear();
    ids.clear();
    fds.push_back({stop_fd, POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    fds.push_back({control_fd_, static_cast<short>(control_fd_ >= 0 ? POLLIN : 0), 0});
    fds.push_back({stdin_open_ ? STDIN_FILENO : -1, POLLIN, 0});
    const size_t fixed = fds.size();
    for (const ControlClient& client : control_clients_) {
      short events = POLLIN;
      if (!client.output.empty()) events |= POLLOUT;
      fds.push_back({client.fd, events, 0});
    }
    const size_t first_link = fds.size();
    for (const auto& entry : connections_) {
      if (entry.second->dead) continue;
      short events = POLLIN;
      if (!entry.second->output.empty()) events |= POLLOUT;
      fds.push_back({entry.second->fd, events, 0});
      ids.push_back(entry.first);
    }
    int ready = poll(fds.data(), fds.size(), PollTimeoutMs(MonotonicMs()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      Note(std::string("poll: ") + std::strerror(errno));
      return 1;
    }
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) Accept();
    if (fds[2].revents & POLLIN) AcceptControl();
    if (fds[3].revents != 0) {
      char chunk[4096];
      ssize_t n = read(STDIN_FILENO, chunk, sizeof(chunk));
      if (n > 0) {
        stdin_input_.append(chunk, static_cast<size_t>(n));
        size_t eol;
        while ((eol = stdin_input_.find('\n')) != std::string::npos) {
          std::string reply = Control(stdin_input_.substr(0, eol));
          stdin_input_.erase(0, eol + 1);
          std::fputs(reply.c_str(), stdout);
          std::fflush(stdout);
        }
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // The controlling process went away: nothing can steer us any more.
        stdin_open_ = false;
        stop_ = true;
      }
    }
    // Control clients; replies are queued, closed clients dropped.
    for (size_t i = fixed; i < first_link; ++i) {
      ControlClient& client = control_clients_[i - fixed];
      bool gone = false;
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char chunk[4096];
        ssize_t n = recv(client.fd, chunk, sizeof(chunk), 0);
        if (n > 0) {
          client.input.append(chunk, static_cast<size_t>(n));
          size_t eol;
          while ((eol = client.input.find('\n')) != std::string::npos) {
            client.output += Control(client.input.substr(0, eol));
            client.input.erase(0, eol + 1);
          }
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          gone = true;
        }
      }
      if (!gone && !WriteSome(client.fd, &client.output)) gone = true;
      if (gone) {
        close(client.fd);
        client.fd = -1;
      }
    }
    control_clients_.erase(std::remove_if(control_clients_.begin(), control_clients_.end(),
                                          [](const ControlClient& c) { return c.fd < 0; }),
                           control_clients_.end());
    for (size_t i = first_link; i < fds.size(); ++i) {
      Connection* c = FindConnection(ids[i - first_link]);
      if (c == nullptr) continue;  // closed while handling another link
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ReadConnection(c);
      c = FindConnection(ids[i - first_link]);
      if (c != nullptr && (fds[i].revents & POLLOUT)) FlushConnection(c);
    }
    SendDueDelayed(MonotonicMs());
    CutDueLink(MonotonicMs());
    ReapConnections();
  }
  // Clean exit: say goodbye in the log, close every link.
  std::vector<uint64_t> open;
  for (const auto& entry : connections_) open.push_back(entry.first);
  for (uint64_t id : open) CloseConnection(id, "shutdown");
  ReapConnections();
  return 0;
}

int LinkServer::PollTimeoutMs(int64_t now_ms) const {
  int64_t timeout = -1;
  if (next_cut_ms_ != 0) timeout = std::max<int64_t>(0, next_cut_ms_ - now_ms);
  for (const auto& entry : connections_) {
    for (const auto* queue : {&entry.second->delayed, &entry.second->held_acks}) {
      if (queue->empty()) continue;
      int64_t wait = std::max<int64_t>(0, queue->front().due_ms - now_ms);
      if (timeout < 0 || wait < timeout) timeout = wait;
    }
  }
  return static_cast<int>(timeout);
}

void LinkServer::Accept() {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        Note(std::string("accept: ") + std::strerror(errno));
      }
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto c = std::make_unique<Connection>();
    c->id = next_connection_id_++;
    c->fd = fd;
    if (faults_.close_after != 0) c->close_at = faults_.close_after;
    char address[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof(address));
    Json::Value details(Json::objectValue);
    details["peer"] = std::string(address) + ":" + std::to_string(ntohs(peer.sin_port));
    log_.Event(c->id, "open", details);
    Note("link " + std::to_string(c->id) + " from " + details["peer"].asString());
    connections_[c->id] = std::move(c);
  }
}

void LinkServer::AcceptControl() {
  for (;;) {
    int fd = accept4(control_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    ControlClient client;
    client.fd = fd;
    control_clients_.push_back(client);
  }
}

Connection* LinkServer::FindConnection(uint64_t id) {
  auto it = connections_.find(id);
  return it == connections_.end() || it->second->dead ? nullptr : it->second.get();
}

std::vector<Connection*> LinkServer::ConnectionsOf(const std::string& account) {
  std::vector<Connection*> result;
  for (auto& entry : connections_) {
    if (!entry.second->dead && entry.second->logged_in && entry.second->account == account) {
      result.push_back(entry.second.get());
    }
  }
  return result;
}

void LinkServer::ReadConnection(Connection* c) {
  const uint64_t id = c->id;
  char chunk[kReadChunk];
  for (;;) {
    ssize_t n = recv(c->fd, chunk, sizeof(chunk), 0);
    if (n > 0) {
      std::string block(chunk, static_cast<size_t>(n));
      if (c->keyed) c->decryptor->Decrypt(&block);
      c->input += block;
      CutFrames(c);
      if (c->dead) return;  // a frame closed the link
      // A short read took all there was; the next poll tells of more.
      if (static_cast<size_t>(n) < sizeof(chunk)) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    CloseConnection(id, n == 0 ? "peer closed" : std::strerror(errno));
    return;
  }
}

void LinkServer::FlushConnection(Connection* c) {
  if (c->dead) return;
  if (!WriteSome(c->fd, &c->output)) {
    CloseConnection(c->id, std::strerror(errno));
    return;
  }
  if (c->output.size() > kMaxOutputBytes) {
    CloseConnection(c->id, "client does not read");
    return;
  }
}

void LinkServer::QueueBytes(Connection* c, std::string bytes, bool delayed) {
  if (c->dead) return;
  if (delayed && (faults_.delay_ms != 0 || faults_.jitter_ms != 0)) {
    int64_t due = MonotonicMs() + faults_.delay_ms;
    if (faults_.jitter_ms != 0) {
      due += std::uniform_int_distribution<uint32_t>(0, faults_.jitter_ms)(random_);
    }
    // Never before the answer queued ahead of it: a link keeps its order.
    if (!c->delayed.empty()) due = std::max(due, c->delayed.back().due_ms);
    c->delayed.push_back({due, std::move(bytes)});
    return;
  }
  // Encrypt at the moment the bytes join the stream: the keystream follows
  // the order of the bytes on the wire.
  if (c->keyed) c->encryptor->Encrypt(&bytes);
  c->output += bytes;
  FlushConnection(c);
}

bool LinkServer::Chance(uint32_t permille) {
  if (permille == 0) return false;
  return std::uniform_int_distribution<uint32_t>(0, kPermille - 1)(random_) < permille;
}

void LinkServer::ScheduleCut(int64_t now_ms) {
  if (faults_.cut_links_ms == 0) {
    next_cut_ms_ = 0;
    return;
  }
  // Uniform over twice the mean: moments nobody can predict, a rate one can.
  next_cut_ms_ =
      now_ms + 1 + std::uniform_int_distribution<uint32_t>(0, 2 * faults_.cut_links_ms)(random_);
}

void LinkServer::CutDueLink(int64_t now_ms) {
  if (faults_.cut_links_ms == 0) {
    next_cut_ms_ = 0;
    return;
  }
  if (next_cut_ms_ == 0) ScheduleCut(now_ms);
  if (now_ms < next_cut_ms_) return;
  ScheduleCut(now_ms);
  std::vector<uint64_t> candidates;
  for (const auto& entry : connections_) {
    if (!entry.second->dead && entry.second->logged_in) candidates.push_back(entry.first);
  }
  if (candidates.empty()) return;
  const uint64_t id = candidates[std::uniform_int_distribution<size_t>(
      0, candidates.size() - 1)(random_)];
  Json::Value details(Json::objectValue);
  details["account"] = FindConnection(id)->account;
  log_.Event(id, "fault-cut", details);
  ++links_cut_;
  CloseConnection(id, "random cut");
}

void LinkServer::SendDueDelayed(int64_t now_ms) {
  std::vector<uint64_t> ids;
  for (const auto& entry : connections_) {
    if (!entry.second->delayed.empty() || !entry.second->held_acks.empty()) {
      ids.push_back(entry.first);
    }
  }
  for (uint64_t id : ids) {
    Connection* c = FindConnection(id);
    while (c != nullptr && !c->delayed.empty() && c->delayed.front().due_ms <= now_ms) {
      std::string bytes = std::move(c->delayed.front().bytes);
      c->delayed.pop_front();
      QueueBytes(c, std::move(bytes), false);
      c = FindConnection(id);
    }
    while (c != nullptr && !c->held_acks.empty() && c->held_acks.front().due_ms <= now_ms) {
      std::string bytes = std::move(c->held_acks.front().bytes);
      c->held_acks.pop_front();
      QueueBytes(c, std::move(bytes), false);
      c = FindConnection(id);
    }
  }
}

void LinkServer::ReleaseMember(Connection* c) {
  if (!c->logged_in) return;
  c->logged_in = false;
  Room* room = rooms_.Find(c->room_id);
  if (room == nullptr) return;
  auto it = room->members.find(c->account);
  if (it != room->members.end() && it->second.connection == c->id) it->second.connection = 0;
}

void LinkServer::CloseConnection(uint64_t id, const char* why) {
  Connection* c = FindConnection(id);
  if (c == nullptr) return;
  ReleaseMember(c);
  close(c->fd);
  c->fd = -1;
  c->dead = true;
  c->delayed.clear();
  c->held_acks.clear();
  Json::Value details(Json::objectValue);
  details["reason"] = why;
  log_.Event(id, "close", details);
  Note("link " + std::to_string(id) + " closed: " + why);
}

void LinkServer::ReapConnections() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->second->dead) {
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace link_server
