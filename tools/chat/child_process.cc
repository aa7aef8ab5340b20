/*
 * Runs a helper program as a child process and talks to it line by line over two pipes. Start
 * forks the child and keeps the parent's pipe ends; WriteLine feeds its stdin, and ReadLine and
 * ReadAll take its stdout through a shared buffer that holds bytes beyond the line last returned.
 * Finish closes stdin, waits, signals if needed and reaps the child, after which Start may be
 * called again. FindTool yields a path that Start can execute.
 */
#include "chat/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace chat {

namespace {

constexpr char kTimeScaleVariable[] = "VEL_CHATROOM_TIME_SCALE=";
constexpr int kTermWaitMs = 3000;
constexpr int kPollSliceMs = 20;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Setting -1 makes a second call harmless, and lets the readers take a negative stdout_fd_ as the
// end of output.
void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

bool IsExecutable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

ChildProcess::~ChildProcess() {
  // With no grace period, a child still running gets SIGTERM at once, so destruction can block for
  // about kTermWaitMs before SIGKILL.
  if (pid_ > 0) Finish(0);
  CloseFd(&stdin_fd_);
  CloseFd(&stdout_fd_);
}

bool ChildProcess::Start(const std::vector<std::string>& argv, bool quiet_stderr,
                         std::string* error) {
  if (argv.empty() || pid_ > 0) return false;
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps these ends out of other programs started later; an inherited write end
  // would hold back the end of file that closing stdin signals.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    close(in_pipe[0]);
    close(in_pipe[1]);
    return false;
  }
  // Everything the child needs is prepared before fork: after it, in a
  // process with threads, only async-signal-safe calls are allowed.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // The compared prefix includes the '=', so a variable whose name merely begins the same way is
    // still passed on.
    if (std::strncmp(*e, kTimeScaleVariable, sizeof(kTimeScaleVariable) - 1) != 0) env.push_back(*e);
  }
  env.push_back(nullptr);
  int null_fd = quiet_stderr ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;

  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    close(in_pipe[0]);
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(out_pipe[1]);
    if (null_fd >= 0) close(null_fd);
    return false;
  }
  if (pid == 0) {
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    if (null_fd >= 0) dup2(null_fd, STDERR_FILENO);
    // execve does not search PATH. If it fails, Start has still returned true, and the failure
    // shows up as exit status 127 from Finish.
    execve(args[0], args.data(), env.data());
    _exit(127);
  }
  close(in_pipe[0]);
  // While the parent held this write end, reading the child's stdout would never reach end of
  // file.
  close(out_pipe[1]);
  if (null_fd >= 0) close(null_fd);
  pid_ = pid;
  stdin_fd_ = in_pipe[1];
  stdout_fd_ = out_pipe[0];
  return true;
}

bool ChildProcess::ReadLine(int timeout_ms, std::string* line) {
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    size_t eol = buffered_.find('\n');
    if (eol != std::string::npos) {
      *line = buffered_.substr(0, eol);
      buffered_.erase(0, eol + 1);
      return true;
    }
    if (stdout_fd_ < 0) return false;
    // The deadline is fixed on entry, so interrupted calls and partial lines do not extend the
    // wait. On a timeout the partial line stays in buffered_ for the next call.
    int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    struct pollfd p = {stdout_fd_, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[4096];
    ssize_t n = read(stdout_fd_, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    // At the end of output, a last line without a line feed is still returned once; the next call
    // returns false.
    if (n <= 0) {
      CloseFd(&stdout_fd_);
      if (buffered_.empty()) return false;
      *line = buffered_;
      buffered_.clear();
      return true;
    }
    buffered_.append(chunk, static_cast<size_t>(n));
  }
}

bool ChildProcess::ReadAll(int timeout_ms, std::string* text) {
  const int64_t deadline = NowMs() + timeout_ms;
  text->clear();
  std::string line;
  while (stdout_fd_ >= 0 || !buffered_.empty()) {
    int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    if (!ReadLine(static_cast<int>(left), &line)) break;
    *text += line;
    *text += '\n';
  }
  // ReadLine fails both on timeout and at the end; only the end has closed the descriptor, so a
  // timeout gives false.
  return stdout_fd_ < 0;
}

bool ChildProcess::WriteLine(const std::string& line) {
  if (stdin_fd_ < 0) return false;
  std::string data = line + "\n";
  size_t done = 0;
  // A pipe may accept only part of the data, so the rest is sent from offset done.
  while (done < data.size()) {
    ssize_t n = write(stdin_fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void ChildProcess::CloseStdin() { CloseFd(&stdin_fd_); }

bool ChildProcess::WaitExit(int timeout_ms, int* status) {
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    pid_t done = waitpid(pid_, status, WNOHANG);
    if (done == pid_) return true;
    if (done < 0 && errno != EINTR) return true;  // not our child any more
    if (NowMs() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollSliceMs));
  }
}

int ChildProcess::Finish(int timeout_ms) {
  if (pid_ <= 0) return -1;
  // A child that reads until end of file can now end by itself, before any signal.
  CloseStdin();
  int status = 0;
  bool ended = WaitExit(timeout_ms, &status);
  if (!ended) {
    kill(pid_, SIGTERM);
    ended = WaitExit(kTermWaitMs, &status);
  }
  if (!ended) {
    kill(pid_, SIGKILL);
    WaitExit(INT_MAX, &status);
  }
  pid_ = -1;
  CloseFd(&stdout_fd_);
  buffered_.clear();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ProgramFolder() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return ".";
  std::string self(path, static_cast<size_t>(n));
  size_t slash = self.rfind('/');
  return slash == std::string::npos ? "." : self.substr(0, slash);
}

std::string FindTool(const std::string& folder, const std::string& name) {
  std::string beside = folder + "/" + name;
  if (IsExecutable(beside)) return beside;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  size_t start = 0;
  // For "/a:/b", start goes 0, 3, 6 and the loop stops as 6 exceeds the length 5.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && IsExecutable(dir + "/" + name)) return dir + "/" + name;
    start = end + 1;
  }
  return "";
}

}  // namespace chat
