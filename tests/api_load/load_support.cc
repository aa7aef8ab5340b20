#include "api_load/load_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

extern char** environ;

namespace loadtest {

namespace {

int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Spawns `program` with `args`; the child's stdin and stdout become
// `stdin_fd` and `stdout_fd` when they are not -1. -1 on failure.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, int stdin_fd,
            int stdout_fd) {
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : all) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  pid_t pid = -1;
  int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : -1;
}

// Waits up to `timeout_ms` for `pid`; its exit status, or -1 (then killed).
int WaitExit(pid_t pid, int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0) return -1;
    if (NowMs() > deadline) break;
    usleep(2000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

}  // namespace

ServerProcess::~ServerProcess() { Stop(); }

bool ServerProcess::Start(const std::string& program, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--host", "127.0.0.1", "--port", "0", "--control", "stdin",
                                   "--quiet"};
  args.insert(args.end(), extra.begin(), extra.end());
  int to_child[2];
  int from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0) return false;
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]);
    close(to_child[1]);
    return false;
  }
  pid_ = Spawn(program, args, to_child[0], from_child[1]);
  close(to_child[0]);
  close(from_child[1]);
  in_fd_ = to_child[1];
  out_fd_ = from_child[0];
  if (pid_ < 0) return false;
  std::string line;
  if (!ReadLine(&line, 10000) || line.rfind("port ", 0) != 0) return false;
  port_ = static_cast<uint16_t>(std::atoi(line.c_str() + 5));
  return port_ != 0;
}

bool ServerProcess::ReadLine(std::string* line, int timeout_ms) {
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
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[65536];
    ssize_t n = read(out_fd_, buffer, sizeof(buffer));
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

std::string ServerProcess::Control(const std::string& command) {
  if (in_fd_ < 0) return "";
  std::string text = command + "\n";
  if (write(in_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
  std::string line;
  return ReadLine(&line, 10000) ? line : "";
}

int ServerProcess::Stop() {
  if (pid_ < 0) return -1;
  if (in_fd_ >= 0) close(in_fd_);  // the server ends when its stdin closes
  in_fd_ = -1;
  int status = WaitExit(pid_, 10000);
  pid_ = -1;
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
  return status;
}

bool RunForOutput(const std::string& program, const std::vector<std::string>& args,
                  std::string* out) {
  int from_child[2];
  if (pipe2(from_child, O_CLOEXEC) != 0) return false;
  pid_t pid = Spawn(program, args, -1, from_child[1]);
  close(from_child[1]);
  out->clear();
  if (pid >= 0) {
    char buffer[4096];
    for (;;) {
      ssize_t n = read(from_child[0], buffer, sizeof(buffer));
      if (n > 0) {
        out->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  }
  close(from_child[0]);
  if (pid < 0) return false;
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  return WaitExit(pid, 10000) == 0;
}

std::string MintEnterRequest(const std::string& tool, const std::string& modulus, uint16_t port,
                             const std::string& account, uint64_t server_room, int log_level) {
  std::string out;
  if (!RunForOutput(tool,
                    {"--link", "127.0.0.1:" + std::to_string(port), "--account", account,
                     "--token", "token-" + account, "--room", std::to_string(server_room),
                     "--rsa-modulus", modulus, "--rsa-version", "0", "--log-level",
                     std::to_string(log_level), "--data-folder", "VelLoad"},
                    &out)) {
    return "";
  }
  return out;
}

int ThreadCount() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count;
}

long ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vel_load_XXXXXX").string();
  if (mkdtemp(&pattern[0]) == nullptr) return;
  path_ = pattern;
  std::filesystem::create_directories(path_ + "/data");
  std::filesystem::create_directories(path_ + "/common");
  setenv("HOME", path_.c_str(), 1);
  setenv("XDG_DATA_HOME", (path_ + "/data").c_str(), 1);
  setenv("VEL_CHATROOM_COMMON_DATA_DIR", (path_ + "/common").c_str(), 1);
}

TempHome::~TempHome() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

double TimeScale() {
  const char* text = std::getenv("VEL_CHATROOM_TIME_SCALE");
  double scale = text != nullptr ? std::atof(text) : 1;
  return scale > 0 ? scale : 1;
}

std::chrono::milliseconds Real(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 / TimeScale()) + 1);
}

Json::Value ParseJson(const char* text) {
  Json::Value value;
  if (text == nullptr) return value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (!reader->parse(text, text + std::strlen(text), &value, &errors)) return Json::Value();
  return value;
}

}  // namespace loadtest
