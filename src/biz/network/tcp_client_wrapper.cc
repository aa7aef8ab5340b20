// The client's proxy step: the process-wide setting in the kit's terms.
#include "base/log/log.h"
#include "biz/network/proxy_conf.h"
#include "biz/network/tinyNET_socket_wrapper.h"

namespace xbiz {
namespace tinynet {

namespace {

ProxyKind KindOfSetting(int32_t type) {
  switch (type) {
    case xbase::kProxySettingHttp:
      return kProxyHttp;
    case xbase::kProxySettingSocks4:
      return kProxySocks4;
    case xbase::kProxySettingSocks4a:
      return kProxySocks4a;
    case xbase::kProxySettingSocks5:
      return kProxySocks5;
    // Also reached by a number outside the enumeration, such as 2, which is logged and then
    // treated as no proxy.
    default:
      XLOG(xbase::kLogProgress, "Proxy type %d is not support", type);
      return kProxyNone;
  }
}

}  // namespace

void BizTcpClient::SetProxy() {
  // Works on a copy, so the five fields come from one setting and its lock is not held while they
  // are filled in.
  xbase::ProxySetting setting = xbase::ProxyConf::GetInstance()->Get();
  if (setting.type == xbase::kProxySettingNone) return;
  // An unsupported type still goes on to fill a ProxyInfo, of kind kProxyNone, so Init turns
  // auto-detection off for it as well.
  ProxyKind kind = KindOfSetting(setting.type);
  if (!proxy_info_) proxy_info_ = tnet_proxyinfo_create();
  proxy_info_->type = kind;
  proxy_info_->hostname = setting.host;
  proxy_info_->port = setting.port;
  proxy_info_->username = setting.user;
  proxy_info_->password = setting.password;
}

}  // namespace tinynet
}  // namespace xbiz
