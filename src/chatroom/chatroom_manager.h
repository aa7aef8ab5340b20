#ifndef CHATROOM_CHATROOM_MANAGER_H_
#define CHATROOM_CHATROOM_MANAGER_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/memory/weak_ptr.h"
#include "chatroom/api_callback.h"
#include "chatroom/callback_registry.h"

namespace vel_chatroom {

class GlobalThread;

// The process-wide object behind the C interface: the callback registry,
// the rooms' cores and the operations on them. Its operations run on the
// application's thread until they hand work to a room's core thread.
class ChatRoomManager : public xbase::SupportsWeakPtr<ChatRoomManager> {
 public:
  // The lazy singleton, created on first use.
  static ChatRoomManager* Get();
  // The instance, or null when none exists; never creates one.
  static ChatRoomManager* GetIfExists();

  ChatRoomManager(const ChatRoomManager&) = delete;
  ChatRoomManager& operator=(const ChatRoomManager&) = delete;
  virtual ~ChatRoomManager();

  CallbackRegistry& callbacks() { return callbacks_; }

  // Decodes the enter request and readies the room's core. On failure the
  // enter callback has reported step 1 and false is returned.
  bool PrepareEnter(int64_t room_id, const std::string& request_enter_data,
                    const std::string& enter_info);
  void StartEnter(int64_t room_id);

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

  // Clean-up steps, in the order the library's clean-up runs them.
  void DestroyAllCores();
  void CleanupTransport();
  void StopGlobalThread();

 private:
  friend struct ChatRoomManagerTraits;
  ChatRoomManager();

  // 200 logged in, 20000 no core or no chatroom service, 20001 not logged in.
  int RoomStatus(int64_t room_id) const;
  // Reports a status other than 200 to a per-call callback; true if reported.
  bool RefuseUnlessLogined(int64_t room_id, const ApiCallback& callback) const;

  // Starts the global thread if there is none; true when it runs.
  bool EnsureGlobalThread();
  bool HasGlobalThread();
  // The first enter's start-up: data folder, log, transport kit, global
  // thread and its log maintenance.
  void StartSharedMachinery(const std::string& data_folder, uint32_t log_level);

  CallbackRegistry callbacks_;
  std::mutex global_thread_lock_;  // Guards global_thread_.
  std::unique_ptr<GlobalThread> global_thread_;
  std::atomic<bool> transport_started_{false};
};

}  // namespace vel_chatroom

#endif  // CHATROOM_CHATROOM_MANAGER_H_
