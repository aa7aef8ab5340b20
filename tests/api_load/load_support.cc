/*
 * Runs the reference server and token tool as child processes, and prepares the environment and
 * time conversions for load tests. A server's start yields the port, which goes into the minted
 * enter request; after that, commands and replies alternate over the child's stdin and stdout.
 * Failures come back as false, an empty string, -1 or a null value, so callers must check them.
 */
#include "api_load/load_support.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace loadtest {

ServerProcess::~ServerProcess() { Stop(); }

bool ServerProcess::Start(const std::string& program, const std::vector<std::string>& extra) {
  // Port 0 lets the system pick a free port, so the real one is known only from the child's first
  // output line.
  std::vector<std::string> args = {"--host", "127.0.0.1", "--port", "0", "--control", "stdin",
                                   "--quiet"};
  args.insert(args.end(), extra.begin(), extra.end());
  if (!process_.Start(program, args)) return false;
  std::string line;
  if (!process_.ReadLine(&line) || line.rfind("port ", 0) != 0) return false;
  // Skips the five characters of the prefix: "port 40123" gives 40123. Text without a number gives
  // 0, which counts as a failed start.
  port_ = static_cast<uint16_t>(std::atoi(line.c_str() + 5));
  return port_ != 0;
}

std::string ServerProcess::Control(const std::string& command) {
  std::string line;
  // Each command sent takes one reply line; a reply left unread would be taken for the answer to
  // the next command.
  if (!process_.WriteLine(command)) return "";
  return process_.ReadLine(&line) ? line : "";
}

int ServerProcess::Stop() {
  if (!process_.running()) return -1;
  process_.CloseInput();  // the server ends when its stdin closes
  const int status = process_.Wait();
  if (process_.running()) process_.Stop(SIGKILL);
  return status;
}

bool RunForOutput(const std::string& program, const std::vector<std::string>& args,
                  std::string* out) {
  testsupport::RunResult run = testsupport::RunProgram(program, args);
  *out = run.out;
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  return run.status == 0;
}

std::string MintEnterRequest(const std::string& tool, const std::string& modulus, uint16_t port,
                             const std::string& account, uint64_t server_room, int log_level) {
  std::string out;
  if (!RunForOutput(tool,
                    {"--link", "127.0.0.1:" + std::to_string(port), "--account", account,
                     "--token", "token-" + account, "--room", std::to_string(server_room),
                     "--rsa-modulus", modulus, "--rsa-version", "0", "--log-level",
                     std::to_string(log_level), "--data-folder", "VelLoad"},
                    &out)) {
    return "";
  }
  return out;
}

long ResidentKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // atol skips the blanks after the label and stops at the unit, so "VmRSS: 5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vel_load_XXXXXX").string();
  // mkdtemp replaces the X's in place, hence the writable string. On failure path_ stays empty,
  // the environment is untouched and the destructor removes nothing.
  if (mkdtemp(&pattern[0]) == nullptr) return;
  path_ = pattern;
  std::filesystem::create_directories(path_ + "/data");
  std::filesystem::create_directories(path_ + "/common");
  setenv("HOME", path_.c_str(), 1);
  setenv("XDG_DATA_HOME", (path_ + "/data").c_str(), 1);
  setenv("VEL_CHATROOM_COMMON_DATA_DIR", (path_ + "/common").c_str(), 1);
}

TempHome::~TempHome() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

double TimeScale() {
  const char* text = std::getenv("VEL_CHATROOM_TIME_SCALE");
  double scale = text != nullptr ? std::atof(text) : 1;
  // Unparsable text reads as 0 and falls back to 1, which also keeps Real from dividing by zero.
  return scale > 0 ? scale : 1;
}

std::chrono::milliseconds Real(double seconds) {
  // The cast drops fractions and the added millisecond makes up for it: 60 seconds at scale 20
  // become 3001 ms.
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 / TimeScale()) + 1);
}

Json::Value ParseJson(const char* text) {
  Json::Value value;
  if (text == nullptr) return value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // Returns a fresh null so that nothing partly parsed reaches the caller.
  if (!reader->parse(text, text + std::strlen(text), &value, &errors)) return Json::Value();
  return value;
}

}  // namespace loadtest
