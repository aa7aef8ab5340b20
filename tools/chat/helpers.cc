/*
 * Runs two command-line tools as child processes and talks to them in lines of text. The server
 * process stays up between Start and Stop, and Control trades one command for one reply line in
 * between; the request tool runs once per MintEnterRequest call. address() gives a usable value
 * only after Start succeeded, because port_ is 0 until then.
 */
#include "chat/helpers.h"

#include <cstdlib>

namespace chat {

namespace {

constexpr char kLinkServerTool[] = "vel_link_server";
constexpr char kEnterTokenTool[] = "vel_enter_token";
constexpr int kStartWaitMs = 10000;
constexpr int kControlWaitMs = 5000;
constexpr int kStopWaitMs = 5000;
constexpr int kMintWaitMs = 10000;
constexpr char kPortPrefix[] = "port ";

}  // namespace

const char* ReferenceServerModulus() { return VEL_CHAT_REFERENCE_MODULUS; }

bool LocalServer::Start(const std::string& wire_log, std::string* error) {
  std::string path = FindTool(tools_folder_, kLinkServerTool);
  if (path.empty()) {
    *error = std::string("cannot find ") + kLinkServerTool + " beside vel_chat or on PATH";
    return false;
  }
  // Port 0 lets the system pick a free port; the server's first line then tells which one.
  std::vector<std::string> argv = {path, "--host", "127.0.0.1", "--port", "0",
                                   "--control", "stdin", "--quiet"};
  if (!wire_log.empty()) {
    argv.push_back("--log");
    argv.push_back(wire_log);
  }
  if (!process_.Start(argv, false, error)) return false;
  std::string line;
  if (!process_.ReadLine(kStartWaitMs, &line) || line.rfind(kPortPrefix, 0) != 0) {
    *error = std::string(kLinkServerTool) + " did not report its port";
    process_.Finish(0);
    return false;
  }
  // sizeof counts the closing null, so 6 - 1 = 5 characters are skipped and "port 40123" gives
  // 40123. Text without digits gives 0, which the range check rejects.
  long port = std::strtol(line.c_str() + sizeof(kPortPrefix) - 1, nullptr, 10);
  if (port <= 0 || port > 65535) {
    *error = std::string(kLinkServerTool) + " reported a bad port: " + line;
    process_.Finish(0);
    return false;
  }
  port_ = static_cast<uint16_t>(port);
  return true;
}

bool LocalServer::Control(const std::string& command, std::string* reply) {
  if (!process_.running() || !process_.WriteLine(command)) return false;
  return process_.ReadLine(kControlWaitMs, reply);
}

int LocalServer::Stop() {
  if (!process_.running()) return -1;
  // Closing stdin is the server's clean stop.
  return process_.Finish(kStopWaitMs);
}

bool MintEnterRequest(const std::string& tools_folder, const EnterFields& fields,
                      std::string* request, std::string* error) {
  std::string path = FindTool(tools_folder, kEnterTokenTool);
  if (path.empty()) {
    *error = std::string("cannot find ") + kEnterTokenTool + " beside vel_chat or on PATH";
    return false;
  }
  std::vector<std::string> argv = {path};
  for (const std::string& link : fields.links) {
    argv.push_back("--link");
    argv.push_back(link);
  }
  argv.insert(argv.end(), {"--account", fields.account, "--token", fields.token, "--room",
                           std::to_string(fields.server_room), "--data-folder",
                           fields.data_folder, "--log-level", std::to_string(fields.log_level)});
  // vel_enter_token's own default is the reference server's key; "none"
  // leaves the key out, for the library's built-in one.
  argv.push_back("--rsa-modulus");
  argv.push_back(fields.rsa_modulus.empty() ? "none" : fields.rsa_modulus);
  ChildProcess tool;
  if (!tool.Start(argv, false, error)) return false;
  tool.CloseStdin();
  std::string out;
  // The output is read to its end before waiting for the exit, since a child blocked on a full
  // pipe would never finish.
  tool.ReadAll(kMintWaitMs, &out);
  int status = tool.Finish(kMintWaitMs);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // Exit status 0 with no output still counts as failure. *request is written only on success, so
  // the caller's string is untouched otherwise.
  if (status != 0 || out.empty()) {
    *error = std::string(kEnterTokenTool) + " failed (status " + std::to_string(status) + ")";
    return false;
  }
  *request = out;
  return true;
}

}  // namespace chat
