/*
 * Computes one-shot digests behind the encryption interface, where Encrypt means hash and the
 * result is raw bytes, not hex. The constructor fetches the algorithm once, and each call then
 * uses its own short-lived context, so nothing carries over between calls.
 */
#include <openssl/evp.h>

#include "base/crypto/encrypt_methods.h"
#include "base/crypto/openssl_context.h"
#include "base/crypto/sha0.h"

namespace xbase {
namespace internal {

// A failed fetch also leaves digest_ null, so own_sha0_ is recorded separately to tell that case
// from SHA-0.
HashMethod::HashMethod(int id, const char* digest_name)
    : MethodBase(id),
      digest_(digest_name != nullptr ? EVP_MD_fetch(OpenSslContext(), digest_name, nullptr)
                                     : nullptr),
      own_sha0_(digest_name == nullptr) {}

HashMethod::~HashMethod() { EVP_MD_free(digest_); }

bool HashMethod::Encrypt(const void* data, size_t len, std::string* out) {
  if (out == nullptr) return false;
  // Null data is accepted with length 0, which yields the digest of the empty message.
  if (data == nullptr && len != 0) {
    out->clear();
    return false;
  }
  if (own_sha0_) {
    *out = Sha0Digest(data, len);
    return true;
  }
  EVP_MD_CTX* state = digest_ != nullptr ? EVP_MD_CTX_new() : nullptr;
  if (state == nullptr) {
    out->clear();
    return false;
  }
  unsigned char buffer[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  bool ok = EVP_DigestInit_ex2(state, digest_, nullptr) == 1 &&
            EVP_DigestUpdate(state, data, len) == 1 &&
            EVP_DigestFinal_ex(state, buffer, &size) == 1;
  EVP_MD_CTX_free(state);
  if (!ok) {
    out->clear();
    return false;
  }
  out->assign(reinterpret_cast<char*>(buffer), size);
  return true;
}

}  // namespace internal
}  // namespace xbase
