#ifndef BIZ_CHATROOM_CORE_VEL_CORE_IMPL_H_
#define BIZ_CHATROOM_CORE_VEL_CORE_IMPL_H_

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/threading/thread_checker.h"
#include "base/synchronization/lock.h"
#include "base/threading/framework_thread.h"
#include "base/timer.h"
#include "biz_chatroom/core/inbound_backlog.h"
#include "biz_chatroom/core/ivel_core.h"
#include "biz_chatroom/core/link_socket_callback.h"
#include "biz_chatroom/core/resend_queue.h"

namespace xbiz {

class ILinkService;

// How often waitable requests are examined for their time-out.
constexpr int64_t kWaitableCheckSeconds = 5;

// The room core: a framework thread ("VEL_Room", identifier 10000 + core
// id) that owns the room's services and is the link socket's callback.
//
// Threads: the services, tasks, waitable table, timers and dispatch belong
// to the core thread. The link socket calls the ILinkSocketCallback
// operations on its I/O thread (frames on the TCP client's thread); they
// only read and post. Ids, uid and room
// id (under lock_), the flags and login state (atomic), the service
// registry (under services_lock_) and the resend queue (its own lock) may
// be used from any thread. SendNoted may be called from any thread: it
// sends on the caller's thread, so that a message goes out without waking
// the core thread. Destroy belongs to the owner's thread.
//
// Reference counted (IVelCore): made with `new`, held by RefPtr. The owner
// calls Destroy before it drops its references, so the last release never
// happens on the core thread while the thread still runs.
class VelCore_Impl : public IVelCore, public ILinkSocketCallback, public xbase::FrameworkThread {
 public:
  // Makes the link service CreateLinkService registers. The chatroom layer
  // installs the real one before its first room; tests install fakes.
  // Without a factory (or when it gives null) a core gets no link service.
  using LinkServiceFactory = std::function<ILinkService*()>;
  static void SetLinkServiceFactory(LinkServiceFactory factory);

  explicit VelCore_Impl(int32_t core_id);

  // Starts the core thread with its default loop.
  bool Start();

  // IVelCore.
  void Destroy() override;
  bool RegisterService(IService* service) override;
  void UnregisterService(IService* service) override;
  IService* GetService(uint16_t service_id) override;
  void PostTask(VelTask* task) override;
  void Login(LoginContext* context) override;
  void PostDelayedTask(VelTask* task, int64_t delay_ms) override;
  void Disconnect() override;
  bool IsStopping() override;
  void Reset() override;
  void DestroyLinkService() override;
  void CreateLinkService() override;
  int32_t GetCoreId() override;
  void SetUid(const std::string& uid) override;
  std::string GetUid() override;
  void ClearUid() override;
  void SetRoomId(int64_t room_id) override;
  int64_t GetRoomId() override;
  void ResetRoomId() override;
  std::string GetUserDirectory() override;
  void SetAppDataDirectory(const std::string& directory) override;
  uint16_t Send(LinkFrame& frame, xbase::Marshallable& body) override;
  uint16_t SendNoted(LinkFrame& frame, xbase::Marshallable& body,
                     const std::function<void(uint16_t)>& note) override;
  bool PrefersCoreThreadSend() override { return inbound_->frames() != 0; }
  // Starts the resend tick; on the core thread.
  void ArmResendTick() { resend_queue_.Arm(); }
  void SendWaitable(LinkFrame& frame, xbase::Marshallable& body, std::any request,
                    int32_t timeout_seconds) override;
  bool CompleteWaitable(LinkFrame& frame, xbase::Unpack& body) override;
  void SetLoginState(int32_t state) override;
  int32_t GetLoginState() override;
  void SetAutoRelogin(bool auto_relogin) override;
  bool GetAutoRelogin() override;
  bool GetDisconnectHandled() override;
  void SetDisconnectHandled(bool handled) override;
  void SetDisconnectCallback(const AsynCallback& callback) override;
  void SetResendTimeoutCallback(const AsynCallback& callback) override;
  bool SendDirect(LinkFrame& frame, xbase::Marshallable& body) override;
  void AddResendable(ResendableRequest* request) override;
  void RemoveResendable(uint16_t serial) override;
  void ResendAll() override;
  void StopTimers() override;

  // ILinkSocketCallback (the link's I/O thread; frames on the TCP
  // client's thread).
  void OnConnected(int32_t code) override;
  void OnDisConnected(int32_t code) override;
  // Raises NException for a frame it cannot read (a header too short, a
  // body that does not inflate): a packet error, never dispatched.
  void OnReceivePacket(const xbase::Unpack& packet) override;
  void OnPacketError() override;
  InboundBacklog* inbound_backlog() override { return inbound_.get(); }

  // The disconnect step of DisConnectTask (core thread).
  void HandleDisconnect(int32_t code);
  // Answers every waitable request with 408 and empties the table.
  void FailAllWaitables();
  // Drops the waitable check timer (core thread).
  void DropWaitableTimer() { waitable_timer_.reset(); }
  bool RunsOnCoreThread() const;

  size_t waitable_count() const { return waitables_.size(); }
  ResendableRequestQueue& resend_queue() { return resend_queue_; }

 protected:
  ~VelCore_Impl() override;

  // FrameworkThread: register and unregister 10000 + core id.
  void Init() override;
  void CleanUp() override;

 private:
  struct WaitableRequest {
    LinkFrame frame;
    int64_t sent_seconds = 0;  // Seconds since 1970, library clock.
    std::any request;
    int32_t timeout_seconds = 0;
  };

  // Whether a frame may go out in the current login state; logs the
  // warning when not.
  bool CanSend(const LinkFrame& frame);
  ILinkService* link_service();
  // Takes the link service and every service out of the registry, after
  // closing the link; the caller releases what it gets.
  std::vector<IService*> TakeServices();
  // Releases services now (thread stopped) or on the core thread.
  void ReleaseServices(std::vector<IService*> services, bool drop_timer);
  void CheckWaitables();
  // The 408 answer of a request, given to its service; logs what it throws.
  void OfferTimeout(LinkFrame& answer);
  // Through the thread registry; false (the task destroyed) when the thread
  // is not running.
  bool PostToCore(VelTask* task, int64_t delay_ms);

  const int32_t core_id_;

  xbase::Lock lock_;  // Guards uid_, room_id_, app_data_directory_, user_directory_.
  std::string uid_;
  int64_t room_id_ = -1;
  std::string app_data_directory_;
  std::string user_directory_;

  // Guards services_ and link_service_ (read by the link's threads and the
  // chatroom layer). Never held while a service is called.
  xbase::Lock services_lock_;
  std::map<uint16_t, IService*> services_;
  ILinkService* link_service_ = nullptr;
  // Held shared by a send from another thread while it uses the link
  // service; taken alone, once link_service_ is cleared, before the link
  // service is let go, so that no such send still uses it.
  std::shared_mutex link_gate_;

  std::atomic<uint16_t> serial_{0};
  std::atomic<int32_t> login_state_{kLoginStateUnLogined};
  std::atomic<bool> disconnect_handled_{false};
  std::atomic<bool> auto_relogin_{true};
  std::atomic<bool> stopping_{false};

  xbase::Lock callback_lock_;  // Guards disconnect_callback_.
  AsynCallback disconnect_callback_;

  // Core thread only (core_checker_).
  xbase::ThreadChecker core_checker_;
  std::unique_ptr<xbase::Timer<VelCore_Impl, 1>> waitable_timer_;
  std::map<uint16_t, WaitableRequest> waitables_;

  // Its lock is the core's resend lock.
  ResendableRequestQueue resend_queue_;

  // Frames posted to the core thread and not yet handled; shared with the
  // dispatch tasks.
  const xbase::RefPtr<InboundBacklog> inbound_{new InboundBacklog()};

  // The thread's reference to its core: taken in Init, dropped by Destroy
  // once the thread has stopped.
  xbase::RefPtr<VelCore_Impl> self_;
};

}  // namespace xbiz

#endif  // BIZ_CHATROOM_CORE_VEL_CORE_IMPL_H_
