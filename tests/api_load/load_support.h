#ifndef TESTS_API_LOAD_LOAD_SUPPORT_H_
#define TESTS_API_LOAD_LOAD_SUPPORT_H_

// Helpers for programs that drive the library through its C interface
// against the reference server: a child server with its control channel,
// enter requests minted by the token tool, and what /proc says about us.

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/process_threads.h"

namespace loadtest {

// The reference server as a child process; stdin is its control channel
// (closing it stops the server), stdout carries its port and replies.
class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts `program` with the loopback address, a free port, the stdin
  // control channel and `extra` options; waits for the port line.
  bool Start(const std::string& program, const std::vector<std::string>& extra);
  // One control command and its reply line ("" when none came).
  std::string Control(const std::string& command);
  // Closes the control channel and waits for the exit; the exit status,
  // or -1 when it had to be killed.
  int Stop();
  uint16_t port() const { return port_; }

 private:
  testsupport::ChildProcess process_;
  uint16_t port_ = 0;
};

// Runs `program` with `args`; its stdout (trailing newline cut) in *out.
// False when it cannot run or exits non-zero.
bool RunForOutput(const std::string& program, const std::vector<std::string>& args,
                  std::string* out);

// An enter request from the token tool for `account` in server room
// `server_room`, linking to 127.0.0.1:port, with the server's test key.
std::string MintEnterRequest(const std::string& tool, const std::string& modulus, uint16_t port,
                             const std::string& account, uint64_t server_room, int log_level);

// The library clock's speed factor (VEL_CHATROOM_TIME_SCALE; 1 when unset).
double TimeScale();
// Real time for `seconds` of library time.
std::chrono::milliseconds Real(double seconds);
// A JSON text as a value; null when there is none or it does not parse.
Json::Value ParseJson(const char* text);

using testsupport::ThreadCount;
// Resident memory of this process in KiB (VmRSS of /proc/self/status).
long ResidentKib();

// A temporary folder made the library's home (HOME, XDG_DATA_HOME and the
// machine-wide data folder point into it); removed when destroyed.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace loadtest

#endif  // TESTS_API_LOAD_LOAD_SUPPORT_H_
