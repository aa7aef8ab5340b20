#include "chatroom/api_json.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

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

bool HasComments(const Json::Value& value) {
  return value.hasComment(Json::commentBefore) ||
         value.hasComment(Json::commentAfterOnSameLine) || value.hasComment(Json::commentAfter);
}

// The application's messages are flat objects of plain texts and small
// integers. Such an object is read here into the value the JSON reader
// would make; for anything else (escapes, nesting, other kinds of values,
// comments, a byte-order mark, text after the object, errors) this gives
// up and the reader decides.
class FlatObjectParser {
 public:
  explicit FlatObjectParser(const std::string& text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  bool Parse(Json::Value* out) {
    Json::Value object(Json::objectValue);
    SkipSpaces();
    if (!Take('{')) return false;
    SkipSpaces();
    if (!Take('}')) {
      for (;;) {
        std::string name;
        if (!ReadPlainString(&name)) return false;
        SkipSpaces();
        if (!Take(':')) return false;
        SkipSpaces();
        Json::Value member;
        if (!ReadValue(&member)) return false;
        // A repeated name keeps its last value, as with the reader.
        object[name].swap(member);
        SkipSpaces();
        if (Take('}')) break;
        if (!Take(',')) return false;
        SkipSpaces();
      }
    }
    SkipSpaces();
    if (p_ != end_) return false;
    out->swap(object);
    return true;
  }

 private:
  // Integers of up to this many digits cannot overflow 64 bits.
  static constexpr int kMaxDigits = 18;

  void SkipSpaces() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
  }
  bool Take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  // A string without escapes; its bytes as they stand.
  bool ReadPlainString(std::string* out) {
    if (!Take('"')) return false;
    const char* start = p_;
    while (p_ != end_ && *p_ != '"') {
      if (*p_ == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out->assign(start, static_cast<size_t>(p_ - start));
    ++p_;
    return true;
  }
  bool ReadValue(Json::Value* out) {
    if (p_ != end_ && *p_ == '"') {
      std::string text;
      if (!ReadPlainString(&text)) return false;
      *out = Json::Value(text);
      return true;
    }
    const bool negative = Take('-');
    int64_t magnitude = 0;
    int digits = 0;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
      if (++digits > kMaxDigits) return false;
      magnitude = magnitude * 10 + (*p_ - '0');
      ++p_;
    }
    if (digits == 0) return false;
    // A fraction or an exponent makes a real number.
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    *out = Json::Value(static_cast<Json::Int64>(negative ? -magnitude : magnitude));
    return true;
  }

  const char* p_;
  const char* const end_;
};

bool ParseFlatObject(const std::string& text, Json::Value* value) {
  return FlatObjectParser(text).Parse(value);
}

// The styled writer's layout of a flat object, built member by member: one
// member per line, indented by three spaces, "name" : value.
class FlatStyledText {
 public:
  void Add(const std::string& quoted_name, const std::string& value) {
    text_ += text_.empty() ? "{\n   " : ",\n   ";
    text_ += quoted_name;
    text_ += " : ";
    text_ += value;
  }
  std::string Finish() { return text_.empty() ? "{}\n" : std::move(text_) + "\n}\n"; }

 private:
  std::string text_;
};

bool HasNul(const char* begin, const char* end) {
  return std::memchr(begin, '\0', static_cast<size_t>(end - begin)) != nullptr;
}

// The styled writer's text of `value` when it is a flat record: a
// non-empty object of integers and of texts without NUL bytes (the quoting
// function stops at one), with no comments. False for anything else.
bool WriteFlatRecord(const Json::Value& value, std::string* out) {
  if (!value.isObject() || value.empty() || HasComments(value)) return false;
  FlatStyledText text;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const Json::Value& member = *it;
    const char* name_end = nullptr;
    const char* name = it.memberName(&name_end);
    if (HasComments(member) || HasNul(name, name_end)) return false;
    std::string shown;
    switch (member.type()) {
      case Json::intValue:
        shown = Json::valueToString(member.asLargestInt());
        break;
      case Json::uintValue:
        shown = Json::valueToString(member.asLargestUInt());
        break;
      case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (!member.getString(&begin, &end) || HasNul(begin, end)) return false;
        shown = Json::valueToQuotedString(begin);
        break;
      }
      default:
        return false;
    }
    text.Add(Json::valueToQuotedString(name), shown);
  }
  *out = text.Finish();
  return true;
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

// The fields in the order of their keys, as a JSON object holds them,
// with each key already quoted.
template <size_t N>
std::vector<std::pair<std::string, const Field*>> FieldsByKey(const Field (&fields)[N]) {
  std::vector<std::pair<std::string, const Field*>> sorted;
  for (const Field& field : fields) sorted.emplace_back(field.key, &field);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& entry : sorted) entry.first = Json::valueToQuotedString(entry.first.c_str());
  return sorted;
}

// StyledJson(RecordToJson(record, fields)) without the JSON value in
// between.
template <size_t N>
std::string RecordToStyledJson(const xbiz::Property& record, const Field (&fields)[N]) {
  // Never destroyed: room threads may still deliver while the process exits.
  static const auto& sorted =
      *new std::vector<std::pair<std::string, const Field*>>(FieldsByKey(fields));
  if (record.empty()) return "null\n";
  const xbiz::Property::Map& props = record.props();
  FlatStyledText text;
  for (const auto& entry : sorted) {
    const Field& field = *entry.second;
    auto found = props.find(field.tag);
    if (found == props.end()) continue;
    const std::string& value = found->second;
    switch (field.kind) {
      case Kind::kText:
        // The quoting function stops at a NUL byte; the writer does not.
        if (value.find('\0') != std::string::npos) return StyledJson(RecordToJson(record, fields));
        text.Add(entry.first, Json::valueToQuotedString(value.c_str()));
        break;
      case Kind::kInt:
        text.Add(entry.first, Json::valueToString(static_cast<Json::LargestInt>(TextToInt(value))));
        break;
      case Kind::kInt64:
        text.Add(entry.first,
                 Json::valueToString(static_cast<Json::LargestUInt>(
                     static_cast<Json::UInt64>(TextToInt64(value)))));
        break;
    }
  }
  return text.Finish();
}

}  // namespace

std::string MessageToStyledJson(const xbiz::Property& message) {
  return RecordToStyledJson(message, kMessageFields);
}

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
  return ParseFlatObject(text, value) || ParseJsonWithReader(text, value);
}

namespace {
Json::CharReader* NewReader() {
  Json::CharReaderBuilder builder;
  // The reader recurses once per level and throws past its limit; the
  // interface's objects are flat, so a shallow bound costs nothing.
  builder["stackLimit"] = kMaxJsonDepth;
  // Text after the value makes the whole text malformed.
  builder["failIfExtra"] = true;
  return builder.newCharReader();
}
}  // namespace

bool ParseJsonWithReader(const std::string& text, Json::Value* value) {
  // Making a reader costs twice the parse of a message; one is kept. A
  // reader is not reentrant, hence the lock.
  static std::mutex lock;
  static Json::CharReader* const reader = NewReader();
  std::string errors;
  Json::Value parsed;
  {
    std::lock_guard<std::mutex> hold(lock);
    try {
      if (!reader->parse(text.data(), text.data() + text.size(), &parsed, &errors)) return false;
    } catch (const std::exception&) {
      // Too deep (the reader's only throw), or out of memory.
      return false;
    }
  }
  *value = std::move(parsed);
  return true;
}

std::string StyledJson(const Json::Value& value) {
  // The interface's result form is exactly the styled writer's output. The
  // records it shows are flat objects of texts and numbers, written here
  // the same way at a fraction of the cost; anything else goes through the
  // writer.
  std::string text;
  if (WriteFlatRecord(value, &text)) return text;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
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
