// The reference link server run inside a network namespace of a
// netfault::Network, listening on the server address, with its wire log
// and its control channel on stdin. Unlike testsupport::LinkServer it can
// be killed outright (a host that dies) and started again on its port.
#ifndef TESTS_SUPPORT_NETFAULT_SERVER_H_
#define TESTS_SUPPORT_NETFAULT_SERVER_H_

#include <json/json.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace netfault {

class Server {
 public:
  Server() = default;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts the server in namespace `ns`; its wire log is `log_path`. Port 0
  // takes a free one.
  bool Start(const std::string& ns, const std::string& log_path,
             const std::vector<std::string>& extra_args = {}, uint16_t port = 0);
  uint16_t port() const { return port_; }
  // HOST:PORT as an enter request names it.
  std::string link() const;
  // One control command; the server's answer line ("" when none came).
  std::string Control(const std::string& command);
  // Ends the process with SIGKILL: no drain, no goodbye on any link.
  void Kill();
  // Closes the control channel (the server drains and ends); kills it
  // when it does not end in time.
  void Stop();
  bool running() const { return process_.running(); }

  std::vector<Json::Value> WireLog() const;
  // Frames the server received ("recv") or sent ("send") with this id.
  std::vector<Json::Value> Frames(const std::string& dir, int sid, int cid) const;
  // Events of the wire log with this name ("open", "close", "login", ...).
  std::vector<Json::Value> Events(const std::string& name) const;
  bool WaitFrames(const std::string& dir, int sid, int cid, size_t count,
                  std::chrono::milliseconds wait) const;

 private:
  testsupport::ChildProcess process_;
  std::string log_path_;
  uint16_t port_ = 0;
};

}  // namespace netfault

#endif  // TESTS_SUPPORT_NETFAULT_SERVER_H_
