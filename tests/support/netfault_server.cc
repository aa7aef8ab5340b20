#include "support/netfault_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <thread>

#include "support/link_server_process.h"
#include "support/netfault_network.h"

namespace netfault {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Server::~Server() { Stop(); }

bool Server::Start(const std::string& ns, const std::string& log_path,
                   const std::vector<std::string>& extra_args, uint16_t port) {
  Stop();
  log_path_ = log_path;
  std::vector<std::string> args = {"ip", "netns", "exec", ns,
                                   testsupport::ToolPath("vel_link_server", "VEL_LINK_SERVER"),
                                   "--host", kServerAddress, "--port", std::to_string(port),
                                   "--log", log_path_, "--control", "stdin", "--quiet"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  int out_pipe[2];
  int in_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  if (pipe2(in_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return false;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(in_pipe[0], STDIN_FILENO);
    // ip netns exec replaces itself with the server: pid_ is the server.
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(in_pipe[0]);
  out_fd_ = out_pipe[0];
  in_fd_ = in_pipe[1];
  if (pid_ < 0) return false;
  pending_.clear();
  std::string line;
  if (!ReadLine(&line, 10000) || line.rfind("port ", 0) != 0) {
    Kill();
    return false;
  }
  port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
  return port_ != 0;
}

std::string Server::link() const { return std::string(kServerAddress) + ":" + std::to_string(port_); }

bool Server::ReadLine(std::string* line, int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    int64_t left = deadline - NowMs();
    if (left <= 0 || out_fd_ < 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[4096];
    ssize_t n = read(out_fd_, buffer, sizeof(buffer));
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

std::string Server::Control(const std::string& command) {
  if (in_fd_ < 0) return "";
  std::string text = command + "\n";
  if (write(in_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
  std::string line;
  return ReadLine(&line, 10000) ? line : "";
}

void Server::Reap(int wait_ms) {
  if (pid_ <= 0) return;
  int status = 0;
  const int64_t deadline = NowMs() + wait_ms;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (NowMs() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

void Server::Kill() {
  if (pid_ > 0) kill(pid_, SIGKILL);
  Reap(5000);
  Stop();
}

void Server::Stop() {
  if (in_fd_ >= 0) {
    close(in_fd_);  // The server ends when its control channel closes.
    in_fd_ = -1;
  }
  Reap(5000);
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
}

std::vector<Json::Value> Server::WireLog() const {
  std::vector<Json::Value> entries;
  std::ifstream in(log_path_);
  std::string line;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  while (std::getline(in, line)) {
    Json::Value value;
    std::string errors;
    if (reader->parse(line.data(), line.data() + line.size(), &value, &errors)) {
      entries.push_back(value);
    }
  }
  return entries;
}

std::vector<Json::Value> Server::Frames(const std::string& dir, int sid, int cid) const {
  std::vector<Json::Value> frames;
  for (const Json::Value& entry : WireLog()) {
    if (entry.get("dir", "").asString() == dir && entry.get("sid", -1).asInt() == sid &&
        entry.get("cid", -1).asInt() == cid) {
      frames.push_back(entry);
    }
  }
  return frames;
}

std::vector<Json::Value> Server::Events(const std::string& name) const {
  std::vector<Json::Value> events;
  for (const Json::Value& entry : WireLog()) {
    if (entry.get("event", "").asString() == name) events.push_back(entry);
  }
  return events;
}

bool Server::WaitFrames(const std::string& dir, int sid, int cid, size_t count,
                        std::chrono::milliseconds wait) const {
  const int64_t deadline = NowMs() + wait.count();
  for (;;) {
    if (Frames(dir, sid, cid).size() >= count) return true;
    if (NowMs() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace netfault
