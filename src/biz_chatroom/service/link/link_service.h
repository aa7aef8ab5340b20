#ifndef BIZ_CHATROOM_SERVICE_LINK_LINK_SERVICE_H_
#define BIZ_CHATROOM_SERVICE_LINK_LINK_SERVICE_H_

#include <any>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/threading/thread_checker.h"
#include "biz_chatroom/core/ilink_service.h"

namespace xbiz {

class LinkSocket;

// The link service: owns the room's LinkSocket, answers the server's
// session-key answer (storing a replacement server key) and sends
// heartbeats while the room is logged in. key_request_time_ is touched on
// the core thread only. The socket reports to the service itself (for the
// heartbeat and the key request), which hands its other events on to the
// receiver the core installs.
class LinkService : public ILinkService {
 public:
  LinkService();

  // IService.
  bool OnRegistered() override;
  void OnUnregistered() override;
  int32_t OnPacket(LinkFrame& frame, xbase::Unpack& body) override;
  bool OnWaitablePacket(LinkFrame& frame, xbase::Unpack& body, std::any& request) override;

  // ILinkService.
  void Ping() override;
  void SendPing() override;
  void MarkKeyRequestSent() override;
  void CreateSocket(int64_t room_id) override;
  bool Disconnect() override;
  bool Connect(const std::string& host, uint16_t port) override;
  void Shutdown() override;
  bool CloseLink() override;
  bool Send(LinkFrame& frame, xbase::Marshallable& body) override;
  void SetSocketCallback(ILinkSocketCallback* callback) override;
  void ClearSocketCallback() override;
  ILinkSocketCallback* GetSocketCallback() override;
  void OnLinkConnected(bool ok) override;

  // Microseconds on the library clock when the outstanding session-key
  // request was queued; 0 when none is outstanding.
  uint64_t key_request_time() const { return key_request_time_; }
  LinkSocket* socket() const { return socket_.get(); }

 protected:
  // Destroys the socket (which stops its I/O thread) first.
  ~LinkService() override;

 private:
  // The socket's receiver. Its two events of the link's own are the
  // service's; the others go to the receiver set by SetSocketCallback.
  class SocketEvents : public ILinkSocketCallback {
   public:
    explicit SocketEvents(LinkService* service) : service_(service) {}
    void set_target(ILinkSocketCallback* target) { target_.store(target); }
    ILinkSocketCallback* target() const { return target_.load(); }

    void OnConnected(int32_t code) override;
    void OnDisConnected(int32_t code) override;
    void OnReceivePacket(const xbase::Unpack& packet) override;
    void OnPacketError() override;
    InboundBacklog* inbound_backlog() override;
    void OnHeartbeatDue() override { service_->Ping(); }
    void OnKeyRequestSent() override { service_->MarkKeyRequestSent(); }

   private:
    LinkService* const service_;
    std::atomic<ILinkSocketCallback*> target_{nullptr};
  };

  void HandleSessionKeyAnswer(const LinkFrame& frame, xbase::Unpack& body);

  SocketEvents events_{this};
  std::unique_ptr<LinkSocket> socket_;
  uint64_t key_request_time_ = 0;
  int64_t room_id_ = 0;
  xbase::ThreadChecker core_checker_;
};

}  // namespace xbiz

#endif  // BIZ_CHATROOM_SERVICE_LINK_LINK_SERVICE_H_
