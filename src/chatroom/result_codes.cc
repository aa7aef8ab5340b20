/*
 * Turns an exit reason into a fixed text for display or logging; an unlisted reason gives
 * "undefined", so the result is never null and needs no freeing.
 */
#include "chatroom/result_codes.h"

namespace vel_chatroom {

const char* ExitReasonName(int reason) {
  switch (reason) {
    case kExitNormal: return "normal exit";
    case kExitRoomInvalid: return "room invalid";
    case kExitKickedByManager: return "kicked by manager";
    case kExitMultiSpotLogin: return "multisopt login";
    case kExitLinkError: return "link error";
    case kExitInBlacklist: return "in blacklist";
    case kExitRetry: return "retry";
    default: return "undefined";
  }
}

}  // namespace vel_chatroom
