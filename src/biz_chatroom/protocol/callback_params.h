#ifndef BIZ_CHATROOM_PROTOCOL_CALLBACK_PARAMS_H_
#define BIZ_CHATROOM_PROTOCOL_CALLBACK_PARAMS_H_

#include <cstdint>
#include <string>

#include "biz_chatroom/protocol/callback_types.h"
#include "biz_chatroom/protocol/property.h"

namespace xbiz {

// Records with which services and the core report to the chatroom layer.
// In memory only; handed by pointer to an AsynCallback for the call.
class IAsynCallbackParam {
 public:
  virtual ~IAsynCallbackParam() = default;
};

// error_code: 200 success, a server result, 408 a local time-out or a
// request that could not go out, 415 a login that did not start.
class ChatRoomCallbackBaseParam : public IAsynCallbackParam {
 public:
  ChatRoomCallbackBaseParam() = default;
  ChatRoomCallbackBaseParam(int64_t room_id_in, int32_t error_code_in)
      : room_id(room_id_in), error_code(error_code_in) {}

  int64_t room_id = 0;
  int32_t error_code = 0;
};

// Steps of an enter reported through EnterChatRoomParam::step.
constexpr int32_t kEnterStepLinkConnecting = 2;
constexpr int32_t kEnterStepLinkConnected = 3;  // Also: the login did not start.
constexpr int32_t kEnterStepLoginAnswered = 5;

class EnterChatRoomParam : public ChatRoomCallbackBaseParam {
 public:
  using ChatRoomCallbackBaseParam::ChatRoomCallbackBaseParam;

  Property room_info;
  Property my_info;
  int32_t step = 0;
};

class ExitChatRoomParam : public ChatRoomCallbackBaseParam {
 public:
  using ChatRoomCallbackBaseParam::ChatRoomCallbackBaseParam;

  int32_t exit_reason = 0;
};

class SendChatRoomMsgAckParam : public ChatRoomCallbackBaseParam {
 public:
  using ChatRoomCallbackBaseParam::ChatRoomCallbackBaseParam;

  Property msg;
  uint16_t ser = 0;  // Serial number of the message frame.
};

class ReceiveChatRoomMsgParam : public ChatRoomCallbackBaseParam {
 public:
  using ChatRoomCallbackBaseParam::ChatRoomCallbackBaseParam;

  Property msg;
};

class GetChatRoomInfoParam : public ChatRoomCallbackBaseParam {
 public:
  using ChatRoomCallbackBaseParam::ChatRoomCallbackBaseParam;

  Property room_info;
  ChatRoomResultCallback callback;
};

class GetMembersParam : public ChatRoomCallbackBaseParam {
 public:
  using ChatRoomCallbackBaseParam::ChatRoomCallbackBaseParam;

  PropertyList members;
  ChatRoomResultCallback callback;
};

class GetMsgHistoryParam : public ChatRoomCallbackBaseParam {
 public:
  using ChatRoomCallbackBaseParam::ChatRoomCallbackBaseParam;

  PropertyList msgs;
  ChatRoomResultCallback callback;
};

class SetMemberAttributeParam : public ChatRoomCallbackBaseParam {
 public:
  using ChatRoomCallbackBaseParam::ChatRoomCallbackBaseParam;

  Property member;
  ChatRoomResultCallback callback;
};

class KickChatRoomMemberParam : public ChatRoomCallbackBaseParam {
 public:
  using ChatRoomCallbackBaseParam::ChatRoomCallbackBaseParam;

  ChatRoomSingleResultCallback callback;
};

class CloseChatRoomParam : public ChatRoomCallbackBaseParam {
 public:
  using ChatRoomCallbackBaseParam::ChatRoomCallbackBaseParam;

  ChatRoomSingleResultCallback callback;
};

class TempMuteParam : public ChatRoomCallbackBaseParam {
 public:
  using ChatRoomCallbackBaseParam::ChatRoomCallbackBaseParam;

  std::string account_id;
  int64_t duration = 0;
  bool need_notify = false;
  std::string notify_ext;
  ChatRoomResultCallback callback;
};

// Built by the core when the link goes down.
class LinkConditionParam : public IAsynCallbackParam {
 public:
  LinkConditionParam() = default;
  explicit LinkConditionParam(int64_t room_id_in) : room_id(room_id_in) {}

  int64_t room_id = 0;
};

}  // namespace xbiz

#endif  // BIZ_CHATROOM_PROTOCOL_CALLBACK_PARAMS_H_
