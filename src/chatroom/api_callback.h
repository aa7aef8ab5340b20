#ifndef CHATROOM_API_CALLBACK_H_
#define CHATROOM_API_CALLBACK_H_

#include <cstdint>
#include <string>

#include "base/callback/callback.h"
#include "vel_chatroom/vel_chatroom.h"

namespace vel_chatroom {

// A per-call result callback: (room id, code, result text, extra text).
// It wraps the application's function and user data; a null function
// makes a callback that reports nothing.
using ApiCallback =
    xbase::Callback<void(int64_t room_id, int code, const std::string& result,
                         const std::string& extra)>;

ApiCallback BindQueryCallback(vel_chatroom_query_fn fn, const void* user_data);
// The acknowledgement form has no result text; only `extra` is passed on.
ApiCallback BindAckCallback(vel_chatroom_ack_fn fn, const void* user_data);

// Runs `callback` unless it is null.
void RunApiCallback(const ApiCallback& callback, int64_t room_id, int code,
                    const std::string& result, const std::string& extra);

}  // namespace vel_chatroom

#endif  // CHATROOM_API_CALLBACK_H_
