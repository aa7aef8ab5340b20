#include "examples/example_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace exampletest {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

ExampleProcess::~ExampleProcess() { Finish(0); }

bool ExampleProcess::Start(const std::vector<std::string>& argv_in,
                           const std::string& data_home, const std::vector<std::string>& env) {
  if (argv_in.empty() || pid_ > 0) return false;
  std::vector<std::string> args = argv_in;
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  pid_ = fork();
  if (pid_ == 0) {
    int null_fd = open("/dev/null", O_RDONLY);
    dup2(null_fd, STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(out_pipe[1], STDERR_FILENO);
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    for (const std::string& setting : env) {
      const size_t eq = setting.find('=');
      if (eq != std::string::npos) {
        setenv(setting.substr(0, eq).c_str(), setting.substr(eq + 1).c_str(), 1);
      }
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  if (pid_ < 0) {
    close(out_pipe[0]);
    return false;
  }
  out_fd_ = out_pipe[0];
  return true;
}

bool ExampleProcess::Read(int timeout_ms) {
  if (out_fd_ < 0) return false;
  struct pollfd p = {out_fd_, POLLIN, 0};
  int ready = poll(&p, 1, timeout_ms);
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return true;
  char buffer[4096];
  ssize_t n = read(out_fd_, buffer, sizeof(buffer));
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    close(out_fd_);
    out_fd_ = -1;
    return false;
  }
  output_.append(buffer, static_cast<size_t>(n));
  return true;
}

bool ExampleProcess::WaitForLine(const std::string& line, int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    if (("\n" + output_).find("\n" + line + "\n") != std::string::npos) return true;
    const int64_t left = deadline - NowMs();
    if (left <= 0 || !Read(static_cast<int>(left))) {
      return ("\n" + output_).find("\n" + line + "\n") != std::string::npos;
    }
  }
}

int ExampleProcess::Finish(int timeout_ms) {
  if (pid_ <= 0) return -1;
  const int64_t deadline = NowMs() + timeout_ms;
  while (out_fd_ >= 0) {
    const int64_t left = deadline - NowMs();
    if (left <= 0 || !Read(static_cast<int>(left))) break;
  }
  int status = 0;
  bool killed = false;
  for (;;) {
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) break;
    if (NowMs() >= deadline && !killed) {
      kill(pid_, SIGKILL);
      killed = true;
    }
    usleep(10000);
  }
  // What is left in the pipe once the child is gone.
  while (out_fd_ >= 0) {
    struct pollfd p = {out_fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || !Read(0)) break;
  }
  pid_ = -1;
  if (killed || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int RunExample(const std::vector<std::string>& argv, const std::string& data_home,
               int timeout_ms, std::string* output, const std::vector<std::string>& env) {
  ExampleProcess process;
  if (!process.Start(argv, data_home, env)) return -1;
  int status = process.Finish(timeout_ms);
  *output = process.output();
  return status;
}

}  // namespace exampletest
