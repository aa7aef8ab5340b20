/*
 * Opens raw TCP links to a local server and misbehaves on them, counting how many the server
 * closes. Each attack connects through ConnectFrom, writes with SendAll or byte by byte, and lets
 * WaitPeerClosed decide whether the server hung up. HalfOpen differs: its descriptors stay in
 * held_ until CloseHeld or the destructor. held_ and noise_ have no lock, so an Attackers object
 * must not be used by two threads at once. Two readers of /proc give the descriptor and memory
 * figures of a process.
 */
#include "tools/hostile_clients.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "base/crypto/encrypt.h"
#include "base/marshal/block_buffer.h"
#include "base/marshal/pack.h"
#include "biz_chatroom/protocol/chatroom_records.h"
#include "biz_chatroom/protocol/link_packer.h"
#include "biz_chatroom/protocol/link_records.h"
#include "biz_chatroom/protocol/protocol_ids.h"

namespace tools_test {

namespace {

// Also bounds each wait for buffer space in SendAll, so a peer that stops reading cannot hang the
// caller.
constexpr int kConnectTimeoutMs = 1000;
// How long an attacker waits to see the server close a link it should.
constexpr int kCloseWaitMs = 3000;

// The sockets are non-blocking, so a full send buffer shows as EAGAIN and is waited out with poll.
// False means a stall or a lost link; the attacks ignore it because WaitPeerClosed then tells them
// the outcome.
bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, kConnectTimeoutMs) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

int ConnectFrom(const std::string& source, uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Zeroed, so the port is 0 and the kernel picks a free one: many links can share one source
  // address.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) {
    close(fd);
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int error = 0;
  socklen_t len = sizeof(error);
  // A failed connect makes the socket writable too, so only SO_ERROR tells a completed connect
  // from a refused one.
  if (poll(&p, 1, kConnectTimeoutMs) != 1 ||
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A reset counts as closed, like an orderly end. The clamp to 0 matters because poll takes a
// negative timeout as no limit at all.
bool WaitPeerClosed(int fd, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char chunk[4096];
  for (;;) {
    // Looked at once at least, however short the time.
    const auto left = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(
               deadline - std::chrono::steady_clock::now())
               .count());
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) > 0) {
      ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
      if (n == 0) return true;
      if (n < 0 && errno != EAGAIN && errno != EINTR) return true;  // reset
      if (n > 0) continue;
    }
    if (left == 0) return false;
  }
}

// The login frame is packed first, put behind a length-prefixed string, encrypted with RSA, and
// the result wrapped in a second frame. Empty when the key is not accepted or encryption fails.
std::string SessionKeyLoginBytes(const std::string& public_blob, const std::string& account,
                                 int64_t room, const std::string& token) {
  xbiz::ChatRoomAuthRequest login;
  login.login.Put(xbiz::login_tag::kEnter1, "app");
  login.login.Put(xbiz::login_tag::kEnter2, account);
  login.login.Put(xbiz::login_tag::kEnter3, token);
  login.login.PutUint64(xbiz::login_tag::kEnter5, static_cast<uint64_t>(room));
  login.client.Put(xbiz::client_tag::kClientType, xbiz::client_tag::kClientTypeValue);
  xbiz::LinkPacker inner;
  xbiz::PackFrame(xbiz::LinkFrame(xbiz::kServiceIdChatRoom, xbiz::chatroom_cid::kLogin, 1), login,
                  &inner);
  xbase::Buffer buffer;
  xbase::Pack plain(buffer);
  plain.push_varstr(std::string("5550123456789012"));
  plain.push_raw(inner.data(), inner.size());
  xbase::RefPtr<xbase::Encrypt_Impl> rsa(new xbase::Encrypt_Impl());
  xbiz::GetSessionKeyReqeust request;
  if (!rsa->SetMethod(xbase::kEncryptRsa) || !rsa->SetEncryptKey(public_blob) ||
      !rsa->Encrypt(plain.data(), plain.size(), &request.encrypted)) {
    return std::string();
  }
  xbiz::LinkPacker packer;
  xbiz::PackFrame(xbiz::LinkFrame(xbiz::kServiceIdLink, xbiz::link_cid::kSessionKey), request,
                  &packer);
  return packer.ToString();
}

Attackers::~Attackers() { CloseHeld(); }

// Failed connects are not retried, so the result may be below `count`. Repeated calls add to
// held_.
int Attackers::HalfOpen(const std::string& source, int count) {
  int connected = 0;
  for (int i = 0; i < count; ++i) {
    int fd = ConnectFrom(source, port_);
    if (fd < 0) continue;
    held_.push_back(fd);
    ++connected;
  }
  return connected;
}

// Clearing the list keeps the destructor from closing the same numbers again, which by then could
// belong to other descriptors.
void Attackers::CloseHeld() {
  for (int fd : held_) close(fd);
  held_.clear();
}

int Attackers::Oversized(const std::string& source, int count) {
  // Seven bits a byte, lowest first: 127 + 127*2^7 + 127*2^14 + 127*2^21 = 2^28 - 1. The explicit
  // 9 keeps the zero bytes in the string. Only five bytes follow the prefix, so the frame never
  // completes.
  static const std::string kPrefix("\xFF\xFF\xFF\x7F\x01\x01\x00\x00\x00", 9);
  int closed = 0;
  for (int i = 0; i < count; ++i) {
    int fd = ConnectFrom(source, port_);
    if (fd < 0) continue;
    SendAll(fd, kPrefix);
    closed += WaitPeerClosed(fd, kCloseWaitMs);
    close(fd);
  }
  return closed;
}

int Attackers::Garbage(const std::string& source, int count, size_t bytes) {
  int closed = 0;
  for (int i = 0; i < count; ++i) {
    int fd = ConnectFrom(source, port_);
    if (fd < 0) continue;
    // One whole frame of noise: its length prefix (two bytes) is right, so
    // the server reads it as a first frame rather than waiting for more.
    std::string noise(std::max<size_t>(bytes, 130), '\0');
    // For 300 bytes the length is 298: 0x80 | 42, then 2, since 2*128 + 42 = 298. Two bytes hold
    // 128 to 16383, hence the minimum of 130 and a maximum of 16385.
    const size_t length = noise.size() - 2;
    noise[0] = static_cast<char>(0x80 | (length & 0x7F));
    noise[1] = static_cast<char>(length >> 7);
    for (size_t k = 2; k < noise.size(); ++k) {
      // noise_ carries over, so successive links get different bytes, yet a new object repeats the
      // same sequence. Bits 16 to 23 are taken because the low bits of such a generator repeat
      // quickly.
      noise_ = noise_ * 1103515245u + 12345u;
      noise[k] = static_cast<char>(noise_ >> 16);
    }
    SendAll(fd, noise);
    closed += WaitPeerClosed(fd, kCloseWaitMs);
    close(fd);
  }
  return closed;
}

// One encrypted request is built and replayed on each link, one link after another. WaitPeerClosed
// drops any answer, so a link closed after an answer counts as well.
int Attackers::BadLogins(const std::string& source, int count) {
  const std::string request = SessionKeyLoginBytes(public_blob_, "mallory", 1, "wrong-token");
  int closed = 0;
  for (int i = 0; i < count; ++i) {
    int fd = ConnectFrom(source, port_);
    if (fd < 0) continue;
    SendAll(fd, request);
    // A refusal the link survives leaves it open: then the attacker hangs
    // up itself and tries again.
    closed += WaitPeerClosed(fd, 300);
    close(fd);
  }
  return closed;
}

// All links are opened first and then fed in step, one byte each per round, so `gap_ms` separates
// the bytes of a link whatever `count` is. 40 bytes at 200 ms last about 8 s.
int Attackers::Slow(const std::string& source, int count, int gap_ms, int max_bytes) {
  const std::string request = SessionKeyLoginBytes(public_blob_, "sloth", 1, "token-sloth");
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = ConnectFrom(source, port_);
    if (fd >= 0) fds.push_back(fd);
  }
  std::vector<bool> closed(fds.size(), false);
  const int bytes = std::min<int>(max_bytes, static_cast<int>(request.size()));
  for (int b = 0; b < bytes; ++b) {
    bool any_open = false;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (closed[i]) continue;
      // A write into a link the server closed fails; reading shows it too.
      char probe;
      // Read before writing: the first write after the peer's close can still succeed, while a
      // read returns 0 at once. EAGAIN means open with nothing to read.
      ssize_t n = recv(fds[i], &probe, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
          send(fds[i], &request[b], 1, MSG_NOSIGNAL) != 1) {
        // Marks the server's end only; our descriptor stays open until the last loop, so the
        // indexes of `fds` and `closed` keep matching.
        closed[i] = true;
        continue;
      }
      any_open = true;
    }
    if (!any_open) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
  }
  int count_closed = 0;
  for (size_t i = 0; i < fds.size(); ++i) {
    // Catches closes that came after the last byte, so these count too.
    if (!closed[i]) closed[i] = WaitPeerClosed(fds[i], 500);
    count_closed += closed[i];
    close(fds[i]);
  }
  return count_closed;
}

// Skips "." and "..". 0 when the directory cannot be opened, as for a process that is gone.
size_t OpenDescriptors(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return 0;
  size_t count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

size_t ResidentKib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      size_t kib = 0;
      status >> kib;
      return kib;
    }
    // Drops the rest of the line, so the next word read is again a field name; `key` is only
    // scratch space here.
    std::getline(status, key);
  }
  return 0;
}

}  // namespace tools_test
