#ifndef BIZ_NETWORK_PROXY_CONF_H_
#define BIZ_NETWORK_PROXY_CONF_H_

#include <cstdint>
#include <string>

#include "base/synchronization/lock.h"

namespace xbase {

// Proxy types of the setting, as the application names them.
enum ProxySettingType : int32_t {
  kProxySettingNone = 0,
  kProxySettingHttp = 1,
  kProxySettingSocks4 = 4,
  kProxySettingSocks4a = 5,
  kProxySettingSocks5 = 6,
};

struct ProxySetting {
  int32_t type = kProxySettingNone;
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::string password;
};

// The process-wide proxy setting: written from the application's thread,
// read on link threads when a connection is set up. Every access takes the
// lock, so a reader sees one whole setting. A lazy singleton.
class ProxyConf {
 public:
  static ProxyConf* GetInstance();

  ProxySetting Get() const;
  void Set(const ProxySetting& setting);
  // Type, host and port; user and password keep their values.
  void SetServer(int32_t type, const std::string& host, uint16_t port);
  // Back to the initial values (no proxy).
  void Reset();

 private:
  mutable Lock lock_;  // Guards setting_.
  ProxySetting setting_;
};

}  // namespace xbase

#endif  // BIZ_NETWORK_PROXY_CONF_H_
