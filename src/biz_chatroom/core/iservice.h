#ifndef BIZ_CHATROOM_CORE_ISERVICE_H_
#define BIZ_CHATROOM_CORE_ISERVICE_H_

#include <any>
#include <cstdint>

#include "base/marshal/pack.h"
#include "biz_chatroom/protocol/frame_header.h"

namespace xbiz {

// What a service's OnPacket returns for one frame; the notify service logs
// the outcome of every frame it unwraps by these names.
constexpr int32_t kOnPacketSuccess = 0;
constexpr int32_t kOnPacketLinkFrameError = 1;
constexpr int32_t kOnPacketCommandNotSupport = 2;
constexpr int32_t kOnPacketLocalError = 3;

// A service of a room's core (link 1, notify 4, chatroom 13). The core owns
// its registered services and calls them on the core thread.
class IService {
 public:
  explicit IService(uint8_t service_id) : sid(service_id) {}
  IService(const IService&) = delete;
  IService& operator=(const IService&) = delete;

  // Destroys the service.
  virtual void Release() { delete this; }
  // Told once the core has stored the service; its result is what
  // RegisterService returns.
  virtual bool OnRegistered() = 0;
  virtual void OnUnregistered() = 0;
  // A frame for this service that answers no waitable request of its own.
  virtual int32_t OnPacket(LinkFrame& frame, xbase::Unpack& body) = 0;
  // The answer (or the local 408) to a waitable request this service sent;
  // `request` is the holder it gave SendWaitable. True when the answer was
  // consumed and the request is finished.
  virtual bool OnWaitablePacket(LinkFrame& frame, xbase::Unpack& body, std::any& request) = 0;
  // The outcome of a connect attempt of the room's link, passed on by the
  // link service to the service that asked for the connection (the
  // chatroom service). A success comes on the link's I/O thread.
  virtual void OnLinkResult(bool connected) {}

  const uint8_t sid;  // The service id, fixed at construction.

 protected:
  virtual ~IService() = default;
};

}  // namespace xbiz

#endif  // BIZ_CHATROOM_CORE_ISERVICE_H_
