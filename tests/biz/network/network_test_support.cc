/*
 * Gives the network tests something to talk to and a record of what happened: a log file, a
 * one-connection peer, an event recorder and a small proxy. The peer and the proxy each run a
 * thread that polls its sockets together with a wake pipe. Other threads change the peer's state
 * under its mutex and then write a byte to the pipe, so that poll returns and the change is seen.
 * The waiting methods sleep on a condition variable and return false when kEventWait runs out.
 * Destructors wake and join the thread before they close its descriptors.
 */
#include "biz/network/network_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/log/log.h"
#include "support/loopback_posix.h"

namespace nettest {

namespace {

}  // namespace

LogCapture::LogCapture(const std::string& dir) : path_(dir + "/capture.log") {
  fd_ = open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  xbase::LogInterface* log = xbase::GetLog();
  log->SetDescriptor(fd_);
  log->SetLevel(xbase::kLogTrace);
  // Reads both settings back, since a log that ignores the setters must leave the capture
  // inactive.
  active_ = log->GetLevel() == xbase::kLogTrace && log->GetDescriptor() == fd_;
}

LogCapture::~LogCapture() {
  xbase::GetLog()->SetLevel(0);
  if (fd_ >= 0) close(fd_);
}

// Reads the whole file again through its own stream on each call, so lines logged since the last
// call are included.
std::string LogCapture::Text() const {
  std::ifstream in(path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TestPeer::TestPeer(Mode mode, int receive_buffer) : mode_(mode) {
  listen_fd_ = testsupport::ListenOnLoopback(4, &port_, receive_buffer);
  // Both ends are non-blocking: the loops that drain the pipe stop when it is empty instead of
  // hanging. The thread starts last because Run uses these descriptors at once.
  pipe2(wake_, O_CLOEXEC | O_NONBLOCK);
  thread_ = std::thread(&TestPeer::Run, this);
}

TestPeer::~TestPeer() {
  // Set before the byte is written, so the woken thread finds it.
  stop_ = true;
  char byte = 1;
  ssize_t ignored = write(wake_[1], &byte, 1);
  (void)ignored;
  thread_.join();
  // The thread is joined, so no lock is needed. The value is -1 if nothing was accepted or if a
  // reset has already closed the connection.
  if (conn_fd_ >= 0) close(conn_fd_);
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

void TestPeer::Run() {
  pollfd accept_entries[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  while (!stop_) {
    if (poll(accept_entries, 2, -1) <= 0) continue;
    if (accept_entries[1].revents) {
      char buffer[16];
      // Send and Reset may wake the thread before a client has come. Their bytes are drained here,
      // while the request itself stays in to_send_ or reset_ for the main loop.
      while (read(wake_[0], buffer, sizeof(buffer)) > 0) {
      }
      if (stop_) return;
    }
    if (accept_entries[0].revents) break;
  }
  if (stop_) return;
  int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  {
    std::lock_guard<std::mutex> hold(mu_);
    conn_fd_ = fd;
    reading_ = mode_ == Mode::kEcho;
  }
  cv_.notify_all();
  if (mode_ == Mode::kClose) {
    // Shuts the connection down but leaves the descriptor to the destructor, so conn_fd_ stays
    // valid and WaitAccepted still succeeds.
    shutdown(fd, SHUT_RDWR);
    return;
  }
  char buffer[65536];
  bool open = true;
  while (!stop_) {
    bool reading;
    std::string out;
    {
      // Takes a snapshot of the requests under the lock, so that the socket calls below run
      // without it. The swap leaves to_send_ empty, so nothing is sent twice.
      std::lock_guard<std::mutex> hold(mu_);
      reading = reading_ && open;
      out.swap(to_send_);
      if (reset_) {
        // Lingering for zero seconds makes close abort the connection. Bytes just taken from
        // to_send_ are dropped, and conn_fd_ becomes -1 so that the destructor does not close the
        // descriptor again.
        linger hard{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        shutdown(fd, SHUT_RDWR);
        close(fd);
        conn_fd_ = -1;
        return;
      }
    }
    if (!out.empty() && open) {
      ssize_t ignored = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      (void)ignored;
    }
    // While not reading, the peer asks for no events, so incoming bytes pile up in the kernel
    // until the client's writes stall. poll still reports errors and hang-ups for a mask of 0.
    pollfd entries[2] = {{wake_[0], POLLIN, 0}, {fd, static_cast<short>(reading ? POLLIN : 0), 0}};
    if (poll(entries, 2, -1) <= 0) continue;
    if (entries[0].revents) {
      char drain[16];
      while (read(wake_[0], drain, sizeof(drain)) > 0) {
      }
    }
    if (entries[1].revents) {
      ssize_t got = recv(fd, buffer, sizeof(buffer), 0);
      if (got <= 0) {
        // End of stream and a failed recv are treated alike: reading and sending stop, but the
        // loop goes on until stop or reset.
        open = false;
        std::lock_guard<std::mutex> hold(mu_);
        client_gone_ = true;
        cv_.notify_all();
        continue;
      }
      // Recorded before the echo, so a client that has its echo back finds
      // the bytes recorded here too.
      {
        std::lock_guard<std::mutex> hold(mu_);
        received_.append(buffer, static_cast<size_t>(got));
        cv_.notify_all();
      }
      if (mode_ == Mode::kEcho) {
        ssize_t ignored = send(fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL);
        (void)ignored;
      }
    }
  }
}

bool TestPeer::WaitAccepted() {
  std::unique_lock<std::mutex> hold(mu_);
  // A reset sets conn_fd_ back to -1, so this wait belongs before Reset.
  return cv_.wait_for(hold, kEventWait, [&] { return conn_fd_ >= 0; });
}

uint16_t TestPeer::remote_port() {
  std::lock_guard<std::mutex> hold(mu_);
  // Zeroed first, so the result is 0 when there is no connection to ask about.
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  getpeername(conn_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Call it after WaitAccepted, because Run assigns reading_ when it takes the connection.
void TestPeer::StartReading() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    reading_ = true;
  }
  char byte = 1;
  ssize_t ignored = write(wake_[1], &byte, 1);
  (void)ignored;
}

void TestPeer::Send(const std::string& bytes) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    // Appends, so several calls made before the thread wakes go out together and in order.
    to_send_ += bytes;
  }
  char byte = 1;
  ssize_t ignored = write(wake_[1], &byte, 1);
  (void)ignored;
}

// Only asks for the reset. The peer's thread does the closing, so the descriptor never disappears
// while that thread is polling it.
void TestPeer::Reset() {
  {
    std::lock_guard<std::mutex> hold(mu_);
    reset_ = true;
  }
  char byte = 1;
  ssize_t ignored = write(wake_[1], &byte, 1);
  (void)ignored;
}

std::string TestPeer::Received() {
  std::lock_guard<std::mutex> hold(mu_);
  return received_;
}

bool TestPeer::WaitReceived(size_t count) {
  std::unique_lock<std::mutex> hold(mu_);
  // received_ is never cleared, so count is the total since the connection began and not the
  // number of new bytes.
  return cv_.wait_for(hold, kEventWait, [&] { return received_.size() >= count; });
}

bool TestPeer::WaitClientGone() {
  std::unique_lock<std::mutex> hold(mu_);
  return cv_.wait_for(hold, kEventWait, [&] { return client_gone_; });
}

void RecordingHandler::Add(const std::string& event) {
  std::lock_guard<std::mutex> hold(mu_);
  events_.push_back(event);
  threads_.insert(std::this_thread::get_id());
  cv_.notify_all();
}

void RecordingHandler::OnReceive(int32_t reserved, const uint8_t* data, int32_t length) {
  std::lock_guard<std::mutex> hold(mu_);
  data_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  threads_.insert(std::this_thread::get_id());
  // Bytes go to data_ and leave no event, except that a non-zero reserved adds one a test can look
  // for.
  if (reserved != 0) events_.push_back("bad-reserved");
  cv_.notify_all();
}

bool RecordingHandler::WaitFor(const std::string& event) {
  std::unique_lock<std::mutex> hold(mu_);
  // Searches the whole history, so an event that came before the call counts as well.
  auto seen = [&](const std::string& name) {
    for (const auto& e : events_) {
      if (e == name) return true;
    }
    return false;
  };
  // A close ends the wait for anything else: nothing follows it.
  cv_.wait_for(hold, kEventWait, [&] { return seen(event) || seen("close:0"); });
  return seen(event);
}

bool RecordingHandler::WaitForData(size_t count) {
  std::unique_lock<std::mutex> hold(mu_);
  return cv_.wait_for(hold, kEventWait, [&] { return data_.size() >= count; });
}

int RecordingHandler::Count(const std::string& event) {
  std::lock_guard<std::mutex> hold(mu_);
  int n = 0;
  for (const auto& e : events_) n += e == event;
  return n;
}

std::vector<std::string> RecordingHandler::Events() {
  std::lock_guard<std::mutex> hold(mu_);
  return events_;
}

std::string RecordingHandler::Data() {
  std::lock_guard<std::mutex> hold(mu_);
  return data_;
}

std::set<std::thread::id> RecordingHandler::Threads() {
  std::lock_guard<std::mutex> hold(mu_);
  return threads_;
}

Socks4aRelay::Socks4aRelay() {
  listen_fd_ = testsupport::ListenOnLoopback(4, &port_);
  pipe2(wake_, O_CLOEXEC | O_NONBLOCK);
  thread_ = std::thread(&Socks4aRelay::Run, this);
}

Socks4aRelay::~Socks4aRelay() {
  // No stop flag is needed: the relay never reads this byte, so the pipe stays readable and both
  // the poll in Run and the one in Relay see it.
  char byte = 1;
  ssize_t ignored = write(wake_[1], &byte, 1);
  (void)ignored;
  thread_.join();
  close(listen_fd_);
  close(wake_[0]);
  close(wake_[1]);
}

std::string Socks4aRelay::RequestedHost() {
  std::lock_guard<std::mutex> hold(mu_);
  return requested_host_;
}

namespace {

// Reads bytes up to and without a NUL; false on end of stream.
bool ReadText(int fd, std::string* text) {
  // Reads one byte at a time so as to take nothing past the NUL; what follows belongs to the next
  // field or to the relayed stream.
  char c;
  while (recv(fd, &c, 1, 0) == 1) {
    if (c == '\0') return true;
    text->push_back(c);
  }
  return false;
}

bool ReadExactly(int fd, unsigned char* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    // recv may deliver less than asked for, so the loop goes on until size bytes are in. End of
    // stream or an error gives false.
    ssize_t n = recv(fd, buffer + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void Socks4aRelay::Run() {
  pollfd entries[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  if (poll(entries, 2, -1) <= 0 || entries[1].revents) return;
  int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return;
  // VN CD DSTPORT DSTIP USERID NUL [HOST NUL]
  unsigned char head[8];
  std::string user;
  std::string host;
  // Accepts version 4 with command 1 (connect). An address of 0.0.0.x with x not 0 is the SOCKS4a
  // sign that a host name follows the user id. The tests stop at the first failure, so a plain
  // SOCKS4 request is refused without waiting for a name that will not come.
  bool ok = ReadExactly(client, head, sizeof(head)) && head[0] == 4 && head[1] == 1 &&
            ReadText(client, &user) && head[4] == 0 && head[5] == 0 && head[6] == 0 &&
            head[7] != 0 && ReadText(client, &host);
  {
    std::lock_guard<std::mutex> hold(mu_);
    requested_host_ = host;
  }
  int upstream = -1;
  if (ok && host == "127.0.0.1") {
    upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port arrives high byte first: 0x1F and 0x90 give 0x1F90, which is 8080.
    sockaddr_in address =
        testsupport::LoopbackAddress(static_cast<uint16_t>(head[2] << 8 | head[3]));
    if (connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      close(upstream);
      upstream = -1;
    }
  }
  // 0x5A grants the request and 0x5B refuses it; the remaining six bytes are zero. The reply goes
  // out before Relay starts, so it precedes any upstream byte.
  unsigned char reply[8] = {0, static_cast<unsigned char>(upstream >= 0 ? 0x5A : 0x5B)};
  ssize_t ignored = send(client, reply, sizeof(reply), MSG_NOSIGNAL);
  (void)ignored;
  if (upstream >= 0) {
    Relay(client, upstream);
    close(upstream);
  }
  close(client);
}

// Copies bytes both ways until either side ends or the destructor wakes it. It closes nothing
// itself: Run closes both sockets afterwards.
void Socks4aRelay::Relay(int client, int upstream) {
  char buffer[65536];
  for (;;) {
    pollfd entries[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(entries, 3, -1) <= 0) continue;
    if (entries[2].revents) return;
    for (int i = 0; i < 2; ++i) {
      if (!entries[i].revents) continue;
      ssize_t got = recv(entries[i].fd, buffer, sizeof(buffer), 0);
      if (got <= 0) return;
      // 1 - i picks the other side: client data (0) goes to upstream (1) and the reverse.
      ssize_t ignored = send(entries[1 - i].fd, buffer, static_cast<size_t>(got), MSG_NOSIGNAL);
      (void)ignored;
    }
  }
}

bool ProgramExists(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// Replaces what the file held. The stream is closed on return, so a program started next can read
// the text.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

}  // namespace nettest
