#ifndef CHATROOM_RESULT_CODES_H_
#define CHATROOM_RESULT_CODES_H_

namespace vel_chatroom {

// Result codes the chatroom layer reports. Never renumber: applications
// compare against them.
constexpr int kResultSuccess = 200;
constexpr int kResultTimeout = 408;
constexpr int kResultBadParameters = 414;
constexpr int kResultLoginNotStarted = 415;
constexpr int kResultLinkFailed = 10001;
constexpr int kResultBadMessage = 10450;
constexpr int kResultNoRoom = 20000;
constexpr int kResultNotLogined = 20001;
constexpr int kResultBadRequestVersion = 20003;

// Enter steps reported through the enter callback.
constexpr int kEnterStepPrepare = 1;
constexpr int kEnterStepStarted = 2;
constexpr int kEnterStepConnect = 3;
constexpr int kEnterStepLogin = 5;

}  // namespace vel_chatroom

#endif  // CHATROOM_RESULT_CODES_H_
