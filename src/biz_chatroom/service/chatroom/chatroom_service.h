#ifndef BIZ_CHATROOM_SERVICE_CHATROOM_CHATROOM_SERVICE_H_
#define BIZ_CHATROOM_SERVICE_CHATROOM_CHATROOM_SERVICE_H_

#include <any>
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/callback/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/memory/weak_ptr.h"
#include "base/synchronization/lock.h"
#include "base/threading/thread_checker.h"
#include "biz_chatroom/core/ivel_core.h"
#include "biz_chatroom/protocol/callback_params.h"
#include "biz_chatroom/service/chatroom/ichatroom_service.h"

namespace xbiz {

// Result of a login that could not start (no address left, or kicked).
constexpr int32_t kResultLoginNotStarted = 415;

// Time-outs of the service's waitable requests, in seconds.
constexpr int32_t kLoginTimeoutSeconds = 15;
constexpr int32_t kOperationTimeoutSeconds = 10;
// A login postponed by the chatroom layer is looked at again this late.
constexpr int64_t kPostponedLoginRetryMs = 2000;
// Each address of the enter data is tried this many times over.
constexpr int kLinkListRounds = 3;

// What the service keeps with a waitable request: the request record (its
// result callback inside) and the chatroom layer's handler. Empty for the
// login request.
struct ChatRoomWaitable {
  std::shared_ptr<xbase::Marshallable> request;
  AsynCallback handler;
};

// The room's chatroom service (see IChatRoomService for the threads). The
// core is looked up in the core registry whenever it is needed; the
// service holds no pointer to it.
class ChatRoomService : public IChatRoomService, public xbase::SupportsWeakPtr<ChatRoomService> {
 public:
  ChatRoomService();

  // IService.
  bool OnRegistered() override { return true; }
  void OnUnregistered() override {}
  int32_t OnPacket(LinkFrame& frame, xbase::Unpack& body) override;
  bool OnWaitablePacket(LinkFrame& frame, xbase::Unpack& body, std::any& request) override;

  // IChatRoomService: login and exit.
  void Init(int64_t room_id, int32_t core_id, const Property& login,
            const std::list<std::string>& links, const std::string& key_1000) override;
  void DropHeadLink() override;
  bool HasLinks() override;
  void PostLogin() override;
  void Login() override;
  void OnLinkResult(bool connected) override;
  void SendLoginRequest() override;
  void Logout() override;
  void DoLogout() override;

  // IChatRoomService: messages and room operations.
  void SendMessage(const Property& msg) override;
  void DoSendMessage(const Property& msg) override;
  // After a login: the failed connects before it are behind the room, and
  // the next outage has every round of the list again.
  void RefillLinks();
  void FailUnansweredMessages(int32_t code) override;
  // DoSendMessage of a message handed to the core thread.
  void SendQueuedMessage(const Property& msg);
  // The step itself, with the room's core already found.
  void SendWithCore(IVelCore* core, const Property& msg);
  void GetMembers(const ChatRoomGetMembersParameters& parameters, const AsynCallback& handler,
                  const ChatRoomResultCallback& callback) override;
  void DoGetMembers(const ChatRoomGetMembersParameters& parameters, const AsynCallback& handler,
                    const ChatRoomResultCallback& callback) override;
  void GetMsgHistory(uint64_t start, int32_t limit, const AsynCallback& handler,
                     const ChatRoomResultCallback& callback) override;
  void DoGetMsgHistory(uint64_t start, int32_t limit, const AsynCallback& handler,
                       const ChatRoomResultCallback& callback) override;
  void SetMemberAttribute(const ChatRoomSetMemberAttributeParameters& parameters,
                          const AsynCallback& handler,
                          const ChatRoomResultCallback& callback) override;
  void DoSetMemberAttribute(const ChatRoomSetMemberAttributeParameters& parameters,
                            const AsynCallback& handler,
                            const ChatRoomResultCallback& callback) override;
  void CloseRoom(const std::string& text, const AsynCallback& handler,
                 const ChatRoomSingleResultCallback& callback) override;
  void DoCloseRoom(const std::string& text, const AsynCallback& handler,
                   const ChatRoomSingleResultCallback& callback) override;
  void GetRoomInfo(const AsynCallback& handler, const ChatRoomResultCallback& callback) override;
  void DoGetRoomInfo(const AsynCallback& handler, const ChatRoomResultCallback& callback) override;
  void GetMembersByIds(const std::list<std::string>& ids, const AsynCallback& handler,
                       const ChatRoomResultCallback& callback) override;
  void DoGetMembersByIds(const std::list<std::string>& ids, const AsynCallback& handler,
                         const ChatRoomResultCallback& callback) override;
  void KickMember(const std::string& account_id, const std::string& notify_ext,
                  const AsynCallback& handler,
                  const ChatRoomSingleResultCallback& callback) override;
  void DoKickMember(const std::string& account_id, const std::string& notify_ext,
                    const AsynCallback& handler,
                    const ChatRoomSingleResultCallback& callback) override;
  void TempMuteMember(const std::string& account_id, uint64_t duration, bool need_notify,
                      const std::string& notify_ext, const AsynCallback& handler,
                      const ChatRoomResultCallback& callback) override;
  void DoTempMuteMember(const std::string& account_id, uint64_t duration, bool need_notify,
                        const std::string& notify_ext, const AsynCallback& handler,
                        const ChatRoomResultCallback& callback) override;
  void OnResendGiveUp(const std::vector<uint16_t>& serials) override;

  void SetSendAckCallback(const AsynCallback& callback) override;
  void SetReceiveCallback(const AsynCallback& callback) override;
  void SetEnterCallback(const AsynCallback& callback) override;
  void SetExitCallback(const AsynCallback& callback) override;

  // For tests and diagnostics: the addresses still to try, head first.
  std::list<std::string> links();
  size_t pending_message_count() {
    xbase::AutoLock hold(pending_lock_);
    return pending_msg_ids_.size();
  }

 protected:
  ~ChatRoomService() override;

 private:
  // Incoming frames that answer no request, one function per command.
  int32_t OnKicked(LinkFrame& frame, xbase::Unpack& body);
  int32_t OnLogoutAnswer(LinkFrame& frame);
  int32_t OnMessageAck(LinkFrame& frame, xbase::Unpack& body);
  int32_t OnReceiveMessage(LinkFrame& frame, xbase::Unpack& body);

  // Answers of waitable requests, one function per command.
  void OnLoginAnswer(LinkFrame& frame, xbase::Unpack& body);
  void OnMembersAnswer(LinkFrame& frame, xbase::Unpack& body, const ChatRoomWaitable& kept);
  void OnMsgHistoryAnswer(LinkFrame& frame, xbase::Unpack& body, const ChatRoomWaitable& kept);
  void OnSetMemberAttributeAnswer(LinkFrame& frame, xbase::Unpack& body,
                                  const ChatRoomWaitable& kept);
  void OnCloseRoomAnswer(LinkFrame& frame, const ChatRoomWaitable& kept);
  void OnRoomInfoAnswer(LinkFrame& frame, xbase::Unpack& body, const ChatRoomWaitable& kept);
  void OnKickMemberAnswer(LinkFrame& frame, const ChatRoomWaitable& kept);
  void OnTempMuteAnswer(LinkFrame& frame, xbase::Unpack& body, const ChatRoomWaitable& kept);

  // Sends one request record as a waitable request (operation time-out).
  void SendRequest(uint8_t cid, std::shared_ptr<xbase::Marshallable> record,
                   const AsynCallback& handler);
  // Reports an acknowledgement (or a give-up) and forgets its message.
  void ReportAck(SendChatRoomMsgAckParam* param);
  void ReportEnter(int32_t error_code, int32_t step);
  void ReportEnter(EnterChatRoomParam* param);
  void ReportExit(int32_t error_code, int32_t reason);
  // Copies the callback under the lock and runs it outside.
  void RunCallback(const AsynCallback& slot, IAsynCallbackParam* param);

  xbase::RefPtr<IVelCore> FindCore();
  // Posts to the core thread, after `delay_ms` when positive.
  void PostToCore(xbase::Closure closure, int64_t delay_ms = 0);

  int64_t room_id();
  int32_t core_id();

  // Guards room_id_, core_id_, login_, the three texts and links_: Init
  // may run again (a room entered anew) while the core thread reads them.
  xbase::Lock lock_;
  int64_t room_id_ = 0;
  int32_t core_id_ = 0;
  Property login_;
  std::string login_tag2_;
  std::string key_1000_;
  std::string login_tag1_;
  std::list<std::string> links_;
  // The enter data's addresses: each login that succeeds gives the room a
  // fresh list of them, so that every later outage has all its rounds.
  std::list<std::string> configured_links_;

  // Guards pending_msg_ids_: messages are sent on the application's
  // threads and answered on the core thread.
  xbase::Lock pending_lock_;
  // Messages handed to the core thread and not yet sent: later ones follow
  // them there, so that they keep their order.
  std::atomic<int32_t> queued_sends_{0};
  std::map<uint16_t, std::string> pending_msg_ids_;

  // Guards the four callbacks: they are set on the chatroom layer's thread
  // and read on the core and I/O threads.
  xbase::Lock callback_lock_;
  AsynCallback send_ack_callback_;
  AsynCallback receive_callback_;
  AsynCallback enter_callback_;
  AsynCallback exit_callback_;

  // The core thread, bound by the first core-thread step.
  xbase::ThreadChecker core_checker_;

  // Made once at construction, so that posting from any thread only copies
  // it; dies before the weak-pointer owner.
  xbase::WeakPtr<ChatRoomService> weak_self_;
};

}  // namespace xbiz

#endif  // BIZ_CHATROOM_SERVICE_CHATROOM_CHATROOM_SERVICE_H_
