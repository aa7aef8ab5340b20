/*
 * Adapts the application's C function pointers to one callback type: binding fixes the function
 * and user data, and running supplies the room, code and texts.
 */
#include "chatroom/api_callback.h"

#include "base/callback/bind.h"

namespace vel_chatroom {
namespace {

void CallQuery(vel_chatroom_query_fn fn, const void* user_data, int64_t room_id, int code,
               const std::string& result, const std::string& extra) {
  // The text pointers belong to the strings passed in, so the application must copy what it keeps.
  if (fn != nullptr) fn(room_id, code, result.c_str(), extra.c_str(), user_data);
}

void CallAck(vel_chatroom_ack_fn fn, const void* user_data, int64_t room_id, int code,
             const std::string& /*result*/, const std::string& extra) {
  if (fn != nullptr) fn(room_id, code, extra.c_str(), user_data);
}

}  // namespace

ApiCallback BindQueryCallback(vel_chatroom_query_fn fn, const void* user_data) {
  return xbase::Bind(&CallQuery, fn, user_data);
}

ApiCallback BindAckCallback(vel_chatroom_ack_fn fn, const void* user_data) {
  return xbase::Bind(&CallAck, fn, user_data);
}

void RunApiCallback(const ApiCallback& callback, int64_t room_id, int code,
                    const std::string& result, const std::string& extra) {
  // Catches only an unset callback; a null function is caught in CallQuery or CallAck.
  if (!callback.is_null()) callback.Run(room_id, code, result, extra);
}

}  // namespace vel_chatroom
