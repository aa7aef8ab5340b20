// JSON crossing the C interface. First byte even: the rest is an
// application's text given to every parser (message, query parameters, id
// list). Odd: the rest is a property map from a peer, written out as the
// room, member and message objects the application receives.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "biz_chatroom/protocol/property.h"
#include "chatroom/api_json.h"
#include "fuzz_support.h"

namespace {

using vel_fuzz::Check;

// What the library hands an application must parse as JSON again.
void CheckWritten(const Json::Value& value) {
  const std::string text = vel_chatroom::StyledJson(value);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledWriter writer;
  Check(text == writer.write(value), "written otherwise than by the styled writer");
#pragma GCC diagnostic pop
  Json::Value reread;
  Check(vel_chatroom::ParseJson(text, &reread), "written JSON does not parse");
  Check(vel_chatroom::StyledJson(reread) == text, "written JSON reads back differently");
}

void ApplicationText(const std::string& text) {
  Json::Value parsed;
  Json::Value by_reader;
  const bool parsed_ok = vel_chatroom::ParseJson(text, &parsed);
  Check(parsed_ok == vel_chatroom::ParseJsonWithReader(text, &by_reader),
        "the JSON reader decides otherwise");
  Check(!parsed_ok || (parsed == by_reader &&
                       vel_chatroom::StyledJson(parsed) == vel_chatroom::StyledJson(by_reader)),
        "the JSON reader reads otherwise");

  xbiz::Property message{{1, "kept"}, {99, "untouched"}};
  const xbiz::Property before = message;
  if (vel_chatroom::JsonToMessage(text, &message)) {
    Check(message.Get(99) == "untouched", "a message key overwrote another tag");
    CheckWritten(vel_chatroom::MessageToJson(message));
  } else {
    Check(message == before, "a refused message changed the record");
  }

  vel_chatroom::MembersQuery members;
  vel_chatroom::ParseMembersQuery(text, &members);
  vel_chatroom::HistoryQuery history;
  vel_chatroom::ParseHistoryQuery(text, &history);
  vel_chatroom::MemberAttributeQuery attribute;
  vel_chatroom::ParseMemberAttributeQuery(text, &attribute);
  std::vector<std::string> ids;
  if (vel_chatroom::ParseIdList(text, &ids)) Check(!ids.empty(), "an accepted id list is empty");
  vel_chatroom::TextToInt(text);
  vel_chatroom::TextToInt64(text);
}

void PeerRecord(const std::string& bytes) {
  xbiz::Property record;
  if (!vel_fuzz::Read(bytes, &record)) return;
  CheckWritten(vel_chatroom::RoomInfoToJson(record));
  CheckWritten(vel_chatroom::MemberToJson(record));
  CheckWritten(vel_chatroom::MessageToJson(record));
  Check(vel_chatroom::MessageToStyledJson(record) ==
            vel_chatroom::StyledJson(vel_chatroom::MessageToJson(record)),
        "a message is written otherwise than its JSON value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if ((data[0] & 1) == 0) {
    ApplicationText(rest);
  } else {
    PeerRecord(rest);
  }
  return 0;
}
