#ifndef BIZ_CHATROOM_PROTOCOL_CALLBACK_TYPES_H_
#define BIZ_CHATROOM_PROTOCOL_CALLBACK_TYPES_H_

#include <cstdint>
#include <memory>
#include <string>

#include "base/callback/callback.h"

namespace xbiz {

class IAsynCallbackParam;

// The chatroom layer's handler of a service result; the record it gets is
// valid for the call only.
using AsynCallback = xbase::Callback<void(IAsynCallbackParam*)>;

// Result callbacks that travel, in memory only, with a waiting request:
// (room id, error code, text[, text]). Kick and close carry one text.
using ChatRoomResultCallback =
    xbase::Callback<void(int64_t, int32_t, const std::unique_ptr<std::string>&,
                         const std::unique_ptr<std::string>&)>;
using ChatRoomSingleResultCallback =
    xbase::Callback<void(int64_t, int32_t, const std::unique_ptr<std::string>&)>;

}  // namespace xbiz

#endif  // BIZ_CHATROOM_PROTOCOL_CALLBACK_TYPES_H_
