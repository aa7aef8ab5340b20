/*
 * Turns the command line into an Options value and reads the library's clock speed from the
 * environment. ParseOptions describes each option as a table entry, a setter for those with a
 * value and a bool pointer for the plain flags, and lets toolcli::ParseCommandLine walk argv. A
 * setter returns false when its value is not acceptable. ClockScale does not look at the Options:
 * it sees --time-scale only after the value has been put into the environment.
 */
#include "chat/options.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>

#include "common/command_line.h"

namespace chat {

namespace {

constexpr char kTimeScaleVariable[] = "VEL_CHATROOM_TIME_SCALE";

// The whole text must be a number above 0. For "2.5" strtod stops at the closing null and the
// value passes; for "2x" it stops at the x and fails; "0" and "-1" fail the last test.
bool PositiveNumber(const std::string& text) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  return !text.empty() && *end == '\0' && v > 0;
}

}  // namespace

// A string literal with static storage, so the caller does not free it. The defaults quoted here
// are set in the Options struct and in ParseOptions, and the text has to be changed along with
// them.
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
      "  --version              the version of vel_chat and of the library header\n"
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
      "  /json [on|off]                                  raw JSON of results (alone: switch)\n"
      "  /help, /quit                                    (//text sends \"/text\")\n"
      "\n"
      "On a terminal lines are edited with GNU readline (history with the arrow\n"
      "keys); what the room reports meanwhile is printed above the line being\n"
      "typed. From a pipe or file, lines are read as they come. Control\n"
      "characters are removed from typed lines before they are sent.\n"
      "\n"
      "Exit status: 0 left the room (/quit, end of input, Ctrl-C); 1 could not\n"
      "enter (the request unreadable, the login refused, or no link server\n"
      "reached: vel_chat waits for the library's verdict, about 32 s for one\n"
      "unreachable server); 2 bad options; 3 the room ended by the server's doing\n"
      "(kicked, blacklisted, logged in elsewhere, link error).\n";
}

// On -1 the Options may already hold some values, even the rejected one, because setters such as
// the one for --server store before they check; the caller should not use them then.
int ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  Options& o = *options;
  using Setter = std::function<bool(const std::string&)>;
  const std::map<std::string, Setter> with_value = {
      {"--server",
       [&](const std::string& v) {
         o.servers.push_back(v);
         return toolcli::ValidHostPort(v);
       }},
      {"--request", [&](const std::string& v) { o.request = v; return !v.empty(); }},
      {"--account", [&](const std::string& v) { o.account = v; return !v.empty(); }},
      {"--token", [&](const std::string& v) { o.token = v; return true; }},
      {"--room", [&](const std::string& v) { return toolcli::ParseUnsigned(v, UINT64_MAX, &o.server_room); }},
      {"--local-room",
       [&](const std::string& v) { return toolcli::ParseInteger(v, INT64_MIN, INT64_MAX, &o.local_room); }},
      {"--nick", [&](const std::string& v) { o.nick = v; return true; }},
      {"--data-folder", [&](const std::string& v) { o.data_folder = v; return !v.empty(); }},
      {"--log-level",
       [&](const std::string& v) {
         // ParseInteger fills a 64-bit value, hence the local. The bounds 0 to 6 mean the cast to
         // int loses nothing, and o.log_level keeps its value on bad input.
         int64_t level = 0;
         if (!toolcli::ParseInteger(v, 0, 6, &level)) return false;
         o.log_level = static_cast<int>(level);
         return true;
       }},
      {"--time-scale", [&](const std::string& v) { o.time_scale = v; return PositiveNumber(v); }},
      {"--wire-log", [&](const std::string& v) { o.wire_log = v; return !v.empty(); }},
      {"--rsa-modulus",
       [&](const std::string& v) {
         o.rsa_modulus = v == "none" ? "" : v;
         // Both "none" and a missing option leave rsa_modulus empty; this flag is what tells them
         // apart.
         o.rsa_modulus_set = true;
         return v == "none" || toolcli::IsHexText(v);
       }},
  };
  const std::map<std::string, bool*> flags = {
      {"--demo", &o.demo},   {"--json", &o.raw_json},   {"--help", &o.help},
      {"-h", &o.help},       {"--version", &o.version}};

  if (!toolcli::ParseCommandLine(argc, argv, flags, with_value, error)) return -1;
  // Empty here means that --account was not given, since its setter refuses an empty value. A USER
  // that is set but empty is treated like an unset one and gives "guest".
  if (o.account.empty()) {
    const char* user = std::getenv("USER");
    o.account = user != nullptr && *user != '\0' ? user : "guest";
  }
  return 0;
}

// More lenient than PositiveNumber: text after the number is ignored, so "2x" gives 2, while
// "fast", "0" or "-3" give 1. The result is above 0, which lets callers divide by it.
double ClockScale() {
  const char* text = std::getenv(kTimeScaleVariable);
  if (text == nullptr) return 1.0;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  return end != text && v > 0 ? v : 1.0;
}

}  // namespace chat
