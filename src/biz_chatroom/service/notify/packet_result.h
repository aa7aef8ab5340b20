#ifndef BIZ_CHATROOM_SERVICE_NOTIFY_PACKET_RESULT_H_
#define BIZ_CHATROOM_SERVICE_NOTIFY_PACKET_RESULT_H_

#include <cstdint>

namespace xbiz {

// What a service's OnPacket returns for one frame; the notify service logs
// the outcome of every frame it unwraps by these names.
constexpr int32_t kOnPacketSuccess = 0;
constexpr int32_t kOnPacketLinkFrameError = 1;
constexpr int32_t kOnPacketCommandNotSupport = 2;
constexpr int32_t kOnPacketLocalError = 3;

}  // namespace xbiz

#endif  // BIZ_CHATROOM_SERVICE_NOTIFY_PACKET_RESULT_H_
