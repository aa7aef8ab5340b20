#ifndef BIZ_CHATROOM_PROTOCOL_LINK_RECORDS_H_
#define BIZ_CHATROOM_PROTOCOL_LINK_RECORDS_H_

#include <cstdint>
#include <string>

#include "base/marshal/pack.h"

namespace xbiz {

// Body of the session-key request, the first frame of every connection:
// the server key's version and the RSA-encrypted bytes, which run to the
// end of the frame without a count.
class GetSessionKeyReqeust : public xbase::Marshallable {
 public:
  void marshal(xbase::Pack& p) const override;
  void unmarshal(const xbase::Unpack& up) override;

  uint32_t key_version = 0;
  std::string encrypted;
};

// Body of a session-key answer with result 201: a newer server key. The
// modulus is big-endian bytes; crc is its CRC-32.
class SessionKeyUpdate : public xbase::Marshallable {
 public:
  void marshal(xbase::Pack& p) const override;
  void unmarshal(const xbase::Unpack& up) override;

  uint32_t key_version = 0;
  std::string modulus;
  uint32_t crc = 0;
};

}  // namespace xbiz

#endif  // BIZ_CHATROOM_PROTOCOL_LINK_RECORDS_H_
