#ifndef CHATROOM_RESULT_CODES_H_
#define CHATROOM_RESULT_CODES_H_

#include "biz_chatroom/protocol/result_codes.h"

namespace vel_chatroom {

// Result codes the chatroom layer reports. Never renumber: applications
// compare against them.
constexpr int kResultSuccess = 200;
using xbiz::kResultTimeout;
constexpr int kResultBadParameters = 414;
constexpr int kResultLinkFailed = 10001;
using xbiz::kResultUnusableMessage;
constexpr int kResultNoRoom = 20000;
constexpr int kResultNotLogined = 20001;
constexpr int kResultBadRequestVersion = 20003;

// The server's refusals of a login that the chatroom layer treats apart.
// These three are retried on the next link server: "not found", an error of
// the server, and a refusal of its chatroom service.
constexpr int kRefusalNotFound = 404;
constexpr int kRefusalServerError = 500;
constexpr int kRefusalChatRoomService = 13002;
// Reported with its own code where other final refusals become 10001.
constexpr int kRefusalKeptAsIs = 416;

// The enter step the chatroom layer reports itself (decoding the request);
// the services' steps 2, 3 and 5 are named with their result records.
constexpr int kEnterStepPrepare = 1;

}  // namespace vel_chatroom

#endif  // CHATROOM_RESULT_CODES_H_
