#ifndef DEVICE_DEVICE_CRYPTO_H_
#define DEVICE_DEVICE_CRYPTO_H_

#include <cstddef>
#include <cstdint>
#include <string>

// The few primitives device identification needs: the digest through the
// encryption facade, the store cipher from the library's own OpenSSL context.
namespace xbase {
namespace device {

// The 16-byte MD5 digest of `data`; empty when the digest is unavailable.
std::string Md5(const std::string& data);
// The digest as 32 lowercase hexadecimal digits; empty on failure.
std::string Md5Hex(const std::string& data);
// Decodes hexadecimal digits (either case); false on an odd length or a
// character that is not a digit.
bool DecodeHex(const std::string& hex, std::string* bytes);

// AES-128 in CBC mode with an all-zero IV and no padding; `data` must be a
// whole number of 16-byte blocks and `key` 16 bytes.
bool Aes128Cbc(const std::string& key, const std::string& data, bool encrypt, std::string* out);

}  // namespace device
}  // namespace xbase

#endif  // DEVICE_DEVICE_CRYPTO_H_
