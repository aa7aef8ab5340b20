#include "support/link_server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "support/loopback_posix.h"

namespace testsupport {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::vector<char*> Argv(std::vector<std::string>* args) {
  std::vector<char*> argv;
  for (std::string& arg : *args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  return argv;
}

// Waits for a child, killing it when it does not end within `wait_ms`.
int Reap(pid_t pid, int wait_ms) {
  int status = 0;
  const int64_t deadline = NowMs() + wait_ms;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (NowMs() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(5000);
  }
  return status;
}

}  // namespace

// --- TempDir ------------------------------------------------------------------

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vel_test_XXXXXX").string();
  char* made = mkdtemp(&pattern[0]);
  path_ = made != nullptr ? made : "";
  setenv("HOME", path_.c_str(), 1);
  setenv("XDG_DATA_HOME", (path_ + "/data").c_str(), 1);
  setenv("VEL_CHATROOM_COMMON_DATA_DIR", (path_ + "/common").c_str(), 1);
  std::filesystem::create_directories(path_ + "/data");
  std::filesystem::create_directories(path_ + "/common");
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

// --- LinkServer ---------------------------------------------------------------

LinkServer::~LinkServer() { Stop(); }

bool LinkServer::Start(const std::string& dir, const std::vector<std::string>& extra_args,
                       uint16_t port, const std::string& log_name) {
  log_path_ = dir + "/" + log_name;
  std::vector<std::string> args = {ToolPath("vel_link_server", "VEL_LINK_SERVER"),
                                   "--host", "127.0.0.1", "--port", std::to_string(port),
                                   "--log", log_path_, "--control", "stdin", "--quiet"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  int out_pipe[2];
  int in_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return false;
  std::vector<char*> argv = Argv(&args);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(in_pipe[0], STDIN_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(in_pipe[0]);
  out_fd_ = out_pipe[0];
  in_fd_ = in_pipe[1];
  if (pid_ < 0) return false;
  pending_.clear();
  std::string line;
  if (!ReadLine(&line, 10000) || line.rfind("port ", 0) != 0) return false;
  port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
  return port_ != 0;
}

bool LinkServer::ReadLine(std::string* line, int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return true;
    }
    int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(out_fd_, buffer, sizeof(buffer));
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

std::string LinkServer::Control(const std::string& command) {
  if (in_fd_ < 0) return "";
  std::string text = command + "\n";
  if (write(in_fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
  std::string line;
  return ReadLine(&line, 10000) ? line : "";
}

void LinkServer::Stop() {
  if (in_fd_ >= 0) {
    close(in_fd_);  // The server ends when its control channel closes.
    in_fd_ = -1;
  }
  if (pid_ > 0) {
    Reap(pid_, 5000);
    pid_ = -1;
  }
  if (out_fd_ >= 0) {
    close(out_fd_);
    out_fd_ = -1;
  }
}

// --- Ports and programs -------------------------------------------------------

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAddress(0);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool WaitForListener(uint16_t port, std::chrono::milliseconds wait) {
  const int64_t deadline = NowMs() + wait.count();
  while (NowMs() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = LoopbackAddress(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string ToolPath(const std::string& name, const char* variable) {
  const char* set = variable != nullptr ? std::getenv(variable) : nullptr;
  if (set != nullptr && *set != '\0') return set;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "tools" / name).string();
}

bool RunForOutput(const std::vector<std::string>& argv_in, std::string* output) {
  std::vector<std::string> args = argv_in;
  std::vector<char*> argv = Argv(&args);
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  if (pid < 0) {
    close(out_pipe[0]);
    return false;
  }
  output->clear();
  char buffer[4096];
  for (;;) {
    ssize_t n = read(out_pipe[0], buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output->append(buffer, static_cast<size_t>(n));
  }
  close(out_pipe[0]);
  int status = Reap(pid, 10000);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

BackgroundProcess::~BackgroundProcess() { Stop(); }

bool BackgroundProcess::Start(const std::vector<std::string>& argv_in, uint16_t port,
                              const std::string& output_file) {
  if (argv_in.empty() || !ProgramExists(argv_in[0])) return false;
  std::vector<std::string> args = argv_in;
  std::vector<char*> argv = Argv(&args);
  int out = open(output_file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) return false;
  pid_ = fork();
  if (pid_ == 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out);
  if (pid_ < 0) return false;
  return WaitForListener(port);
}

void BackgroundProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  Reap(pid_, 2000);
  pid_ = -1;
}

bool ProgramExists(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace testsupport
