/*
 * Turns the command line into a ServerOptions and holds the help text. ParseServerOptions builds a
 * table from option names to setters, has the shared parser run it over the arguments, and then
 * checks the options against each other once all values are in. Setters write straight into the
 * caller's struct, some before they check the value, so after a failure the struct may be partly
 * filled and should not be used. The result is 0 to run the server, 1 for the help text, 2 for the
 * version and -1 for an error.
 */
#include "link_server/server_options.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>

#include <arpa/inet.h>

#include "common/command_line.h"

namespace link_server {

namespace {

// The service a command id gets when it names none. The help text of --no-answer states the same
// number, so the two have to change together.
constexpr uint32_t kChatRoomServiceId = 13;

}  // namespace

// Parses into 64 bits and narrows only after the range check, so 4294967296 is refused instead of
// wrapping to 0. On failure *value keeps what it held, which lets callers set a default
// beforehand.
bool ParseUint32(const std::string& text, uint32_t* value) {
  int64_t v = 0;
  if (!toolcli::ParseInteger(text, 0, UINT32_MAX, &v)) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// Reads "CID" or "SID:CID": "7" becomes service 13, command 7, and "4:10" becomes service 4,
// command 10. *id is written only once both numbers have passed.
bool ParseCommandId(const std::string& text, CommandId* id) {
  size_t colon = text.find(':');
  uint32_t sid = kChatRoomServiceId;
  uint32_t cid = 0;
  if (colon == std::string::npos) {
    if (!ParseUint32(text, &cid)) return false;
  } else if (!ParseUint32(text.substr(0, colon), &sid) ||
             !ParseUint32(text.substr(colon + 1), &cid)) {
    return false;
  }
  // Each id has to fit in one byte, so 255 is accepted and 256 refused.
  if (sid > 255 || cid > 255) return false;
  *id = CommandId(sid, cid);
  return true;
}

// This text is kept by hand, apart from the option table in ParseServerOptions. Ranges stand in
// both places, such as 2 to 86400 for --presence-ttl, so an option that is added or changed there
// needs its lines changed here too.
const char* ServerUsage() {
  return
      "Usage: vel_link_server [options]\n"
      "A reference link server for the chatroom library: session keys, login,\n"
      "messages, notifications and room operations, with fault injection.\n"
      "Linux only (epoll).\n"
      "\n"
      "Listening:\n"
      "  --host ADDR            IPv4 address to listen on (default 127.0.0.1;\n"
      "                         localhost is 127.0.0.1). IPv6 (::1) is refused: the\n"
      "                         library names link servers as HOST:PORT with one\n"
      "                         colon, so it could not reach an IPv6 listener\n"
      "  --port N               port (default 0: a free port); the port in use is\n"
      "                         printed on stdout as \"port N\"\n"
      "  --threads N            link threads, one epoll reactor each (1 to 1024;\n"
      "                         default: one per processor)\n"
      "Keys:\n"
      "  --key PEM              RSA private key (default: the built-in test key)\n"
      "  --extra-key PEM        another private key accepted on session-key\n"
      "                         requests (repeatable)\n"
      "  --key-update-modulus HEX   answer session keys with res 201 announcing\n"
      "                         this public modulus (hexadecimal, big-endian)\n"
      "  --key-update-version N version of the announced key (default 0)\n"
      "  --key-update-crc N     CRC-32 sent with it (default: the right one)\n"
      "Logins:\n"
      "  --accounts FILE        only accounts listed as \"ACCOUNT TOKEN\" lines may\n"
      "                         log in; others are refused\n"
      "  --token-secret FILE    logins need a signed token (v1.EXPIRY.MAC, from\n"
      "                         vel_enter_token --secret) made under the secret in\n"
      "                         FILE for their account and room; others are refused\n"
      "  --refuse-code N        result code of such refusals (default 403)\n"
      "  --token-tag N          login map tag holding the token (default 3)\n"
      "  --room-tag N           login map tag holding the room id (default 5)\n"
      "Messages:\n"
      "  --deliver MODE         direct (cid 7) or notify (wrapped in sid 4 cid 10);\n"
      "                         default direct\n"
      "Room state:\n"
      "  --engine KIND          memory (the default), sqlite (needs --data) or redis\n"
      "                         (needs --redis)\n"
      "  --data DIR             keep rooms, members, mutes, the blacklist and history\n"
      "                         in DIR/rooms.db (SQLite, WAL) across restarts and\n"
      "                         crashes; a message is acknowledged once committed\n"
      "                         (default: in memory, gone at exit)\n"
      "  --history N            messages each room keeps, older ones pruned (1 to\n"
      "                         1000000; default 1000)\n"
      "  --redis HOST:PORT      with --engine redis: rooms, members, presence and\n"
      "                         history live in this Redis, shared by every node\n"
      "                         pointed at it (HOST an IPv4 address or localhost)\n"
      "  --redis-password-file FILE  AUTH with the first line of FILE\n"
      "  --presence-ttl S       a node refreshes its members' presence every S/3\n"
      "                         seconds; the members of a node that dies leave\n"
      "                         their rooms within S (2 to 86400; default 15)\n"
      "  --dedupe-seconds N     how long a stored message's client id recognises a\n"
      "                         retransmission sent to any node (1 to 604800;\n"
      "                         default 600)\n"
      "  --redis-timeout-ms N   a Redis command unanswered this long counts Redis as\n"
      "                         unreachable (100 to 600000; default 3000); while it\n"
      "                         is, requests that need it are answered with 500\n"
      "Limits (each refuses or closes links when it acts, counted on the metrics\n"
      "page and told on stderr; 0 turns a per-address, pending or time limit off):\n"
      "  --max-links N          links open at once (default 0: as many as the\n"
      "                         descriptor limit allows, less 128)\n"
      "  --max-links-per-address N  links open at once from one address\n"
      "                         (default 256)\n"
      "  --max-pending N        links not logged in yet; past it the oldest one\n"
      "                         is closed (default 1024)\n"
      "  --login-timeout-ms N   a link not logged in after N ms is closed\n"
      "                         (default 10000)\n"
      "  --max-input-bytes N    bytes a logged-in link may buffer unhandled; a\n"
      "                         larger frame closes it (default 4194308; before\n"
      "                         the login at most 65536)\n"
      "  --max-output-bytes N   unread output that closes a link (default 67108864)\n"
      "  --bad-logins N         refused logins per minute one address may make;\n"
      "                         past them its links are refused until the budget\n"
      "                         refills (default 30)\n"
      "  --limit-loopback       apply the two per-address limits to 127.0.0.0/8\n"
      "                         too (by default local clients are exempt)\n"
      "Observation and control:\n"
      "  --log FILE             JSON-lines log of every frame received and sent\n"
      "                         (- for stderr); SIGHUP reopens the file\n"
      "  --control stdin|PORT   control channel: lines on stdin, or a loopback\n"
      "                         port (0: a free one, printed as \"control-port N\")\n"
      "  --metrics PORT         Prometheus metrics over HTTP at 127.0.0.1:PORT/metrics\n"
      "                         (0: a free port, printed as \"metrics-port N\")\n"
      "  --quiet                no progress messages on stderr\n"
      "Faults:\n"
      "  --drop-messages N      ignore the first N message frames\n"
      "  --no-answer [SID:]CID  never answer this command (repeatable; SID 13\n"
      "                         when omitted)\n"
      "  --delay-ms N           hold every answer back N milliseconds\n"
      "  --close-after N        close every link when its N-th frame arrives\n"
      "  --refuse-login CODE    answer every login with CODE\n"
      "  --no-heartbeat         do not answer heartbeats\n"
      "  --malformed-after-login  send a malformed frame after each login answer\n"
      "  --drop-acks N          store and deliver N in 1,000 messages (chosen at\n"
      "                         random) without acknowledging them\n"
      "  --cut-links MS         close a logged-in link, chosen at random, at random\n"
      "                         moments MS milliseconds apart on average\n"
      "  --jitter-ms N          hold every answer back a further random 0..N ms\n"
      "  --seed N               seed of the random faults (default 1)\n"
      "  --delay-acks MS        hold message acknowledgements back MS ms (other\n"
      "                         answers overtake them)\n"
      "  --version              the server's version\n"
      "  --help                 this text\n";
}

namespace {

// Dotted IPv4 text, the only kind of address the server listens on.
bool IsIpv4Address(const std::string& text) {
  struct in_addr address;
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

// "HOST:PORT" of a Redis: an IPv4 address or localhost, and a port.
bool ParseHostPort(const std::string& text, RedisSettings* redis) {
  // Splitting at the last colon keeps an IPv6 address whole: "::1:6379" gives the host "::1",
  // which the IPv4 check below then refuses.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  if (host == "localhost") host = "127.0.0.1";
  uint32_t port = 0;
  // Port 0 is refused here, unlike for the listening options, where it asks for a free port: this
  // one is connected to, so it must be a real port. An empty host, as in ":6379", fails the
  // address check.
  if (!IsIpv4Address(host) || !ParseUint32(text.substr(colon + 1), &port) || port == 0 ||
      port > 65535) {
    return false;
  }
  // Stored only when both halves are good. A non-empty host is later taken as the sign that
  // --redis was given.
  redis->host = host;
  redis->port = static_cast<uint16_t>(port);
  return true;
}

}  // namespace

// Options that are not given keep the values the caller's struct came with. Single values are
// judged by their setters during parsing, combinations afterwards, so the order of the options on
// the command line does not matter to the combination checks.
int ParseServerOptions(int argc, char** argv, ServerOptions* options, std::string* error) {
  ServerOptions& o = *options;
  using Setter = std::function<bool(const std::string&)>;
  // Makes a setter for a plain 32-bit field. The inner lambda copies the pointer, because `out`
  // itself is gone once this factory returns; capturing it by reference would leave the setter
  // with a dangling one.
  auto number = [](uint32_t* out) {
    return [out](const std::string& v) { return ParseUint32(v, out); };
  };
  // Like `number`, with both bounds included. The value is stored before it is compared, so
  // --presence-ttl 1 writes 1 to the field and then fails.
  auto bounded = [](uint32_t* out, uint32_t low, uint32_t high) {
    return [out, low, high](const std::string& v) {
      return ParseUint32(v, out) && *out >= low && *out <= high;
    };
  };
  // Tells an explicit --engine memory from no --engine at all. Without it, --data could not choose
  // SQLite in the one case and be reported as a conflict in the other.
  bool engine_given = false;
  // Both ends are valid: 0 as well as kPermille itself.
  auto permille = [](uint32_t* out) {
    return [out](const std::string& v) { return ParseUint32(v, out) && *out <= kPermille; };
  };
  // A setter returns false to refuse its value, which makes the parse fail. Those of --extra-key
  // and --no-answer add to a collection, so that the options can be repeated; the others assign
  // fields. They capture locals of this function by reference and so must not outlive the call.
  const std::map<std::string, Setter> with_value = {
      {"--host",
       [&](const std::string& v) {
         // Stored even when the check on the next line fails: the error branch after parsing looks
         // for a colon in o.host to recognise an IPv6 address.
         o.host = v == "localhost" ? "127.0.0.1" : v;
         return IsIpv4Address(o.host);
       }},
      {"--port",
       [&](const std::string& v) {
         uint32_t port = 0;
         // The range is checked on the 32-bit number. Narrowed first, 65536 would turn into 0 and
         // quietly ask for a free port.
         if (!ParseUint32(v, &port) || port > 65535) return false;
         o.port = static_cast<uint16_t>(port);
         return true;
       }},
      {"--key", [&](const std::string& v) { o.key_file = v; return !v.empty(); }},
      {"--extra-key",
       [&](const std::string& v) {
         o.extra_key_files.push_back(v);
         return !v.empty();
       }},
      {"--key-update-modulus",
       [&](const std::string& v) {
         // Only the form is checked; the modulus is kept as the text that was given.
         if (!toolcli::IsHexText(v)) return false;
         o.key_update_modulus = v;
         return true;
       }},
      {"--key-update-version",
       [&](const std::string& v) {
         int64_t version = 0;
         // A version may be negative, so this goes to ParseInteger directly with the signed 32-bit
         // range instead of through ParseUint32.
         if (!toolcli::ParseInteger(v, INT32_MIN, INT32_MAX, &version)) return false;
         o.key_update_version = static_cast<int32_t>(version);
         return true;
       }},
      {"--key-update-crc",
       [&](const std::string& v) {
         // Remembers that a checksum was given, since 0 is itself a possible CRC-32 and cannot
         // stand for "none". The check at the end of this function uses it.
         o.key_update_crc_set = true;
         return ParseUint32(v, &o.key_update_crc);
       }},
      {"--accounts", [&](const std::string& v) { o.accounts_file = v; return !v.empty(); }},
      {"--token-secret",
       [&](const std::string& v) { o.token_secret_file = v; return !v.empty(); }},
      {"--refuse-code", number(&o.refuse_code)},
      {"--token-tag", number(&o.token_tag)},
      {"--room-tag", number(&o.room_tag)},
      {"--deliver",
       [&](const std::string& v) {
         if (v == "direct") {
           o.delivery = Delivery::kDirect;
         } else if (v == "notify") {
           o.delivery = Delivery::kNotify;
         } else {
           return false;
         }
         return true;
       }},
      {"--log", [&](const std::string& v) { o.log_file = v; return !v.empty(); }},
      {"--control",
       [&](const std::string& v) {
         // The word is tried before the number, and each form has its own field: "stdin" sets
         // control_stdin and leaves control_port alone, and a port does the reverse.
         if (v == "stdin") {
           o.control_stdin = true;
           return true;
         }
         uint32_t port = 0;
         if (!ParseUint32(v, &port) || port > 65535) return false;
         o.control_port = static_cast<int32_t>(port);
         return true;
       }},
      {"--drop-messages", number(&o.faults.drop_messages)},
      {"--no-answer",
       [&](const std::string& v) {
         CommandId id;
         if (!ParseCommandId(v, &id)) return false;
         // A bare "7" and "13:7" give the same id here, as the service is filled in before the
         // insertion.
         o.faults.no_answer.insert(id);
         return true;
       }},
      {"--delay-ms", number(&o.faults.delay_ms)},
      {"--close-after", number(&o.faults.close_after)},
      {"--refuse-login", number(&o.faults.refuse_login)},
      {"--drop-acks", permille(&o.faults.drop_acks_permille)},
      {"--cut-links", number(&o.faults.cut_links_ms)},
      {"--jitter-ms", number(&o.faults.jitter_ms)},
      {"--seed", number(&o.faults.seed)},
      {"--delay-acks", number(&o.faults.delay_acks_ms)},
      {"--metrics",
       [&](const std::string& v) {
         uint32_t port = 0;
         if (!ParseUint32(v, &port) || port > 65535) return false;
         // Kept as a signed 32-bit number, although it is a port. LinkServer::StartMetrics casts
         // it to 16 bits, which loses nothing because of the check against 65535 above.
         o.metrics_port = static_cast<int32_t>(port);
         return true;
       }},
      {"--threads",
       [&](const std::string& v) {
         // 0 is refused and does not mean "one per processor"; that default applies when the
         // option is left out.
         return ParseUint32(v, &o.threads) && o.threads >= 1 && o.threads <= kMaxThreads;
       }},
      {"--data", [&](const std::string& v) { o.data_dir = v; return !v.empty(); }},
      {"--engine",
       [&](const std::string& v) {
         // Built once, on first use. The names match exactly, so "Redis" is not found and the
         // option fails.
         static const std::map<std::string, EngineKind> kinds = {
             {"memory", EngineKind::kMemory},
             {"sqlite", EngineKind::kSqlite},
             {"redis", EngineKind::kRedis}};
         auto kind = kinds.find(v);
         if (kind == kinds.end()) return false;
         o.engine = kind->second;
         engine_given = true;
         return true;
       }},
      {"--redis", [&](const std::string& v) { return ParseHostPort(v, &o.redis); }},
      {"--redis-password-file",
       [&](const std::string& v) { o.redis.password_file = v; return !v.empty(); }},
      {"--presence-ttl", bounded(&o.redis.presence_ttl_seconds, 2, 86400)},
      {"--dedupe-seconds", bounded(&o.redis.dedupe_seconds, 1, 604800)},
      {"--redis-timeout-ms", bounded(&o.redis.timeout_ms, 100, 600000)},
      {"--max-links", number(&o.limits.max_links)},
      {"--max-links-per-address", number(&o.limits.max_links_per_address)},
      {"--max-pending", number(&o.limits.max_pending)},
      {"--login-timeout-ms", number(&o.limits.login_timeout_ms)},
      // A frame needs its prefix and header; the library's largest frame
      // needs a little over 4 MiB.
      {"--max-input-bytes", bounded(&o.limits.max_input_bytes, 64, 1u << 28)},
      {"--max-output-bytes", bounded(&o.limits.max_output_bytes, 64 * 1024, UINT32_MAX)},
      {"--bad-logins", number(&o.limits.bad_logins_per_minute)},
      {"--history",
       [&](const std::string& v) {
         // At least one message has to be kept: 0 is an error here, not a way to lift the limit as
         // it is for several of the --max options.
         return ParseUint32(v, &o.history) && o.history >= 1 && o.history <= kMaxHistory;
       }},
  };
  // Options without a value: the parser gets a pointer to the bool that each one controls.
  std::map<std::string, bool*> flags = {
      {"--no-heartbeat", &o.faults.no_heartbeat},
      {"--malformed-after-login", &o.faults.malformed_after_login},
      {"--quiet", &o.quiet},
      {"--limit-loopback", &o.limits.limit_loopback},
  };

  // These two are locals because they choose this function's return value and are no part of the
  // server's settings.
  bool help = false;
  bool version = false;
  flags["--help"] = &help;
  flags["-h"] = &help;
  flags["--version"] = &version;
  if (!toolcli::ParseCommandLine(argc, argv, flags, with_value, error)) {
    // Adds the reason when an IPv6 address was refused: after "--host ::1" the rejected text is
    // still in o.host. The message must name --host too, so the hint depends on the parser putting
    // the option's name in its error text.
    if (o.host.find(':') != std::string::npos && error->find("--host") != std::string::npos) {
      *error += " (IPv6 is not served: the library names link servers as HOST:PORT)";
    }
    return -1;
  }
  // Answered before the combination checks, so "--engine sqlite --help" prints the help instead of
  // complaining about --data. Help wins when both are asked for. A refused value has already
  // returned -1 by this point.
  if (help) return 1;
  if (version) return 2;
  if (!o.token_secret_file.empty() && !o.accounts_file.empty()) {
    // Both would read the token field: one fixed token per account, or a
    // signed one.
    *error = "--token-secret and --accounts exclude each other";
    return -1;
  }
  // --data alone means the SQLite engine.
  if (!engine_given && !o.data_dir.empty()) o.engine = EngineKind::kSqlite;
  // Has to follow the step above, which may still change the engine. With --data alone both
  // conditions are settled by then; this catches SQLite without a folder.
  if (o.engine == EngineKind::kSqlite && o.data_dir.empty()) {
    *error = "--engine sqlite needs --data DIR";
    return -1;
  }
  // A folder with another engine can only come from an explicit --engine, because otherwise SQLite
  // was chosen above. SQLite being ruled out, the message has two names to pick from.
  if (o.engine != EngineKind::kSqlite && !o.data_dir.empty()) {
    *error = "--data is the SQLite engine's folder; it excludes --engine " +
             std::string(o.engine == EngineKind::kRedis ? "redis" : "memory");
    return -1;
  }
  // True when exactly one of the two holds: the engine is Redis, or an address was given. Unlike
  // --data, --redis does not choose its engine, so --redis alone is an error, and so is --engine
  // redis alone.
  if ((o.engine == EngineKind::kRedis) != !o.redis.host.empty()) {
    *error = o.engine == EngineKind::kRedis ? "--engine redis needs --redis HOST:PORT"
                                            : "--redis needs --engine redis";
    return -1;
  }
  // The checksum accompanies the announced modulus and means nothing without it. The reverse is
  // allowed: a modulus without a checksum passes, with key_update_crc_set left as it was.
  if (o.key_update_modulus.empty() && o.key_update_crc_set) {
    *error = "--key-update-crc needs --key-update-modulus";
    return -1;
  }
  return 0;
}

}  // namespace link_server
