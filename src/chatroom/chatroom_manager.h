#ifndef CHATROOM_CHATROOM_MANAGER_H_
#define CHATROOM_CHATROOM_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/memory/ref_ptr.h"
#include "base/memory/weak_ptr.h"
#include "chatroom/api_callback.h"
#include "chatroom/callback_registry.h"

namespace xbiz {
class IAsynCallbackParam;
class IChatRoomService;
class IVelCore;
}  // namespace xbiz

namespace vel_chatroom {

class GlobalThread;

// The process-wide object behind the C interface: the callback registry,
// entering rooms, the operations on them and the delivery of their results.
// The operations run on the application's thread until they hand work to a
// room's chatroom service; the result handlers run on the room's core (or
// link) thread.
class ChatRoomManager : public xbase::SupportsWeakPtr<ChatRoomManager> {
 public:
  // A room's status with the core and chatroom service it was read from.
  struct RoomState {
    int status = 0;  // 200 logged in, 20000 no core or service, 20001 not logged in.
    xbase::RefPtr<xbiz::IVelCore> core;
    xbiz::IChatRoomService* service = nullptr;
  };

  // The lazy singleton, created on first use.
  static ChatRoomManager* Get();
  // The instance, or null when none exists; never creates one.
  static ChatRoomManager* GetIfExists();

  ChatRoomManager(const ChatRoomManager&) = delete;
  ChatRoomManager& operator=(const ChatRoomManager&) = delete;
  virtual ~ChatRoomManager();

  CallbackRegistry& callbacks() { return callbacks_; }

  // Decodes the enter request, starts the shared machinery at the first
  // enter and readies the room's core and services. False when the request
  // cannot be used (step 1 reported with 20000) or the core is missing.
  bool PrepareEnter(int64_t room_id, const std::string& request_enter_data,
                    const std::string& enter_info);
  // Starts the login of a prepared room, or reports step 2 with its status.
  void StartEnter(int64_t room_id);
  RoomState RoomStatus(int64_t room_id);

  void Exit(int64_t room_id);
  void SendMessage(int64_t room_id, const std::string& text);

  void GetMembers(int64_t room_id, const std::string& parameters, const ApiCallback& callback);
  void GetMsgHistory(int64_t room_id, const std::string& parameters, const ApiCallback& callback);
  void SetMemberAttribute(int64_t room_id, const std::string& parameters,
                          const ApiCallback& callback);
  void GetMembersByIds(int64_t room_id, const std::string& ids, const ApiCallback& callback);
  void GetRoomInfo(int64_t room_id, const ApiCallback& callback);
  void KickMember(int64_t room_id, const std::string& account_id, const std::string& notify_ext,
                  const ApiCallback& callback);
  void TempMuteMember(int64_t room_id, const std::string& account_id, int64_t duration,
                      bool need_notify, const std::string& notify_ext,
                      const ApiCallback& callback);

  // Handlers of the chatroom service's results.
  void OnEnterResult(xbiz::IAsynCallbackParam* param);
  void OnExitResult(xbiz::IAsynCallbackParam* param);
  void OnSendAck(xbiz::IAsynCallbackParam* param);
  void OnReceiveMessage(xbiz::IAsynCallbackParam* param);
  void OnMembersResult(xbiz::IAsynCallbackParam* param);
  void OnHistoryResult(xbiz::IAsynCallbackParam* param);
  void OnMemberResult(xbiz::IAsynCallbackParam* param);
  void OnRoomInfoResult(xbiz::IAsynCallbackParam* param);
  void OnKickResult(xbiz::IAsynCallbackParam* param);
  void OnTempMuteResult(xbiz::IAsynCallbackParam* param);
  // Global thread: the left room's retired core is destroyed.
  void OnExitCleanup(int64_t room_id, int32_t core_id);

  // Whether every link server of the room is a loopback address (a local
  // server needs no network).
  bool AllLinksLocal(int64_t room_id);

  // Empties the six callback slots: the process is ending.
  void Silence();

  // Clean-up steps, in the order the library's clean-up runs them.
  void DestroyAllCores();
  void CleanupTransport();
  void StopGlobalThread();

 private:
  friend struct ChatRoomManagerTraits;
  ChatRoomManager();

  void InitCore(int64_t room_id);
  // Starts the global thread if there is none; true when it runs.
  bool EnsureGlobalThread();
  bool HasGlobalThread();
  // The first enter's start-up: data folder, log, transport kit, global
  // thread and its log maintenance.
  void StartSharedMachinery(const std::string& data_folder, uint32_t log_level);
  void ReportEnter(int64_t room_id, int step, int code, const char* result);
  void ReportLinkCondition(int64_t room_id, int condition);
  // Posts the tear-down of a retired core (core id 0: none) to the global
  // thread.
  void PostExitCleanup(int64_t room_id, int32_t core_id);
  // Reports a status other than 200 to a per-call callback; true if reported.
  bool RefuseUnlessLogined(const RoomState& state, int64_t room_id,
                           const ApiCallback& callback);
  // The room's count of 408 answers, after adding one when `add_one`.
  int32_t CountEnterTimeout(int64_t room_id, bool add_one);
  void ResetEnterTimeouts(int64_t room_id);

  CallbackRegistry callbacks_;
  std::mutex global_thread_lock_;  // Guards global_thread_.
  std::unique_ptr<GlobalThread> global_thread_;
  std::atomic<bool> transport_started_{false};
  std::mutex rooms_lock_;  // Guards enter_timeouts_ and local_rooms_.
  std::map<int64_t, int32_t> enter_timeouts_;
  std::map<int64_t, bool> local_rooms_;
  // Made once, while only one thread knows the manager: handing out weak
  // pointers later makes the flag lazily, which is not safe from the
  // several threads (application, core, global) that bind tasks to us.
  const xbase::WeakPtr<ChatRoomManager> weak_self_;
};

}  // namespace vel_chatroom

#endif  // CHATROOM_CHATROOM_MANAGER_H_
