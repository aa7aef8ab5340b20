#ifndef BIZ_CHATROOM_SERVICE_CHATROOM_ICHATROOM_SERVICE_H_
#define BIZ_CHATROOM_SERVICE_CHATROOM_ICHATROOM_SERVICE_H_

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "biz_chatroom/core/iservice.h"
#include "biz_chatroom/protocol/callback_types.h"
#include "biz_chatroom/protocol/property.h"
#include "biz_chatroom/protocol/protocol_ids.h"

namespace xbiz {

// Why a room was left, as the service reports it in ExitChatRoomParam.
enum ChatRoomExitReason : int32_t {
  kExitReasonNormal = 0,
  kExitReasonRoomInvalid = 1,
  kExitReasonKickedByManager = 2,
  kExitReasonMultiSpotLogin = 3,
  kExitReasonLinkError = 4,
  kExitReasonInBlacklist = 5,
  kExitReasonRetry = 1000,
};
// "normal exit", ..., "retry"; "undefined" for any other value.
const char* ChatRoomExitReasonName(int32_t reason);

// Members online query, as the chatroom layer reads it.
struct ChatRoomGetMembersParameters {
  int32_t type = 0;
  int64_t offset = 0;
  int32_t limit = 0;
};

// Member attribute change, as the chatroom layer reads it.
struct ChatRoomSetMemberAttributeParameters {
  std::string account_id;
  int32_t attribute = 0;
  bool opt = false;
  int32_t reserved = 0;  // Always 0.
  std::string notify_ext;
};

// Service 13 of a room's core: login and exit, messages and the room
// operations.
//
// Threads: Init, PostLogin, Logout, the public room operations and the
// callback setters are called on the chatroom layer's threads and only
// store or post; OnLinkResult(true) comes on the link's I/O thread and only
// reports and posts; everything else runs on the core thread
// (10000 + core id). Every posted step is bound to a weak pointer of the
// service and skipped once the service is gone.
//
// Every request operation takes the chatroom layer's `handler`, which gets
// the operation's parameter record on the core thread, and the result
// `callback` that travels with the request and is copied into the record.
class IChatRoomService : public IService {
 public:
  IChatRoomService() : IService(kServiceIdChatRoom) {}

  // Stores the room, the login map and the link servers (the list three
  // times over), and gives the core its resend give-up handler.
  virtual void Init(int64_t room_id, int32_t core_id, const Property& login,
                    const std::list<std::string>& links, const std::string& key_1000) = 0;
  // Drops the link server address tried next, if any.
  virtual void DropHeadLink() = 0;
  virtual bool HasLinks() = 0;
  // Posts Login to the core thread.
  virtual void PostLogin() = 0;
  // Core thread: connects to the head address, by the core's login state.
  virtual void Login() = 0;
  // The outcome of a connect attempt (see the class comment for threads).
  void OnLinkResult(bool connected) override = 0;
  // Core thread: sends the login request (a waitable request).
  virtual void SendLoginRequest() = 0;
  // Posts DoLogout to the core thread.
  virtual void Logout() = 0;
  // Answers every message still waiting for its acknowledgement with
  // `code`, on the calling thread: the room is left before they can be
  // answered otherwise.
  virtual void FailUnansweredMessages(int32_t code) = 0;
  virtual void DoLogout() = 0;

  // Room operations: each public call posts the step after it, but
  // SendMessage, which takes its step on the caller's thread.
  virtual void SendMessage(const Property& msg) = 0;
  virtual void DoSendMessage(const Property& msg) = 0;
  virtual void GetMembers(const ChatRoomGetMembersParameters& parameters,
                          const AsynCallback& handler, const ChatRoomResultCallback& callback) = 0;
  virtual void DoGetMembers(const ChatRoomGetMembersParameters& parameters,
                            const AsynCallback& handler,
                            const ChatRoomResultCallback& callback) = 0;
  virtual void GetMsgHistory(uint64_t start, int32_t limit, const AsynCallback& handler,
                             const ChatRoomResultCallback& callback) = 0;
  virtual void DoGetMsgHistory(uint64_t start, int32_t limit, const AsynCallback& handler,
                               const ChatRoomResultCallback& callback) = 0;
  virtual void SetMemberAttribute(const ChatRoomSetMemberAttributeParameters& parameters,
                                  const AsynCallback& handler,
                                  const ChatRoomResultCallback& callback) = 0;
  virtual void DoSetMemberAttribute(const ChatRoomSetMemberAttributeParameters& parameters,
                                    const AsynCallback& handler,
                                    const ChatRoomResultCallback& callback) = 0;
  virtual void CloseRoom(const std::string& text, const AsynCallback& handler,
                         const ChatRoomSingleResultCallback& callback) = 0;
  virtual void DoCloseRoom(const std::string& text, const AsynCallback& handler,
                           const ChatRoomSingleResultCallback& callback) = 0;
  virtual void GetRoomInfo(const AsynCallback& handler,
                           const ChatRoomResultCallback& callback) = 0;
  virtual void DoGetRoomInfo(const AsynCallback& handler,
                             const ChatRoomResultCallback& callback) = 0;
  virtual void GetMembersByIds(const std::list<std::string>& ids, const AsynCallback& handler,
                               const ChatRoomResultCallback& callback) = 0;
  virtual void DoGetMembersByIds(const std::list<std::string>& ids, const AsynCallback& handler,
                                 const ChatRoomResultCallback& callback) = 0;
  virtual void KickMember(const std::string& account_id, const std::string& notify_ext,
                          const AsynCallback& handler,
                          const ChatRoomSingleResultCallback& callback) = 0;
  virtual void DoKickMember(const std::string& account_id, const std::string& notify_ext,
                            const AsynCallback& handler,
                            const ChatRoomSingleResultCallback& callback) = 0;
  virtual void TempMuteMember(const std::string& account_id, uint64_t duration, bool need_notify,
                              const std::string& notify_ext, const AsynCallback& handler,
                              const ChatRoomResultCallback& callback) = 0;
  virtual void DoTempMuteMember(const std::string& account_id, uint64_t duration,
                                bool need_notify, const std::string& notify_ext,
                                const AsynCallback& handler,
                                const ChatRoomResultCallback& callback) = 0;

  // Core thread: the resend queue gave up on these message serials.
  virtual void OnResendGiveUp(const std::vector<uint16_t>& serials) = 0;

  // The chatroom layer's result handlers; an empty one is skipped.
  // SendChatRoomMsgAckParam.
  virtual void SetSendAckCallback(const AsynCallback& callback) = 0;
  // ReceiveChatRoomMsgParam.
  virtual void SetReceiveCallback(const AsynCallback& callback) = 0;
  // EnterChatRoomParam, steps 2, 3 and 5.
  virtual void SetEnterCallback(const AsynCallback& callback) = 0;
  // ExitChatRoomParam.
  virtual void SetExitCallback(const AsynCallback& callback) = 0;

 protected:
  ~IChatRoomService() override = default;
};

}  // namespace xbiz

#endif  // BIZ_CHATROOM_SERVICE_CHATROOM_ICHATROOM_SERVICE_H_
