#include "support/redis_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "support/link_server_process.h"
#include "support/loopback_posix.h"

namespace testsupport {

namespace {

// How long Redis may take to answer its first PING, and to end on SIGTERM
// before it is killed.
constexpr auto kStartWait = std::chrono::seconds(10);
constexpr int kStopWaitMs = 5000;
// Ports tried when the free one was taken before Redis bound it.
constexpr int kStartAttempts = 5;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A command as a RESP array of bulk strings: any bytes, spaces included.
std::string Resp(const std::vector<std::string>& words) {
  std::string out = "*" + std::to_string(words.size()) + "\r\n";
  for (const std::string& word : words) {
    out += "$" + std::to_string(word.size()) + "\r\n" + word + "\r\n";
  }
  return out;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Reads one reply line (without its CR LF) from `fd`, leaving what follows
// in *pending.
bool ReadReplyLine(int fd, int64_t deadline, std::string* pending, std::string* line) {
  for (;;) {
    const size_t end = pending->find("\r\n");
    if (end != std::string::npos) {
      *line = pending->substr(0, end);
      pending->erase(0, end + 2);
      return true;
    }
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    pending->append(buffer, static_cast<size_t>(n));
  }
}

bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Waits up to `wait` for `pid` to end; true when it did (and was reaped).
}  // namespace

RedisServer::~RedisServer() { Stop(); }

std::string RedisServer::Program() {
  const char* set = std::getenv("VEL_REDIS_SERVER");
  if (set != nullptr && *set != '\0') return set;
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (folder.empty()) continue;
    const std::string candidate = folder + "/redis-server";
    if (ProgramExists(candidate)) return candidate;
  }
  return "/usr/bin/redis-server";
}

bool RedisServer::Available() { return ProgramExists(Program()); }

bool RedisServer::Start(const std::string& dir, const std::string& password) {
  Stop();
  dir_ = dir;
  password_ = password;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    port_ = FreePort();
    if (Launch()) return true;
  }
  return false;
}

bool RedisServer::Launch() {
  std::vector<std::string> args = {Program(),
                                   "--bind", "127.0.0.1",
                                   "--port", std::to_string(port_),
                                   "--dir", dir_,
                                   "--logfile", dir_ + "/redis.log",
                                   "--save", "",
                                   "--appendonly", "no",
                                   "--daemonize", "no"};
  if (!password_.empty()) {
    args.push_back("--requirepass");
    args.push_back(password_);
  }
  ChildOptions options;
  options.input_pipe = false;
  options.output_file = "/dev/null";
  options.errors = ChildErrors::kToOutput;
  // Ends with the test (Linux): a test that crashes leaves no Redis.
  options.end_with_parent = SIGKILL;
  if (!process_.Start(args[0], {args.begin() + 1, args.end()}, options)) return false;
  paused_ = false;
  if (WaitUntilAnswering()) return true;
  // Ended (the port was taken, say) or silent: gone either way.
  process_.Stop(SIGKILL, kStopWaitMs);
  return false;
}

bool RedisServer::WaitUntilAnswering() {
  const int64_t deadline = NowMs() + std::chrono::milliseconds(kStartWait).count();
  while (NowMs() < deadline) {
    process_.Wait(0);
    if (!process_.running()) return false;  // Ended at start-up; reaped.
    if (Command("PING", 500) == "+PONG") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void RedisServer::Stop() {
  // A stopped process takes SIGTERM only once running: Stop continues it.
  process_.Stop(SIGTERM, kStopWaitMs);
  paused_ = false;
}

void RedisServer::Kill() {
  process_.Stop(SIGKILL, kStopWaitMs);
  paused_ = false;
}

bool RedisServer::Restart() {
  if (dir_.empty() || port_ == 0) return false;
  Stop();
  // Redis sets SO_REUSEADDR, so the port is free again at once; another
  // program taking it meanwhile would fail the start, not move it.
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (Launch()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool RedisServer::Pause() {
  if (!process_.Signal(SIGSTOP)) return false;
  paused_ = true;
  return true;
}

bool RedisServer::Resume() {
  if (!process_.Signal(SIGCONT)) return false;
  paused_ = false;
  return true;
}

std::string RedisServer::Command(const std::string& inline_command, int timeout_ms) const {
  if (port_ == 0) return "";
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  const sockaddr_in address = LoopbackAddress(port_);
  std::string reply;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
    const int64_t deadline = NowMs() + timeout_ms;
    std::string pending;
    std::string line;
    bool ready = true;
    if (!password_.empty()) {
      ready = SendAll(fd, Resp({"AUTH", password_})) &&
              ReadReplyLine(fd, deadline, &pending, &line) && line == "+OK";
    }
    if (ready && SendAll(fd, Resp(Words(inline_command))) &&
        ReadReplyLine(fd, deadline, &pending, &line)) {
      reply = line;
    }
  }
  close(fd);
  return reply;
}

std::string RedisServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string RedisServer::Log() const { return dir_.empty() ? "" : ReadFile(dir_ + "/redis.log"); }

}  // namespace testsupport
