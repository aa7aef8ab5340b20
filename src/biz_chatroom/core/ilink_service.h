#ifndef BIZ_CHATROOM_CORE_ILINK_SERVICE_H_
#define BIZ_CHATROOM_CORE_ILINK_SERVICE_H_

#include <cstdint>
#include <string>

#include "base/marshal/pack.h"
#include "biz_chatroom/core/iservice.h"
#include "biz_chatroom/core/link_socket_callback.h"
#include "biz_chatroom/protocol/frame_header.h"

namespace xbiz {

// Service 1 of a room's core: the only way the core and the other services
// reach the link. The core states what it needs of its link here; the link
// service (biz_chatroom/service/link) implements it, and the chatroom layer
// gives the core the factory that makes it. Send, SendPing and
// MarkKeyRequestSent run on the core thread; Ping is called on the link's
// I/O thread and only posts.
class ILinkService : public IService {
 public:
  ILinkService() : IService(kServiceIdLink) {}

  // Posts a heartbeat task for this room to the core thread.
  virtual void Ping() = 0;
  // Sends a heartbeat frame (sid 1, cid 2, empty body).
  virtual void SendPing() = 0;
  // Records the time a session-key request was queued.
  virtual void MarkKeyRequestSent() = 0;
  // Creates the link socket for this room.
  virtual void CreateSocket(int64_t room_id) = 0;
  // Closes the socket if there is one; returns false.
  virtual bool Disconnect() = 0;
  // Connects the socket (a new I/O thread); true.
  virtual bool Connect(const std::string& host, uint16_t port) = 0;
  // Marks the socket closed and disarms its timers.
  virtual void Shutdown() = 0;
  // Closes the socket if there is one; returns true.
  virtual bool CloseLink() = 0;
  // Sends one frame; the first of a connection becomes the session-key
  // request. False without a socket or on a closed socket.
  virtual bool Send(LinkFrame& frame, xbase::Marshallable& body) = 0;
  virtual void SetSocketCallback(ILinkSocketCallback* callback) = 0;
  virtual void ClearSocketCallback() = 0;
  // Null without a socket.
  virtual ILinkSocketCallback* GetSocketCallback() = 0;
  // Passes a connect result on to the room's chatroom service
  // (IService::OnLinkResult).
  virtual void OnLinkConnected(bool ok) = 0;

 protected:
  ~ILinkService() override = default;
};

}  // namespace xbiz

#endif  // BIZ_CHATROOM_CORE_ILINK_SERVICE_H_
