// Test support that needs nothing from inside the library: temporary
// folders, the reference link server as a child process, free ports and
// helper programs. Usable by internal and by public-interface tests alike.
#ifndef TESTS_SUPPORT_LINK_SERVER_PROCESS_H_
#define TESTS_SUPPORT_LINK_SERVER_PROCESS_H_

#include <sys/types.h>

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// Real time allowed for an event a test expects.
constexpr auto kEventWait = std::chrono::seconds(10);

// A fresh folder under the system temporary folder, removed at the end.
// HOME, XDG_DATA_HOME and VEL_CHATROOM_COMMON_DATA_DIR point into it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The reference link server on a loopback port (a free one unless given),
// with its JSON-lines wire log in `dir` and its control channel on stdin.
// Stopped when destroyed.
class LinkServer {
 public:
  LinkServer();
  ~LinkServer();
  LinkServer(const LinkServer&) = delete;
  LinkServer& operator=(const LinkServer&) = delete;

  // `log_name` tells several servers sharing a folder apart.
  bool Start(const std::string& dir, const std::vector<std::string>& extra_args = {},
             uint16_t port = 0, const std::string& log_name = "wire.jsonl");
  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // One control command; the server's answer line.
  std::string Control(const std::string& command);
  // The wire log's entries, in order.
  std::vector<Json::Value> WireLog() const;
  // Entries the server received ("recv") or sent ("send") with this service
  // and command id.
  std::vector<Json::Value> Frames(const std::string& dir, int sid, int cid) const;
  // Waits until at least `count` such frames are in the wire log.
  bool WaitFrames(const std::string& dir, int sid, int cid, size_t count,
                  std::chrono::milliseconds wait = kEventWait) const;
  void Stop();

 private:
  // The running server: a child process on POSIX; on Windows a Unix
  // process beside Wine and its control socket.
  struct Process;

  bool ReadLine(std::string* line, int timeout_ms);

  std::unique_ptr<Process> process_;
  std::string log_path_;
  uint16_t port_ = 0;
};

// A loopback port nothing listens on (free at the time of the call): for a
// helper to listen on, or for a connect that must fail.
uint16_t FreePort();

// True once something accepts connections on the loopback port.
bool WaitForListener(uint16_t port, std::chrono::milliseconds wait = kEventWait);

// The path of a program built in build/tools (the tests run from
// build/tests), unless the environment variable `variable` names one.
std::string ToolPath(const std::string& name, const char* variable);

// Runs a program to its end; its standard output, or false when it could
// not run or did not exit with 0.
bool RunForOutput(const std::vector<std::string>& argv, std::string* output);

// A helper program in the background (a proxy, say), its output in a file;
// ended with SIGTERM when destroyed.
class BackgroundProcess {
 public:
  BackgroundProcess();
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // False when the program is missing, could not start or did not listen on
  // `port` in time. Standard output and error go to `output_file`.
  bool Start(const std::vector<std::string>& argv, uint16_t port,
             const std::string& output_file = "/dev/null");
  void Stop();

 private:
  struct Process;  // as LinkServer's
  std::unique_ptr<Process> process_;
};

bool ProgramExists(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);

}  // namespace testsupport

#endif  // TESTS_SUPPORT_LINK_SERVER_PROCESS_H_
