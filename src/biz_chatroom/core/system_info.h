#ifndef BIZ_CHATROOM_CORE_SYSTEM_INFO_H_
#define BIZ_CHATROOM_CORE_SYSTEM_INFO_H_

#include <string>

#include "base/synchronization/lock.h"

namespace xbiz {

// The facts about this machine that a login carries: the operating-system
// name, a fresh client session id, the MAC address, the device id and the
// device fingerprint. One process-wide instance; any thread may call.
class SystemInfo {
 public:
  static SystemInfo* GetInstance();

  SystemInfo() = default;
  SystemInfo(const SystemInfo&) = delete;
  SystemInfo& operator=(const SystemInfo&) = delete;
  virtual ~SystemInfo() = default;

  // The operating-system name (also kept as the last name asked for).
  std::string GetOsName();
  // A new GUID as 32 lowercase hexadecimal digits; empty when none can be made.
  std::string NewClientSessionId();
  std::string GetMacAddress();
  // The persistent device identifier, or the MAC address when there is none.
  std::string GetDeviceId();
  // Compact JSON with one line end: "VirtualPC", and for "bios", "harddisk",
  // "mac" and "uuid" the fact ("id"; the MD5 digits for the identifier) and
  // its status ("code", "%08X").
  std::string GetFingerprint();

 private:
  xbase::Lock lock_;  // Guards os_name_.
  std::string os_name_;
};

}  // namespace xbiz

#endif  // BIZ_CHATROOM_CORE_SYSTEM_INFO_H_
