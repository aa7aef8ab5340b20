#ifndef LOAD_LOAD_OPTIONS_H_
#define LOAD_LOAD_OPTIONS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace vel_load {

// Servers one run may spread its links over: a delivered message names its
// sender's server in two hex digits.
constexpr uint32_t kMaxServers = 256;

// A link server as given on the command line.
struct ServerAddress {
  std::string host;
  uint16_t port = 0;
};

// What one run of vel_load does. Link i logs in as "<prefix>-<i>" to room
// first_room + i % rooms, on the server ServerOf(i).
struct LoadOptions {
  std::vector<ServerAddress> servers;  // at least one
  uint32_t links = 100;
  uint32_t rooms = 10;
  uint32_t threads = 0;   // 0: one per CPU
  double rate = 0;        // messages/s over all links; 0: paced by acknowledgements
  uint32_t window = 1;    // messages in flight per link; 0: no limit (rate mode only)
  bool window_given = false;
  double duration = 0;    // seconds of sending; 0: not bounded by time
  uint64_t messages = 0;  // messages in total; 0: not bounded by count
  uint32_t size = 16;     // attachment bytes per message
  uint32_t handshakes = 64;  // links between connect and login answer at once
  double login_timeout = 60;  // seconds for every link to connect and log in
  double drain = 10;      // seconds to wait for the last answers after sending
  std::string rsa_modulus;    // hex
  int32_t rsa_version = 0;
  std::string account_prefix = "load";
  uint64_t first_room = 1;
  std::string token = "t";
  uint32_t senders = UINT32_MAX;  // links that send: the first ones (default all)
  double idle = 0;        // seconds every link stays logged in, idle, before sending
  std::vector<int> server_pids;  // processes to sample from /proc
  bool json = false;
  bool quiet = false;

  // Link i is member i / rooms of its room; each room's members take the
  // servers in turn, so a room of at least as many members as servers has
  // some on every one, and the first link of every room is on the first.
  uint32_t ServerOf(uint32_t link) const {
    return static_cast<uint32_t>((link / rooms) % servers.size());
  }
};

enum class ParseResult { kRun, kHelp, kVersion, kError };

// Reads argv into *options (which holds the defaults). kError sets *error.
ParseResult ParseLoadOptions(int argc, char** argv, LoadOptions* options, std::string* error);
const char* LoadUsage();

}  // namespace vel_load

#endif  // LOAD_LOAD_OPTIONS_H_
