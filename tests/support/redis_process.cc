#include "support/redis_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
constexpr auto kStopWait = std::chrono::seconds(5);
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
bool WaitForEnd(pid_t pid, std::chrono::milliseconds wait) {
  const int64_t deadline = NowMs() + wait.count();
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (NowMs() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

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
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // Ends with the test (Linux): a test that crashes leaves no Redis.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, STDIN_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    dup2(null_fd, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid_ < 0) return false;
  paused_ = false;
  if (WaitUntilAnswering()) return true;
  // Ended (the port was taken, say) or silent: gone either way.
  kill(pid_, SIGKILL);
  WaitForEnd(pid_, kStopWait);
  pid_ = -1;
  return false;
}

bool RedisServer::WaitUntilAnswering() {
  const int64_t deadline = NowMs() + std::chrono::milliseconds(kStartWait).count();
  while (NowMs() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // Ended at start-up; reaped.
      return false;
    }
    if (Command("PING", 500) == "+PONG") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void RedisServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  if (paused_) kill(pid_, SIGCONT);  // A stopped process takes SIGTERM only once running.
  paused_ = false;
  if (!WaitForEnd(pid_, kStopWait)) {
    kill(pid_, SIGKILL);
    WaitForEnd(pid_, kStopWait);
  }
  pid_ = -1;
}

void RedisServer::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  WaitForEnd(pid_, kStopWait);
  pid_ = -1;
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
  if (pid_ <= 0 || kill(pid_, SIGSTOP) != 0) return false;
  paused_ = true;
  return true;
}

bool RedisServer::Resume() {
  if (pid_ <= 0 || kill(pid_, SIGCONT) != 0) return false;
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
