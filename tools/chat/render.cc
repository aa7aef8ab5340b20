/*
 * Turns the library's JSON results and numeric codes into short text for the terminal. A caller
 * parses a result with ParseJson and hands the value to one of the Render functions, which check
 * its JSON type first and return a phrase in parentheses when it is not what they expect. They
 * read fields through Text, Int and Flag, which give an empty string, 0 or false for a missing
 * field. No state is kept between calls.
 */
#include "chat/render.h"

#include <ctime>
#include <memory>
#include <sstream>

#include "vel_chatroom/vel_chatroom_result.h"

namespace chat {

namespace {

// The message type of plain text, and of notifications (which the library
// also hands to the notification callback).
constexpr int kTextMessageType = 0;
constexpr int kNotificationMessageType = 5;

// The const operator[] gives a null value for a missing key and adds nothing to the object.
// asString also turns a number into its digits, so an id may arrive in either form.
std::string Text(const Json::Value& v, const char* key) {
  const Json::Value& field = v[key];
  return field.isNull() ? std::string() : field.asString();
}

// The unsigned branch is reached only above the signed maximum, where the cast wraps:
// 18446744073709551615 becomes -1. Strings and other types give 0.
int64_t Int(const Json::Value& v, const char* key) {
  const Json::Value& field = v[key];
  if (field.isInt64()) return field.asInt64();
  if (field.isUInt64()) return static_cast<int64_t>(field.asUInt64());
  return 0;
}

bool Flag(const Json::Value& v, const char* key) { return v.isMember(key) && Int(v, key) != 0; }

}  // namespace

// The value is reset first, so with empty text the caller gets null and not an earlier result.
bool ParseJson(const std::string& text, Json::Value* value) {
  *value = Json::Value();
  if (text.empty()) return false;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), value, &errors);
}

// Unlisted codes share one phrase, so the number has to be shown beside it to tell them apart.
const char* CodeText(int code) {
  switch (code) {
    case 200: return "ok";
    case 400: return "bad request";
    case 403: return "refused";
    case 404: return "not found";
    case 408: return "timed out or link lost";
    case 414: return "bad parameters";
    case 415: return "login could not start";
    case 416: return "enter refused";
    case 10001: return "link servers failed or enter refused";
    case 10450: return "not a message";
    case 13004: return "muted";
    case 20000: return "no such room";
    case 20001: return "room not logged in";
    case 20003: return "unexpected enter-request version";
    default: return "server code";
  }
}

const char* EnterStepText(int step) {
  switch (step) {
    case 1: return "enter request prepared";
    case 2: return "enter started";
    case 3: return "link server connection";
    case 5: return "login";
    default: return "step";
  }
}

const char* LinkConditionText(int condition) { return vel_chatroom_link_condition_text(condition); }

const char* ExitReasonText(int reason) { return vel_chatroom_exit_reason_text(reason); }

// Unknown types read as "member", the same as 0, which is also what Int gives for a missing type
// field.
const char* MemberTypeText(int type) {
  switch (type) {
    case 0: return "member";
    case 1: return "creator";
    case 2: return "manager";
    case 3: return "regular";
    case -1: return "guest";
    default: return "member";
  }
}

std::string MessageTime(int64_t ms) {
  if (ms <= 0) return "--:--:--.---";
  // 1500 ms becomes 1 second here and 500 in the last field below.
  time_t seconds = static_cast<time_t>(ms / 1000);
  struct tm local {};
  // localtime_r fills our own struct, so threads can format times at once without sharing a
  // buffer.
  localtime_r(&seconds, &local);
  char text[32];
  std::snprintf(text, sizeof(text), "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(ms % 1000));
  return text;
}

std::string RenderRoomInfo(const Json::Value& info) {
  if (!info.isObject()) return "(no room information)";
  std::ostringstream out;
  out << "room " << Int(info, "id");
  std::string name = Text(info, "name");
  if (!name.empty()) out << " \"" << name << "\"";
  if (info.isMember("creator_id")) out << ", created by " << Text(info, "creator_id");
  // isMember separates a missing count from a count of 0: the first prints nothing, the second ",
  // 0 online".
  if (info.isMember("online_count")) out << ", " << Int(info, "online_count") << " online";
  if (info.isMember("valid_flag")) out << (Int(info, "valid_flag") != 0 ? ", open" : ", closed");
  std::string announcement = Text(info, "announcement");
  if (!announcement.empty()) out << ", announcement \"" << announcement << "\"";
  return out.str();
}

std::string RenderMember(const Json::Value& member) {
  if (!member.isObject()) return "(no member)";
  std::ostringstream out;
  out << Text(member, "account_id");
  std::string nick = Text(member, "nick");
  if (!nick.empty()) out << " (" << nick << ")";
  out << ": " << MemberTypeText(static_cast<int>(Int(member, "type")));
  if (member.isMember("online_state")) {
    out << (Int(member, "online_state") != 0 ? ", online" : ", offline");
  }
  if (Flag(member, "guest_flag")) out << ", guest";
  if (Flag(member, "is_blacklist")) out << ", blacklisted";
  if (Flag(member, "is_muted")) out << ", muted";
  if (Flag(member, "temp_mute")) {
    out << ", muted for " << Int(member, "temp_mute_rest_duration") << " s more";
  }
  if (member.isMember("enter_timetag") && Int(member, "enter_timetag") > 0) {
    out << ", entered " << MessageTime(Int(member, "enter_timetag"));
  }
  return out.str();
}

std::string RenderMessage(const Json::Value& message) {
  if (!message.isObject()) return "(no message)";
  std::ostringstream out;
  out << "[" << MessageTime(Int(message, "time")) << "] ";
  std::string from = Text(message, "from_id");
  out << (from.empty() ? "?" : from);
  std::string nick = Text(message, "from_nick");
  if (!nick.empty() && nick != from) out << " (" << nick << ")";
  int type = static_cast<int>(Int(message, "msg_type"));
  // Plain text gets no label, 5 gets " notification", and a type such as 3 gets " type 3".
  if (type == kNotificationMessageType) {
    out << " notification";
  } else if (type != kTextMessageType) {
    out << " type " << type;
  }
  out << ": " << Text(message, "msg_attach");
  return out.str();
}

// A value that is not an array reads the same as an empty list. Lines are joined by line feeds
// with none after the last, so the caller ends the text.
std::string RenderMemberList(const Json::Value& list, const std::string& indent) {
  if (!list.isArray() || list.empty()) return indent + "(none)";
  std::string out;
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    if (i > 0) out += "\n";
    out += indent + RenderMember(list[i]);
  }
  return out;
}

std::string RenderMessageList(const Json::Value& list, const std::string& indent) {
  if (!list.isArray() || list.empty()) return indent + "(none)";
  std::string out;
  for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
    if (i > 0) out += "\n";
    out += indent + RenderMessage(list[i]);
  }
  return out;
}

// The remaining time is shown only while temp_mute is nonzero; a missing field counts as not
// muted.
std::string RenderMute(const Json::Value& mute) {
  if (!mute.isObject()) return "(no answer)";
  std::ostringstream out;
  out << Text(mute, "account_id");
  if (Int(mute, "temp_mute") != 0) {
    out << " muted for " << Int(mute, "temp_mute_rest_duration") << " s";
  } else {
    out << " not muted";
  }
  return out.str();
}

}  // namespace chat
