#ifndef BASE_CRYPTO_ENCRYPT_H_
#define BASE_CRYPTO_ENCRYPT_H_

#include <cstddef>
#include <list>
#include <map>
#include <set>
#include <string>

#include "base/crypto/hex.h"
#include "base/memory/ref_count.h"
#include "base/memory/ref_ptr.h"

namespace xbase {

// Method ids. Never renumbered: callers and peers name methods by them.
constexpr int kEncryptDummy = 0;
constexpr int kEncryptRc4 = 1;
constexpr int kEncryptRc2Ecb = 10;
constexpr int kEncryptCast5Ecb = 13;
constexpr int kEncryptAes128Ecb = 14;
constexpr int kEncryptAes192Ecb = 15;
constexpr int kEncryptAes256Ecb = 16;
constexpr int kEncryptDesEcb = 17;
constexpr int kEncryptMd4 = 101;
constexpr int kEncryptMd5 = 102;
constexpr int kEncryptSha0 = 103;
constexpr int kEncryptSha1 = 104;
constexpr int kEncryptDss = 105;   // SHA-1 under an older name.
constexpr int kEncryptDss1 = 106;  // SHA-1 under an older name.
constexpr int kEncryptRsa = 300;

// RSA padding modes, numbered as OpenSSL numbers them.
constexpr int kRsaPkcs1Padding = 1;
constexpr int kRsaNoPadding = 3;
constexpr int kRsaPkcs1OaepPadding = 4;

// One way to hash, encrypt or decrypt, chosen by its method id. What the key
// strings mean depends on the method: raw key bytes for the ciphers (see
// PrepareCipherKey), key blobs for RSA, ignored by the digests. Digests
// "encrypt" to their raw digest and never decrypt.
//
// Used by one thread at a time; the state is unguarded.
class EncryptMethodInterface : public RefCount {
 public:
  virtual bool SetEncryptKey(const std::string& key) = 0;
  virtual bool SetDecryptKey(const std::string& key) = 0;
  virtual int MethodId() = 0;

  // `out` is replaced by the result. `data` may point into `*out`.
  virtual bool Encrypt(const void* data, size_t len, std::string* out) = 0;
  virtual bool Encrypt(const std::string& in, std::string* out);
  virtual bool Encrypt(std::string* inout);
  virtual bool Decrypt(const void* data, size_t len, std::string* out) = 0;
  virtual bool Decrypt(const std::string& in, std::string* out);
  virtual bool Decrypt(std::string* inout);

  // Makes a fresh key: the same key twice for the ciphers, the public and
  // the private key blob for RSA. The object itself adopts the new key only
  // for RSA.
  virtual bool CreateKey(std::string* key1, std::string* key2) = 0;
  // Only RSA has padding modes; every other method refuses.
  virtual bool SetPaddingMode(int mode) = 0;

 protected:
  ~EncryptMethodInterface() override = default;
};

// A set of methods with one of them current.
class EncryptInterface : public EncryptMethodInterface {
 public:
  // Makes the method with this id current, creating and adding it when it
  // was not added yet. False for an unsupported id; the current method then
  // stays as it was.
  virtual bool SetMethod(int id) = 0;
  // Appends the ids of the added methods, ascending.
  virtual void ListMethods(std::list<int>* out) = 0;
  // Adds a method under its own id, replacing one with the same id.
  virtual bool AddMethod(EncryptMethodInterface* method) = 0;
  // Forgets an added method; the current method is not changed.
  virtual bool RemoveMethod(int id) = 0;
  // A new method for this id (not yet referenced), or null when unsupported.
  virtual EncryptMethodInterface* CreateMethod(int id) = 0;

 protected:
  ~EncryptInterface() override = default;
};

// The facade: every method operation goes to the current method; without
// one they return false (MethodId returns 0).
//
//   RefPtr<Encrypt_Impl> aes = new Encrypt_Impl();
//   aes->SetMethod(kEncryptAes192Ecb);
//   aes->SetDecryptKey(key);
//   aes->Decrypt(blob, &plain);
class Encrypt_Impl : public EncryptInterface {
 public:
  Encrypt_Impl();
  // Public so a facade may also live on the stack or in a member.
  ~Encrypt_Impl() override;
  Encrypt_Impl(const Encrypt_Impl&) = delete;
  Encrypt_Impl& operator=(const Encrypt_Impl&) = delete;

  bool SetEncryptKey(const std::string& key) override;
  bool SetDecryptKey(const std::string& key) override;
  int MethodId() override;
  bool Encrypt(const void* data, size_t len, std::string* out) override;
  bool Encrypt(const std::string& in, std::string* out) override;
  bool Encrypt(std::string* inout) override;
  bool Decrypt(const void* data, size_t len, std::string* out) override;
  bool Decrypt(const std::string& in, std::string* out) override;
  bool Decrypt(std::string* inout) override;
  bool CreateKey(std::string* key1, std::string* key2) override;
  bool SetPaddingMode(int mode) override;

  bool SetMethod(int id) override;
  void ListMethods(std::list<int>* out) override;
  bool AddMethod(EncryptMethodInterface* method) override;
  bool RemoveMethod(int id) override;
  EncryptMethodInterface* CreateMethod(int id) override;

 private:
  std::set<int> supported_;
  std::map<int, RefPtr<EncryptMethodInterface>> methods_;
  RefPtr<EncryptMethodInterface> current_;
};

// The key a stream or block cipher with a `key_length`-byte key uses for
// `key`: keys under 16 bytes become their MD5 digest; while shorter than
// key_length (only when key_length > 16) a key becomes its lowercase hex
// text; a longer key is cut to key_length bytes.
std::string PrepareCipherKey(const std::string& key, size_t key_length);

// Fills `buffer` from OpenSSL's generator in the library's own context.
// False when the generator cannot deliver (never a weak fallback).
bool RandomBytes(void* buffer, size_t len);

// Generates an RSA key of `bits` bits with exponent 65537 and writes its
// public blob (n, e) and private blob (n, e, d), each number a string32 of
// its big-endian magnitude. Method 300 reads these blobs: the public one by
// SetEncryptKey, the private one by SetDecryptKey (which then decrypts with
// the private key). CreateKey of method 300 is this with 512 bits.
bool CreateRsaKeyBlobs(int bits, std::string* public_blob, std::string* private_blob);

}  // namespace xbase

#endif  // BASE_CRYPTO_ENCRYPT_H_
