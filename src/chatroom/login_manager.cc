/*
 * Brings rooms back after a lost link and stores the proxy setting. OnLinkLost() puts a room in
 * the ReconnectWatch, which posts a delayed check to the room's core thread.
 * OnCheckNetworkTimeout() re-arms that check while the room stays logged out and, when the network
 * is alive, also posts RetryEnter(). That call first has the old link service destroyed through
 * OnExit() and then enters again through DoReloginAfterLogout(). Tasks carry the room id and look
 * the core up afresh, because the core may be gone by the time they run.
 */
#include "chatroom/login_manager.h"

#include <mutex>

#include "base/callback/bind.h"
#include "base/lazy_singleton.h"
#include "base/log/log.h"
#include "base/platform/network.h"
#include "base/threading/thread_manager.h"
#include "biz/network/proxy_conf.h"
#include "biz_chatroom/core/core_registry.h"
#include "biz_chatroom/core/ivel_core.h"
#include "chatroom/chatroom_manager.h"

namespace vel_chatroom {

// The constructor is private, so the singleton makes the manager through this friend. It stays
// outside the unnamed namespace because the header's friend declaration names a struct of
// vel_chatroom itself.
struct LoginManagerTraits {
  static LoginManager* New() { return new LoginManager(); }
  static void Delete(LoginManager* manager) { delete manager; }
};

namespace {

using LoginSingleton = xbase::LazySingleton<LoginManager, LoginManagerTraits>;
using WatchSingleton = xbase::LazySingleton<ReconnectWatch>;
constexpr char kLoginManagerSource[] = "chatroom/login_manager";
constexpr char kBanner[] = "------------------------------------------";
// With a link lost at 0 s, the first check comes at 15 s and the retry at 17 s. The next check at
// 30 s either finds the login under way or done and ends the watch, or leads to another retry at
// 32 s.
constexpr xbase::Duration kNetworkCheckInterval = xbase::Duration::FromSeconds(15);
constexpr xbase::Duration kReloginDelay = xbase::Duration::FromSeconds(2);
// The exit reason with which the chatroom layer prepares a relogin.
constexpr int kReloginExitReason = 1000;

std::mutex g_probe_lock;  // Guards g_probe.
LoginManager::NetworkProbe g_probe;

// The probe is copied under the lock and called outside it, so a slow probe holds up nobody and a
// probe may itself replace g_probe. Without a probe the system is asked; if there is no chatroom
// manager, the links are not taken to be all local.
bool NetworkAliveFor(int64_t room_id) {
  LoginManager::NetworkProbe probe;
  {
    std::lock_guard<std::mutex> hold(g_probe_lock);
    probe = g_probe;
  }
  if (probe) return probe(room_id);
  ChatRoomManager* manager = ChatRoomManager::GetIfExists();
  return xbase::platform::NetworkAlive(manager != nullptr && manager->AllLinksLocal(room_id));
}

// Each core has its own thread identifier, offset from a common base by the core id, so a task can
// be addressed to a room's thread without a pointer to that thread.
int32_t CoreThreadId(xbiz::IVelCore* core) {
  return xbase::kCoreThreadIdentifierBase + core->GetCoreId();
}

// Runs on a core thread, so between init and clean-up, where the login
// manager may be made. A login timeout puts a room under watch before
// anything else asked for the manager; skipping the check then would leave
// the room watched and never logged in again.
void CheckNetwork(int64_t room_id) { LoginManager::Get()->OnCheckNetworkTimeout(room_id); }

// Posts OnExit() rather than calling it, so the link service is destroyed in a task of its own.
// The weak pointer keeps that task from running on a deleted manager.
void PostExitForRelogin(xbase::WeakPtr<LoginManager> login, int64_t room_id) {
  xbase::RefPtr<xbiz::IVelCore> core = xbiz::CoreRegistry::Find(room_id);
  if (!core) return;
  xbase::ThreadManager::PostTask(CoreThreadId(core.get()),
                                 xbase::Bind(&LoginManager::OnExit, login, room_id,
                                             kReloginExitReason));
}

// Uses GetIfExists() so that a reply arriving late does not create a new manager.
void ReloginAfterLogout(int64_t room_id) {
  if (LoginManager* login = LoginManager::GetIfExists()) login->DoReloginAfterLogout(room_id);
}

}  // namespace

LoginManager* LoginManager::Get() { return LoginSingleton::Get(); }

LoginManager* LoginManager::GetIfExists() { return LoginSingleton::GetIfExists(); }

LoginManager::LoginManager() : weak_self_(AsWeakPtr()) {}

// Invalidated first, so tasks still bound to the manager find it gone before its members are
// destroyed.
LoginManager::~LoginManager() { InvalidateWeakPtrs(); }

void LoginManager::SetNetworkProbeForTesting(NetworkProbe probe) {
  std::lock_guard<std::mutex> hold(g_probe_lock);
  g_probe = std::move(probe);
}

void LoginManager::StoreProxySetting(int type, const std::string& host, int port,
                                     const std::string& user, const std::string& password) {
  xbase::ProxyConf* conf = xbase::ProxyConf::GetInstance();
  switch (type) {
    case xbase::kProxySettingNone:
      conf->Reset();
      return;
    case xbase::kProxySettingHttp:
    case xbase::kProxySettingSocks5: {
      // The whole record is replaced, so an empty user or password here also wipes the earlier
      // one, unlike the SOCKS4 cases below.
      xbase::ProxySetting setting;
      setting.type = type;
      setting.host = host;
      setting.port = static_cast<uint16_t>(port);
      setting.user = user;
      setting.password = password;
      conf->Set(setting);
      return;
    }
    case xbase::kProxySettingSocks4:
    case xbase::kProxySettingSocks4a:
      conf->SetServer(type, host, static_cast<uint16_t>(port));
      return;
    default:
      xbase::LogWrite(xbase::kLogProgress, kLoginManagerSource, __LINE__,
                      "Proxy type %d is not support", type);
      return;
  }
}

// True only when the room still has a core, that core is logged out and automatic relogin is on.
// It is asked when the link is lost and again in RetryEnter(), since all three can change during
// the wait.
bool LoginManager::ShouldRelogin(int64_t room_id) {
  xbase::RefPtr<xbiz::IVelCore> core = xbiz::CoreRegistry::Find(room_id);
  if (!core) {
    XLOG(xbase::kLogProgress, "should not raise relogin, room core offline : %lld",
         static_cast<long long>(room_id));
    return false;
  }
  int32_t state = core->GetLoginState();
  if (state != xbiz::kLoginStateUnLogined) {
    XLOG(xbase::kLogProgress, "should not raise relogin, room login status : %lld - %s",
         static_cast<long long>(room_id), xbiz::LoginStateName(state));
    return false;
  }
  if (!core->GetAutoRelogin()) {
    XLOG(xbase::kLogProgress, "should not raise relogin, room auto relogin disabled : %lld",
         static_cast<long long>(room_id));
    return false;
  }
  return true;
}

void LoginManager::OnLinkLost(int64_t room_id) {
  if (!ShouldRelogin(room_id)) return;
  if (ChatRoomManager* manager = ChatRoomManager::GetIfExists()) {
    // The application is told before the room goes under watch, and also when the room is already
    // watched. The text argument is a null pointer, so the callback has to accept one.
    manager->callbacks().link_condition.Invoke(room_id, 1, static_cast<const char*>(nullptr));
  }
  XLOG(xbase::kLogProgress, "network disconnected, waiting for connection, room id : %lld",
       static_cast<long long>(room_id));
  ReconnectWatch::GetInstance()->Add(room_id);
}

// Both paths keep the core object. A relogin gives up just the link service, so the core can be
// used to enter again; other reasons reset the core as a whole.
void LoginManager::OnExit(int64_t room_id, int reason) {
  xbase::RefPtr<xbiz::IVelCore> core = xbiz::CoreRegistry::Find(room_id);
  if (!core) return;
  long long room = static_cast<long long>(room_id);
  if (reason == kReloginExitReason) {
    XLOG(xbase::kLogProgress, "Vel ChatRoom(%lld) core begin to pre relogin...(%d)", room, reason);
    core->DestroyLinkService();
    XLOG(xbase::kLogProgress, "Vel ChatRoom(%lld) core pre relogin end!", room);
  } else {
    XLOG(xbase::kLogProgress, "Vel ChatRoom(%lld) core begin to exit...(%d)", room, reason);
    core->Reset();
    XLOG(xbase::kLogProgress, "Vel ChatRoom(%lld) core exit end!(%d)", room, reason);
  }
}

void LoginManager::OnCheckNetworkTimeout(int64_t room_id) {
  xbase::RefPtr<xbiz::IVelCore> core = xbiz::CoreRegistry::Find(room_id);
  if (!core) {
    XLOG(xbase::kLogError, "OnCheckNetworkTimeout core null (%lld)",
         static_cast<long long>(room_id));
    return;
  }
  if (core->GetLoginState() != xbiz::kLoginStateUnLogined) {
    // Not re-armed, so the room leaves the watch too: a login that fails
    // later (a timeout during the relogin) puts it back with a fresh check,
    // where a room left in the watch would wait for a check never to come.
    ReconnectWatch::GetInstance()->Remove(room_id);
    return;
  }
  // A dead network posts no retry; the room simply waits for the next check.
  if (NetworkAliveFor(room_id)) {
    XLOG(xbase::kLogProgress, "Check network result: alive (room %lld)",
         static_cast<long long>(room_id));
    xbase::ThreadManager::PostDelayedTask(
        CoreThreadId(core.get()),
        xbase::Bind(&LoginManager::RetryEnter, weak_self_, room_id, core->GetCoreId()),
        kReloginDelay);
  }
  // Armed even when a retry was just posted: if that retry leaves the room logged out, the next
  // check starts another one.
  ReconnectWatch::GetInstance()->ScheduleNextCheck(room_id);
}

// Called on the core thread, to which the reply also returns. PostExitForRelogin() queues OnExit()
// there before the reply is queued, so the link service is gone when ReloginAfterLogout() runs.
// Entering in the same step would put the new login ahead of the teardown.
void LoginManager::RetryEnter(int64_t room_id, int32_t core_id) {
  if (!ShouldRelogin(room_id)) return;
  xbase::ThreadManager::PostTaskAndReply(xbase::kCoreThreadIdentifierBase + core_id,
                                         xbase::Bind(&PostExitForRelogin, weak_self_, room_id),
                                         xbase::Bind(&ReloginAfterLogout, room_id));
}

void LoginManager::DoReloginAfterLogout(int64_t room_id) {
  xbase::RefPtr<xbiz::IVelCore> core = xbiz::CoreRegistry::Find(room_id);
  if (!core) {
    XLOG(xbase::kLogError, "DoReloginAfterLogout core null (core id %lld)",
         static_cast<long long>(room_id));
    return;
  }
  // Cleared before StartEnter(), so that the new attempt does not start with the old disconnect
  // still marked as handled.
  core->SetDisconnectHandled(false);
  XLOG(xbase::kLogProgress, "%s", kBanner);
  XLOG(xbase::kLogProgress, "vel ChatRoom(%lld): relogin", static_cast<long long>(room_id));
  XLOG(xbase::kLogProgress, "%s", kBanner);
  if (ChatRoomManager* manager = ChatRoomManager::GetIfExists()) manager->StartEnter(room_id);
}

ReconnectWatch* ReconnectWatch::GetInstance() { return WatchSingleton::Get(); }

void ReconnectWatch::Add(int64_t room_id) {
  xbase::AutoLock hold(lock_);
  // A room already watched has its check pending; scheduling again would start a second chain of
  // checks beside the first.
  if (!rooms_.insert(room_id).second) return;
  ScheduleCheck(room_id);
}

// A check already posted is not cancelled. It still runs, but ScheduleNextCheck() then finds the
// room missing and the chain ends.
void ReconnectWatch::Remove(int64_t room_id) {
  xbase::AutoLock hold(lock_);
  rooms_.erase(room_id);
}

bool ReconnectWatch::Contains(int64_t room_id) {
  xbase::AutoLock hold(lock_);
  return rooms_.count(room_id) != 0;
}

// The test and the posting share one hold of the lock, so a Remove() from another thread cannot
// fall between them.
void ReconnectWatch::ScheduleNextCheck(int64_t room_id) {
  xbase::AutoLock hold(lock_);
  if (rooms_.count(room_id) != 0) ScheduleCheck(room_id);
}

void ReconnectWatch::ScheduleCheck(int64_t room_id) {
  lock_.AssertAcquired();
  xbase::RefPtr<xbiz::IVelCore> core = xbiz::CoreRegistry::Find(room_id);
  if (!core) {
    XLOG(xbase::kLogError, "check network start timer core null (%lld)",
         static_cast<long long>(room_id));
    return;
  }
  // This only queues the check. It runs later without lock_ held, which it needs because it calls
  // back into Remove() or ScheduleNextCheck(), and both take the lock.
  xbase::ThreadManager::PostDelayedTask(CoreThreadId(core.get()),
                                        xbase::Bind(&CheckNetwork, room_id),
                                        kNetworkCheckInterval);
}

}  // namespace vel_chatroom
