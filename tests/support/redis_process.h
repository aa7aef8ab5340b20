// Debian's redis-server as a child process, for tests of the reference
// server's Redis engine: a free loopback port, a folder of the test's own,
// no persistence. POSIX only (fork, signals); the Windows test build does
// not compile it.
#ifndef TESTS_SUPPORT_REDIS_PROCESS_H_
#define TESTS_SUPPORT_REDIS_PROCESS_H_

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "support/child_process.h"

namespace testsupport {

// One redis-server, bound to 127.0.0.1, with nothing saved to disk
// (`--save ""`, no append-only file) and its log in DIR/redis.log. Stopped
// by its pid when destroyed. Used from one test thread; that thread must
// outlive the process (the child is killed when the thread that started it
// ends, so that a test that crashes leaves no Redis behind).
class RedisServer {
 public:
  RedisServer() = default;
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // The redis-server program: $VEL_REDIS_SERVER when set, else the first
  // redis-server on PATH, else /usr/bin/redis-server.
  static std::string Program();
  // True when that program exists, so that tests can skip with a reason.
  static bool Available();

  // Starts on a free loopback port in `dir` (which must exist) and waits
  // until it answers PING. A non-empty `password` is required from clients
  // (`--requirepass`). False when it could not start or did not answer;
  // Log() then tells why.
  bool Start(const std::string& dir, const std::string& password = "");
  // SIGTERM, then SIGKILL when it has not ended within a few seconds.
  // Resumes a paused server first. Safe to call when not running.
  void Stop();
  // kill -9: Redis ends at once, its clients' connections reset.
  void Kill();
  // Stops and starts it again on the same port, with the same settings and
  // an empty data set (nothing is saved); waits until it answers.
  bool Restart();
  // SIGSTOP: the process holds its connections but answers nothing (a
  // Redis too slow to answer); Resume (SIGCONT) lets it go on.
  bool Pause();
  bool Resume();

  // One command in Redis's inline form ("PING", "DBSIZE", "KEYS *"),
  // authenticated when a password is set; the first line of the reply
  // ("+PONG", ":3", "*2", "-ERR ..."), or "" when none came within
  // `timeout_ms`.
  std::string Command(const std::string& inline_command, int timeout_ms = 2000) const;

  bool running() const { return process_.running(); }
  bool paused() const { return paused_; }
  pid_t pid() const { return process_.pid(); }
  uint16_t port() const { return port_; }
  // "127.0.0.1:PORT".
  std::string address() const;
  const std::string& password() const { return password_; }
  // The server's log (DIR/redis.log), for failure messages.
  std::string Log() const;

 private:
  // Starts the process on port_; waits for PING. False when it ended or
  // did not answer in time.
  bool Launch();
  bool WaitUntilAnswering();

  ChildProcess process_;
  bool paused_ = false;
  uint16_t port_ = 0;
  std::string dir_;
  std::string password_;
};

}  // namespace testsupport

#endif  // TESTS_SUPPORT_REDIS_PROCESS_H_
