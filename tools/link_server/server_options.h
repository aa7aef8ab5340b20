#ifndef LINK_SERVER_SERVER_OPTIONS_H_
#define LINK_SERVER_SERVER_OPTIONS_H_

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "link_server/auth/token_auth.h"

namespace link_server {

// A command the server may be told never to answer: service id and
// command id.
using CommandId = std::pair<uint32_t, uint32_t>;

// Faults the server injects on purpose. Set from the command line, changed
// at run time through the control channel.
struct FaultSettings {
  // Message frames (send message) still to be ignored, across the server.
  uint32_t drop_messages = 0;
  // Requests that never get an answer.
  std::set<CommandId> no_answer;
  // Real milliseconds every answer to a request is held back.
  uint32_t delay_ms = 0;
  // Every new link is closed when its n-th frame arrives (0: never).
  uint32_t close_after = 0;
  // Every login is answered with this code (0: logins are judged normally).
  uint32_t refuse_login = 0;
  // Heartbeats are not answered.
  bool no_heartbeat = false;
  // A malformed frame follows every successful login answer.
  bool malformed_after_login = false;
  // Random faults, drawn from one generator seeded with `seed` so that a
  // run can be repeated.
  uint32_t seed = 1;
  // Message frames (in 1,000) stored and delivered but left without
  // acknowledgement.
  uint32_t drop_acks_permille = 0;
  // One logged-in link, chosen at random, is closed at random moments this
  // many real milliseconds apart on average (0: never).
  uint32_t cut_links_ms = 0;
  // Every delayed answer waits a further random 0..jitter_ms milliseconds
  // (answers on one link keep their order).
  uint32_t jitter_ms = 0;
  // Message acknowledgements are held back this many real milliseconds;
  // other answers overtake them.
  uint32_t delay_acks_ms = 0;
};

// Parts per thousand: at most 1,000.
constexpr uint32_t kPermille = 1000;

// Messages a room keeps unless --history says otherwise.
constexpr uint32_t kDefaultHistory = 1000;

// Where the room state lives.
enum class EngineKind { kMemory, kSqlite, kRedis };

// The Redis engine's settings.
struct RedisSettings {
  std::string host;  // empty: no Redis
  uint16_t port = 0;
  std::string password_file;  // first line: the password; empty: none
  // A node refreshes its members' presence every third of this; a node
  // that dies loses its members within it.
  uint32_t presence_ttl_seconds = 15;
  // How long a stored message's client id recognises retransmissions, on
  // any node.
  uint32_t dedupe_seconds = 600;
  // A command unanswered this long counts Redis as unreachable.
  uint32_t timeout_ms = 3000;
};

// How a message reaches the room's other members.
enum class Delivery { kDirect, kNotify };

// What one client, one address or all of them together may hold of the
// server. Every limit that acts closes or refuses a link, counts it on the
// metrics page and says so on stderr (one line per kind, rate-limited).
struct LinkLimits {
  // Links open at once; 0: as the descriptor limit allows (the soft limit
  // raised to the hard one at start, minus kDescriptorHeadroom).
  uint32_t max_links = 0;
  // Links open at once from one IPv4 address; 0: no limit.
  uint32_t max_links_per_address = 256;
  // Links not logged in yet, across the server; past it the oldest of them
  // is closed to make room. 0: no limit.
  uint32_t max_pending = 1024;
  // Milliseconds a link may stay without a successful login; 0: no limit.
  uint32_t login_timeout_ms = 10000;
  // Bytes a logged-in link may have received and not yet handled (a frame
  // being cut, frames held behind a login); a frame that names more closes
  // the link. Before its login a link gets kPendingInputBytes at most.
  uint32_t max_input_bytes = 4u * 1024 * 1024 + 4;
  // Bytes a link may leave unread in its output before it is closed.
  uint32_t max_output_bytes = 64u * 1024 * 1024;
  // Refused logins (bad credentials) an address may make per minute; past
  // it the address's new links are refused and a link whose login is
  // refused is closed, until the budget refills. 0: no limit.
  uint32_t bad_logins_per_minute = 30;
  // The two per-address limits above apply to loopback peers (127.0.0.0/8)
  // too. Off by default: local clients are the operator's own (a load
  // generator, a proxy in front that makes every client 127.0.0.1).
  bool limit_loopback = false;
};

// Input a link may buffer before its login: a session-key request with a
// login inside is a few hundred bytes.
constexpr uint32_t kPendingInputBytes = 64 * 1024;
// Descriptors kept back from the default --max-links for the listener,
// the reactors, the log, the engine and the metrics page.
constexpr uint32_t kDescriptorHeadroom = 128;

struct ServerOptions {
  EngineKind engine = EngineKind::kMemory;
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  // PEM private key; empty: the built-in test key.
  std::string key_file;
  // Further private keys tried on session-key requests (a key handed out
  // as a replacement, say).
  std::vector<std::string> extra_key_files;
  // Replacement public key announced in the session-key answer (res 201).
  std::string key_update_modulus;  // hexadecimal; empty: none announced
  int32_t key_update_version = 0;
  bool key_update_crc_set = false;
  uint32_t key_update_crc = 0;
  // Accounts file: logins of unlisted accounts or wrong tokens are refused.
  std::string accounts_file;
  // Signed login tokens: the secret's file, and the check main() loads from
  // it (shared read-only by every link thread). Logins whose token fails
  // are refused with refuse_code.
  std::string token_secret_file;
  std::shared_ptr<const auth::TokenAuth> token_auth;
  uint32_t refuse_code = 403;
  // Login map tags: the account's token and the room id.
  uint32_t token_tag = 3;
  uint32_t room_tag = 5;
  Delivery delivery = Delivery::kDirect;
  // JSON-lines wire log; empty: none.
  std::string log_file;
  // Control channel: stdin lines, and/or a loopback port (-1: none).
  bool control_stdin = false;
  int32_t control_port = -1;
  bool quiet = false;
  // Link threads (one epoll reactor each); 0: one per usable processor.
  uint32_t threads = 0;
  // Durable room state: the SQLite database's folder; empty: in memory.
  std::string data_dir;
  // Room state shared by every node pointed at one Redis (--engine redis).
  RedisSettings redis;
  // Messages each room keeps (older ones are pruned); retransmissions are
  // recognised among them.
  uint32_t history = kDefaultHistory;
  // Prometheus metrics over HTTP on 127.0.0.1 (0: a free port); -1: none.
  int32_t metrics_port = -1;
  FaultSettings faults;
  LinkLimits limits;
};

// Parses argv. Returns 0 to run, 1 for --help, 2 for --version, -1 on a
// bad option (the message is in *error).
int ParseServerOptions(int argc, char** argv, ServerOptions* options, std::string* error);

// "13:8" or "8" (service 13) into a command id.
bool ParseCommandId(const std::string& text, CommandId* id);
bool ParseUint32(const std::string& text, uint32_t* value);

// The most link threads --threads takes.
constexpr uint32_t kMaxThreads = 1024;
// The most messages per room --history takes.
constexpr uint32_t kMaxHistory = 1000000;

const char* ServerUsage();

}  // namespace link_server

#endif  // LINK_SERVER_SERVER_OPTIONS_H_
