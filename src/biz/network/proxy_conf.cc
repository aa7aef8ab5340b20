/*
 * Copies the proxy setting in and out under one lock; what a caller of Get holds is a snapshot
 * that later Set, SetServer or Reset calls leave unchanged.
 */
#include "biz/network/proxy_conf.h"

#include "base/lazy_singleton.h"

namespace xbase {

ProxyConf* ProxyConf::GetInstance() { return LazySingleton<ProxyConf>::Get(); }

ProxySetting ProxyConf::Get() const {
  AutoLock hold(lock_);
  return setting_;
}

void ProxyConf::Set(const ProxySetting& setting) {
  AutoLock hold(lock_);
  setting_ = setting;
}

void ProxyConf::SetServer(int32_t type, const std::string& host, uint16_t port) {
  AutoLock hold(lock_);
  setting_.type = type;
  setting_.host = host;
  setting_.port = port;
}

void ProxyConf::Reset() {
  AutoLock hold(lock_);
  setting_ = ProxySetting();
}

}  // namespace xbase
