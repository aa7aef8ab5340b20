/*
 * Maps a link result code to a static string, so a caller can log the pointer without copying or
 * freeing it.
 */
#include "biz_chatroom/core/net_error.h"

namespace xbiz {

const char* NetErrorName(int32_t code) {
  switch (code) {
    case kNetOK:
      return "NetOK";
    case kNetError:
      return "NetError";
    case kPacketError:
      return "PacketError";
    case kConnectFaild:
      return "ConnectFaild";
    case kConnectTimeout:
      return "ConnectTimeout";
  }
  return "NetErrorNoDefine";
}

}  // namespace xbiz
