#include "chatroom/chatroom_manager.h"

#include "base/lazy_singleton.h"
#include "base/callback/bind.h"
#include "base/log/log.h"
#include "base/threading/thread_manager.h"
#include "biz/network/tnet_transport.h"
#include "chatroom/environment.h"
#include "chatroom/global_thread.h"
#include "chatroom/result_codes.h"

namespace vel_chatroom {

struct ChatRoomManagerTraits {
  static ChatRoomManager* New() { return new ChatRoomManager(); }
  static void Delete(ChatRoomManager* manager) { delete manager; }
};

namespace {
using ManagerSingleton = xbase::LazySingleton<ChatRoomManager, ChatRoomManagerTraits>;
}  // namespace

ChatRoomManager* ChatRoomManager::Get() { return ManagerSingleton::Get(); }

ChatRoomManager* ChatRoomManager::GetIfExists() { return ManagerSingleton::GetIfExists(); }

ChatRoomManager::ChatRoomManager() = default;

ChatRoomManager::~ChatRoomManager() { InvalidateWeakPtrs(); }

bool ChatRoomManager::PrepareEnter(int64_t room_id, const std::string& request_enter_data,
                                   const std::string& enter_info) {
  // No enter request can be decoded until the room machinery exists.
  XLOG(xbase::kLogError, "chatroom(%lld) enter request refused", static_cast<long long>(room_id));
  callbacks_.enter.Invoke(room_id, kEnterStepPrepare, kResultNoRoom,
                          static_cast<const char*>(nullptr), static_cast<const char*>(nullptr));
  return false;
}

void ChatRoomManager::StartEnter(int64_t room_id) {}

void ChatRoomManager::Exit(int64_t room_id) {
  int status = RoomStatus(room_id);
  callbacks_.exit.Invoke(room_id, status, static_cast<int>(kExitNormal),
                         static_cast<const char*>(nullptr));
}

void ChatRoomManager::SendMessage(int64_t room_id, const std::string& text) {
  int status = RoomStatus(room_id);
  callbacks_.send_msg_ack.Invoke(room_id, status, static_cast<const char*>(nullptr),
                                 static_cast<const char*>(nullptr));
}

void ChatRoomManager::GetMembers(int64_t room_id, const std::string& parameters,
                                 const ApiCallback& callback) {
  RefuseUnlessLogined(room_id, callback);
}

void ChatRoomManager::GetMsgHistory(int64_t room_id, const std::string& parameters,
                                    const ApiCallback& callback) {
  RefuseUnlessLogined(room_id, callback);
}

void ChatRoomManager::SetMemberAttribute(int64_t room_id, const std::string& parameters,
                                         const ApiCallback& callback) {
  RefuseUnlessLogined(room_id, callback);
}

void ChatRoomManager::GetMembersByIds(int64_t room_id, const std::string& ids,
                                      const ApiCallback& callback) {
  RefuseUnlessLogined(room_id, callback);
}

void ChatRoomManager::GetRoomInfo(int64_t room_id, const ApiCallback& callback) {
  RefuseUnlessLogined(room_id, callback);
}

void ChatRoomManager::KickMember(int64_t room_id, const std::string& account_id,
                                 const std::string& notify_ext, const ApiCallback& callback) {
  RefuseUnlessLogined(room_id, callback);
}

void ChatRoomManager::TempMuteMember(int64_t room_id, const std::string& account_id,
                                     int64_t duration, bool need_notify,
                                     const std::string& notify_ext,
                                     const ApiCallback& callback) {
  RefuseUnlessLogined(room_id, callback);
}

void ChatRoomManager::DestroyAllCores() {}

void ChatRoomManager::StopGlobalThread() {
  std::unique_ptr<GlobalThread> thread;
  {
    std::lock_guard<std::mutex> hold(global_thread_lock_);
    thread = std::move(global_thread_);
  }
  // Stopped outside the lock: its last tasks may ask for the manager.
  if (thread) thread->Stop();
}

void ChatRoomManager::CleanupTransport() {
  if (transport_started_.exchange(false)) xbiz::tinynet::tnet_cleanup();
}

bool ChatRoomManager::HasGlobalThread() {
  std::lock_guard<std::mutex> hold(global_thread_lock_);
  return global_thread_ != nullptr;
}

void ChatRoomManager::StartSharedMachinery(const std::string& data_folder, uint32_t log_level) {
  ConfigureDataLocation(data_folder);
  SetupLog(log_level);
  if (!transport_started_.load()) {
    if (xbiz::tinynet::tnet_startup() == 0) {
      transport_started_ = true;
    } else {
      XLOG(xbase::kLogError, "tinyNET startup failed!!!");
    }
  }
  if (!EnsureGlobalThread()) {
    XLOG(xbase::kLogError, "chatroom global thread did not start");
    return;
  }
  TrimLogPeriodically([](std::function<void()> task, xbase::Duration delay) {
    xbase::ThreadManager::PostDelayedTask(xbase::kGlobalThreadIdentifier,
                                          xbase::Bind([task] { task(); }), delay);
  });
}

bool ChatRoomManager::EnsureGlobalThread() {
  std::lock_guard<std::mutex> hold(global_thread_lock_);
  if (global_thread_) return true;
  auto thread = std::make_unique<GlobalThread>();
  if (!thread->StartWithLoop(xbase::kLoopTypeDefault)) return false;
  global_thread_ = std::move(thread);
  return true;
}

int ChatRoomManager::RoomStatus(int64_t room_id) const {
  // Cores come into being only through an enter.
  return kResultNoRoom;
}

bool ChatRoomManager::RefuseUnlessLogined(int64_t room_id, const ApiCallback& callback) const {
  int status = RoomStatus(room_id);
  if (status == kResultSuccess) return false;
  RunApiCallback(callback, room_id, status, std::string(), std::string());
  return true;
}

}  // namespace vel_chatroom
