/*
 * Prepares the data a chat room login needs from two independent inputs. A link server address is
 * cut at the separator, its second piece is checked as a port, and the caller's LinkAddress is
 * written only when both steps succeed. Machine facts are read from the SystemInfo singleton into
 * a plain struct, which BuildClientMap then turns into tagged properties together with the login
 * values its caller supplies.
 */
#include "biz_chatroom/service/chatroom/login_request.h"

#include <vector>

#include "base/log/log.h"
#include "biz_chatroom/core/system_info.h"
#include "biz_chatroom/protocol/protocol_ids.h"

namespace xbiz {

namespace {

constexpr uint32_t kMaxPort = 65535;

// Pieces between separators; empty pieces are skipped.
std::vector<std::string> SplitAddress(const std::string& address) {
  std::vector<std::string> pieces;
  std::string piece;
  for (char c : address) {
    if (c == kLinkAddressSeparator) {
      if (!piece.empty()) pieces.push_back(piece);
      piece.clear();
    } else {
      piece.push_back(c);
    }
  }
  if (!piece.empty()) pieces.push_back(piece);
  return pieces;
}

bool ParsePort(const std::string& text, uint16_t* port) {
  // Five characters hold at most 99999, so the sum below cannot overflow 32 bits. Leading zeros
  // count towards the limit: "00080" gives 80, while "000080" is refused.
  if (text.empty() || text.size() > 5) return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  // Five digits can still exceed a port: "65535" passes and "65536" fails here. The check must
  // come before the cast, which would turn 65536 into 0.
  if (value == 0 || value > kMaxPort) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

bool ParseLinkAddress(const std::string& address, LinkAddress* parsed) {
  std::vector<std::string> pieces = SplitAddress(address);
  LinkAddress result;
  // "a:b:80" gives three pieces and fails. The size test must come first, because pieces[1] exists
  // only after it.
  if (pieces.size() != 2 || !ParsePort(pieces[1], &result.port)) return false;
  result.host = pieces[0];
  *parsed = result;
  return true;
}

ClientFacts CollectClientFacts() {
  SystemInfo* info = SystemInfo::GetInstance();
  ClientFacts facts;
  facts.os_name = info->GetOsName();
  facts.device_id = info->GetDeviceId();
  facts.mac_address = info->GetMacAddress();
  facts.session_id = info->NewClientSessionId();
  facts.fingerprint = info->GetFingerprint();
  return facts;
}

Property BuildClientMap(const std::string& login_tag2, const std::string& key_1000,
                        const std::string& login_tag1, const ClientFacts& facts) {
  Property client;
  client.Put(client_tag::kLogin2, login_tag2);
  client.Put(client_tag::kEnter1000, key_1000);
  XLOG(xbase::kLogProgress, "internal version: s:%d, p:%d", kInternalServiceVersion,
       kInternalProtocolVersion);
  client.Put(client_tag::kClientType, client_tag::kClientTypeValue);
  if (!facts.os_name.empty()) client.Put(client_tag::kOsName, facts.os_name);

  XLOG(xbase::kLogProgress, "device uuid: %s", facts.device_id.c_str());
  if (!facts.device_id.empty()) client.Put(client_tag::kDeviceId, facts.device_id);

  XLOG(xbase::kLogProgress, "mac address: %s", facts.mac_address.c_str());
  // Both operands are members of facts, so the reference binds without a copy. With both empty the
  // tag is left out.
  const std::string& mac = facts.mac_address.empty() ? facts.device_id : facts.mac_address;
  if (!mac.empty()) client.Put(client_tag::kMacAddress, mac);

  client.Put(client_tag::kProtocolVersion, client_tag::kProtocolVersionValue);
  client.Put(client_tag::kEdition, client_tag::kEditionValue);
  client.Put(client_tag::kConstant8, client_tag::kConstant8Value);
  client.Put(client_tag::kConstant9, client_tag::kConstant9Value);

  XLOG(xbase::kLogProgress, "client session id: %s", facts.session_id.c_str());
  // Put without an empty check, unlike the other facts.
  client.Put(client_tag::kSessionId, facts.session_id);

  XLOG(xbase::kLogProgress, "spam_id: %s", facts.fingerprint.c_str());
  if (!facts.fingerprint.empty()) client.Put(client_tag::kFingerprint, facts.fingerprint);

  client.Put(client_tag::kLogin1, login_tag1);
  return client;
}

}  // namespace xbiz
