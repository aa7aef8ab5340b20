// Commands of the control channel: one per line, one reply line each.

#include <sstream>

#include "link_server/link_server.h"

namespace link_server {

namespace {

const char kControlHelp[] =
    "ok commands: drop-messages N | no-answer [SID:]CID | answer [SID:]CID | delay MS |"
    " close ACCOUNT [N] | close-after N | refuse-login CODE|off | heartbeat on|off |"
    " malformed ACCOUNT | malformed-after-login on|off | garbage ACCOUNT BYTES |"
    " oversized ACCOUNT | kick ROOM ACCOUNT [REASON] |"
    " flood ROOM COUNT [BYTES] | drop-acks N | cut-links MS | jitter MS | delay-acks MS |"
    " seed N | history ROOM | status | quit\n";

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

std::string LinkServer::Control(const std::string& raw) {
  std::string line = raw;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  if (words.empty()) return "";
  const std::string& command = words[0];
  const size_t n = words.size();
  uint32_t number = 0;
  CommandId id;
  bool on = false;

  Json::Value details(Json::objectValue);
  details["line"] = line;
  log_.Event(0, "control", details);

  if (command == "help") return kControlHelp;
  if (command == "quit") {
    stop_ = true;
    return "ok\n";
  }
  if (command == "status") {
    Json::Value status(Json::objectValue);
    status["links"] = Json::UInt64(connections_.size());
    for (const auto& entry : rooms_.rooms()) {
      Json::Value room(Json::objectValue);
      room["online"] = entry.second->OnlineCount();
      room["members"] = Json::UInt64(entry.second->members.size());
      room["messages"] = Json::UInt64(entry.second->history.size());
      room["closed"] = entry.second->closed;
      status["rooms"][std::to_string(entry.first)] = room;
    }
    status["faults"]["acks_dropped"] = Json::UInt64(acks_dropped_);
    status["faults"]["links_cut"] = Json::UInt64(links_cut_);
    status["faults"]["messages_dropped"] = Json::UInt64(messages_dropped_);
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return "ok " + Json::writeString(builder, status) + "\n";
  }
  if (command == "history" && n == 2) {
    char* end = nullptr;
    long long room_id = std::strtoll(words[1].c_str(), &end, 10);
    Room* room = (end != nullptr && *end == '\0') ? rooms_.Find(room_id) : nullptr;
    if (room == nullptr) return "error: no room " + words[1] + "\n";
    // The client ids of the room's history, oldest first, one per stored
    // message (empty for messages without one).
    Json::Value ids(Json::arrayValue);
    for (const xbiz::Property& msg : room->history) {
      ids.append(msg.Get(xbiz::msg_tag::kClientMsgId));
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return "ok " + Json::writeString(builder, ids) + "\n";
  }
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
    faults_.seed = number;
    random_.seed(number);
    return "ok\n";
  }
  if (command == "drop-messages" && n == 2 && ParseUint32(words[1], &number)) {
    faults_.drop_messages = number;
    return "ok\n";
  }
  if ((command == "no-answer" || command == "answer") && n == 2 && ParseCommandId(words[1], &id)) {
    if (command == "no-answer") {
      faults_.no_answer.insert(id);
    } else {
      faults_.no_answer.erase(id);
    }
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
  if (command == "close" && (n == 2 || (n == 3 && ParseUint32(words[2], &number)))) {
    std::vector<Connection*> links = ConnectionsOf(words[1]);
    if (links.empty()) return "error: no link of " + words[1] + "\n";
    for (Connection* c : links) {
      if (number == 0) {
        CloseConnection(c->id, "closed on request");
      } else {
        c->close_at = c->frames_received + number;
      }
    }
    return "ok " + std::to_string(links.size()) + "\n";
  }
  if (command == "refuse-login" && n == 2) {
    if (words[1] == "off") {
      faults_.refuse_login = 0;
      return "ok\n";
    }
    if (ParseUint32(words[1], &number) && number != 0 && number <= UINT16_MAX) {
      faults_.refuse_login = number;
      return "ok\n";
    }
  }
  if (command == "heartbeat" && n == 2 && ParseSwitch(words[1], &on)) {
    faults_.no_heartbeat = !on;
    return "ok\n";
  }
  if (command == "malformed-after-login" && n == 2 && ParseSwitch(words[1], &on)) {
    faults_.malformed_after_login = on;
    return "ok\n";
  }
  if (command == "malformed" && n == 2) {
    std::vector<Connection*> links = ConnectionsOf(words[1]);
    if (links.empty()) return "error: no link of " + words[1] + "\n";
    for (Connection* c : links) SendMalformed(c);
    return "ok " + std::to_string(links.size()) + "\n";
  }
  if ((command == "garbage" && n == 3 && ParseUint32(words[2], &number)) ||
      (command == "oversized" && n == 2)) {
    std::vector<Connection*> links = ConnectionsOf(words[1]);
    if (links.empty()) return "error: no link of " + words[1] + "\n";
    for (Connection* c : links) {
      if (command == "garbage") {
        SendGarbage(c, number);
      } else {
        SendOversizedPrefix(c);
      }
    }
    return "ok " + std::to_string(links.size()) + "\n";
  }
  if (command == "kick" && (n == 3 || (n == 4 && ParseUint32(words[3], &number)))) {
    char* end = nullptr;
    long long room_id = std::strtoll(words[1].c_str(), &end, 10);
    Room* room = (end != nullptr && *end == '\0') ? rooms_.Find(room_id) : nullptr;
    if (room == nullptr) return "error: no room " + words[1] + "\n";
    auto member = room->members.find(words[2]);
    if (member == room->members.end() || member->second.connection == 0) {
      return "error: " + words[2] + " is not online in room " + words[1] + "\n";
    }
    KickOut(room, words[2], n == 4 ? number : kExitKickedByManager);
    return "ok\n";
  }
  if (command == "flood" && (n == 3 || n == 4) && ParseUint32(words[2], &number)) {
    char* end = nullptr;
    long long room_id = std::strtoll(words[1].c_str(), &end, 10);
    uint32_t bytes = 64;
    if (end == nullptr || *end != '\0' || (n == 4 && !ParseUint32(words[3], &bytes))) {
      return "error: bad command: " + line + " (try help)\n";
    }
    return Flood(room_id, number, bytes);
  }
  return "error: bad command: " + line + " (try help)\n";
}

}  // namespace link_server
