/*
 * Runs the link server as a child process in a given network namespace and exchanges single lines
 * with it. Start launches it and waits for the line naming its port; Control then sends a command
 * and reads one line as its answer. The log queries go by log_path_ alone, so they still work
 * after the process has ended.
 */
#include "support/netfault_server.h"

#include <csignal>

#include "support/link_server_process.h"
#include "support/netfault_network.h"
#include "support/wire_log.h"

namespace netfault {

namespace {

// Real time a server is given to end before it is killed.
constexpr int kStopWaitMs = 5000;

}  // namespace

Server::~Server() { Stop(); }

bool Server::Start(const std::string& ns, const std::string& log_path,
                   const std::vector<std::string>& extra_args, uint16_t port) {
  Stop();
  log_path_ = log_path;
  std::vector<std::string> args = {"--host", kServerAddress, "--port", std::to_string(port),
                                   "--log", log_path_, "--control", "stdin", "--quiet"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  testsupport::ChildOptions options;
  options.network_namespace = ns;
  if (!process_.Start(testsupport::ToolPath("vel_link_server", "VEL_LINK_SERVER"), args,
                      options)) {
    return false;
  }
  std::string line;
  if (!process_.ReadLine(&line) || line.rfind("port ", 0) != 0) {
    // Without a port line the server is unusable, so a failed start leaves no process behind.
    Kill();
    return false;
  }
  // The digits follow the five characters of "port ", so "port 4100" gives 4100; this is how a
  // requested port 0 becomes the real one.
  port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
  return port_ != 0;
}

std::string Server::link() const { return std::string(kServerAddress) + ":" + std::to_string(port_); }

std::string Server::Control(const std::string& command) {
  std::string line;
  if (!process_.WriteLine(command)) return "";
  return process_.ReadLine(&line) ? line : "";
}

void Server::Kill() { process_.Stop(SIGKILL, kStopWaitMs); }

void Server::Stop() {
  // Makes the call harmless from Start and the destructor when nothing runs.
  if (!process_.running()) return;
  process_.CloseInput();  // The server ends when its control channel closes.
  if (process_.Wait(kStopWaitMs) < 0 && process_.running()) process_.Stop(SIGKILL);
}

std::vector<Json::Value> Server::WireLog() const { return testsupport::ReadWireLog(log_path_); }

std::vector<Json::Value> Server::Frames(const std::string& dir, int sid, int cid) const {
  return testsupport::WireFrames(log_path_, dir, sid, cid);
}

std::vector<Json::Value> Server::Events(const std::string& name) const {
  return testsupport::WireEvents(log_path_, name);
}

bool Server::WaitFrames(const std::string& dir, int sid, int cid, size_t count,
                        std::chrono::milliseconds wait) const {
  return testsupport::WaitWireFrames(log_path_, dir, sid, cid, count, wait);
}

}  // namespace netfault
