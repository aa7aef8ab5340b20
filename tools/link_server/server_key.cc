#include "link_server/server_key.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>

#include "base/crypto/encrypt.h"
#include "base/crypto/openssl_context.h"
#include "base/marshal/pack.h"

namespace link_server {

namespace {

std::string BigNumBytes(const BIGNUM* n) {
  std::string bytes(static_cast<size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(&bytes[0]));
  return bytes;
}

// Reads one RSA parameter of the key as big-endian bytes.
bool KeyParameter(EVP_PKEY* key, const char* name, std::string* bytes) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &n) != 1 || n == nullptr) return false;
  *bytes = BigNumBytes(n);
  BN_clear_free(n);
  return true;
}

}  // namespace

ServerKey::ServerKey() = default;
ServerKey::~ServerKey() = default;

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
  std::string n, e, d;
  bool ok = EVP_PKEY_is_a(key, "RSA") && KeyParameter(key, OSSL_PKEY_PARAM_RSA_N, &n) &&
            KeyParameter(key, OSSL_PKEY_PARAM_RSA_E, &e) &&
            KeyParameter(key, OSSL_PKEY_PARAM_RSA_D, &d);
  EVP_PKEY_free(key);
  if (!ok) {
    *error = "not an RSA private key";
    return false;
  }
  // The facade's private blob: n, e and d as 32-bit-length strings.
  xbase::Buffer buffer;
  xbase::Pack blob(buffer);
  blob.push_string32(n).push_string32(e).push_string32(d);
  OPENSSL_cleanse(&d[0], d.size());
  xbase::RefPtr<xbase::Encrypt_Impl> rsa(new xbase::Encrypt_Impl());
  bool keyed = rsa->SetMethod(xbase::kEncryptRsa) &&
               rsa->SetDecryptKey(std::string(blob.data(), blob.size()));
  OPENSSL_cleanse(buffer.data(), buffer.size());
  if (!keyed) {
    *error = "the encryption facade refused the key";
    return false;
  }
  // The facade builds its private key object on the first decryption:
  // done here, so that link threads later share it read-only.
  std::string ignored;
  rsa->Decrypt(std::string(n.size(), '\0'), &ignored);
  rsa_ = rsa;
  modulus_ = n;
  return true;
}

bool ServerKey::Decrypt(const std::string& in, std::string* out) {
  if (!rsa_ || in.empty()) return false;
  return rsa_->Decrypt(in, out);
}

bool ReadFile(const std::string& path, std::string* contents) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return false;
  *contents = text.str();
  return true;
}

}  // namespace link_server
