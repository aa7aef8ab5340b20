/*
 * Loads an RSA private key from PEM text and decrypts block by block with it through OpenSSL.
 * LoadPem has to succeed first: it keeps both the key and the modulus bytes, whose count is the
 * block size Decrypt works in.
 */
#include "link_server/server_key.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fstream>
#include <sstream>

#include "base/crypto/openssl_context.h"

namespace link_server {

namespace {

std::string BigNumBytes(const BIGNUM* n) {
  std::string bytes(static_cast<size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(&bytes[0]));
  return bytes;
}

// Reads one RSA parameter of the key as big-endian bytes.
bool KeyParameter(EVP_PKEY* key, const char* name, std::string* bytes) {
  // Null tells OpenSSL to allocate the number, which is then freed here.
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &n) != 1 || n == nullptr) return false;
  *bytes = BigNumBytes(n);
  BN_clear_free(n);
  return true;
}

}  // namespace

ServerKey::ServerKey() = default;
ServerKey::~ServerKey() { EVP_PKEY_free(key_); }

bool ServerKey::LoadPem(const std::string& pem, std::string* error) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) {
    *error = "out of memory";
    return false;
  }
  EVP_PKEY* key =
      PEM_read_bio_PrivateKey_ex(bio, nullptr, nullptr, nullptr, xbase::OpenSslContext(), nullptr);
  BIO_free(bio);
  if (key == nullptr) {
    *error = "no PEM private key found";
    return false;
  }
  // The exponent is read as a check that the key has one; its value is not kept.
  std::string n, e;
  const bool ok = EVP_PKEY_is_a(key, "RSA") && KeyParameter(key, OSSL_PKEY_PARAM_RSA_N, &n) &&
                  KeyParameter(key, OSSL_PKEY_PARAM_RSA_E, &e);
  if (!ok) {
    EVP_PKEY_free(key);
    *error = "not an RSA private key";
    return false;
  }
  // The old key goes only after the new one has passed, so a failed load leaves the previous key
  // and modulus in use. No Decrypt may be running during this swap.
  EVP_PKEY_free(key_);
  key_ = key;
  modulus_ = n;
  return true;
}

bool ServerKey::Decrypt(const std::string& in, std::string* out) {
  const size_t k = modulus_.size();
  // k is tested before the remainder is taken, which would otherwise divide by zero. With a
  // 256-byte modulus, 512 bytes are two pieces and 300 are refused.
  if (key_ == nullptr || in.empty() || k == 0 || in.size() % k != 0) return false;
  // A context per call: the key is shared, a context is not.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(xbase::OpenSslContext(), key_, nullptr);
  bool ok = ctx != nullptr && EVP_PKEY_decrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1;
  out->clear();
  std::string piece(k, '\0');
  for (size_t at = 0; ok && at < in.size(); at += k) {
    // Set anew for each piece: it goes in as the buffer's capacity and comes out as the
    // plaintext's length.
    size_t size = piece.size();
    ok = EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char*>(&piece[0]), &size,
                          reinterpret_cast<const unsigned char*>(in.data() + at), k) == 1;
    if (ok) out->append(piece.data(), size);
  }
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_cleanse(&piece[0], piece.size());
  return ok;
}

bool ReadFile(const std::string& path, std::string* contents) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream text;
  text << file.rdbuf();
  // The file's state is tested, not the string stream's: an empty file inserts nothing, which
  // marks `text` as failed, yet it counts as read.
  if (file.bad()) return false;
  *contents = text.str();
  return true;
}

}  // namespace link_server
