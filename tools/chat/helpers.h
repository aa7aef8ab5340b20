// The helper tools vel_chat drives as child processes: the reference link
// server and the enter-request tool. Used from the application's thread.
#ifndef TOOLS_CHAT_HELPERS_H_
#define TOOLS_CHAT_HELPERS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "chat/child_process.h"

namespace chat {

// A reference link server on a free loopback port, controlled through its
// stdin; it ends when its stdin closes.
class LocalServer {
 public:
  explicit LocalServer(std::string tools_folder) : tools_folder_(std::move(tools_folder)) {}
  ~LocalServer() { Stop(); }

  // wire_log: a file for the server's JSON-lines frame log, or empty.
  bool Start(const std::string& wire_log, std::string* error);
  // One control-channel command; the reply line ("ok ..." or "error: ...").
  bool Control(const std::string& command, std::string* reply);
  // Ends the server and waits for it; its exit status, -1 when it had to be
  // killed or was not running.
  int Stop();

  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string tools_folder_;
  ChildProcess process_;
  uint16_t port_ = 0;
};

// The fields of an enter request (see vel_enter_token --help).
struct EnterFields {
  std::vector<std::string> links;  // HOST:PORT
  std::string account;
  std::string token;
  uint64_t server_room = 1;        // login field 5: the room on the server
  std::string data_folder = "vel_chatroom";
  int log_level = 5;
  std::string rsa_modulus;         // hexadecimal; empty: the library's own choice
};

// The public modulus of the reference server's built-in key.
const char* ReferenceServerModulus();

// Runs vel_enter_token; the hexadecimal enter request, or false with a
// reason.
bool MintEnterRequest(const std::string& tools_folder, const EnterFields& fields,
                      std::string* request, std::string* error);

}  // namespace chat

#endif  // TOOLS_CHAT_HELPERS_H_
