#ifndef BIZ_CHATROOM_CORE_LINK_SOCKET_CALLBACK_H_
#define BIZ_CHATROOM_CORE_LINK_SOCKET_CALLBACK_H_

#include <cstdint>

#include "base/marshal/pack.h"

namespace xbiz {

class InboundBacklog;

// Receiver of one link socket's events (the room's link service, which
// hands all but the last two on to the room core). The connection's
// events arrive on the link's I/O thread, its frames on the TCP client's
// thread under the socket's input lock; an implementation only reads and
// posts, and never sends from OnReceivePacket or OnPacketError. Codes are
// NetErrorType values (biz_chatroom/core/net_error.h).
class ILinkSocketCallback {
 public:
  // The connection is established (for a proxy: its handshake is done).
  virtual void OnConnected(int32_t code) = 0;
  // The connection failed, timed out or was lost.
  virtual void OnDisConnected(int32_t code) = 0;
  // One whole frame, length prefix included. A std::exception thrown here
  // is a packet error: the frame is dropped, OnPacketError follows and the
  // link is closed (OnDisConnected with PacketError).
  virtual void OnReceivePacket(const xbase::Unpack& packet) = 0;
  virtual void OnPacketError() = 0;
  // The frames handed over and not yet handled; while it is above its
  // bound the link stops reading. Null: no bound. Lives as long as the
  // callback.
  virtual InboundBacklog* inbound_backlog() { return nullptr; }
  // The link has been idle: a heartbeat is due. On the I/O thread; only
  // posts.
  virtual void OnHeartbeatDue() {}
  // The connection's session-key request was queued. On the thread that
  // sent its frame, after the send lock is let go.
  virtual void OnKeyRequestSent() {}

  virtual ~ILinkSocketCallback() = default;
};

}  // namespace xbiz

#endif  // BIZ_CHATROOM_CORE_LINK_SOCKET_CALLBACK_H_
