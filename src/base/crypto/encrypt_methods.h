#ifndef BASE_CRYPTO_ENCRYPT_METHODS_H_
#define BASE_CRYPTO_ENCRYPT_METHODS_H_

// The methods behind Encrypt_Impl. Code outside the crypto folder reaches
// them through the facade's method ids.

#include <cstddef>
#include <string>

#include "base/crypto/encrypt.h"

#include <openssl/types.h>

namespace xbase {

namespace internal {

// Shared body of the ciphers and digests: the parts every method of a kind
// has in common, so the templates below only name their algorithm.
class MethodBase : public EncryptMethodInterface {
 public:
  using EncryptMethodInterface::Decrypt;
  using EncryptMethodInterface::Encrypt;

  explicit MethodBase(int id) : id_(id) {}
  int MethodId() override { return id_; }
  bool SetPaddingMode(int mode) override { return false; }

 private:
  const int id_;
};

// RC4 with a persistent keystream per direction.
class StreamCipherMethod : public MethodBase {
 public:
  using MethodBase::Decrypt;
  using MethodBase::Encrypt;

  StreamCipherMethod(int id, const char* cipher_name, size_t key_length);
  ~StreamCipherMethod() override;

  bool SetEncryptKey(const std::string& key) override;
  bool SetDecryptKey(const std::string& key) override;
  bool Encrypt(const void* data, size_t len, std::string* out) override;
  bool Encrypt(std::string* inout) override;
  bool Decrypt(const void* data, size_t len, std::string* out) override;
  bool Decrypt(std::string* inout) override;
  bool CreateKey(std::string* key1, std::string* key2) override;

 private:
  bool ResetState(EVP_CIPHER_CTX* state, bool* initialised, bool encrypt,
                  const std::string& key);
  bool Run(EVP_CIPHER_CTX* state, bool initialised, const void* data, size_t len,
           std::string* out);
  bool RunInPlace(EVP_CIPHER_CTX* state, bool initialised, std::string* inout);

  EVP_CIPHER* cipher_ = nullptr;
  const size_t key_length_;
  std::string key_;
  EVP_CIPHER_CTX* encrypt_state_ = nullptr;
  EVP_CIPHER_CTX* decrypt_state_ = nullptr;
  bool encrypt_initialised_ = false;
  bool decrypt_initialised_ = false;
};

// An ECB block cipher with PKCS #7 padding; no state between calls.
class BlockCipherMethod : public MethodBase {
 public:
  using MethodBase::Decrypt;
  using MethodBase::Encrypt;

  BlockCipherMethod(int id, const char* cipher_name, size_t key_length);
  ~BlockCipherMethod() override;

  bool SetEncryptKey(const std::string& key) override;
  bool SetDecryptKey(const std::string& key) override;
  bool Encrypt(const void* data, size_t len, std::string* out) override;
  bool Decrypt(const void* data, size_t len, std::string* out) override;
  bool CreateKey(std::string* key1, std::string* key2) override;

 private:
  bool Run(bool encrypt, const void* data, size_t len, std::string* out);

  EVP_CIPHER* cipher_ = nullptr;
  const size_t key_length_;
  std::string key_;
};

// A digest; `digest_name` null selects our own SHA-0.
class HashMethod : public MethodBase {
 public:
  using MethodBase::Decrypt;
  using MethodBase::Encrypt;

  HashMethod(int id, const char* digest_name);
  ~HashMethod() override;

  bool SetEncryptKey(const std::string& key) override { return true; }
  bool SetDecryptKey(const std::string& key) override { return true; }
  bool Encrypt(const void* data, size_t len, std::string* out) override;
  bool Decrypt(const void* data, size_t len, std::string* out) override { return false; }
  bool CreateKey(std::string* key1, std::string* key2) override { return false; }

 private:
  EVP_MD* digest_ = nullptr;
  const bool own_sha0_;
};

// A fresh 16-byte cipher key: the MD5 digest of 32 random bytes.
bool CreateCipherKey(std::string* key);

}  // namespace internal

template <int N>
class Dummy_Encrypt;

// Copies data; keys are accepted and ignored.
template <>
class Dummy_Encrypt<kEncryptDummy> final : public internal::MethodBase {
 public:
  using MethodBase::Decrypt;
  using MethodBase::Encrypt;

  Dummy_Encrypt() : MethodBase(kEncryptDummy) {}
  bool SetEncryptKey(const std::string& key) override { return true; }
  bool SetDecryptKey(const std::string& key) override { return true; }
  bool Encrypt(const void* data, size_t len, std::string* out) override;
  bool Decrypt(const void* data, size_t len, std::string* out) override;
  bool CreateKey(std::string* key1, std::string* key2) override;
};

template <int N>
class Openssl_Encrypt_Stream;

template <>
class Openssl_Encrypt_Stream<kEncryptRc4> final : public internal::StreamCipherMethod {
 public:
  Openssl_Encrypt_Stream() : StreamCipherMethod(kEncryptRc4, "RC4", 16) {}
};

// Algorithm name (as OpenSSL fetches it) and key length of each block method.
template <int N>
struct SymmetryKeyTraits;
template <> struct SymmetryKeyTraits<kEncryptRc2Ecb> {
  static constexpr const char* kName = "RC2-ECB";
  static constexpr size_t kKeyLength = 16;
};
template <> struct SymmetryKeyTraits<kEncryptCast5Ecb> {
  static constexpr const char* kName = "CAST5-ECB";
  static constexpr size_t kKeyLength = 16;
};
template <> struct SymmetryKeyTraits<kEncryptAes128Ecb> {
  static constexpr const char* kName = "AES-128-ECB";
  static constexpr size_t kKeyLength = 16;
};
template <> struct SymmetryKeyTraits<kEncryptAes192Ecb> {
  static constexpr const char* kName = "AES-192-ECB";
  static constexpr size_t kKeyLength = 24;
};
template <> struct SymmetryKeyTraits<kEncryptAes256Ecb> {
  static constexpr const char* kName = "AES-256-ECB";
  static constexpr size_t kKeyLength = 32;
};
template <> struct SymmetryKeyTraits<kEncryptDesEcb> {
  static constexpr const char* kName = "DES-ECB";
  static constexpr size_t kKeyLength = 8;
};

template <int N>
class Openssl_Encrypt_Symmetry_Key final : public internal::BlockCipherMethod {
 public:
  Openssl_Encrypt_Symmetry_Key()
      : BlockCipherMethod(N, SymmetryKeyTraits<N>::kName, SymmetryKeyTraits<N>::kKeyLength) {}
};

// Digest name of each hash method; null is our SHA-0 (OpenSSL has none).
template <int N>
struct HashTraits;
template <> struct HashTraits<kEncryptMd4> { static constexpr const char* kName = "MD4"; };
template <> struct HashTraits<kEncryptMd5> { static constexpr const char* kName = "MD5"; };
template <> struct HashTraits<kEncryptSha0> { static constexpr const char* kName = nullptr; };
template <> struct HashTraits<kEncryptSha1> { static constexpr const char* kName = "SHA1"; };
template <> struct HashTraits<kEncryptDss> { static constexpr const char* kName = "SHA1"; };
template <> struct HashTraits<kEncryptDss1> { static constexpr const char* kName = "SHA1"; };

template <int N>
class Openssl_Encrypt_Hash final : public internal::HashMethod {
 public:
  Openssl_Encrypt_Hash() : HashMethod(N, HashTraits<N>::kName) {}
};

// RSA over the big numbers n, e and d, each absent until a key blob sets it.
// The public blob (SetEncryptKey) gives n and e, the private blob
// (SetDecryptKey) n, e and d; Encrypt uses the public key, Decrypt the
// private one. A blob is applied whole or not at all.
class IEncryptRSAImpl final : public internal::MethodBase {
 public:
  using MethodBase::Decrypt;
  using MethodBase::Encrypt;

  IEncryptRSAImpl();
  ~IEncryptRSAImpl() override;

  bool SetEncryptKey(const std::string& key) override;
  bool SetDecryptKey(const std::string& key) override;
  bool Encrypt(const void* data, size_t len, std::string* out) override;
  bool Decrypt(const void* data, size_t len, std::string* out) override;
  bool CreateKey(std::string* key1, std::string* key2) override;
  bool SetPaddingMode(int mode) override;

 private:
  // Drops the cached key objects after n, e or d changed.
  void KeyChanged();
  EVP_PKEY* PublicKey();
  EVP_PKEY* PrivateKey();
  size_t ModulusBytes() const;

  BIGNUM* n_ = nullptr;
  BIGNUM* e_ = nullptr;
  BIGNUM* d_ = nullptr;
  int padding_mode_ = kRsaPkcs1Padding;
  // Built from n, e (and d) on first use.
  EVP_PKEY* public_key_ = nullptr;
  EVP_PKEY* private_key_ = nullptr;
};

}  // namespace xbase

#endif  // BASE_CRYPTO_ENCRYPT_METHODS_H_
