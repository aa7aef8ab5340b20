#include "biz_chatroom/core/vel_core_impl.h"

#include <exception>
#include <utility>

#include "base/crypto/encrypt.h"
#include "base/crypto/hex.h"
#include "base/log/log.h"
#include "base/marshal/nexception.h"
#include "base/platform/platform.h"
#include "base/task.h"
#include "base/threading/thread_manager.h"
#include "base/time/time.h"
#include "biz_chatroom/core/core_registry.h"
#include "biz_chatroom/core/core_tasks.h"
#include "biz_chatroom/core/ilink_service.h"
#include "biz_chatroom/core/iservice.h"
#include "biz_chatroom/core/net_error.h"
#include "biz_chatroom/core/vel_task.h"
#include "biz_chatroom/protocol/callback_params.h"
#include "biz_chatroom/protocol/frame_compression.h"
#include "biz_chatroom/protocol/protocol_ids.h"

namespace xbiz {

namespace {

constexpr const char kCoreThreadName[] = "VEL_Room";
// Ends the user directory (the platform's path separator).
constexpr const char kUserDirectoryEnd[] = "/";

xbase::Lock& FactoryLock() {
  static xbase::Lock* lock = new xbase::Lock;  // Guards the factory below.
  return *lock;
}
VelCore_Impl::LinkServiceFactory& Factory() {
  static VelCore_Impl::LinkServiceFactory* factory = new VelCore_Impl::LinkServiceFactory;
  return *factory;
}

ILinkService* MakeLinkService() {
  VelCore_Impl::LinkServiceFactory factory;
  {
    xbase::AutoLock hold(FactoryLock());
    factory = Factory();
  }
  return factory ? factory() : nullptr;
}

// A frame that may go out before the room is logged in: the login request.
bool IsLoginRequest(const LinkFrame& frame) {
  return frame.sid == kServiceIdChatRoom && frame.cid == chatroom_cid::kLogin;
}

}  // namespace

const char* LoginStateName(int32_t state) {
  switch (state) {
    case kLoginStateUnLogined:
      return "UnLogined";
    case kLoginStateLogining:
      return "Logining";
    case kLoginStateLogined:
      return "Logined";
    case kLoginStateKicked:
      return "Kicked";
  }
  return "UnDefined";
}

void VelCore_Impl::SetLinkServiceFactory(LinkServiceFactory factory) {
  xbase::AutoLock hold(FactoryLock());
  Factory() = std::move(factory);
}

VelCore_Impl::VelCore_Impl(int32_t core_id) : FrameworkThread(kCoreThreadName), core_id_(core_id) {}

VelCore_Impl::~VelCore_Impl() {
  // Destroy ran (the thread holds a reference to its core until then), so
  // no thread is left; release what was never started or never destroyed.
  for (IService* service : TakeServices()) {
    service->OnUnregistered();
    service->Release();
  }
}

bool VelCore_Impl::Start() { return StartWithLoop(xbase::kLoopTypeDescriptor); }

void VelCore_Impl::Init() {
  // Keeps the core alive while its thread runs: the last reference can then
  // only be dropped after Destroy has stopped the thread.
  self_ = this;
  const int32_t id = xbase::kCoreThreadIdentifierBase + core_id_;
  // Unregistered, nothing reaches the thread: every post would be dropped.
  if (!xbase::ThreadManager::RegisterThread(id)) {
    XLOG(xbase::kLogError, "Core thread %d could not register", id);
  }
}

void VelCore_Impl::CleanUp() { xbase::ThreadManager::UnregisterThread(); }

bool VelCore_Impl::RunsOnCoreThread() const {
  uint32_t id = thread_id();
  return id != 0 && id == xbase::platform::CurrentThreadId();
}

bool VelCore_Impl::PostToCore(VelTask* task, int64_t delay_ms) {
  xbase::Closure closure = xbase::TaskClosureAdapter::MakeClosure(task->real_task());
  const int32_t id = xbase::kCoreThreadIdentifierBase + core_id_;
  // A failed post drops the closure, which destroys the task unrun.
  if (delay_ms > 0) {
    return xbase::ThreadManager::PostDelayedTask(id, closure,
                                                 xbase::Duration::FromMilliseconds(delay_ms));
  }
  return xbase::ThreadManager::PostTask(id, closure);
}

void VelCore_Impl::Destroy() {
  if (RunsOnCoreThread()) {
    XLOG(xbase::kLogMisuse, "Core %d cannot destroy itself on its own thread", core_id_);
    return;
  }
  if (stopping_.exchange(true) && !IsRunning()) return;  // Destroyed already.
  XLOG(xbase::kLogWarning, "Post Clean Task");
  PostToCore(new ThreadCleanTask(GetRoomId()), 0);
  if (IsRunning()) Stop();

  disconnect_handled_.store(true);
  for (IService* service : TakeServices()) {
    service->OnUnregistered();
    service->Release();
  }
  waitable_timer_.reset();
  resend_queue_.StopTimer();
  CoreRegistry::UnregisterIf(GetRoomId(), this);
  // The thread's reference; the caller still holds one, so this is not
  // the last.
  self_.reset();
}

bool VelCore_Impl::RegisterService(IService* service) {
  if (service == nullptr) return false;
  bool taken = false;
  {
    xbase::AutoLock hold(services_lock_);
    auto result = services_.emplace(service->sid, service);
    taken = !result.second;
  }
  if (taken) {
    service->Release();
    return true;
  }
  return service->OnRegistered();
}

void VelCore_Impl::UnregisterService(IService* service) {
  if (service == nullptr) return;
  service->OnUnregistered();
  xbase::AutoLock hold(services_lock_);
  services_.erase(service->sid);
  if (static_cast<IService*>(link_service_) == service) link_service_ = nullptr;
}

IService* VelCore_Impl::GetService(uint16_t service_id) {
  xbase::AutoLock hold(services_lock_);
  auto it = services_.find(service_id);
  return it == services_.end() ? nullptr : it->second;
}

ILinkService* VelCore_Impl::link_service() {
  xbase::AutoLock hold(services_lock_);
  return link_service_;
}

void VelCore_Impl::PostTask(VelTask* task) {
  if (task != nullptr) PostToCore(task, 0);
}

void VelCore_Impl::PostDelayedTask(VelTask* task, int64_t delay_ms) {
  if (task != nullptr) PostToCore(task, delay_ms);
}

void VelCore_Impl::Login(LoginContext* context) {
  std::unique_ptr<LoginContext> owned(context);
  if (!owned) return;
  PostToCore(new LoginContextTask(std::move(owned), LoginContextTask::kInitialSeconds, GetRoomId()),
             0);
}

void VelCore_Impl::Disconnect() {
  ILinkService* link = link_service();
  if (link != nullptr) link->Disconnect();
}

bool VelCore_Impl::IsStopping() { return stopping_.load(); }

std::vector<IService*> VelCore_Impl::TakeServices() {
  ILinkService* link = nullptr;
  {
    xbase::AutoLock hold(services_lock_);
    link = link_service_;
    link_service_ = nullptr;
  }
  // Sends of other threads that found the link service are done with it.
  { std::unique_lock<std::shared_mutex> drain(link_gate_); }
  if (link != nullptr) {
    link->Shutdown();
    link->ClearSocketCallback();
    link->CloseLink();
  }
  std::vector<IService*> services;
  xbase::AutoLock hold(services_lock_);
  for (const auto& entry : services_) services.push_back(entry.second);
  services_.clear();
  return services;
}

void VelCore_Impl::ReleaseServices(std::vector<IService*> services, bool drop_timer) {
  if (RunsOnCoreThread()) {
    if (drop_timer) waitable_timer_.reset();
    if (services.empty()) return;
    // The link service goes now: a new one may be made before the deferred
    // release runs, and its I/O thread takes the same identifier.
    if (services.front()->sid == kServiceIdLink) {
      services.front()->OnUnregistered();
      services.front()->Release();
      services.erase(services.begin());
    }
    // Reset may be reached from inside a service's own call (an exit
    // answer), so the others are released after that call returns.
    if (!services.empty()) PostToCore(new ServiceReleaseTask(this, std::move(services), false), 0);
    return;
  }
  if (message_loop() != nullptr && !stopping_.load()) {
    // The core thread may be using them; release them there.
    if (PostToCore(new ServiceReleaseTask(this, std::move(services), drop_timer), 0)) return;
  }
  // No thread: nothing else can use them (a failed post released them).
  for (IService* service : services) {
    service->OnUnregistered();
    service->Release();
  }
  if (drop_timer) waitable_timer_.reset();
}

void VelCore_Impl::Reset() {
  // Link events during the teardown must not become a disconnect.
  disconnect_handled_.store(true);
  ReleaseServices(TakeServices(), true);
  serial_.store(0);
  login_state_.store(kLoginStateUnLogined);
  disconnect_handled_.store(false);
  auto_relogin_.store(true);
  xbase::AutoLock hold(lock_);
  user_directory_.clear();
}

void VelCore_Impl::DestroyLinkService() {
  ILinkService* link = nullptr;
  {
    xbase::AutoLock hold(services_lock_);
    link = link_service_;
    if (link == nullptr) return;
    link_service_ = nullptr;
  }
  { std::unique_lock<std::shared_mutex> drain(link_gate_); }
  UnregisterService(link);
  link->Shutdown();
  link->ClearSocketCallback();
  link->CloseLink();
  link->OnUnregistered();
  link->Release();
}

void VelCore_Impl::CreateLinkService() {
  if (link_service() != nullptr) {
    XLOG(xbase::kLogProgress, "link service exists!");
    return;
  }
  ILinkService* link = MakeLinkService();
  if (link == nullptr) return;
  link->CreateSocket(GetRoomId());
  RegisterService(link);
  {
    xbase::AutoLock hold(services_lock_);
    auto it = services_.find(kServiceIdLink);
    // Another service under the link's id released the new one.
    if (it == services_.end() || it->second != static_cast<IService*>(link)) return;
    link_service_ = link;
  }
  link->SetSocketCallback(this);
}

int32_t VelCore_Impl::GetCoreId() {
  xbase::AutoLock hold(lock_);
  return core_id_;
}

void VelCore_Impl::SetUid(const std::string& uid) {
  xbase::AutoLock hold(lock_);
  uid_ = uid;
}

std::string VelCore_Impl::GetUid() {
  xbase::AutoLock hold(lock_);
  return uid_;
}

void VelCore_Impl::ClearUid() {
  xbase::AutoLock hold(lock_);
  uid_.clear();
}

void VelCore_Impl::SetRoomId(int64_t room_id) {
  xbase::AutoLock hold(lock_);
  room_id_ = room_id;
}

int64_t VelCore_Impl::GetRoomId() {
  xbase::AutoLock hold(lock_);
  return room_id_;
}

void VelCore_Impl::ResetRoomId() {
  xbase::AutoLock hold(lock_);
  room_id_ = -1;
}

std::string VelCore_Impl::GetUserDirectory() {
  xbase::AutoLock hold(lock_);
  if (uid_.empty()) {
    XLOG(xbase::kLogWarning, "Get UserDirectory While UID is Empty");
    return user_directory_;
  }
  if (user_directory_.empty()) {
    xbase::Encrypt_Impl md5;
    md5.SetMethod(xbase::kEncryptMd5);
    std::string digest;
    if (!md5.Encrypt(uid_, &digest)) return user_directory_;
    user_directory_ = app_data_directory_ + xbase::ToHex(digest) + kUserDirectoryEnd;
  }
  return user_directory_;
}

void VelCore_Impl::SetAppDataDirectory(const std::string& directory) {
  xbase::AutoLock hold(lock_);
  app_data_directory_ = directory;
}

bool VelCore_Impl::CanSend(const LinkFrame& frame) {
  if (login_state_.load() == kLoginStateLogined || IsLoginRequest(frame)) return true;
  XLOG(xbase::kLogWarning, "Warning: Packet Ignored SID %d CID %d Before Being Logined", frame.sid,
       frame.cid);
  return false;
}

uint16_t VelCore_Impl::Send(LinkFrame& frame, xbase::Marshallable& body) {
  return SendNoted(frame, body, nullptr);
}

uint16_t VelCore_Impl::SendNoted(LinkFrame& frame, xbase::Marshallable& body,
                                 const std::function<void(uint16_t)>& note) {
  // 1 to 65535, then 1 again: 0 is never given.
  uint16_t serial = static_cast<uint16_t>(serial_.fetch_add(1) + 1);
  if (serial == 0) serial = static_cast<uint16_t>(serial_.fetch_add(1) + 1);
  frame.ser = serial;
  if (note) note(serial);
  if (!CanSend(frame)) return serial;
  if (RunsOnCoreThread()) {
    ILinkService* link = link_service();
    if (link != nullptr) link->Send(frame, body);
    return serial;
  }
  std::shared_lock<std::shared_mutex> gate(link_gate_);
  ILinkService* link = link_service();
  if (link != nullptr) link->Send(frame, body);
  return serial;
}

void VelCore_Impl::SendWaitable(LinkFrame& frame, xbase::Marshallable& body, std::any request,
                                int32_t timeout_seconds) {
  VEL_DCHECK_CALLED_ON(core_checker_);
  if (!CanSend(frame)) {
    frame.res = kResultTimeout;
    frame.key = GetUid();
    IService* service = GetService(frame.sid);
    if (service != nullptr) {
      xbase::Unpack empty(nullptr, 0);
      service->OnWaitablePacket(frame, empty, request);
    }
    return;
  }
  Send(frame, body);
  WaitableRequest& waitable = waitables_[frame.ser];
  waitable.frame = frame;
  waitable.sent_seconds = xbase::UnixTimeSeconds();
  waitable.request = std::move(request);
  waitable.timeout_seconds = timeout_seconds;
  if (!waitable_timer_) {
    waitable_timer_.reset(new xbase::Timer<VelCore_Impl, 1>());
    waitable_timer_->Start(xbase::Duration::FromSeconds(kWaitableCheckSeconds), this,
                           &VelCore_Impl::CheckWaitables);
  }
}

bool VelCore_Impl::CompleteWaitable(LinkFrame& frame, xbase::Unpack& body) {
  VEL_DCHECK_CALLED_ON(core_checker_);
  auto it = waitables_.find(frame.ser);
  if (it == waitables_.end()) return false;
  if (it->second.frame.sid != frame.sid) {
    XLOG(xbase::kLogError, "Service ID Not Match, %d vs %d", it->second.frame.sid, frame.sid);
    return false;
  }
  LinkFrame answer = frame;
  answer.cid = it->second.frame.cid;
  IService* service = GetService(answer.sid);
  if (service == nullptr) return false;
  // The service gets a copy of the holder: the table may change while it
  // handles the answer, and one that fails (throws) or does not consume it
  // leaves the request as it was, so its time-out still reaches the service.
  const uint16_t serial = frame.ser;
  std::any request = it->second.request;
  const bool consumed = service->OnWaitablePacket(answer, body, request);
  if (consumed) waitables_.erase(serial);
  return consumed;
}

void VelCore_Impl::CheckWaitables() {
  VEL_DCHECK_CALLED_ON(core_checker_);
  const int64_t now = xbase::UnixTimeSeconds();
  std::vector<uint16_t> due;
  for (const auto& entry : waitables_) {
    if (now - entry.second.sent_seconds >= entry.second.timeout_seconds) due.push_back(entry.first);
  }
  for (uint16_t serial : due) {
    auto it = waitables_.find(serial);
    if (it == waitables_.end()) continue;
    // One that its service does not consume is offered again next time.
    LinkFrame answer = it->second.frame;
    answer.res = kResultTimeout;
    answer.key = GetUid();
    OfferTimeout(answer);
  }
}

void VelCore_Impl::OfferTimeout(LinkFrame& answer) {
  // One failing service must not keep the others from their answers.
  try {
    xbase::Unpack empty(nullptr, 0);
    CompleteWaitable(answer, empty);
  } catch (const std::exception& e) {
    XLOG(xbase::kLogError, "errcode: %d, error msg: %s", kTaskErrorCode, e.what());
  } catch (...) {
    XLOG(xbase::kLogError, "errcode: %d, error msg: %s", kTaskErrorCode, kTaskUnknownErrorText);
  }
}

void VelCore_Impl::FailAllWaitables() {
  VEL_DCHECK_CALLED_ON(core_checker_);
  std::vector<LinkFrame> frames;
  for (const auto& entry : waitables_) frames.push_back(entry.second.frame);
  if (!frames.empty()) {
    XLOG(xbase::kLogProgress, "Info: %d Waitable Requests", static_cast<int>(frames.size()));
  }
  const std::string uid = GetUid();
  for (LinkFrame& frame : frames) {
    frame.res = kResultTimeout;
    frame.key = uid;
    OfferTimeout(frame);
  }
  // Only the requests answered here: one a service sent while it handled
  // its answer waits for its own.
  for (const LinkFrame& frame : frames) waitables_.erase(frame.ser);
}

void VelCore_Impl::SetLoginState(int32_t state) { login_state_.store(state); }
int32_t VelCore_Impl::GetLoginState() { return login_state_.load(); }
void VelCore_Impl::SetAutoRelogin(bool auto_relogin) { auto_relogin_.store(auto_relogin); }
bool VelCore_Impl::GetAutoRelogin() { return auto_relogin_.load(); }
bool VelCore_Impl::GetDisconnectHandled() { return disconnect_handled_.load(); }
void VelCore_Impl::SetDisconnectHandled(bool handled) { disconnect_handled_.store(handled); }

void VelCore_Impl::SetDisconnectCallback(const AsynCallback& callback) {
  xbase::AutoLock hold(callback_lock_);
  disconnect_callback_ = callback;
}

void VelCore_Impl::SetResendTimeoutCallback(const AsynCallback& callback) {
  resend_queue_.SetTimeoutCallback(callback);
}

bool VelCore_Impl::SendDirect(LinkFrame& frame, xbase::Marshallable& body) {
  ILinkService* link = link_service();
  return link != nullptr && link->Send(frame, body);
}

void VelCore_Impl::AddResendable(ResendableRequest* request) {
  if (RunsOnCoreThread() || message_loop() == nullptr) {
    resend_queue_.Add(request);
    return;
  }
  // The tick belongs to the core thread: armed there.
  resend_queue_.Add(request, false);
  if (!resend_queue_.Armed()) PostToCore(new ArmResendTickTask(this), 0);
}
void VelCore_Impl::RemoveResendable(uint16_t serial) { resend_queue_.Remove(serial); }
void VelCore_Impl::ResendAll() { resend_queue_.Tick(true); }

void VelCore_Impl::StopTimers() {
  if (!RunsOnCoreThread() && message_loop() != nullptr) {
    XLOG(xbase::kLogMisuse, "Core %d timers are stopped on their own thread only", core_id_);
    return;
  }
  waitable_timer_.reset();
  resend_queue_.StopTimer();
}

void VelCore_Impl::OnConnected(int32_t code) {
  XLOG(xbase::kLogProgress, "Connected from server, error: %s", NetErrorName(code));
  // A new connection: its own end is reported once more, whatever ended
  // the attempts before it.
  if (code == kNetOK) disconnect_handled_.store(false);
  ILinkService* link = link_service();
  if (link != nullptr) link->OnLinkConnected(code == kNetOK);
}

void VelCore_Impl::OnDisConnected(int32_t code) {
  if (disconnect_handled_.exchange(true)) {
    login_state_.store(kLoginStateUnLogined);
    XLOG(xbase::kLogProgress,
         "Warning: OnDisConnected callback ignored because it has executed once!");
    return;
  }
  PostToCore(new DisConnectTask(this, code), 0);
}

void VelCore_Impl::OnReceivePacket(const xbase::Unpack& packet) {
  LinkFrame frame;
  frame.unmarshal(packet);
  std::string body;
  if (frame.compressed()) {
    // A body that does not inflate to the size it names is no body at
    // all: the frame never reaches a service.
    InflateResult result = InflateBody(packet.data(), packet.size(), &body);
    if (result != InflateResult::kOk) {
      XLOG(xbase::kLogError, "Inflate Packet Failed : %s, SID %d CID %d SER %d",
           InflateResultName(result), frame.sid, frame.cid, frame.ser);
      throw xbase::NException("Inflate Packet Failed", xbase::kMarshalErrorCode);
    }
    frame.flags = static_cast<uint8_t>(frame.flags & ~kFrameFlagCompressed);
  } else {
    body.assign(packet.data(), packet.size());
  }
  XLOG(xbase::kLogProgress, "Receive Packet : SID %d CID %d SER %d RES %d", frame.sid, frame.cid,
       frame.ser, frame.res);
  PostToCore(new PacketDispatchTask(frame, std::move(body), GetRoomId(), inbound_.get()), 0);
}

void VelCore_Impl::OnPacketError() {}

void VelCore_Impl::HandleDisconnect(int32_t code) {
  VEL_DCHECK_CALLED_ON(core_checker_);
  XLOG(xbase::kLogWarning, "Disconnected from server, error: %s", NetErrorName(code));
  login_state_.store(kLoginStateUnLogined);
  ILinkService* link = link_service();
  // A connect that failed or timed out: the chatroom service tries the
  // next link server.
  if (link != nullptr && code > kPacketError) link->OnLinkConnected(false);
  FailAllWaitables();
  AsynCallback callback;
  {
    xbase::AutoLock hold(callback_lock_);
    callback = disconnect_callback_;
  }
  if (!callback.is_null()) {
    LinkConditionParam param(GetRoomId());
    callback.Run(&param);
  }
}

}  // namespace xbiz
