// vel_chat's command line.
#ifndef TOOLS_CHAT_OPTIONS_H_
#define TOOLS_CHAT_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace chat {

struct Options {
  bool demo = false;
  bool help = false;
  bool version = false;
  std::vector<std::string> servers;  // HOST:PORT; none: start a local server
  std::string request;               // an enter request; none: mint one
  std::string account;               // default: $USER, else "guest"
  std::string token = "token";
  uint64_t server_room = 1;          // login field 5
  int64_t local_room = 1;            // the library's room id
  std::string nick;
  std::string data_folder = "vel_chatroom";
  int log_level = 5;
  bool raw_json = false;
  std::string time_scale;            // sets VEL_CHATROOM_TIME_SCALE
  std::string wire_log;              // frame log of a server vel_chat starts
  std::string rsa_modulus;           // the server's public key; "none": the library's
  bool rsa_modulus_set = false;
};

const char* Usage();
// 0: parsed; -1: bad (error says why).
int ParseOptions(int argc, char** argv, Options* options, std::string* error);

// The library clock's speed: the environment variable, 1 when unset or bad.
double ClockScale();

}  // namespace chat

#endif  // TOOLS_CHAT_OPTIONS_H_
