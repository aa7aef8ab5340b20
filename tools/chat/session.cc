/*
 * Runs one interactive stay in a room, from the enter request to the exit status. RunSession takes
 * a ready request or makes one, starting a local link server if no address was given, then sets up
 * the library, registers the transcript's callbacks and enters. Its loop hands typed lines to
 * RunLine, which turns them into RoomClient calls, and between lines looks in the transcript for
 * the room's end. Answers do not come back through RunLine: the library's callbacks print them
 * through the transcript.
 */
#include "chat/session.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <json/json.h>

#include "chat/child_process.h"
#include "chat/helpers.h"
#include "chat/line_input.h"
#include "chat/render.h"

namespace chat {

namespace {

constexpr int kExitWaitMs = 10000;
// Also the longest an idle prompt goes without checking whether the room has ended.
constexpr int kInputPollMs = 200;

constexpr int kAttributeManager = 1;
constexpr int kAttributeRegular = 2;
constexpr int kAttributeBlacklist = -1;
constexpr int kAttributeMute = -2;
constexpr int kMembersAll = 0;
constexpr int kMembersRegular = 1;
constexpr int kMembersGuests = 2;
constexpr int kDefaultListLimit = 50;

// /help: one line per command.
const char* const kCommandHelp[] = {
    "/members [all|regular|guests] [OFFSET] [LIMIT]   members online",
    "/history [LIMIT] [START_MS]                      messages, newest first",
    "/info                                            room information",
    "/who ID...                                       members by account id",
    "/attr ID manager|regular|blacklist|mute|N on|off [EXT]   set a member attribute",
    "/kick ID [EXT]                                   kick a member out",
    "/mute ID SECONDS [notify] [EXT]                  mute for a while (0: lift)",
    "/proxy none | http|socks4|socks4a|socks5 HOST PORT [USER [PASSWORD]]   proxy for the next connection",
    "/notify TEXT                                     send a notification (message type 5)",
    "/json [on|off]                                   raw JSON of results (alone: switch)",
    "/help                                            this list",
    "/quit                                            leave the room and end (also Ctrl-D, Ctrl-C)",
    "TEXT                                             send TEXT; //TEXT sends \"/TEXT\"",
};

// What a session ends with (documented in --help and the README).
constexpr int kStatusLeft = 0;
// Failures before the library is set up return the same 1.
constexpr int kStatusNotEntered = 1;
constexpr int kStatusEndedByServer = 3;

// volatile sig_atomic_t is a type that a signal handler may portably write, so the handler does no
// more than set it.
volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

// Ctrl-C leaves the room like /quit; the wait for input wakes with EINTR.
void CatchInterrupt() {
  // The empty initializer leaves sa_flags at 0: without SA_RESTART, a read blocked when Ctrl-C
  // arrives returns instead of resuming.
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
}

void Print(Transcript* t, const std::string& text) { t->Say(text); }

// Takes the whole text or nothing: "12x" stops at the x and fails, and a number beyond 64 bits
// fails through errno. On failure *value keeps what it held.
bool ToInt64(const std::string& text, int64_t* value) {
  // strtoll would read an empty text as 0 with nothing left over, which the test below would
  // accept.
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *value = v;
  return true;
}

bool AttributeFromText(const std::string& text, int* attribute) {
  if (text == "manager") {
    *attribute = kAttributeManager;
  } else if (text == "regular") {
    *attribute = kAttributeRegular;
  } else if (text == "blacklist") {
    *attribute = kAttributeBlacklist;
  } else if (text == "mute") {
    *attribute = kAttributeMute;
  } else {
    int64_t n = 0;
    // The range is checked before the cast narrows the number. "-2" gives the same attribute as
    // "mute".
    if (!ToInt64(text, &n) || n < INT32_MIN || n > INT32_MAX) return false;
    *attribute = static_cast<int>(n);
  }
  return true;
}

std::string Trimmed(const std::string& line) {
  size_t begin = line.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return "";
  size_t end = line.find_last_not_of(" \t\r\n");
  return line.substr(begin, end - begin + 1);
}

// A timeout of 0 makes this a look at events already recorded, so the input loop is not held up.
bool RoomEnded(Transcript* transcript, int64_t room, int64_t* checked) {
  Event e;
  bool ended = transcript->WaitFor(*checked, 0, [room](const Event& ev) {
    return ev.room == room && ev.kind == EventKind::kExit;
  }, &e);
  *checked = transcript->last_seq();
  return ended;
}

}  // namespace

// With `keep_rest_after` 2, "/kick bob too  loud" gives "/kick", "bob" and "too  loud", the inner
// blanks kept; with 0 every word is split off. A line with fewer words gives a shorter result, so
// callers check the size before they read the rest.
std::vector<std::string> SplitWords(const std::string& line, size_t keep_rest_after) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    if (keep_rest_after > 0 && words.size() == keep_rest_after) {
      words.push_back(Trimmed(line.substr(i)));
      break;
    }
    size_t end = line.find_first_of(" \t", i);
    if (end == std::string::npos) end = line.size();
    words.push_back(line.substr(i, end - i));
    i = end;
  }
  return words;
}

bool RunLine(const std::string& raw, RoomClient* room, Transcript* t) {
  // Control characters never reach the room: a pasted escape sequence or a
  // stray Ctrl-key would otherwise travel inside the message.
  bool removed = false;
  std::string line = Trimmed(WithoutControlCharacters(raw, &removed));
  if (removed) Print(t, "(control characters removed from the line)");
  if (line.empty()) return true;
  if (line[0] != '/' || line.rfind("//", 0) == 0) {
    // A slash can stand first here only as the doubled one, so "//help" is sent as "/help".
    room->SendText(line[0] == '/' ? line.substr(1) : line);
    return true;
  }
  // The line is not empty and begins with a slash, so w[0] exists.
  std::vector<std::string> w = SplitWords(line, 0);
  const std::string& command = w[0];
  const size_t n = w.size();
  if (command == "/quit" || command == "/exit") return false;
  if (command == "/help") {
    for (const char* help : kCommandHelp) Print(t, help);
  } else if (command == "/members") {
    int type = kMembersAll;
    int64_t offset = 0;
    int64_t limit = kDefaultListLimit;
    if (n > 1) {
      if (w[1] == "all") {
        type = kMembersAll;
      } else if (w[1] == "regular") {
        type = kMembersRegular;
      } else if (w[1] == "guests") {
        type = kMembersGuests;
      } else {
        Print(t, "usage: /members [all|regular|guests] [OFFSET] [LIMIT]");
        return true;
      }
    }
    // An argument left out keeps its default. The arguments are positional: "/members all 20"
    // starts at offset 20, while "/members 20" gets the usage text because the kind must come
    // first.
    if ((n > 2 && !ToInt64(w[2], &offset)) || (n > 3 && !ToInt64(w[3], &limit))) {
      Print(t, "usage: /members [all|regular|guests] [OFFSET] [LIMIT]");
      return true;
    }
    room->Members(type, offset, static_cast<int>(limit));
  } else if (command == "/history") {
    int64_t limit = kDefaultListLimit;
    int64_t start = 0;
    // A negative start is refused because the unsigned cast below would turn -1 into the largest
    // 64-bit value.
    if ((n > 1 && !ToInt64(w[1], &limit)) || (n > 2 && (!ToInt64(w[2], &start) || start < 0))) {
      Print(t, "usage: /history [LIMIT] [START_MS]");
      return true;
    }
    room->History(static_cast<uint64_t>(start), static_cast<int>(limit));
  } else if (command == "/info") {
    room->Info();
  } else if (command == "/who") {
    if (n < 2) {
      Print(t, "usage: /who ID...");
      return true;
    }
    room->MembersByIds(std::vector<std::string>(w.begin() + 1, w.end()));
  } else if (command == "/attr") {
    int attribute = 0;
    if (n < 4 || !AttributeFromText(w[2], &attribute) || (w[3] != "on" && w[3] != "off")) {
      Print(t, "usage: /attr ID manager|regular|blacklist|mute|N on|off [EXT]");
      return true;
    }
    // Splits the line a second time so that EXT keeps its blanks; words 0 to 3 are the command,
    // ID, attribute and on or off, which puts EXT at index 4.
    std::vector<std::string> rest = SplitWords(line, 4);
    room->SetAttribute(w[1], attribute, w[3] == "on", rest.size() > 4 ? rest[4] : "");
  } else if (command == "/kick") {
    if (n < 2) {
      Print(t, "usage: /kick ID [EXT]");
      return true;
    }
    std::vector<std::string> rest = SplitWords(line, 2);
    room->Kick(w[1], rest.size() > 2 ? rest[2] : "");
  } else if (command == "/mute") {
    int64_t seconds = 0;
    if (n < 3 || !ToInt64(w[2], &seconds)) {
      Print(t, "usage: /mute ID SECONDS [notify] [EXT]");
      return true;
    }
    // A fourth word "notify" is read as the flag and moves EXT one place on. "/mute bob 60 notify
    // calm down" gives the extension "calm down" from index 4; "/mute bob 60 calm down" gives the
    // same from index 3, without the flag.
    bool notify = n > 3 && w[3] == "notify";
    std::vector<std::string> rest = SplitWords(line, notify ? 4 : 3);
    size_t ext_at = notify ? 4 : 3;
    room->TempMute(w[1], seconds, notify, rest.size() > ext_at ? rest[ext_at] : "");
  } else if (command == "/proxy") {
    int type = n > 1 ? ProxyTypeFromText(w[1]) : -1;
    int64_t port = 0;
    // Type 0 needs no more words. For the others the word count is tested first, so w[3] is read
    // only when it exists, and the port must lie in 1 to 65535 before it is cast to int.
    if (type < 0 || (type != 0 && (n < 4 || !ToInt64(w[3], &port) || port <= 0 || port > 65535))) {
      Print(t, "usage: /proxy none | /proxy http|socks4|socks4a|socks5 HOST PORT [USER [PASSWORD]]");
      return true;
    }
    if (type == 0) {
      vel_chatroom_set_proxy(0, nullptr, 0, nullptr, nullptr);
      Print(t, "proxy cleared (for the next connection)");
    } else {
      vel_chatroom_set_proxy(type, w[2].c_str(), static_cast<int>(port),
                             n > 4 ? w[4].c_str() : nullptr, n > 5 ? w[5].c_str() : nullptr);
      // The confirmation leaves out the user and password.
      Print(t, "proxy set to " + w[1] + " " + w[2] + ":" + w[3] + " (for the next connection)");
    }
  } else if (command == "/notify") {
    std::vector<std::string> rest = SplitWords(line, 1);
    if (rest.size() < 2) {
      Print(t, "usage: /notify TEXT");
      return true;
    }
    room->SendNotification(rest[1]);
  } else if (command == "/json") {
    if (n > 2 || (n == 2 && w[1] != "on" && w[1] != "off")) {
      Print(t, "usage: /json [on|off] (alone: switch)");
      return true;
    }
    // Without an argument the current setting is inverted.
    bool on = n > 1 ? w[1] == "on" : !t->raw_json();
    t->set_raw_json(on);
    Print(t, std::string("raw JSON ") + (on ? "on" : "off"));
  } else {
    Print(t, "unknown command " + command + " (/help lists them)");
  }
  return true;
}

int RunSession(const Options& options) {
  // Must run on this thread: its id is what later marks transcript lines as coming from "main".
  MarkMainThread();
  Transcript transcript(stdout);
  transcript.set_raw_json(options.raw_json);
  // A request made elsewhere names an account vel_chat cannot read: the
  // label waits for the login.
  if (options.request.empty()) transcript.SetRoomLabel(options.local_room, options.account);
  LocalServer server(ProgramFolder());

  std::string request = options.request;
  std::string error;
  // A ready request skips this whole block, so servers, token and the other fields of the options
  // have no effect on it.
  if (request.empty()) {
    EnterFields fields;
    fields.links = options.servers;
    if (fields.links.empty()) {
      if (!server.Start(options.wire_log, &error)) {
        std::fprintf(stderr, "vel_chat: %s\n", error.c_str());
        return 1;
      }
      fields.links.push_back(server.address());
      transcript.Say("started the reference link server on " + server.address() +
                     "; others join with: vel_chat --server " + server.address() +
                     " --room " + std::to_string(options.server_room) + " --account NAME");
    }
    fields.account = options.account;
    fields.token = options.token;
    fields.server_room = options.server_room;
    fields.data_folder = options.data_folder;
    fields.log_level = options.log_level;
    // The reference server's modulus stands in when none was set, also when the servers came from
    // the options.
    fields.rsa_modulus = options.rsa_modulus_set ? options.rsa_modulus : ReferenceServerModulus();
    if (!MintEnterRequest(ProgramFolder(), fields, &request, &error)) {
      std::fprintf(stderr, "vel_chat: %s\n", error.c_str());
      return 1;
    }
  }

  Json::Value info(Json::objectValue);
  if (!options.nick.empty()) info["nick"] = options.nick;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";

  vel_chatroom_init();
  // Has to come before Enter: that wait has no time limit and ends on events which these callbacks
  // record, so without them only Ctrl-C would end it.
  transcript.RegisterCallbacks();
  RoomClient room(&transcript, options.local_room);
  int status = kStatusLeft;
  std::string why;
  std::string login;
  // From here Ctrl-C only sets the flag, which both the stop function given to Enter and the input
  // loop read.
  CatchInterrupt();
  // No time limit of our own: the library retries a login that fails for
  // a reason worth retrying and says when it gives up (link condition 2).
  if (!room.Enter(request, Json::writeString(writer, info), 0, &why,
                  [] { return g_interrupted != 0; }, &login)) {
    std::fprintf(stderr, "vel_chat: cannot enter the room: %s\n", why.c_str());
    status = kStatusNotEntered;
  } else {
    // The label names the account the server logged in, also for a
    // request made elsewhere (whose account vel_chat cannot read).
    Json::Value result;
    // If the login result has no usable account, the label set earlier, if there was one, stays.
    if (ParseJson(login, &result) && result["my_info"].isObject()) {
      const std::string account = result["my_info"]["account_id"].asString();
      if (!account.empty()) transcript.SetRoomLabel(options.local_room, account);
    }
    LineInput input;
    // Unless Start succeeds no sink is set, and the transcript goes on writing to stdout itself.
    if (input.Start("> ")) {
      transcript.SetSink([&input](const std::string& line) { input.Print(line); });
    }
    transcript.Say("entered; type a message, or /help");
    int64_t checked = transcript.last_seq();
    bool ended = false;
    bool quit = false;
    while (!quit && !ended && !g_interrupted) {
      const bool open = input.Wait(kInputPollMs);
      std::string line;
      while (!quit && input.NextLine(&line)) quit = !RunLine(line, &room, &transcript);
      // Tested after the queued lines have run, so the last lines before the end of input still
      // count.
      if (!open) break;
      ended = RoomEnded(&transcript, options.local_room, &checked);
    }
    // Leaving the loop through /quit or the end of input may have passed over an exit, so the
    // events are looked at once more.
    if (!ended) ended = RoomEnded(&transcript, options.local_room, &checked);
    input.Stop();
    // The sink refers to `input`, so it must be gone before this block ends and destroys it.
    transcript.SetSink(nullptr);
    int reason = 0;
    // Once the exit has been recorded there is nothing for Exit to wait for: it looks at later
    // events only and would use up its ten seconds.
    if (ended) {
      transcript.Say("the room has ended");
      status = kStatusEndedByServer;
    } else if (!room.Exit(kExitWaitMs, &reason)) {
      // The status stays 0 here, since leaving was what the user asked for.
      transcript.Say("the exit was not reported in time");
    } else if (reason != 0) {
      // The server ended the room (a kick, say) before our logout did.
      status = kStatusEndedByServer;
    }
  }
  // The transcript is declared outside this block and is still alive here, so a callback arriving
  // during the cleanup finds its object.
  vel_chatroom_cleanup();
  server.Stop();
  return status;
}

}  // namespace chat
