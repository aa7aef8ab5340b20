#ifndef BIZ_CHATROOM_CORE_IVEL_CORE_H_
#define BIZ_CHATROOM_CORE_IVEL_CORE_H_

#include <any>
#include <cstdint>
#include <functional>
#include <string>

#include "base/marshal/pack.h"
#include "base/memory/ref_count.h"
#include "biz_chatroom/protocol/callback_types.h"
#include "biz_chatroom/protocol/frame_header.h"
#include "biz_chatroom/protocol/result_codes.h"

namespace xbiz {

class IService;
class ResendableRequest;
class VelTask;

// Login states of a room (GetLoginState / SetLoginState).
constexpr int32_t kLoginStateUnLogined = 0;
constexpr int32_t kLoginStateLogining = 1;
constexpr int32_t kLoginStateLogined = 2;
constexpr int32_t kLoginStateKicked = 3;
// Stored by the chatroom service after a kick for a login elsewhere.
constexpr int32_t kLoginStateKickedElsewhere = 4;
// Stored by the chatroom layer while the room is being left.
constexpr int32_t kLoginStateLeaving = 5;
// "UnLogined", "Logining", "Logined", "Kicked"; "UnDefined" for any other.
const char* LoginStateName(int32_t state);

// Work run once the room is logged in, or after about 30 seconds anyway
// (IVelCore::Login). Owned by the core from then on.
class LoginContext {
 public:
  virtual ~LoginContext() = default;
  virtual void Run() = 0;
};

// One room's core: its thread, services, login state, serial numbers,
// waitable requests and resend queue. Cores are shared between threads by
// reference (the core registry hands out RefPtr<IVelCore>); a core stays
// alive while anyone holds it, and Destroy() tears it down for everyone.
//
// Threads: services, tasks, the waitable table and dispatch run on the core
// thread; the accessors guarded by the core's lock (ids, uid) and the atomic
// flags may be used from any thread.
class IVelCore : public xbase::ThreadSafeRefCount {
 public:
  // Stops the timers on the core thread, stops the thread (waiting for it),
  // releases every service and removes the core from the core registry.
  // Called by the owner on another thread, before it drops its references;
  // never on the core thread, and never while holding the core registry's
  // lock (the threads it waits for look cores up). A second call does
  // nothing. The object stays valid for every holder of a reference.
  virtual void Destroy() = 0;
  // Takes ownership. A service whose id is taken is released at once and
  // true returned; otherwise the service's OnRegistered decides.
  virtual bool RegisterService(IService* service) = 0;
  virtual void UnregisterService(IService* service) = 0;
  virtual IService* GetService(uint16_t service_id) = 0;
  // Takes ownership; the task is destroyed unrun when the thread is gone.
  virtual void PostTask(VelTask* task) = 0;
  virtual void Login(LoginContext* context) = 0;
  virtual void PostDelayedTask(VelTask* task, int64_t delay_ms) = 0;
  // Asks the link service to close its socket.
  virtual void Disconnect() = 0;
  virtual bool IsStopping() = 0;
  // Leaves the room: releases the services and resets the serial, login
  // state, flags and user directory.
  virtual void Reset() = 0;
  virtual void DestroyLinkService() = 0;
  virtual void CreateLinkService() = 0;
  virtual int32_t GetCoreId() = 0;
  virtual void SetUid(const std::string& uid) = 0;
  virtual std::string GetUid() = 0;
  virtual void ClearUid() = 0;
  virtual void SetRoomId(int64_t room_id) = 0;
  virtual int64_t GetRoomId() = 0;
  virtual void ResetRoomId() = 0;
  // The app data directory + lowercase hex MD5 of the uid + separator;
  // empty while the uid is empty.
  virtual std::string GetUserDirectory() = 0;
  virtual void SetAppDataDirectory(const std::string& directory) = 0;
  // Gives the frame the next serial (1 to 65535, then 1 again) and sends it
  // through the link service, unless the room is not logged in and the
  // frame is not the login request. Returns the serial given.
  virtual uint16_t Send(LinkFrame& frame, xbase::Marshallable& body) = 0;
  // Send from any thread, with `note` run on the serial before a byte is
  // written: what the answer needs is then in place before it can come.
  virtual uint16_t SendNoted(LinkFrame& frame, xbase::Marshallable& body,
                             const std::function<void(uint16_t)>& note) = 0;
  // Whether a message is better sent by the core thread than on the
  // caller's: received frames wait for it, so it is at work and sends the
  // message in that turn, with others close by, without a wake-up.
  virtual bool PrefersCoreThreadSend() = 0;
  // Sends and records the request until its answer arrives (or 408 after
  // `timeout_seconds`, examined every 5 s). Not sendable: the service's
  // OnWaitablePacket gets 408 at once. Core thread.
  virtual void SendWaitable(LinkFrame& frame, xbase::Marshallable& body, std::any request,
                            int32_t timeout_seconds) = 0;
  // The answer path: hands the frame to the service that sent the request
  // with the same serial. True when that service consumed it. Core thread.
  virtual bool CompleteWaitable(LinkFrame& frame, xbase::Unpack& body) = 0;
  virtual void SetLoginState(int32_t state) = 0;
  virtual int32_t GetLoginState() = 0;
  virtual void SetAutoRelogin(bool auto_relogin) = 0;
  virtual bool GetAutoRelogin() = 0;
  virtual bool GetDisconnectHandled() = 0;
  virtual void SetDisconnectHandled(bool handled) = 0;
  // Called on the core thread with a LinkConditionParam when the link is lost.
  virtual void SetDisconnectCallback(const AsynCallback& callback) = 0;
  // Called on the core thread with a ResendTimeoutParam.
  virtual void SetResendTimeoutCallback(const AsynCallback& callback) = 0;
  // The link service's send, unchanged: no serial, no login gate. False
  // when there is no link service or it did not send.
  virtual bool SendDirect(LinkFrame& frame, xbase::Marshallable& body) = 0;
  // Resend queue operations (the queue takes ownership of `request`).
  virtual void AddResendable(ResendableRequest* request) = 0;
  virtual void RemoveResendable(uint16_t serial) = 0;
  virtual void ResendAll() = 0;
  // Stops the waitable check and the resend tick. Core thread.
  virtual void StopTimers() = 0;

 protected:
  ~IVelCore() override = default;
};

}  // namespace xbiz

#endif  // BIZ_CHATROOM_CORE_IVEL_CORE_H_
