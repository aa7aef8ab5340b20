#include "chatroom/api_json.h"

#include <cctype>
#include <limits>
#include <memory>

#include <json/reader.h>
#include <json/writer.h>

namespace vel_chatroom {
namespace {

// Runs a jsoncpp conversion; a value it cannot convert makes the whole
// object invalid instead of escaping as an exception.
template <typename Read>
bool Convert(Read read) {
  try {
    read();
    return true;
  } catch (const Json::Exception&) {
    return false;
  }
}

bool HasAll(const Json::Value& object, std::initializer_list<const char*> keys) {
  if (!object.isObject()) return false;
  for (const char* key : keys) {
    if (!object.isMember(key)) return false;
  }
  return true;
}

// Leading digits with an optional sign, saturating at the type's range.
template <typename Int>
Int LeadingInteger(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  // Accumulate as a negative number so the minimum fits.
  constexpr Int kMin = std::numeric_limits<Int>::min();
  Int value = 0;
  bool saturated = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    int digit = text[i] - '0';
    if (value < (kMin + digit) / 10) {
      saturated = true;
      break;
    }
    value = value * 10 - digit;
  }
  if (negative) return saturated ? kMin : value;
  if (saturated || value == kMin) return std::numeric_limits<Int>::max();
  return -value;
}

enum class Kind { kText, kInt, kInt64 };

struct Field {
  const char* key;
  Kind kind;
  uint32_t tag;
};

const Field kRoomInfoFields[] = {
    {"id", Kind::kInt64, 1},         {"name", Kind::kText, 3},
    {"announcement", Kind::kText, 4}, {"broadcast_url", Kind::kText, 5},
    {"valid_flag", Kind::kInt, 9},    {"ext", Kind::kText, 12},
    {"creator_id", Kind::kText, 100}, {"online_count", Kind::kInt, 101},
};

const Field kMemberFields[] = {
    {"room_id", Kind::kInt64, 1},          {"account_id", Kind::kText, 2},
    {"type", Kind::kInt, 3},               {"level", Kind::kInt, 4},
    {"nick", Kind::kText, 5},              {"avatar", Kind::kText, 6},
    {"ext", Kind::kText, 7},               {"online_state", Kind::kInt, 8},
    {"guest_flag", Kind::kInt, 9},         {"enter_timetag", Kind::kInt64, 10},
    {"is_blacklist", Kind::kInt, 12},      {"is_muted", Kind::kInt, 13},
    {"valid", Kind::kInt, 14},             {"update_timetag", Kind::kInt64, 15},
    {"temp_mute", Kind::kInt, 16},         {"temp_mute_rest_duration", Kind::kInt64, 17},
};

const Field kMessageFields[] = {
    {"client_msg_id", Kind::kText, 1}, {"msg_type", Kind::kInt, 2},
    {"msg_attach", Kind::kText, 3},    {"ext", Kind::kText, 4},
    {"resend_flag", Kind::kInt, 5},    {"from_nick", Kind::kText, 7},
    {"from_avator", Kind::kText, 8},   {"from_ext", Kind::kText, 9},
    {"time", Kind::kInt64, 20},        {"from_id", Kind::kText, 21},
    {"room_id", Kind::kInt64, 22},     {"from_client_type", Kind::kInt, 23},
};

template <size_t N>
Json::Value RecordToJson(const xbiz::Property& record, const Field (&fields)[N]) {
  if (record.empty()) return Json::Value();
  Json::Value object(Json::objectValue);
  const xbiz::Property::Map& props = record.props();
  for (const Field& field : fields) {
    auto found = props.find(field.tag);
    if (found == props.end()) continue;
    const std::string& text = found->second;
    switch (field.kind) {
      case Kind::kText:
        object[field.key] = text;
        break;
      case Kind::kInt:
        object[field.key] = TextToInt(text);
        break;
      case Kind::kInt64:
        // Written unsigned: a negative value appears as itself plus 2^64.
        object[field.key] = static_cast<Json::UInt64>(TextToInt64(text));
        break;
    }
  }
  return object;
}

}  // namespace

Json::Value RoomInfoToJson(const xbiz::Property& room) {
  return RecordToJson(room, kRoomInfoFields);
}

Json::Value MemberToJson(const xbiz::Property& member) {
  return RecordToJson(member, kMemberFields);
}

Json::Value MessageToJson(const xbiz::Property& message) {
  return RecordToJson(message, kMessageFields);
}

bool JsonToMessage(const std::string& text, xbiz::Property* message) {
  Json::Value object;
  if (!ParseJson(text, &object) || !object.isObject()) return false;
  xbiz::Property read = *message;
  if (!Convert([&] {
        if (object.isMember("msg_type")) {
          read.Put(2, std::to_string(static_cast<int32_t>(object["msg_type"].asUInt())));
        }
        if (object.isMember("msg_attach")) read.Put(3, object["msg_attach"].asString());
        if (object.isMember("client_msg_id")) read.Put(1, object["client_msg_id"].asString());
        if (object.isMember("resend_flag")) {
          read.Put(5, std::to_string(static_cast<int32_t>(object["resend_flag"].asUInt())));
        }
        if (object.isMember("ext")) read.Put(4, object["ext"].asString());
      })) {
    return false;
  }
  *message = std::move(read);
  return true;
}

bool ParseJson(const std::string& text, Json::Value* value) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  Json::Value parsed;
  if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) return false;
  *value = std::move(parsed);
  return true;
}

std::string StyledJson(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // The interface's result form is exactly this writer's output.
  Json::StyledWriter writer;
  return writer.write(value);
#pragma GCC diagnostic pop
}

int32_t TextToInt(const std::string& text) { return LeadingInteger<int32_t>(text); }

int64_t TextToInt64(const std::string& text) { return LeadingInteger<int64_t>(text); }

void ParseTextArray(const std::string& text, std::vector<std::string>* texts) {
  Json::Value array;
  if (!ParseJson(text, &array) || !array.isArray()) return;
  std::vector<std::string> read;
  if (!Convert([&] {
        for (const Json::Value& element : array) read.push_back(element.asString());
      })) {
    return;
  }
  texts->insert(texts->end(), read.begin(), read.end());
}

bool ParseMembersQuery(const std::string& text, MembersQuery* query) {
  Json::Value object;
  if (!ParseJson(text, &object) || !HasAll(object, {"type", "offset", "limit"})) return false;
  MembersQuery read;
  if (!Convert([&] {
        read.type = object["type"].asInt();
        read.offset = object["offset"].asInt64();
        read.limit = object["limit"].asInt();
      })) {
    return false;
  }
  *query = read;
  return true;
}

bool ParseHistoryQuery(const std::string& text, HistoryQuery* query) {
  Json::Value object;
  if (!ParseJson(text, &object) || !HasAll(object, {"start", "limit"})) return false;
  HistoryQuery read;
  if (!Convert([&] {
        read.start = object["start"].asUInt64();
        read.limit = object["limit"].asInt();
      })) {
    return false;
  }
  *query = read;
  return true;
}

bool ParseMemberAttributeQuery(const std::string& text, MemberAttributeQuery* query) {
  Json::Value object;
  if (!ParseJson(text, &object) || !HasAll(object, {"account_id", "attribute", "opt"})) {
    return false;
  }
  MemberAttributeQuery read;
  if (!Convert([&] {
        read.account_id = object["account_id"].asString();
        read.attribute = object["attribute"].asInt();
        read.opt = object["opt"].asBool();
        if (object.isMember("notify_ext")) read.notify_ext = object["notify_ext"].asString();
      })) {
    return false;
  }
  *query = std::move(read);
  return true;
}

bool ParseIdList(const std::string& text, std::vector<std::string>* ids) {
  std::vector<std::string> read;
  ParseTextArray(text, &read);
  if (read.empty()) return false;
  *ids = std::move(read);
  return true;
}

Json::Value TempMuteToJson(int64_t room_id, const std::string& account_id,
                           int64_t rest_duration) {
  Json::Value object(Json::objectValue);
  object["room_id"] = Json::Value(static_cast<Json::Int64>(room_id));
  object["account_id"] = account_id;
  object["temp_mute"] = rest_duration > 0 ? 1 : 0;
  object["temp_mute_rest_duration"] = Json::Value(static_cast<Json::Int64>(rest_duration));
  return object;
}

}  // namespace vel_chatroom
