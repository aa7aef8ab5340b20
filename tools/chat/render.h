// Readable forms of the library's callback values and JSON results.
#ifndef TOOLS_CHAT_RENDER_H_
#define TOOLS_CHAT_RENDER_H_

#include <cstdint>
#include <string>

#include <json/json.h>

namespace chat {

// Parses JSON text; false (and a null value) when it is empty or does not
// parse.
bool ParseJson(const std::string& text, Json::Value* value);

const char* CodeText(int code);
const char* EnterStepText(int step);
const char* LinkConditionText(int condition);
const char* ExitReasonText(int reason);
const char* MemberTypeText(int type);

// "HH:MM:SS.mmm" local time of a message time (milliseconds since 1970).
std::string MessageTime(int64_t ms);

std::string RenderRoomInfo(const Json::Value& info);
std::string RenderMember(const Json::Value& member);
// "[time] sender: text" (and the type when it is not a text message).
std::string RenderMessage(const Json::Value& message);
// One line per element of a JSON array, each indented; "(none)" for null.
std::string RenderMemberList(const Json::Value& list, const std::string& indent);
std::string RenderMessageList(const Json::Value& list, const std::string& indent);
std::string RenderMute(const Json::Value& mute);

}  // namespace chat

#endif  // TOOLS_CHAT_RENDER_H_
