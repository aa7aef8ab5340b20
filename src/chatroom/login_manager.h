#ifndef CHATROOM_LOGIN_MANAGER_H_
#define CHATROOM_LOGIN_MANAGER_H_

#include <string>

#include "base/memory/weak_ptr.h"

namespace vel_chatroom {

// Decides and drives the re-entering of rooms whose link was lost, and
// holds the entry to the process-wide proxy setting.
class LoginManager : public xbase::SupportsWeakPtr<LoginManager> {
 public:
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

 private:
  friend struct LoginManagerTraits;
  LoginManager();
};

}  // namespace vel_chatroom

#endif  // CHATROOM_LOGIN_MANAGER_H_
