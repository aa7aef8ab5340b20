#ifndef COMMON_RC4_H_
#define COMMON_RC4_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace vel_tools {

// One direction of a link's stream cipher: 258 bytes of state, where the
// library's cipher object holds an OpenSSL context per direction. The load
// client and the reference server keep two per link, for many thousand
// links. Not thread-safe: used by the link's own thread only.
class Rc4 {
 public:
  // Keys the stream as the library keys its RC4 method (the key prepared
  // to 16 bytes the same way).
  void SetKey(const std::string& key);
  // Encrypts or decrypts in place; the keystream runs on across calls.
  void Apply(char* data, size_t size);

 private:
  uint8_t state_[256] = {};
  uint8_t i_ = 0;
  uint8_t j_ = 0;
};

}  // namespace vel_tools

#endif  // COMMON_RC4_H_
