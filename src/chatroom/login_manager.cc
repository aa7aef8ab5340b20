#include "chatroom/login_manager.h"

#include "base/lazy_singleton.h"
#include "base/log/log.h"
#include "biz/network/proxy_conf.h"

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
  xbase::ProxyConf* conf = xbase::ProxyConf::GetInstance();
  switch (type) {
    case xbase::kProxySettingNone:
      conf->Reset();
      return;
    case xbase::kProxySettingHttp:
    case xbase::kProxySettingSocks5: {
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

}  // namespace vel_chatroom
