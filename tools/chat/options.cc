#include "chat/options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>

namespace chat {

namespace {

constexpr char kTimeScaleVariable[] = "VEL_CHATROOM_TIME_SCALE";

bool ParseSigned(const std::string& text, int64_t min, int64_t max, int64_t* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *value = v;
  return true;
}

bool ParseUnsigned(const std::string& text, uint64_t* value) {
  if (text.empty() || text[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

bool ValidAddress(const std::string& address) {
  size_t colon = address.rfind(':');
  int64_t port = 0;
  return colon != std::string::npos && colon > 0 &&
         ParseSigned(address.substr(colon + 1), 1, 65535, &port);
}

bool IsHex(const std::string& text) {
  if (text.empty() || text.size() % 2 != 0) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool PositiveNumber(const std::string& text) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0' && v > 0;
}

}  // namespace

const char* Usage() {
  return
      "Usage: vel_chat [options]\n"
      "A terminal chat client of the vel_chatroom library.\n"
      "\n"
      "  --demo                 start a local server and two members, chat, query,\n"
      "                         lose a link, log in again, leave; print the transcript\n"
      "  --server HOST:PORT     the link server (repeatable); without it vel_chat\n"
      "                         starts the reference server on a free loopback port\n"
      "  --request HEX          an enter request (vel_enter_token); without it one is\n"
      "                         minted from the fields below\n"
      "  --account ID           account id (default: $USER)\n"
      "  --token TEXT           login token (default: token)\n"
      "  --room N               the room on the server (default 1)\n"
      "  --local-room N         the library's room id (default 1)\n"
      "  --nick NAME            display name\n"
      "  --data-folder NAME     application-data folder name (default vel_chatroom)\n"
      "  --log-level N          library log level 0 to 6 (default 5)\n"
      "  --rsa-modulus HEX      the server's RSA public modulus for minted requests\n"
      "                         (default: the reference server's key; none: the\n"
      "                         library's built-in key)\n"
      "  --json                 print the raw JSON of every result too\n"
      "  --time-scale X         run the library clock X times faster\n"
      "  --wire-log FILE        frame log of the server vel_chat starts\n"
      "  --help                 this text\n"
      "\n"
      "Typed lines are sent as messages. Commands:\n"
      "  /members [all|regular|guests] [OFFSET] [LIMIT]   members online\n"
      "  /history [LIMIT] [START_MS]                     messages, newest first\n"
      "  /info                                           room information\n"
      "  /who ID...                                      members by account id\n"
      "  /attr ID manager|regular|blacklist|mute|N on|off [EXT]  member attribute\n"
      "  /kick ID [EXT]                                  kick a member out\n"
      "  /mute ID SECONDS [notify] [EXT]                 mute for a while (0: lift)\n"
      "  /proxy none | /proxy http|socks4|socks4a|socks5 HOST PORT [USER [PASSWORD]]\n"
      "  /notify TEXT                                    send a notification\n"
      "  /json on|off                                    raw JSON of results\n"
      "  /help, /quit                                    (//text sends \"/text\")\n";
}

int ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  Options& o = *options;
  using Setter = std::function<bool(const std::string&)>;
  const std::map<std::string, Setter> with_value = {
      {"--server",
       [&](const std::string& v) {
         o.servers.push_back(v);
         return ValidAddress(v);
       }},
      {"--request", [&](const std::string& v) { o.request = v; return !v.empty(); }},
      {"--account", [&](const std::string& v) { o.account = v; return !v.empty(); }},
      {"--token", [&](const std::string& v) { o.token = v; return true; }},
      {"--room", [&](const std::string& v) { return ParseUnsigned(v, &o.server_room); }},
      {"--local-room",
       [&](const std::string& v) { return ParseSigned(v, INT64_MIN, INT64_MAX, &o.local_room); }},
      {"--nick", [&](const std::string& v) { o.nick = v; return true; }},
      {"--data-folder", [&](const std::string& v) { o.data_folder = v; return !v.empty(); }},
      {"--log-level",
       [&](const std::string& v) {
         int64_t level = 0;
         if (!ParseSigned(v, 0, 6, &level)) return false;
         o.log_level = static_cast<int>(level);
         return true;
       }},
      {"--time-scale", [&](const std::string& v) { o.time_scale = v; return PositiveNumber(v); }},
      {"--wire-log", [&](const std::string& v) { o.wire_log = v; return !v.empty(); }},
      {"--rsa-modulus",
       [&](const std::string& v) {
         o.rsa_modulus = v == "none" ? "" : v;
         o.rsa_modulus_set = true;
         return v == "none" || IsHex(v);
       }},
  };
  const std::map<std::string, bool*> flags = {
      {"--demo", &o.demo}, {"--json", &o.raw_json}, {"--help", &o.help}, {"-h", &o.help}};

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    auto flag = flags.find(arg);
    if (flag != flags.end() && !has_value) {
      *flag->second = true;
      continue;
    }
    auto setter = with_value.find(arg);
    if (setter == with_value.end()) {
      *error = flag != flags.end() ? "option " + arg + " takes no value" : "unknown option: " + arg;
      return -1;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        *error = "option " + arg + " needs a value";
        return -1;
      }
      value = argv[++i];
    }
    if (!setter->second(value)) {
      *error = "bad value for " + arg + ": \"" + value + "\"";
      return -1;
    }
  }
  if (o.account.empty()) {
    const char* user = std::getenv("USER");
    o.account = user != nullptr && *user != '\0' ? user : "guest";
  }
  return 0;
}

double ClockScale() {
  const char* text = std::getenv(kTimeScaleVariable);
  if (text == nullptr) return 1.0;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  return end != text && v > 0 ? v : 1.0;
}

}  // namespace chat
