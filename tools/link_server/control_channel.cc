// Commands of the control channel: one per line, one reply line each.

#include <sstream>

#include "link_server/link_server.h"
#include "link_server/worker.h"

namespace link_server {

namespace {

// Carries out the text commands that steer a running server. Control splits a line into words and
// tries the commands in turn; each either sets a fault that the workers consult later, acts on the
// links of an account through ForLinksOf, or asks the room engine through AwaitEngine, which turns
// its asynchronous answer into a return value. The word count and number parsing are part of each
// condition, so a command with bad arguments mostly falls through to the error at the end.
const char kControlHelp[] =
    "ok commands: drop-messages N | no-answer [SID:]CID | answer [SID:]CID | delay MS |"
    " close ACCOUNT [N] | close-after N | refuse-login CODE|off | heartbeat on|off |"
    " malformed ACCOUNT | malformed-after-login on|off | garbage ACCOUNT BYTES |"
    " oversized ACCOUNT | kick ROOM ACCOUNT [REASON] |"
    " flood ROOM COUNT [BYTES] | drop-acks N | cut-links MS | jitter MS | delay-acks MS |"
    " seed N | history ROOM | status | quit\n";

// Exactly "on" or "off". For other words *on keeps its value and the caller must not use it.
bool ParseSwitch(const std::string& word, bool* on) {
  if (word == "on") {
    *on = true;
  } else if (word == "off") {
    *on = false;
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Replies start with "ok" or "error:" and end in a newline; a blank line gets an empty reply. A
// reply has to stay on one line, since the other side reads one per command.
std::string LinkServer::Control(const std::string& raw) {
  std::string line = raw;
  // Takes off the carriage return of a client that ends its lines with "\r\n".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  // Tested before the log entry below, so blank lines leave no trace, and words[0] exists from
  // here on.
  if (words.empty()) return "";
  const std::string& command = words[0];
  const size_t n = words.size();
  // The 0 is also a default: "close ACCOUNT" without a count relies on it.
  uint32_t number = 0;
  CommandId id;
  bool on = false;

  Json::Value details(Json::objectValue);
  details["line"] = line;
  log_.Event(0, "control", details);

  if (command == "help") return kControlHelp;
  if (command == "quit") {
    main_.Quit();
    return "ok\n";
  }
  if (command == "status") return Status();
  if (command == "history" && n == 2) {
    char* end = nullptr;
    long long room_id = std::strtoll(words[1].c_str(), &end, 10);
    // strtoll stops at the first character that is no digit, so "12x" leaves end at the x and is
    // refused.
    if (end == nullptr || *end != '\0') return "error: no room " + words[1] + "\n";
    const MembersResult found = AwaitEngine<MembersResult>(
        [&](AsyncRoomEngine::Done<MembersResult> done) {
          engine_->History(room_id, 0, 0, std::move(done));
        });
    if (found.code == kEngineNotFound) return "error: no room " + words[1] + "\n";
    if (found.code != kEngineOk) return "error: room state unavailable\n";
    const std::vector<xbiz::Property>& history = found.members;
    // The client ids of the room's history, oldest first, one per stored
    // message (empty for messages without one).
    Json::Value ids(Json::arrayValue);
    // The engine lists the newest message first, so walking backwards turns c, b, a into a, b, c.
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
      ids.append(it->Get(xbiz::msg_tag::kClientMsgId));
    }
    Json::StreamWriterBuilder builder;
    // An empty indentation makes JsonCpp write the value without line breaks, which the one-line
    // reply needs.
    builder["indentation"] = "";
    return "ok " + Json::writeString(builder, ids) + "\n";
  }
  // The rate is in thousandths. A number above kPermille fails the condition and is answered as a
  // bad command.
  if (command == "drop-acks" && n == 2 && ParseUint32(words[1], &number) &&
      number <= kPermille) {
    faults_.drop_acks_permille = number;
    return "ok\n";
  }
  if (command == "cut-links" && n == 2 && ParseUint32(words[1], &number)) {
    faults_.cut_links_ms = number;
    next_cut_ms_ = 0;  // the next moment is drawn under the new rate
    return "ok\n";
  }
  if (command == "delay-acks" && n == 2 && ParseUint32(words[1], &number)) {
    faults_.delay_acks_ms = number;
    return "ok\n";
  }
  if (command == "jitter" && n == 2 && ParseUint32(words[1], &number)) {
    faults_.jitter_ms = number;
    return "ok\n";
  }
  if (command == "seed" && n == 2 && ParseUint32(words[1], &number)) {
    faults_.Seed(number);
    return "ok\n";
  }
  if (command == "drop-messages" && n == 2 && ParseUint32(words[1], &number)) {
    faults_.SetDropMessages(number);
    return "ok\n";
  }
  // One branch serves both commands: the flag is true for no-answer and false for answer, which
  // lifts the fault again.
  if ((command == "no-answer" || command == "answer") && n == 2 && ParseCommandId(words[1], &id)) {
    faults_.SetNoAnswer(id, command == "no-answer");
    return "ok\n";
  }
  if (command == "delay" && n == 2 && ParseUint32(words[1], &number)) {
    faults_.delay_ms = number;
    return "ok\n";
  }
  if (command == "close-after" && n == 2 && ParseUint32(words[1], &number)) {
    faults_.close_after = number;
    return "ok\n";
  }
  // Without a count, or with 0, the links are closed at once. Otherwise the close is set relative
  // to the frames already received: a link at 7 frames with a count of 3 gets close_at 10. The 0
  // needs its own branch, because close_at 0 stands for never and is no way to ask for an
  // immediate close.
  if (command == "close" && (n == 2 || (n == 3 && ParseUint32(words[2], &number)))) {
    size_t links = ForLinksOf(words[1], [number](Worker* w, Connection* c) {
      if (number == 0) {
        w->CloseLink(c->id, "closed on request");
      } else {
        c->close_at = c->frames_received + number;
      }
    });
    if (links == 0) return "error: no link of " + words[1] + "\n";
    return "ok " + std::to_string(links) + "\n";
  }
  if (command == "refuse-login" && n == 2) {
    if (words[1] == "off") {
      faults_.refuse_login = 0;
      return "ok\n";
    }
    // 0 is not accepted, as it is the stored value for "off", and codes on the wire have 16 bits:
    // 65535 passes, 65536 drops to the error at the end.
    if (ParseUint32(words[1], &number) && number != 0 && number <= UINT16_MAX) {
      faults_.refuse_login = number;
      return "ok\n";
    }
  }
  if (command == "heartbeat" && n == 2 && ParseSwitch(words[1], &on)) {
    // The switch is inverted: the fault records the absence of heartbeats, so "on" clears it.
    faults_.no_heartbeat = !on;
    return "ok\n";
  }
  if (command == "malformed-after-login" && n == 2 && ParseSwitch(words[1], &on)) {
    faults_.malformed_after_login = on;
    return "ok\n";
  }
  if (command == "malformed" && n == 2) {
    size_t links = ForLinksOf(words[1], [](Worker* w, Connection* c) { w->SendMalformed(c); });
    if (links == 0) return "error: no link of " + words[1] + "\n";
    return "ok " + std::to_string(links) + "\n";
  }
  // Only garbage takes a byte count. For oversized, number stays 0 and is not used.
  if ((command == "garbage" && n == 3 && ParseUint32(words[2], &number)) ||
      (command == "oversized" && n == 2)) {
    const bool garbage = command == "garbage";
    size_t links = ForLinksOf(words[1], [garbage, number](Worker* w, Connection* c) {
      if (garbage) {
        w->SendGarbage(c, number);
      } else {
        w->SendOversizedPrefix(c);
      }
    });
    if (links == 0) return "error: no link of " + words[1] + "\n";
    return "ok " + std::to_string(links) + "\n";
  }
  if (command == "kick" && (n == 3 || (n == 4 && ParseUint32(words[3], &number)))) {
    char* end = nullptr;
    long long room_id = std::strtoll(words[1].c_str(), &end, 10);
    // The room is looked up first, so that the reply can tell a missing room from an account that
    // is not online in it.
    if (end == nullptr || *end != '\0' || !RoomKnown(room_id)) {
      return "error: no room " + words[1] + "\n";
    }
    // number holds a parsed reason only when a fourth word was given.
    const uint32_t reason = n == 4 ? number : kExitKickedByManager;
    const OfflineResult taken = AwaitEngine<OfflineResult>(
        [&](AsyncRoomEngine::Done<OfflineResult> done) {
          engine_->TakeOffline(room_id, words[2], reason, std::move(done));
        });
    if (taken.code == kEngineUnavailable) return "error: room state unavailable\n";
    if (!taken.link) return "error: " + words[2] + " is not online in room " + words[1] + "\n";
    // As in Worker::OnKickMember, the engine gives up the member first and names the link that is
    // then kicked.
    PostKick(taken.link, room_id, words[2], reason);
    return "ok\n";
  }
  if (command == "flood" && (n == 3 || n == 4) && ParseUint32(words[2], &number)) {
    char* end = nullptr;
    long long room_id = std::strtoll(words[1].c_str(), &end, 10);
    uint32_t bytes = 64;
    // bytes stays 64 unless a fourth word is given, and that word must parse or the command is
    // refused.
    if (end == nullptr || *end != '\0' || (n == 4 && !ParseUint32(words[3], &bytes))) {
      return "error: bad command: " + line + " (try help)\n";
    }
    return Flood(room_id, number, bytes);
  }
  return "error: bad command: " + line + " (try help)\n";
}

// True only for kEngineOk; any other code counts as not known.
bool LinkServer::RoomKnown(int64_t room_id) {
  const RoomInfoResult info = AwaitEngine<RoomInfoResult>(
      [&](AsyncRoomEngine::Done<RoomInfoResult> done) {
        engine_->RoomInfo(room_id, std::move(done));
      });
  return info.code == kEngineOk;
}

// Runs the action on the thread of the worker that owns the link, since a Connection may be
// touched only there. RunSync waits for each worker before the next is asked, so count needs no
// lock and the captured references outlive their use. Returns the number of links acted on, 0 for
// an account without links.
size_t LinkServer::ForLinksOf(const std::string& account,
                              const std::function<void(Worker*, Connection*)>& action) {
  size_t count = 0;
  for (auto& worker : workers_) {
    Worker* w = worker.get();
    w->reactor().RunSync([w, &account, &action, &count] {
      for (Connection* c : w->ConnectionsOf(account)) {
        action(w, c);
        ++count;
      }
    });
  }
  return count;
}

std::string LinkServer::Status() {
  Json::Value status(Json::objectValue);
  uint64_t links = 0;
  for (const auto& worker : workers_) links += worker->link_count();
  status["links"] = Json::UInt64(links);
  status["threads"] = Json::UInt64(workers_.size());
  const RoomsResult rooms = AwaitEngine<RoomsResult>(
      [&](AsyncRoomEngine::Done<RoomsResult> done) { engine_->Rooms(std::move(done)); });
  // A failed room query does not fail the command: links and faults are still reported, with this
  // mark added.
  if (rooms.code != kEngineOk) status["rooms_unavailable"] = true;
  for (const RoomSummary& summary : rooms.rooms) {
    Json::Value room(Json::objectValue);
    room["online"] = summary.online;
    room["members"] = Json::UInt64(summary.members);
    room["messages"] = Json::UInt64(summary.messages);
    room["closed"] = summary.closed;
    // JSON keys are strings, so the room id is written out in decimal. With no rooms to list, the
    // "rooms" key does not appear.
    status["rooms"][std::to_string(summary.id)] = room;
  }
  // Workers raise this counter and messages_dropped on their own threads, hence the atomic loads.
  status["faults"]["acks_dropped"] = Json::UInt64(acks_dropped.load());
  status["faults"]["links_cut"] = Json::UInt64(links_cut_);
  status["faults"]["messages_dropped"] = Json::UInt64(messages_dropped.load());
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return "ok " + Json::writeString(builder, status) + "\n";
}

}  // namespace link_server
