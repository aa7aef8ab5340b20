/*
 * Provides MD5 digests, hex decoding and AES-128-CBC over whole blocks, each as a single call on
 * strings that hold raw bytes. The digest functions report failure as an empty string, the other
 * two through their return value.
 */
#include "device/device_crypto.h"

#include <openssl/evp.h>

#include "base/crypto/encrypt.h"
#include "base/crypto/hex.h"
#include "base/crypto/openssl_context.h"

namespace xbase {
namespace device {

namespace {
constexpr size_t kAesBlockSize = 16;
constexpr size_t kAes128KeySize = 16;
}  // namespace

std::string Md5(const std::string& data) {
  xbase::RefPtr<Encrypt_Impl> md5 = new Encrypt_Impl();
  std::string digest;
  if (!md5->SetMethod(kEncryptMd5) || !md5->Encrypt(data.data(), data.size(), &digest)) return "";
  return digest;
}

std::string Md5Hex(const std::string& data) {
  std::string digest = Md5(data);
  return digest.empty() ? "" : ToHex(digest);
}

// Two digits make one byte: "1a" gives 1 << 4 | 10 = 26. An odd length fails before the output is
// touched, but a bad digit leaves the bytes decoded so far, so use the output only on true.
bool DecodeHex(const std::string& hex, std::string* bytes) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = value(hex[i]);
    int low = value(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes->push_back(static_cast<char>(high << 4 | low));
  }
  return true;
}

// The output is cleared first, so it must not be the same string as the key or the data; after a
// failure it is empty. No padding is added or removed, hence the data must be a multiple of 16
// bytes.
bool Aes128Cbc(const std::string& key, const std::string& data, bool encrypt, std::string* out) {
  out->clear();
  if (key.size() != kAes128KeySize || data.size() % kAesBlockSize != 0) return false;
  if (data.empty()) return true;
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(OpenSslContext(), "AES-128-CBC", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const unsigned char iv[kAesBlockSize] = {0};
  // OpenSSL may ask for up to one block beyond the input, so 32 bytes get a buffer of 48, cut back
  // to the n + tail bytes actually written.
  std::string result(data.size() + kAesBlockSize, '\0');
  int n = 0;
  int tail = 0;
  // The chain stops at the first failure, so a null cipher or context never reaches the calls
  // after it.
  bool ok = cipher != nullptr && ctx != nullptr &&
            EVP_CipherInit_ex(ctx, cipher, nullptr,
                              reinterpret_cast<const unsigned char*>(key.data()), iv,
                              encrypt ? 1 : 0) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(&result[0]), &n,
                             reinterpret_cast<const unsigned char*>(data.data()),
                             static_cast<int>(data.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(&result[0]) + n, &tail) == 1;
  // Both calls accept null, so success and every failure above share this release.
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  if (!ok) return false;
  result.resize(static_cast<size_t>(n + tail));
  *out = std::move(result);
  return true;
}

}  // namespace device
}  // namespace xbase
