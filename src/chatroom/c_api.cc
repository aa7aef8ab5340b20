// The exported C functions. Each copies its texts (a null text is empty)
// and hands over to the chatroom layer; nothing throws across this line.
#include <exception>
#include <string>

#include "base/at_exit.h"
#include "base/log/log.h"
#include "base/threading/framework_thread.h"
#include "chatroom/api_callback.h"
#include "chatroom/chatroom_manager.h"
#include "chatroom/library.h"
#include "chatroom/login_manager.h"
#include "vel_chatroom/vel_chatroom.h"

namespace {

using vel_chatroom::ChatRoomManager;

// The copy is made before the entry point hands over, so the application may free or reuse its
// buffer once the call returns. The null test matters because building a std::string from a null
// pointer is undefined.
std::string Text(const char* text) { return text == nullptr ? std::string() : std::string(text); }

// Entry points under way on this thread. An entry point called while
// another one runs is called from a callback that one made (step 1 of an
// enter, say).
thread_local int t_export_depth = 0;

// Raises the depth for as long as an entry point's body runs; the destructor lowers it again on a
// normal return and when an exception unwinds. Copying is deleted because a copy would lower the
// count without having raised it.
struct ExportScope {
  ExportScope() { ++t_export_depth; }
  ~ExportScope() { --t_export_depth; }
  ExportScope(const ExportScope&) = delete;
  ExportScope& operator=(const ExportScope&) = delete;
};

// True inside a callback of the library: on one of its threads, or on the
// application's thread inside another entry point.
bool InsideLibraryCallback() {
  // An application callback run from inside vel_chatroom_enter sees a depth of 1 here, and a plain
  // call from the application's thread sees 0. Work on library threads need not pass through an
  // entry point, so their depth can be 0 and the worker test has to cover them.
  return t_export_depth > 0 || xbase::FrameworkThread::CurrentThreadIsWorker();
}

// Runs an entry point's body; an escaping exception is logged, never
// passed to the application. Once the process is ending nothing runs: the
// library's threads are left to the operating system.
template <typename Body>
void Guarded(const char* name, Body body) {
  // A skipped body leaves the caller's result at its starting value, which is why
  // vel_chatroom_enter returns false once the process is ending.
  if (xbase::ProcessEnding()) return;
  ExportScope scope;
  try {
    // The body runs before Guarded returns, so the lambdas below may capture the entry point's
    // parameters and locals by reference.
    body();
  } catch (const std::exception& e) {
    XLOG(xbase::kLogError, "%s failed: %s", name, e.what());
  } catch (...) {
    XLOG(xbase::kLogError, "%s failed", name);
  }
}

}  // namespace

extern "C" {

// Like the registrations below, this replaces the earlier function and user data as one pair, and
// a null function empties the slot. The unnamed text is ignored.
void vel_chatroom_reg_enter_cb(const char*, vel_chatroom_enter_fn cb, const void* user_data) {
  Guarded("vel_chatroom_reg_enter_cb", [&] { ChatRoomManager::Get()->callbacks().enter.Set(cb, user_data); });
}

void vel_chatroom_reg_exit_cb(const char*, vel_chatroom_exit_fn cb, const void* user_data) {
  Guarded("vel_chatroom_reg_exit_cb", [&] { ChatRoomManager::Get()->callbacks().exit.Set(cb, user_data); });
}

void vel_chatroom_reg_link_condition_cb(const char*, vel_chatroom_link_condition_fn cb,
                                        const void* user_data) {
  Guarded("vel_chatroom_reg_link_condition_cb", [&] { ChatRoomManager::Get()->callbacks().link_condition.Set(cb, user_data); });
}

void vel_chatroom_reg_send_msg_arc_cb(const char*, vel_chatroom_send_msg_ack_fn cb,
                                      const void* user_data) {
  Guarded("vel_chatroom_reg_send_msg_arc_cb", [&] { ChatRoomManager::Get()->callbacks().send_msg_ack.Set(cb, user_data); });
}

void vel_chatroom_reg_receive_msg_cb(const char*, vel_chatroom_receive_msg_fn cb,
                                     const void* user_data) {
  Guarded("vel_chatroom_reg_receive_msg_cb", [&] { ChatRoomManager::Get()->callbacks().receive_msg.Set(cb, user_data); });
}

void vel_chatroom_reg_receive_notification_cb(const char*,
                                              vel_chatroom_receive_notification_fn cb,
                                              const void* user_data) {
  Guarded("vel_chatroom_reg_receive_notification_cb",
          [&] { ChatRoomManager::Get()->callbacks().receive_notification.Set(cb, user_data); });
}

void vel_chatroom_init(void) {
  Guarded("vel_chatroom_init", [] { vel_chatroom::InitLibrary(); });
}

// True means only that the room was prepared. How the login went arrives later through the enter
// callback, which can also run before this function returns.
bool vel_chatroom_enter(int64_t room_id, const char* request_enter_data, const char* enter_info) {
  bool prepared = false;
  Guarded("vel_chatroom_enter", [&] {
    ChatRoomManager* manager = ChatRoomManager::Get();
    prepared = manager->PrepareEnter(room_id, Text(request_enter_data), Text(enter_info));
    // Runs only on a prepared room, because the login it posts uses what PrepareEnter put into the
    // room's core. If it throws, `prepared` is already true and the function still returns true.
    if (prepared) manager->StartEnter(room_id);
  });
  return prepared;
}

// For a logged-in room this asks for a logout, and the exit callback follows when the result
// comes. For another room the exit callback runs before this returns.
void vel_chatroom_exit(int64_t room_id) {
  Guarded("vel_chatroom_exit", [&] { ChatRoomManager::Get()->Exit(room_id); });
}

// The callback test must stay ahead of Guarded: Guarded raises the depth itself, so the same test
// made inside its body would refuse every clean-up.
void vel_chatroom_cleanup(void) {
  // Clean-up waits for the library's threads, the one running the callback
  // among them, and frees what the callback's caller still uses. Refused,
  // it leaves everything as it was for the application's own clean-up.
  if (InsideLibraryCallback()) {
    XLOG(xbase::kLogMisuse,
         "vel_chatroom_cleanup inside a callback is ignored; call it from the application's "
         "thread");
    return;
  }
  Guarded("vel_chatroom_cleanup", [] { vel_chatroom::CleanupLibrary(); });
}

// Nothing is returned; a refused or unusable message is reported through the send acknowledgement
// callback, on the calling thread, before this returns.
void vel_chatroom_send_msg(int64_t room_id, const char* msg) {
  Guarded("vel_chatroom_send_msg",
          [&] { ChatRoomManager::Get()->SendMessage(room_id, Text(msg)); });
}

// The query functions share this shape: the unnamed text is ignored, and the function and its user
// data are bound into one per-call callback that travels with the request. When the room is not
// logged in or the parameters do not parse, that callback runs before this returns.
void vel_chatroom_get_members_online_async(int64_t room_id, const char* parameters, const char*,
                                           vel_chatroom_query_fn cb, const void* user_data) {
  Guarded("vel_chatroom_get_members_online_async", [&] {
    ChatRoomManager::Get()->GetMembers(room_id, Text(parameters),
                                       vel_chatroom::BindQueryCallback(cb, user_data));
  });
}

void vel_chatroom_get_msg_history_online_async(int64_t room_id, const char* parameters,
                                               const char*, vel_chatroom_query_fn cb,
                                               const void* user_data) {
  Guarded("vel_chatroom_get_msg_history_online_async", [&] {
    ChatRoomManager::Get()->GetMsgHistory(room_id, Text(parameters),
                                          vel_chatroom::BindQueryCallback(cb, user_data));
  });
}

void vel_chatroom_set_member_attribute_async(int64_t room_id, const char* parameters,
                                             const char*, vel_chatroom_query_fn cb,
                                             const void* user_data) {
  Guarded("vel_chatroom_set_member_attribute_async", [&] {
    ChatRoomManager::Get()->SetMemberAttribute(room_id, Text(parameters),
                                               vel_chatroom::BindQueryCallback(cb, user_data));
  });
}

void vel_chatroom_get_info_async(int64_t room_id, const char*, vel_chatroom_query_fn cb,
                                 const void* user_data) {
  Guarded("vel_chatroom_get_info_async", [&] {
    ChatRoomManager::Get()->GetRoomInfo(room_id, vel_chatroom::BindQueryCallback(cb, user_data));
  });
}

void vel_chatroom_get_members_by_ids_online_async(int64_t room_id, const char* ids, const char*,
                                                  vel_chatroom_query_fn cb,
                                                  const void* user_data) {
  Guarded("vel_chatroom_get_members_by_ids_online_async", [&] {
    ChatRoomManager::Get()->GetMembersByIds(room_id, Text(ids),
                                            vel_chatroom::BindQueryCallback(cb, user_data));
  });
}

// A kick has no result text, so it binds the acknowledgement form of callback where the queries
// bind the query form.
void vel_chatroom_kick_member_async(int64_t room_id, const char* account_id,
                                    const char* notify_ext, const char*, vel_chatroom_ack_fn cb,
                                    const void* user_data) {
  Guarded("vel_chatroom_kick_member_async", [&] {
    ChatRoomManager::Get()->KickMember(room_id, Text(account_id), Text(notify_ext),
                                       vel_chatroom::BindAckCallback(cb, user_data));
  });
}

// The setting belongs to the login manager and names no room, so it needs no entered room.
void vel_chatroom_set_proxy(int type, const char* host, int port, const char* user,
                            const char* password) {
  Guarded("vel_chatroom_set_proxy", [&] {
    vel_chatroom::LoginManager::Get()->StoreProxySetting(type, Text(host), port, Text(user),
                                                         Text(password));
  });
}

// The values come as separate arguments, not as JSON, so there is no parameter text to refuse;
// only the room's state is checked before the request goes out.
void vel_chatroom_temp_mute_member_async(int64_t room_id, const char* account_id,
                                         int64_t duration, bool need_notify,
                                         const char* notify_ext, const char*,
                                         vel_chatroom_query_fn cb, const void* user_data) {
  Guarded("vel_chatroom_temp_mute_member_async", [&] {
    ChatRoomManager::Get()->TempMuteMember(room_id, Text(account_id), duration, need_notify,
                                           Text(notify_ext),
                                           vel_chatroom::BindQueryCallback(cb, user_data));
  });
}

}  // extern "C"
