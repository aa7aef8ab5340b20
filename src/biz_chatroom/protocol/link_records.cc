/*
 * Packs and reads the two session-key bodies; fields carry no tags, so each unmarshal must pop
 * them in the order marshal pushes them.
 */
#include "biz_chatroom/protocol/link_records.h"

namespace xbiz {

void GetSessionKeyReqeust::marshal(xbase::Pack& p) const {
  p.push_uint32(key_version);
  p.push_raw(encrypted.data(), encrypted.size());
}

void GetSessionKeyReqeust::unmarshal(const xbase::Unpack& up) {
  key_version = up.pop_uint32();
  // Measured after the version is popped, so it counts only the encrypted bytes.
  uint32_t rest = up.size();
  encrypted.assign(up.pop_fetch_ptr(rest), rest);
}

void SessionKeyUpdate::marshal(xbase::Pack& p) const {
  p.push_uint32(key_version);
  p.push_varstr(modulus);
  p.push_uint32(crc);
}

void SessionKeyUpdate::unmarshal(const xbase::Unpack& up) {
  key_version = up.pop_uint32();
  modulus = up.pop_varstr();
  crc = up.pop_uint32();
}

}  // namespace xbiz
