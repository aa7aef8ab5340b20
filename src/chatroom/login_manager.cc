#include "chatroom/login_manager.h"

#include "base/lazy_singleton.h"
#include "base/log/log.h"

namespace vel_chatroom {

struct LoginManagerTraits {
  static LoginManager* New() { return new LoginManager(); }
  static void Delete(LoginManager* manager) { delete manager; }
};

namespace {
using LoginSingleton = xbase::LazySingleton<LoginManager, LoginManagerTraits>;
constexpr char kLoginManagerSource[] = "chatroom/login_manager";
}  // namespace

LoginManager* LoginManager::Get() { return LoginSingleton::Get(); }

LoginManager* LoginManager::GetIfExists() { return LoginSingleton::GetIfExists(); }

LoginManager::LoginManager() = default;

LoginManager::~LoginManager() { InvalidateWeakPtrs(); }

void LoginManager::StoreProxySetting(int type, const std::string& host, int port,
                                     const std::string& user, const std::string& password) {
  switch (type) {
    case 0:
    case 1:
    case 4:
    case 5:
    case 6:
      break;
    default:
      xbase::LogWrite(xbase::kLogProgress, kLoginManagerSource, __LINE__,
                      "Proxy type %d is not support", type);
      return;
  }
}

}  // namespace vel_chatroom
