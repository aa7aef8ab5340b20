#include "bench_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace bench {

void Fail(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
  std::exit(1);
}

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double ProcessCpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto micros = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t index = static_cast<size_t>(fraction * (samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

int Listen(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 64) != 0) {
    Fail("cannot listen on loopback");
  }
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool Child::ReadLine(std::string* line) {
  for (;;) {
    size_t eol = pending.find('\n');
    if (eol != std::string::npos) {
      *line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      return true;
    }
    char buffer[4096];
    ssize_t n = read(out, buffer, sizeof(buffer));
    if (n <= 0) return false;
    pending.append(buffer, static_cast<size_t>(n));
  }
}

std::string Child::Command(const std::string& line) {
  std::string text = line + "\n";
  if (write(in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
  std::string reply;
  ReadLine(&reply);
  return reply;
}

void Child::Stop() {
  if (pid < 0) return;
  if (in >= 0) close(in);
  in = -1;
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out >= 0) close(out);
  out = -1;
  pid = -1;
}

Child Spawn(const std::vector<std::string>& args, bool quiet_stderr) {
  int in_pipe[2];
  int out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) Fail("pipe");
  Child child;
  child.pid = fork();
  if (child.pid < 0) Fail("fork");
  if (child.pid == 0) {
    // Gone with the benchmark, even when it fails half-way (the broker
    // does not watch its stdin).
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    if (quiet_stderr) {
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 2);
    }
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  child.in = in_pipe[1];
  child.out = out_pipe[0];
  return child;
}

void Waiter::Add(uint64_t n) {
  bool wake;
  {
    std::lock_guard<std::mutex> hold(mu_);
    done_ += n;
    wake = done_ >= wake_at_;
    if (wake) wake_at_ = UINT64_MAX;
  }
  if (wake) cv_.notify_one();
}

uint64_t Waiter::done() {
  std::lock_guard<std::mutex> hold(mu_);
  return done_;
}

uint64_t Waiter::WaitFor(uint64_t count, std::chrono::seconds limit) {
  std::unique_lock<std::mutex> hold(mu_);
  if (done_ < count) {
    wake_at_ = count;
    cv_.wait_for(hold, limit, [&] { return done_ >= count; });
    wake_at_ = UINT64_MAX;
  }
  return done_;
}

}  // namespace bench
