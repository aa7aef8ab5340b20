/*
 * Starts and stops the POSIX child processes that tests talk to, and gives them folders, ports and
 * file helpers. A link server is driven over its standard input: it announces its port in its
 * first output line, answers a command with a line, and ends when the input closes. Background
 * helpers have no such channel, so their readiness is judged by connecting to their port and they
 * are ended by signal. Start must succeed before the port or the control channel is of use.
 */
#include "support/link_server_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/loopback_posix.h"

namespace testsupport {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct LinkServer::Process {
  ChildProcess child;
};

struct BackgroundProcess::Process {
  ChildProcess child;
};

// --- TempDir ------------------------------------------------------------------

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vel_test_XXXXXX").string();
  char* made = mkdtemp(&pattern[0]);
  path_ = made != nullptr ? made : "";
  // The environment belongs to the whole process, so the TempDir made last decides these folders
  // for code and children that read them afterwards.
  setenv("HOME", path_.c_str(), 1);
  setenv("XDG_DATA_HOME", (path_ + "/data").c_str(), 1);
  setenv("VEL_CHATROOM_COMMON_DATA_DIR", (path_ + "/common").c_str(), 1);
  std::filesystem::create_directories(path_ + "/data");
  std::filesystem::create_directories(path_ + "/common");
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

// --- LinkServer ---------------------------------------------------------------

LinkServer::LinkServer() = default;
LinkServer::~LinkServer() { Stop(); }

bool LinkServer::Start(const std::string& dir, const std::vector<std::string>& extra_args,
                       uint16_t port, const std::string& log_name) {
  // A second Start replaces the running server.
  Stop();
  log_path_ = dir + "/" + log_name;
  std::vector<std::string> args = {"--host", "127.0.0.1", "--port", std::to_string(port),
                                   "--log", log_path_, "--control", "stdin", "--quiet"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  process_ = std::make_unique<Process>();
  if (!process_->child.Start(ToolPath("vel_link_server", "VEL_LINK_SERVER"), args)) return false;
  std::string line;
  // With port 0 the system chooses, so the real port is known only from this line: "port 40123"
  // gives 40123 from character 5 on. After a false return the child stays in process_ until Stop
  // or the destructor ends it.
  if (!ReadLine(&line, kChildWaitMs) || line.rfind("port ", 0) != 0) return false;
  port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
  return port_ != 0;
}

bool LinkServer::ReadLine(std::string* line, int timeout_ms) {
  return process_ != nullptr && process_->child.ReadLine(line, timeout_ms);
}

// Returns "" when there is no server, the write fails or no answer comes in time. Exactly one line
// is read, so further answer lines would be taken for the next command's.
std::string LinkServer::Control(const std::string& command) {
  std::string line;
  if (process_ == nullptr || !process_->child.WriteLine(command)) return "";
  return ReadLine(&line, kChildWaitMs) ? line : "";
}

void LinkServer::Stop() {
  if (process_ == nullptr) return;
  process_->child.CloseInput();  // The server ends when its control channel closes.
  if (process_->child.Wait(5000) < 0 && process_->child.running()) {
    process_->child.Stop(SIGKILL);
  }
  process_.reset();
}

// --- Ports and programs -------------------------------------------------------

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAddress(0);
  // Binding to port 0 lets the system pick; getsockname then writes the chosen port into address.
  // The socket is closed before returning, so the port is not reserved.
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool WaitForListener(uint16_t port, std::chrono::milliseconds wait) {
  const int64_t deadline = NowMs() + wait.count();
  while (NowMs() < deadline) {
    // Each try takes a new socket, since one whose connect failed cannot be relied on for another.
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
  // Two folders up from the running binary: /x/build/tests/t leads to /x/build/tools/name.
  return (self.parent_path().parent_path() / "tools" / name).string();
}

bool RunForOutput(const std::vector<std::string>& argv, std::string* output) {
  output->clear();
  if (argv.empty()) return false;
  // The output is handed over even when the exit status makes the result false.
  RunResult run = RunProgram(argv[0], {argv.begin() + 1, argv.end()});
  *output = run.out;
  return run.status == 0;
}

BackgroundProcess::BackgroundProcess() = default;
BackgroundProcess::~BackgroundProcess() { Stop(); }

bool BackgroundProcess::Start(const std::vector<std::string>& argv, uint16_t port,
                              const std::string& output_file) {
  if (argv.empty() || !ProgramExists(argv[0])) return false;
  ChildOptions options;
  options.input_pipe = false;
  options.output_file = output_file;
  options.errors = ChildErrors::kToOutput;
  process_ = std::make_unique<Process>();
  if (!process_->child.Start(argv[0], {argv.begin() + 1, argv.end()}, options)) return false;
  // When the wait runs out the helper keeps running until Stop.
  return WaitForListener(port);
}

void BackgroundProcess::Stop() {
  if (process_ == nullptr) return;
  process_->child.Stop(SIGTERM, 2000);
  process_.reset();
}

bool ProgramExists(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

// A file that cannot be opened reads as "", just like an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace testsupport
