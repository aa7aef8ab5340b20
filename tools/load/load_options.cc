/*
 * Turns the command line into a checked LoadOptions. A table of setters parses each value straight
 * into the result, while server addresses are first collected as text. After the parse come help
 * and version, then the rules that involve several options, and last the defaults that depend on
 * what was given. After an error the options may be partly filled, so they are usable only with
 * kRun.
 */
#include "load/load_options.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

#include "common/command_line.h"

namespace vel_load {

namespace {

// Serials are 16 bits: more in flight on one link could not be told apart.
constexpr uint64_t kMaxWindow = 30000;
// Bounds rooms, senders and handshakes as well as links.
constexpr uint64_t kMaxLinks = 1000000;
constexpr uint64_t kMaxThreads = 1024;
// A message larger than this would not fit the library's largest frame.
constexpr uint64_t kMaxSize = 1u << 20;

// The limits and defaults in this text are written out by hand and must follow the code. The
// placement rule by example: with 10 rooms and 3 servers, link 23 goes to room FIRST + 3 on server
// (23 / 10) % 3 = 2, counted from 0.
const char kUsage[] =
    "Usage: vel_load --server HOST:PORT [--server HOST:PORT ...] [options]\n"
    "Opens many links to link servers, logs each in, sends messages and\n"
    "receives the deliveries; prints throughput and latency.\n"
    "\n"
    "  --server HOST:PORT   a link server (required; repeat it for several\n"
    "                       servers sharing their rooms, at most 256)\n"
    "  --links N            links to open (default 100); link i logs in as\n"
    "                       PREFIX-i to room FIRST + i % M\n"
    "  --rooms M            rooms the links are spread over (default 10)\n"
    "                       With several servers, link i goes to server\n"
    "                       (i / M) % n: each room's members take the servers\n"
    "                       in turn (a room of n members or more has some on\n"
    "                       every server) and the first M links, one per room,\n"
    "                       are on the first server. With --senders M or fewer\n"
    "                       every sender is on the first server.\n"
    "  --threads T          reactor threads (default: one per CPU)\n"
    "  --rate R             send R messages/s over all links (open loop)\n"
    "  --window W           messages in flight per link (default 1); without\n"
    "                       --rate each link sends as acknowledgements come; with\n"
    "                       --rate a link at its window skips its turn (default\n"
    "                       there: no limit; 0 also means no limit)\n"
    "  --duration S         seconds of sending\n"
    "  --messages K         messages in total\n"
    "                       (with neither, 10 seconds; with both, whichever\n"
    "                       ends first)\n"
    "  --size B             attachment bytes per message (default 16); with 16\n"
    "                       or more, the first 16 carry the sender's server and\n"
    "                       its send time, so that every delivery is timed\n"
    "  --senders N          only the first N links send (default all; 0: none,\n"
    "                       the links just stay logged in); the others receive\n"
    "  --idle S             hold every link logged in and idle S seconds before\n"
    "                       sending\n"
    "  --server-pid PID     sample that process's CPU time and resident memory\n"
    "                       from /proc at the start, after the logins, after the\n"
    "                       idle hold and at the end (in the summary); repeat it\n"
    "                       for each server process (or its store): the summary\n"
    "                       gives each and their sum\n"
    "  --handshakes H       links between connect and login answer at once\n"
    "                       (default 64; keeps the server's accept queue short)\n"
    "  --login-timeout S    seconds for all links to log in (default 60)\n"
    "  --drain S            seconds to wait for answers after sending (default 10)\n"
    "  --rsa-modulus HEX    the server's RSA public modulus (default: the build\n"
    "                       setting VEL_RSA_TEST_MODULUS, the reference server's\n"
    "                       built-in key)\n"
    "  --rsa-version N      its version, sent with the session key (default 0)\n"
    "  --account-prefix P   account ids are P-0, P-1, ... (default load)\n"
    "  --first-room ID      the first room id (default 1)\n"
    "  --token TEXT         login field 3 (default t)\n"
    "  --json               print the summary as one JSON object on stdout\n"
    "  --quiet              no progress lines on stderr\n"
    "  --version            the tool's version\n"
    "  --help               this text\n"
    "\n"
    "Latency is measured twice: send to acknowledgement on the sender's link,\n"
    "and send to arrival at each other member (the delivery latency), the\n"
    "latter also split by whether the member is on the sender's server.\n"
    "\n"
    "Exit status: 0 when every link logged in and every message was\n"
    "acknowledged, 1 when not (or the run could not start), 2 for bad options.\n";

// Rates and times: above 0 and at most ten million.
bool ParsePositive(const std::string& text, double* value) {
  // Ten million seconds are 10^16 ns, which fits a signed 64-bit nanosecond count with room to
  // spare.
  return toolcli::ParsePositive(text, 1e7, value);
}

using toolcli::Unsigned32;

}  // namespace

const char* LoadUsage() { return kUsage; }

ParseResult ParseLoadOptions(int argc, char** argv, LoadOptions* o, std::string* error) {
  std::vector<std::string> servers;
  using Setter = std::function<bool(const std::string&)>;
  // The setters hold references to servers and pointers into o, so the table must not outlive this
  // call. A setter that returns false rejects the value, even where it has already stored it.
  const std::map<std::string, Setter> options = {
      {"--server",
       [&](const std::string& v) {
         servers.push_back(v);
         return toolcli::ValidHostPort(v);
       }},
      {"--links", Unsigned32(&o->links, 1, kMaxLinks)},
      {"--rooms", Unsigned32(&o->rooms, 1, kMaxLinks)},
      {"--threads", Unsigned32(&o->threads, 1, kMaxThreads)},
      {"--rate", [&](const std::string& v) { return ParsePositive(v, &o->rate); }},
      {"--window",
       [&, set = Unsigned32(&o->window, 0, kMaxWindow)](const std::string& v) {
         // Remembers that the option was present: a window of 1 given by the user must be told
         // apart from the default of 1 when --rate is set.
         o->window_given = true;
         return set(v);
       }},
      {"--duration", [&](const std::string& v) { return ParsePositive(v, &o->duration); }},
      {"--messages",
       [&](const std::string& v) {
         // Zero is refused so that 0 can stand for no message limit given in the checks below.
         return toolcli::ParseUnsigned(v, UINT64_MAX, &o->messages) && o->messages > 0;
       }},
      {"--size", Unsigned32(&o->size, 0, kMaxSize)},
      {"--senders", Unsigned32(&o->senders, 0, kMaxLinks)},
      {"--idle", [&](const std::string& v) { return ParsePositive(v, &o->idle); }},
      {"--server-pid",
       [&](const std::string& v) {
         uint64_t pid = 0;
         // The upper bound makes the cast to int lossless. Each use of the option appends one more
         // process.
         if (!toolcli::ParseUnsigned(v, INT32_MAX, &pid) || pid == 0) return false;
         o->server_pids.push_back(static_cast<int>(pid));
         return true;
       }},
      {"--handshakes", Unsigned32(&o->handshakes, 1, kMaxLinks)},
      {"--login-timeout", [&](const std::string& v) { return ParsePositive(v, &o->login_timeout); }},
      {"--drain", [&](const std::string& v) { return ParsePositive(v, &o->drain); }},
      {"--rsa-modulus",
       [&](const std::string& v) {
         o->rsa_modulus = v;
         return toolcli::IsHexText(v);
       }},
      {"--rsa-version",
       [&](const std::string& v) {
         int64_t n = 0;
         // The range makes the cast to int32_t lossless. A negative version is accepted, and
         // SendKeyRequest sends it as unsigned: -1 goes out as 4294967295.
         if (!toolcli::ParseInteger(v, INT32_MIN, INT32_MAX, &n)) return false;
         o->rsa_version = static_cast<int32_t>(n);
         return true;
       }},
      {"--account-prefix",
       [&](const std::string& v) {
         o->account_prefix = v;
         return !v.empty();
       }},
      {"--first-room",
       [&](const std::string& v) { return toolcli::ParseUnsigned(v, UINT64_MAX, &o->first_room); }},
      {"--token",
       [&](const std::string& v) {
         o->token = v;
         return true;
       }},
  };
  bool help = false;
  bool version = false;
  const std::map<std::string, bool*> flags = {{"--help", &help},       {"-h", &help},
                                              {"--version", &version}, {"--json", &o->json},
                                              {"--quiet", &o->quiet}};
  // A bad command line is reported even when --help is on it; help and version in turn come before
  // the server check, so they work without --server.
  if (!toolcli::ParseCommandLine(argc, argv, flags, options, error)) return ParseResult::kError;
  if (help) return ParseResult::kHelp;
  if (version) return ParseResult::kVersion;
  if (servers.empty()) {
    *error = "give the link server with --server HOST:PORT";
    return ParseResult::kError;
  }
  // A delivery stamp has two hex digits for the server's position, 0 to 255; more servers could
  // not be told apart by the receivers.
  if (servers.size() > kMaxServers) {
    *error = std::to_string(servers.size()) + " servers given; at most " +
             std::to_string(kMaxServers);
    return ParseResult::kError;
  }
  // Replaces the list instead of adding to it, so the addresses are exactly those of this command
  // line, in their order. That order matters: the position is the server number used to place
  // links and to stamp messages.
  o->servers.clear();
  for (const std::string& server : servers) {
    // The last colon separates the port, since an IPv6 host has colons of its own: [::1]:7000
    // splits into [::1] and 7000, and the brackets are then dropped to leave ::1. ValidHostPort
    // has accepted the text by now, so neither the colon nor the number is checked again.
    const size_t colon = server.rfind(':');
    ServerAddress address;
    address.host = server.substr(0, colon);
    if (address.host.size() >= 2 && address.host.front() == '[' && address.host.back() == ']') {
      address.host = address.host.substr(1, address.host.size() - 2);
    }
    address.port = static_cast<uint16_t>(std::strtoul(server.c_str() + colon + 1, nullptr, 10));
    o->servers.push_back(address);
  }
  // Link i joins room i % rooms, so with 3 links and 5 rooms the last two would stay empty.
  if (o->rooms > o->links) {
    *error = "--rooms " + std::to_string(o->rooms) + " is more than --links " +
             std::to_string(o->links) + ": every room needs a link";
    return ParseResult::kError;
  }
  // Without a rate, StartSending fills each link up to its window at once; with no window, just
  // the message budget and the fixed caps would hold it back.
  if (o->window == 0 && o->rate == 0) {
    *error = "--window 0 (no limit) needs --rate: without it nothing paces the links";
    return ParseResult::kError;
  }
  // --rate 500 alone gets no window limit, while --rate 500 --window 1 keeps its limit of 1 and
  // skips links still waiting for an answer.
  if (o->rate > 0 && !o->window_given) o->window = 0;
  // With 10 links, --senders 50 becomes 10, so the stored number is one of links that exist.
  o->senders = std::min(o->senders, o->links);
  // The fallback applies when neither limit was given; --messages alone leaves the duration at 0,
  // and the run ends by count.
  if (o->duration == 0 && o->messages == 0) o->duration = 10;
  return ParseResult::kRun;
}

}  // namespace vel_load
