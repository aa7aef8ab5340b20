#ifndef CHATROOM_LOGIN_MANAGER_H_
#define CHATROOM_LOGIN_MANAGER_H_

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "base/memory/weak_ptr.h"
#include "base/synchronization/lock.h"

namespace vel_chatroom {

// Decides and drives the re-entering of rooms whose link was lost, and
// holds the entry to the process-wide proxy setting. The relogin steps run
// on the room's core thread.
class LoginManager : public xbase::SupportsWeakPtr<LoginManager> {
 public:
  // Whether the network is usable for the room (its servers may all be
  // local). Tests replace it.
  using NetworkProbe = std::function<bool(int64_t room_id)>;

  static LoginManager* Get();
  static LoginManager* GetIfExists();

  LoginManager(const LoginManager&) = delete;
  LoginManager& operator=(const LoginManager&) = delete;
  virtual ~LoginManager();

  // Type 0 clears the setting; 1 (HTTP) and 6 (SOCKS5) store every field;
  // 4 (SOCKS4) and 5 (SOCKS4a) keep the earlier user and password; other
  // types are logged and ignored.
  void StoreProxySetting(int type, const std::string& host, int port, const std::string& user,
                         const std::string& password);

  bool ShouldRelogin(int64_t room_id);
  // Core thread, after the core handled a lost link.
  void OnLinkLost(int64_t room_id);
  // Reason 1000 prepares a relogin (the link service goes); any other
  // reason resets the core.
  void OnExit(int64_t room_id, int reason);
  // Core thread: the periodic network check of a watched room.
  void OnCheckNetworkTimeout(int64_t room_id);
  // Core thread: tears the link down and enters again.
  void RetryEnter(int64_t room_id, int32_t core_id);
  void DoReloginAfterLogout(int64_t room_id);

  // An empty probe restores the system's.
  static void SetNetworkProbeForTesting(NetworkProbe probe);

 private:
  friend struct LoginManagerTraits;
  LoginManager();

  // Made once in the constructor: core threads of several rooms bind
  // tasks to the manager at once, and a lazily made flag would race.
  const xbase::WeakPtr<LoginManager> weak_self_;
};

// The rooms whose link is lost and that wait to be entered again. Adding a
// room schedules its first network check.
class ReconnectWatch {
 public:
  static ReconnectWatch* GetInstance();

  ReconnectWatch() = default;
  ReconnectWatch(const ReconnectWatch&) = delete;
  ReconnectWatch& operator=(const ReconnectWatch&) = delete;
  virtual ~ReconnectWatch() = default;

  void Add(int64_t room_id);
  void Remove(int64_t room_id);
  bool Contains(int64_t room_id);
  // Schedules the next check of a room that is still watched.
  void ScheduleNextCheck(int64_t room_id);

 private:
  // With lock_ held.
  void ScheduleCheck(int64_t room_id);

  xbase::Lock lock_;  // Guards rooms_; held while a check is scheduled.
  std::set<int64_t> rooms_;
};

}  // namespace vel_chatroom

#endif  // CHATROOM_LOGIN_MANAGER_H_
