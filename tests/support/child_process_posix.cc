/*
 * Starts children by fork and exec and exchanges bytes with them over pipes, holding reads and
 * waits to deadlines. Start and StartFunction go through Begin, which opens the streams, forks and
 * keeps only the parent's pipe ends; RunProgram shares Launch but drains two pipes of its own.
 * Descriptors are opened close-on-exec, so of these a started program keeps just the copies on its
 * standard streams. A positive pid_ means a child not yet reaped; Wait and Stop set it back to -1.
 * Text read past a line stays in pending_ for the next read.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

extern char** environ;

namespace testsupport {

// The descriptors a child starts with, opened in the parent; -1 leaves the
// stream as it is.
struct internal::ChildStreams {
  int in = -1;
  int out = -1;
  int err = -1;
};

namespace {

using Streams = internal::ChildStreams;

// Steady time, so a change of the wall clock cannot stretch or cut a deadline.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// This process's environment with `settings` laid over it. Built before the
// fork: the child of a threaded program may not allocate.
std::vector<std::string> Environment(const std::vector<std::string>& settings) {
  std::vector<std::string> all = settings;
  for (char** e = environ; *e != nullptr; ++e) {
    bool replaced = false;
    for (const std::string& setting : settings) {
      // The '=' is part of the compared prefix: "A=1" gives length 2 and replaces "A=0" but leaves
      // "AB=0" alone.
      const size_t name = setting.find('=') + 1;
      replaced = replaced || std::strncmp(*e, setting.c_str(), name) == 0;
    }
    if (!replaced) all.push_back(*e);
  }
  return all;
}

// The null-ended array exec expects. The pointers lead into `texts`, which must outlive them and
// stay unchanged.
std::vector<char*> Pointers(std::vector<std::string>* texts) {
  std::vector<char*> pointers;
  for (std::string& text : *texts) pointers.push_back(&text[0]);
  pointers.push_back(nullptr);
  return pointers;
}

void ClosePair(int fds[2]) {
  for (int i = 0; i < 2; ++i) {
    if (fds[i] >= 0) close(fds[i]);
    fds[i] = -1;
  }
}

// Forks a child with `streams` in place that runs `body`, which never
// returns. -1 when there is no child.
template <typename Body>
pid_t ForkWith(const Streams& streams, const Body& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    // dup2 leaves close-on-exec off on the copy, so the standard streams survive exec while the
    // originals close.
    if (streams.in >= 0) dup2(streams.in, STDIN_FILENO);
    if (streams.out >= 0) dup2(streams.out, STDOUT_FILENO);
    if (streams.err >= 0) dup2(streams.err, STDERR_FILENO);
    body();
  }
  return pid;
}

// Runs the program in a child; -1 when it could not start. A program that
// cannot be run ends with status 127.
pid_t Launch(const std::string& program, const std::vector<std::string>& args,
             const ChildOptions& options, const Streams& streams) {
  std::vector<std::string> argv_text;
  bool search_path = options.search_path;
  if (!options.network_namespace.empty()) {
    // With namespace "n1", program "/bin/x" and argument "y" the child runs `ip netns exec n1
    // /bin/x y`; `ip` itself is found on PATH.
    argv_text = {"ip", "netns", "exec", options.network_namespace};
    search_path = true;
  }
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = Environment(options.environment);
  std::vector<char*> argv = Pointers(&argv_text);
  std::vector<char*> env = Pointers(&env_text);
  // Taken before the fork, so that the child can tell whether its parent is still the same
  // process.
  const pid_t parent = getpid();
  return ForkWith(streams, [&] {
    if (options.end_with_parent != 0) {
      prctl(PR_SET_PDEATHSIG, options.end_with_parent);
      if (getppid() != parent) _exit(127);  // the parent ended before the call
    }
    if (search_path) {
      execvpe(argv[0], argv.data(), env.data());
    } else {
      execve(argv[0], argv.data(), env.data());
    }
    // Reached only when exec failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  });
}

int OpenFile(const std::string& path) {
  return open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
}

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

ChildProcess::~ChildProcess() {
  // SIGKILL cannot be caught or ignored, so this does not depend on the child's cooperation.
  if (pid_ > 0) Stop(SIGKILL);
  CloseInput();
  CloseOutput();
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& args,
                         const ChildOptions& options) {
  return Begin(options, [&](const Streams& streams) {
    return Launch(program, args, options, streams);
  });
}

bool ChildProcess::StartFunction(const std::function<std::string()>& body,
                                 const ChildOptions& options) {
  return Begin(options, [&](const Streams& streams) {
    return ForkWith(streams, [&] {
      const std::string text = body();
      size_t done = 0;
      while (done < text.size()) {
        // A write may take only part: of 6 bytes with 4 taken, the next call starts at offset 4
        // with 2 left.
        const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) _exit(1);
        done += static_cast<size_t>(n);
      }
      _exit(0);
    });
  });
}

bool ChildProcess::Begin(const ChildOptions& options,
                         const std::function<pid_t(const Streams&)>& fork_child) {
  // One child at a time. After the last one was reaped the object can be used again, and its old
  // pipes and unread text are dropped first.
  if (pid_ > 0) return false;
  CloseInput();
  CloseOutput();
  pending_.clear();
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  Streams streams;
  bool ok = true;
  if (options.input_pipe) {
    ok = pipe2(in, O_CLOEXEC) == 0;
  } else {
    in[0] = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  streams.in = in[0];
  if (!options.output_file.empty()) {
    // out[0] stays -1 here, so reads from this child return false at once.
    out[1] = OpenFile(options.output_file);
    ok = ok && out[1] >= 0;
  } else {
    ok = ok && pipe2(out, O_CLOEXEC) == 0;
  }
  streams.out = out[1];
  int err = -1;
  switch (options.errors) {
    case ChildErrors::kInherit:
      break;
    case ChildErrors::kToOutput:
      // Shared with standard output and therefore not kept in `err`, which would close the same
      // descriptor twice below.
      streams.err = out[1];
      break;
    case ChildErrors::kToFile:
      err = OpenFile(options.error_file);
      ok = ok && err >= 0;
      streams.err = err;
      break;
    case ChildErrors::kDiscard:
      err = open("/dev/null", O_WRONLY | O_CLOEXEC);
      streams.err = err;
      break;
  }
  if (ok) pid_ = fork_child(streams);
  if (err >= 0) close(err);
  // The parent must drop the child's ends: while it held the write end of the output itself,
  // reading would never reach the end.
  if (in[0] >= 0) close(in[0]);
  if (out[1] >= 0) close(out[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  // Covers a stream that could not be opened as well as a failed fork.
  if (pid_ <= 0) {
    pid_ = -1;
    CloseInput();
    CloseOutput();
    return false;
  }
  return true;
}

bool ChildProcess::ReadSome(std::string* text, int timeout_ms) {
  // Kept text is returned without waiting, even when it is only part of a line.
  if (!pending_.empty()) {
    text->append(pending_);
    pending_.clear();
    return true;
  }
  return ReadMore(text, timeout_ms);
}

bool ChildProcess::ReadMore(std::string* text, int timeout_ms) {
  if (out_fd_ < 0) return false;
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    const int64_t left = deadline - NowMs();
    pollfd p{out_fd_, POLLIN, 0};
    // A wait of 0 still polls once, so output that is already there is read even with no time
    // left.
    const int ready = poll(&p, 1, static_cast<int>(left > 0 ? left : 0));
    if (ready < 0 && errno == EINTR) continue;
    // A timeout leaves the pipe open for a later try; only the end of the output or a read error
    // closes it.
    if (ready <= 0) return false;
    char chunk[65536];
    const ssize_t n = read(out_fd_, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      CloseOutput();
      return false;
    }
    text->append(chunk, static_cast<size_t>(n));
    return true;
  }
}

bool ChildProcess::ReadLine(std::string* line, int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    const size_t eol = pending_.find('\n');
    // With "a\nb" pending the line is "a" and "b" stays. An unfinished line also stays pending
    // when this returns false, where ReadSome can fetch it.
    if (eol != std::string::npos) {
      *line = pending_.substr(0, eol);
      pending_.erase(0, eol + 1);
      return true;
    }
    const int64_t left = deadline - NowMs();
    // One deadline covers all reads, so a child that trickles bytes without a newline cannot
    // extend the wait.
    if (left <= 0 || !ReadMore(&pending_, static_cast<int>(left))) return false;
  }
}

bool ChildProcess::Write(const std::string& bytes) {
  size_t done = 0;
  while (in_fd_ >= 0 && done < bytes.size()) {
    const ssize_t n = write(in_fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return in_fd_ >= 0;
}

bool ChildProcess::WriteLine(const std::string& line) { return Write(line + "\n"); }

void ChildProcess::CloseInput() {
  if (in_fd_ >= 0) close(in_fd_);
  in_fd_ = -1;
}

void ChildProcess::CloseOutput() {
  if (out_fd_ >= 0) close(out_fd_);
  out_fd_ = -1;
}

int ChildProcess::Wait(int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  while (pid_ > 0) {
    int status = 0;
    // waitpid has no timeout, hence the check without blocking every 2 ms. It comes before the
    // deadline test, so an ended child is reaped even with a timeout of 0.
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_ || (done < 0 && errno != EINTR)) {
      pid_ = -1;
      wait_status_ = status;
      return done == -1 ? -1 : ExitCode(status);
    }
    // pid_ is kept, so the caller can wait again or call Stop.
    if (NowMs() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return -1;
}

int ChildProcess::Stop(int signal, int timeout_ms) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal);
  if (signal == SIGKILL || signal == SIGTERM) kill(pid_, SIGCONT);  // a stopped child ends too
  const int code = Wait(timeout_ms);
  // pid_ and not `code` tells whether a child is left: Wait also gives -1 for one that a signal
  // ended.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &wait_status_, 0);
    pid_ = -1;
    return -1;
  }
  return code;
}

// The check on pid_ matters: kill with -1 would signal every process this one may signal.
bool ChildProcess::Signal(int signal) { return pid_ > 0 && kill(pid_, signal) == 0; }

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const ChildOptions& options, int timeout_ms) {
  // The status starts at -1, which is what each early return below reports.
  RunResult result;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  if (pipe2(err, O_CLOEXEC) != 0) {
    ClosePair(out);
    return result;
  }
  const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  Streams streams;
  streams.in = null_in;
  streams.out = out[1];
  // Only kToOutput changes anything here; other values still collect standard error. The
  // input_pipe, output_file and error_file options are not used.
  streams.err = options.errors == ChildErrors::kToOutput ? out[1] : err[1];
  const pid_t pid = Launch(program, args, options, streams);
  if (null_in >= 0) close(null_in);
  close(out[1]);
  close(err[1]);
  if (pid < 0) {
    close(out[0]);
    close(err[0]);
    return result;
  }
  const int64_t deadline = NowMs() + timeout_ms;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_streams = 2;
  // Both pipes are drained together: reading one to its end first could block a child that has
  // filled the other.
  while (open_streams > 0) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) break;
    const int ready = poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      char chunk[4096];
      const ssize_t n = read(p.fd, chunk, sizeof(chunk));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(p.fd);
        // poll skips negative descriptors, so the closed stream is not reported again.
        p.fd = -1;
        --open_streams;
        continue;
      }
      (&p == &fds[0] ? result.out : result.err).append(chunk, static_cast<size_t>(n));
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) close(p.fd);
  }
  // Output closed: the end is near; past the deadline the child is killed.
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return result;
    // A child may close its output and run on, so the same deadline applies here. After a kill the
    // status stays -1 and the output gathered so far is returned.
    if (NowMs() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return result;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  result.status = ExitCode(status);
  return result;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream file(path);
  // "a\nb" and "a\nb\n" both give two lines; a file that cannot be opened gives none.
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

}  // namespace testsupport
