#ifndef CHATROOM_RESULT_CODES_H_
#define CHATROOM_RESULT_CODES_H_

namespace vel_chatroom {

// Result codes the chatroom layer reports. Never renumber: applications
// compare against them.
constexpr int kResultSuccess = 200;
constexpr int kResultTimeout = 408;
constexpr int kResultBadParameters = 414;
constexpr int kResultLinkFailed = 10001;
constexpr int kResultBadMessage = 10450;
constexpr int kResultNoRoom = 20000;
constexpr int kResultNotLogined = 20001;
constexpr int kResultBadRequestVersion = 20003;

// The enter step the chatroom layer reports itself (decoding the request);
// the services' steps 2, 3 and 5 are named with their result records.
constexpr int kEnterStepPrepare = 1;

}  // namespace vel_chatroom

#endif  // CHATROOM_RESULT_CODES_H_
