#ifndef BIZ_CHATROOM_CORE_NET_ERROR_H_
#define BIZ_CHATROOM_CORE_NET_ERROR_H_

#include <cstdint>

namespace xbiz {

// Codes the link socket reports to its callback. Never renumbered: the core
// tests "greater than kPacketError" to tell a failed connect from a lost link.
enum NetErrorType : int32_t {
  kNetOK = 0,
  kNetError = 1,        // An established link was lost.
  kPacketError = 2,
  kConnectFaild = 3,    // The connection could not be made.
  kConnectTimeout = 4,  // The connection was not established in time.
};

// The code's name as log lines write it; "NetErrorNoDefine" for any other.
const char* NetErrorName(int32_t code);

}  // namespace xbiz

#endif  // BIZ_CHATROOM_CORE_NET_ERROR_H_
