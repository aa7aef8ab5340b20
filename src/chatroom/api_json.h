#ifndef CHATROOM_API_JSON_H_
#define CHATROOM_API_JSON_H_

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "biz_chatroom/protocol/property.h"

namespace vel_chatroom {

// JSON as it crosses the C interface: parsing the application's texts and
// writing results in the styled form (three-space indentation, a line feed
// at the end; JSON null as "null\n").

// Levels of nesting a text may have (the outermost value is level 1, a
// value inside it level 2, and so on).
constexpr int kMaxJsonDepth = 64;

// False when `text` is not one JSON value (text after it, other than
// spaces and comments, is refused) or nests deeper than kMaxJsonDepth.
// Never throws.
bool ParseJson(const std::string& text, Json::Value* value);
// The same through the JSON reader alone (ParseJson reads flat objects of
// plain texts and integers itself); for checks.
bool ParseJsonWithReader(const std::string& text, Json::Value* value);
std::string StyledJson(const Json::Value& value);

// Record text conversions: the leading decimal digits (optional sign) of
// `text`; no digits gives 0. Out-of-range values saturate.
int32_t TextToInt(const std::string& text);
int64_t TextToInt64(const std::string& text);

// Appends the text of every element when `text` is a JSON array.
void ParseTextArray(const std::string& text, std::vector<std::string>* texts);

// Query parameters. Each parser returns false when the text is not a JSON
// object with the required keys, or a value is of the wrong type or range.
struct MembersQuery {
  int32_t type = 0;
  int64_t offset = 0;
  int32_t limit = 0;
};
bool ParseMembersQuery(const std::string& text, MembersQuery* query);

struct HistoryQuery {
  uint64_t start = 0;
  int32_t limit = 0;
};
bool ParseHistoryQuery(const std::string& text, HistoryQuery* query);

struct MemberAttributeQuery {
  std::string account_id;
  int32_t attribute = 0;
  bool opt = false;
  std::string notify_ext;
};
bool ParseMemberAttributeQuery(const std::string& text, MemberAttributeQuery* query);

// The members-by-ids list: false when `text` is not a JSON array or the
// list is empty.
bool ParseIdList(const std::string& text, std::vector<std::string>* ids);

// Record to JSON: each listed tag the record holds becomes its key; an
// empty record gives JSON null.
Json::Value RoomInfoToJson(const xbiz::Property& room);
Json::Value MemberToJson(const xbiz::Property& member);
Json::Value MessageToJson(const xbiz::Property& message);
// StyledJson(MessageToJson(message)), written directly.
std::string MessageToStyledJson(const xbiz::Property& message);

// Stores the keys of a message object into `message`. False, leaving the
// record as it was, when the text is not a JSON object or a value has the
// wrong type or range.
bool JsonToMessage(const std::string& text, xbiz::Property* message);

// The temporary-mute result object.
Json::Value TempMuteToJson(int64_t room_id, const std::string& account_id,
                           int64_t rest_duration);

}  // namespace vel_chatroom

#endif  // CHATROOM_API_JSON_H_
