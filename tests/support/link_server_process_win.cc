// The Windows side of the shared test support, for test programs run under
// Wine. The reference server and the helper programs are the build
// machine's own (Unix) programs: Wine starts them through /bin/sh, their
// output goes to files, the server's control channel is a loopback port, and
// a process is watched through its /proc entry.
#include "support/link_server_process.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <direct.h>
#include <io.h>
#include <process.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace testsupport {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct WinsockUp {
  WinsockUp() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~WinsockUp() { WSACleanup(); }
} g_winsock_up;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

void SetEnv(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }

bool IsWindowsPath(const std::string& text) {
  return text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) &&
         text[1] == ':' && (text[2] == '\\' || text[2] == '/');
}

// Wine's mapping from a Windows path to the Unix one; empty outside Wine.
std::string UnixPath(const std::string& windows_path) {
  using Function = char*(CDECL*)(LPCWSTR);
  static Function to_unix = reinterpret_cast<Function>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (to_unix == nullptr) return "";
  std::wstring wide(windows_path.begin(), windows_path.end());
  char* unix_name = to_unix(wide.c_str());
  if (unix_name == nullptr) return "";
  std::string result = unix_name;
  HeapFree(GetProcessHeap(), 0, unix_name);
  return result;
}

// A Unix path as this process opens it (Wine maps the root to Z:).
std::string WindowsPath(const std::string& unix_path) {
  return unix_path.rfind('/', 0) == 0 ? "Z:" + unix_path : unix_path;
}

// One word for the shell; Windows paths become the Unix ones.
std::string ShellWord(const std::string& arg) {
  std::string text = IsWindowsPath(arg) ? UnixPath(arg) : arg;
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}

std::string CommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) line += (line.empty() ? "" : " ") + ShellWord(arg);
  return line;
}

// Runs a shell script as a Unix process beside Wine; false when it cannot
// start. Wine gives no handle to wait on for such a process: scripts report
// through files.
bool RunUnix(const std::string& script) {
  if (script.find('"') != std::string::npos) return false;  // would end the argument
  std::string line = "/bin/sh -c \"" + script + "\"";
  std::wstring wide(line.begin(), line.end());
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, &wide[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

// Alive unless its /proc entry is gone or a zombie (nothing under Wine may
// reap it).
bool ProcessAlive(int pid) {
  std::ifstream stat("Z:\\proc\\" + std::to_string(pid) + "\\stat");
  if (!stat) return false;
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// Waits for a Unix process to end; kills it after `wait_ms`.
void AwaitEnd(int pid, int wait_ms) {
  const int64_t deadline = NowMs() + wait_ms;
  while (ProcessAlive(pid)) {
    if (NowMs() > deadline) {
      RunUnix("kill -9 " + std::to_string(pid));
      const int64_t last = NowMs() + 2000;
      while (ProcessAlive(pid) && NowMs() < last) SleepMs(10);
      return;
    }
    SleepMs(5);
  }
}

// Waits for a file to hold a whole number written by a script.
bool ReadNumberFile(const std::string& path, int wait_ms, long* number) {
  const int64_t deadline = NowMs() + wait_ms;
  for (;;) {
    std::ifstream in(path);
    std::string text;
    if (in && std::getline(in, text) && !text.empty()) {
      *number = std::strtol(text.c_str(), nullptr, 10);
      return true;
    }
    if (NowMs() > deadline) return false;
    SleepMs(5);
  }
}

// A fresh Windows path for the support's own scratch files.
std::string ScratchPath(const std::string& what) {
  static std::atomic<int> next{0};
  return (std::filesystem::temp_directory_path() /
          ("vel_support_" + std::to_string(_getpid()) + "_" + std::to_string(next++) + "_" + what))
      .string();
}

void RemoveFile(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Starts `argv` in the background with a shell that first writes its own
// process id to `pid_file` (a Windows path); the program's output goes to
// `output_file`. The process id, or -1.
int StartBackground(const std::vector<std::string>& argv, const std::string& output_file,
                    const std::string& pid_file) {
  RemoveFile(pid_file);
  const std::string pid_partial = pid_file + ".part";
  std::string script = "echo $$ > " + ShellWord(pid_partial) + " && mv " + ShellWord(pid_partial) +
                       " " + ShellWord(pid_file) + " && exec " + CommandLine(argv) +
                       " < /dev/null > " + ShellWord(output_file) + " 2>&1";
  if (!RunUnix(script)) return -1;
  long pid = -1;
  if (!ReadNumberFile(pid_file, 10000, &pid)) return -1;
  RemoveFile(pid_file);
  return static_cast<int>(pid);
}

}  // namespace

// --- TempDir ------------------------------------------------------------------

TempDir::TempDir() {
  const std::string base = (std::filesystem::temp_directory_path() / "vel_test_").string();
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    std::string pattern = base + "XXXXXX";
    if (_mktemp_s(&pattern[0], pattern.size() + 1) != 0) break;
    if (_mkdir(pattern.c_str()) == 0) path_ = pattern;
  }
  SetEnv("HOME", path_);
  SetEnv("XDG_DATA_HOME", path_ + "/data");
  SetEnv("VEL_CHATROOM_COMMON_DATA_DIR", path_ + "/common");
  std::filesystem::create_directories(path_ + "/data");
  std::filesystem::create_directories(path_ + "/common");
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

// --- LinkServer ---------------------------------------------------------------

// The server's Unix process id and the control socket.
struct LinkServer::Process {
  int pid = -1;
  int control = -1;
  std::string pending;
};

struct BackgroundProcess::Process {
  int pid = -1;
};

LinkServer::LinkServer() = default;
LinkServer::~LinkServer() { Stop(); }

// The server's start-up lines
// server's start-up lines ("port", "control-port") come from its output file.
bool LinkServer::Start(const std::string& dir, const std::vector<std::string>& extra_args,
                       uint16_t port, const std::string& log_name) {
  log_path_ = dir + "/" + log_name;
  std::vector<std::string> args = {ToolPath("vel_link_server", "VEL_LINK_SERVER"),
                                   "--host", "127.0.0.1", "--port", std::to_string(port),
                                   "--log", log_path_, "--control", "0", "--quiet"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  const std::string out_path = log_path_ + ".server.out";
  process_ = std::make_unique<Process>();
  process_->pid = StartBackground(args, out_path, log_path_ + ".server.pid");
  if (process_->pid < 0) return false;
  port_ = 0;
  uint16_t control_port = 0;
  const int64_t deadline = NowMs() + 10000;
  while ((port_ == 0 || control_port == 0) && NowMs() < deadline) {
    std::istringstream lines(ReadFile(out_path));
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("port ", 0) == 0) port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
      if (line.rfind("control-port ", 0) == 0) {
        control_port = static_cast<uint16_t>(std::stoi(line.substr(13)));
      }
    }
    if (port_ == 0 || control_port == 0) {
      if (!ProcessAlive(process_->pid)) break;
      SleepMs(10);
    }
  }
  if (port_ == 0 || control_port == 0) {
    Stop();
    return false;
  }
  SOCKET control = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = Loopback(control_port);
  if (connect(control, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    closesocket(control);
    Stop();
    return false;
  }
  process_->control = static_cast<int>(control);
  process_->pending.clear();
  return true;
}

bool LinkServer::ReadLine(std::string* line, int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    size_t end = process_->pending.find('\n');
    if (end != std::string::npos) {
      *line = process_->pending.substr(0, end);
      process_->pending.erase(0, end + 1);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return true;
    }
    int64_t left = deadline - NowMs();
    if (left <= 0 || process_ == nullptr || process_->control < 0) return false;
    WSAPOLLFD p{static_cast<SOCKET>(process_->control), POLLRDNORM, 0};
    if (WSAPoll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    int n = recv(static_cast<SOCKET>(process_->control), buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    process_->pending.append(buffer, static_cast<size_t>(n));
  }
}

std::string LinkServer::Control(const std::string& command) {
  std::string text = command + "\n";
  if (process_ == nullptr || process_->control < 0 ||
      send(static_cast<SOCKET>(process_->control), text.data(), static_cast<int>(text.size()), 0) !=
          static_cast<int>(text.size())) {
    return "";
  }
  std::string line;
  return ReadLine(&line, 10000) ? line : "";
}

void LinkServer::Stop() {
  if (process_ == nullptr) return;
  if (process_->control >= 0) {
    // A control port outlives its clients: the server ends on "quit".
    const std::string quit = "quit\n";
    send(static_cast<SOCKET>(process_->control), quit.data(), static_cast<int>(quit.size()), 0);
    closesocket(static_cast<SOCKET>(process_->control));
    process_->control = -1;
  }
  if (process_->pid > 0) {
    AwaitEnd(process_->pid, 5000);
    process_->pid = -1;
  }
}

// --- Ports and programs -------------------------------------------------------

uint16_t FreePort() {
  SOCKET fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  int length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  closesocket(fd);
  return ntohs(address.sin_port);
}

bool WaitForListener(uint16_t port, std::chrono::milliseconds wait) {
  const int64_t deadline = NowMs() + wait.count();
  while (NowMs() < deadline) {
    SOCKET fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = Loopback(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    closesocket(fd);
    if (ok) return true;
    SleepMs(20);
  }
  return false;
}

// The tools are the build machine's: a Unix path into its build tree.
std::string ToolPath(const std::string& name, const char* variable) {
  const char* set = variable != nullptr ? std::getenv(variable) : nullptr;
  if (set != nullptr && *set != '\0') return set;
  return std::string(VEL_WIN_TOOLS_DIR) + "/" + name;
}

bool RunForOutput(const std::vector<std::string>& argv, std::string* output) {
  output->clear();
  if (argv.empty()) return false;
  const std::string out_path = ScratchPath("out");
  const std::string status_path = ScratchPath("status");
  const std::string status_partial = status_path + ".part";
  WriteFile(out_path, "");
  // The exit status appears whole, once the output is complete.
  std::string script = CommandLine(argv) + " < /dev/null > " + ShellWord(out_path) +
                       " 2> /dev/null; echo $? > " + ShellWord(status_partial) + " && mv " +
                       ShellWord(status_partial) + " " + ShellWord(status_path);
  long status = -1;
  bool ran = RunUnix(script) && ReadNumberFile(status_path, 10000, &status);
  std::ifstream in(out_path, std::ios::binary);
  output->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  in.close();
  RemoveFile(out_path);
  RemoveFile(status_path);
  return ran && status == 0;
}

BackgroundProcess::BackgroundProcess() = default;
BackgroundProcess::~BackgroundProcess() { Stop(); }

bool BackgroundProcess::Start(const std::vector<std::string>& argv, uint16_t port,
                              const std::string& output_file) {
  if (argv.empty() || !ProgramExists(argv[0])) return false;
  process_ = std::make_unique<Process>();
  process_->pid = StartBackground(argv, output_file, ScratchPath("pid"));
  if (process_->pid < 0) return false;
  return WaitForListener(port);
}

void BackgroundProcess::Stop() {
  if (process_ == nullptr || process_->pid <= 0) return;
  RunUnix("kill -TERM " + std::to_string(process_->pid));
  AwaitEnd(process_->pid, 2000);
  process_->pid = -1;
}

// Programs named by Unix paths are the build machine's.
bool ProgramExists(const std::string& path) {
  DWORD attributes = GetFileAttributesA(WindowsPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(WindowsPath(path), std::ios::binary);
  out << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(WindowsPath(path), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace testsupport
