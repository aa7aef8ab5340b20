/*
 * Turns key strings into cipher keys and runs OpenSSL stream and block ciphers with them, beside a
 * keyless method that just copies. A key is first fitted to the cipher's length by
 * PrepareCipherKey, and a result of the wrong size makes the key setter fail, so a key must be set
 * before data is passed. Stream methods keep one OpenSSL state per direction, and their output
 * depends on the bytes already processed. Block methods keep just the fitted key and build a new
 * state for each call. Ciphers, digests and random bytes are fetched through the library's own
 * OpenSSL context.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "base/crypto/encrypt_methods.h"
#include "base/crypto/openssl_context.h"

namespace xbase {

namespace {

// Keys shorter than this are replaced by their MD5 digest.
constexpr size_t kShortKeyLength = 16;
// Random bytes digested into a fresh cipher key.
constexpr size_t kKeySeedLength = 32;
// Largest input a block cipher state is fed at once; decryption feeds one
// block less.
constexpr size_t kBlockPieceLength = 256;
// OpenSSL's update calls take an int length; longer stream data is cut.
constexpr size_t kStreamPieceLength = 1u << 30;

// Leaves `digest` untouched on failure, which includes a context that offers no MD5.
bool Md5(const void* data, size_t len, std::string* digest) {
  EVP_MD* md = EVP_MD_fetch(OpenSslContext(), "MD5", nullptr);
  if (md == nullptr) return false;
  unsigned char buffer[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  bool ok = EVP_Digest(data, len, buffer, &size, md, nullptr) == 1;
  EVP_MD_free(md);
  if (ok) digest->assign(reinterpret_cast<char*>(buffer), size);
  return ok;
}

}  // namespace

// For a 24-byte cipher, a 5-byte key becomes a 16-byte digest, then 32 hex characters, then the
// first 24 of those. For an 8-byte cipher the same digest is simply cut to 8 bytes.
std::string PrepareCipherKey(const std::string& key, size_t key_length) {
  std::string prepared = key;
  if (prepared.size() < kShortKeyLength && !Md5(key.data(), key.size(), &prepared)) {
    // Empty signals failure: the key setters compare the size with the cipher's key length and
    // refuse.
    return std::string();
  }
  if (key_length > kShortKeyLength) {
    while (prepared.size() < key_length) prepared = ToHex(prepared);
  }
  if (prepared.size() > key_length) prepared.resize(key_length);
  return prepared;
}

// Use the buffer only on true: with a request above INT_MAX bytes, earlier pieces may be filled
// before a later one fails. A zero length succeeds without touching the generator.
bool RandomBytes(void* buffer, size_t len) {
  unsigned char* bytes = static_cast<unsigned char*>(buffer);
  while (len > 0) {
    size_t piece = std::min<size_t>(len, INT_MAX);
    if (RAND_bytes_ex(OpenSslContext(), bytes, piece, 0) != 1) return false;
    bytes += piece;
    len -= piece;
  }
  return true;
}

namespace internal {

// The generator in our context seeds itself from the operating system; when
// it cannot, RandomBytes fails and so does the key. No guessable seed is
// ever passed off as entropy.
bool CreateCipherKey(std::string* key) {
  // The 32 random bytes are digested to a 16-byte key, long enough for PrepareCipherKey not to
  // digest it again.
  unsigned char seed[kKeySeedLength];
  if (!RandomBytes(seed, sizeof(seed))) return false;
  return Md5(seed, sizeof(seed), key);
}

// A failed fetch or allocation can't be reported from here; it leaves a null pointer that
// ResetState tests, so setting a key then returns false.
StreamCipherMethod::StreamCipherMethod(int id, const char* cipher_name, size_t key_length)
    : MethodBase(id),
      cipher_(EVP_CIPHER_fetch(OpenSslContext(), cipher_name, nullptr)),
      key_length_(key_length),
      encrypt_state_(EVP_CIPHER_CTX_new()),
      decrypt_state_(EVP_CIPHER_CTX_new()) {}

StreamCipherMethod::~StreamCipherMethod() {
  EVP_CIPHER_CTX_free(encrypt_state_);
  EVP_CIPHER_CTX_free(decrypt_state_);
  EVP_CIPHER_free(cipher_);
}

bool StreamCipherMethod::SetEncryptKey(const std::string& key) {
  return ResetState(encrypt_state_, &encrypt_initialised_, true, key);
}

bool StreamCipherMethod::SetDecryptKey(const std::string& key) {
  return ResetState(decrypt_state_, &decrypt_initialised_, false, key);
}

// Each direction has its own state and flag, so rekeying one doesn't disturb the keystream
// position of the other. key_ is shared and holds the key set last.
bool StreamCipherMethod::ResetState(EVP_CIPHER_CTX* state, bool* initialised, bool encrypt,
                                    const std::string& key) {
  if (cipher_ == nullptr || state == nullptr) return false;
  key_ = PrepareCipherKey(key, key_length_);
  if (key_.size() != key_length_) return false;
  // Setting a key, even the same one, restarts the keystream from its beginning. The flag drops
  // first, so a failure below leaves the direction refusing data.
  if (*initialised) {
    EVP_CIPHER_CTX_reset(state);
    *initialised = false;
  }
  // The order matters: cipher and direction first, then the key length, then the key, because
  // OpenSSL reads as many key bytes as the length set by then. The -1 keeps the direction already
  // chosen.
  if (EVP_CipherInit_ex2(state, cipher_, nullptr, nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_key_length(state, static_cast<int>(key_length_)) != 1 ||
      EVP_CipherInit_ex2(state, nullptr, reinterpret_cast<const unsigned char*>(key_.data()),
                         nullptr, -1, nullptr) != 1) {
    EVP_CIPHER_CTX_reset(state);
    return false;
  }
  *initialised = true;
  return true;
}

// A state that never got a key has no keystream: refuse instead of running
// an uninitialised cipher.
bool StreamCipherMethod::Run(EVP_CIPHER_CTX* state, bool initialised, const void* data,
                             size_t len, std::string* out) {
  if (!initialised || out == nullptr || (data == nullptr && len != 0)) return false;
  // Working on a copy keeps `out` unchanged on failure and lets `data` point into it.
  std::string result(static_cast<const char*>(data), len);
  if (!RunInPlace(state, initialised, &result)) return false;
  out->swap(result);
  return true;
}

bool StreamCipherMethod::RunInPlace(EVP_CIPHER_CTX* state, bool initialised,
                                    std::string* inout) {
  if (!initialised || inout == nullptr) return false;
  unsigned char* bytes = reinterpret_cast<unsigned char*>(&(*inout)[0]);
  size_t left = inout->size();
  while (left > 0) {
    // 2.5 GiB runs as pieces of 1, 1 and 0.5 GiB; the state carries the keystream across them, so
    // the cuts don't show in the result.
    size_t piece = std::min(left, kStreamPieceLength);
    int written = 0;
    // Input and output are the same buffer, which works because a stream cipher returns one byte
    // for each byte taken; any other count is treated as failure.
    if (EVP_CipherUpdate(state, bytes, &written, bytes, static_cast<int>(piece)) != 1 ||
        static_cast<size_t>(written) != piece) {
      return false;
    }
    bytes += piece;
    left -= piece;
  }
  return true;
}

bool StreamCipherMethod::Encrypt(const void* data, size_t len, std::string* out) {
  return Run(encrypt_state_, encrypt_initialised_, data, len, out);
}

bool StreamCipherMethod::Encrypt(std::string* inout) {
  return RunInPlace(encrypt_state_, encrypt_initialised_, inout);
}

bool StreamCipherMethod::Decrypt(const void* data, size_t len, std::string* out) {
  return Run(decrypt_state_, decrypt_initialised_, data, len, out);
}

bool StreamCipherMethod::Decrypt(std::string* inout) {
  return RunInPlace(decrypt_state_, decrypt_initialised_, inout);
}

// Either output may be null. The object's own states keep their keys, so the new key takes effect
// only once passed to the setters.
bool StreamCipherMethod::CreateKey(std::string* key1, std::string* key2) {
  std::string key;
  if (!CreateCipherKey(&key)) return false;
  if (key1 != nullptr) *key1 = key;
  if (key2 != nullptr) *key2 = key;
  return true;
}

BlockCipherMethod::BlockCipherMethod(int id, const char* cipher_name, size_t key_length)
    : MethodBase(id),
      cipher_(EVP_CIPHER_fetch(OpenSslContext(), cipher_name, nullptr)),
      key_length_(key_length) {}

BlockCipherMethod::~BlockCipherMethod() { EVP_CIPHER_free(cipher_); }

bool BlockCipherMethod::SetEncryptKey(const std::string& key) {
  key_ = PrepareCipherKey(key, key_length_);
  return key_.size() == key_length_;
}

// Both directions share key_, so setting either key replaces the other.
bool BlockCipherMethod::SetDecryptKey(const std::string& key) { return SetEncryptKey(key); }

bool BlockCipherMethod::Encrypt(const void* data, size_t len, std::string* out) {
  return Run(true, data, len, out);
}

bool BlockCipherMethod::Decrypt(const void* data, size_t len, std::string* out) {
  return Run(false, data, len, out);
}

// The result is built aside and moved into `out` at the end, so `data` may
// point into `out`. On failure `out` is left empty.
bool BlockCipherMethod::Run(bool encrypt, const void* data, size_t len, std::string* out) {
  if (cipher_ == nullptr || out == nullptr || (data == nullptr && len != 0)) return false;
  if (key_.size() != key_length_) {
    out->clear();
    return false;
  }
  EVP_CIPHER_CTX* state = EVP_CIPHER_CTX_new();
  if (state == nullptr) {
    out->clear();
    return false;
  }
  bool ok = EVP_CipherInit_ex2(state, cipher_, nullptr, nullptr, encrypt ? 1 : 0, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_key_length(state, static_cast<int>(key_length_)) == 1 &&
            EVP_CipherInit_ex2(state, nullptr, reinterpret_cast<const unsigned char*>(key_.data()),
                               nullptr, -1, nullptr) == 1;
  const size_t block = ok ? static_cast<size_t>(EVP_CIPHER_CTX_get_block_size(state)) : 0;
  // Decryption can release a block held back earlier on top of the current piece, so it is fed one
  // block less: 240 bytes with 16-byte blocks.
  const size_t piece_limit = encrypt ? kBlockPieceLength : kBlockPieceLength - block;
  std::string result;
  result.reserve(len + block);
  unsigned char buffer[kBlockPieceLength + EVP_MAX_BLOCK_LENGTH];
  const unsigned char* in = static_cast<const unsigned char*>(data);
  size_t left = len;
  // With 16-byte blocks, 300 bytes are encrypted as pieces of 256 and 44. The updates yield 288
  // bytes, and the last 12 wait in the state for the final call.
  while (ok && left > 0) {
    size_t piece = std::min(left, piece_limit);
    int written = 0;
    ok = EVP_CipherUpdate(state, buffer, &written, in, static_cast<int>(piece)) == 1;
    if (ok) result.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(written));
    in += piece;
    left -= piece;
  }
  if (ok) {
    int written = 0;
    // Encryption pads here, completing the 300 bytes to 304; input that already fills its blocks
    // gains a whole extra one. Decryption checks and strips the padding, so it fails on empty
    // input or a length that isn't a multiple of the block.
    ok = EVP_CipherFinal_ex(state, buffer, &written) == 1;
    if (ok) result.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(written));
  }
  EVP_CIPHER_CTX_free(state);
  if (ok) {
    out->swap(result);
  } else {
    out->clear();
  }
  return ok;
}

bool BlockCipherMethod::CreateKey(std::string* key1, std::string* key2) {
  std::string key;
  if (!CreateCipherKey(&key)) return false;
  if (key1 != nullptr) *key1 = key;
  if (key2 != nullptr) *key2 = key;
  return true;
}

}  // namespace internal

// Copies before swapping, so `data` may point into `out`.
bool Dummy_Encrypt<kEncryptDummy>::Encrypt(const void* data, size_t len, std::string* out) {
  if (out == nullptr || (data == nullptr && len != 0)) return false;
  std::string copy(static_cast<const char*>(data), len);
  out->swap(copy);
  return true;
}

bool Dummy_Encrypt<kEncryptDummy>::Decrypt(const void* data, size_t len, std::string* out) {
  return Encrypt(data, len, out);
}

// Encrypt and Decrypt use no key, so a fixed text serves for both outputs.
bool Dummy_Encrypt<kEncryptDummy>::CreateKey(std::string* key1, std::string* key2) {
  if (key1 != nullptr) *key1 = "aaa";
  if (key2 != nullptr) *key2 = "aaa";
  return true;
}

}  // namespace xbase
