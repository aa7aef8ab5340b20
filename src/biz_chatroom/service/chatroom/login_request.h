#ifndef BIZ_CHATROOM_SERVICE_CHATROOM_LOGIN_REQUEST_H_
#define BIZ_CHATROOM_SERVICE_CHATROOM_LOGIN_REQUEST_H_

#include <cstdint>
#include <string>

#include "biz_chatroom/protocol/property.h"

namespace xbiz {

// Internal version numbers the login logs, and the address separator.
constexpr int32_t kInternalServiceVersion = 25;
constexpr int32_t kInternalProtocolVersion = 1;
constexpr char kLinkAddressSeparator = ':';

// One link server address split into host and port. A text that is not
// exactly "host:port" with a decimal port of 1 to 65535 does not parse.
struct LinkAddress {
  std::string host;
  uint16_t port = 0;
};
bool ParseLinkAddress(const std::string& address, LinkAddress* parsed);

// The machine facts a login carries; an empty fact is not known.
struct ClientFacts {
  std::string os_name;
  std::string device_id;
  std::string mac_address;
  std::string session_id;
  std::string fingerprint;
};
// Gathers the facts of this machine (a new client session id each time).
ClientFacts CollectClientFacts();

// The login request's client map: the fixed tags always, the fact tags
// only when the fact is known (the MAC address falls back to the device
// id). Logs the facts as it puts them.
Property BuildClientMap(const std::string& login_tag2, const std::string& key_1000,
                        const std::string& login_tag1, const ClientFacts& facts);

}  // namespace xbiz

#endif  // BIZ_CHATROOM_SERVICE_CHATROOM_LOGIN_REQUEST_H_
