/*
 * Implements RSA key creation, key loading and encryption of data of arbitrary length. Key blobs
 * are packed big numbers, which the setters unpack into n_, e_ and d_. Encrypt and Decrypt turn
 * those into an OpenSSL key on first use, cache it, and push the input through it piece by piece.
 * A change to the numbers must go through KeyChanged, or the cached keys would no longer match
 * them.
 */
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <memory>

#include "base/crypto/encrypt_methods.h"
#include "base/crypto/openssl_context.h"
#include "base/marshal/pack.h"

namespace xbase {

namespace {

// Size of the key CreateKey makes; CreateRsaKeyBlobs takes any size.
constexpr int kCreatedKeyBits = 512;
constexpr unsigned long kPublicExponent = 65537;
// Bytes of each piece the padding takes up.
constexpr size_t kPkcs1Overhead = 11;
// OAEP with SHA-1: two digests and two bytes (2 * 20 + 2).
constexpr size_t kOaepOverhead = 42;

struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;

// The packed bytes are an unsigned big-endian number. An empty string gives zero, not a null
// pointer.
BnPtr ReadNumber(const Unpack& up) {
  std::string bytes = up.pop_string32();
  return BnPtr(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                         static_cast<int>(bytes.size()), nullptr));
}

// Writes the shortest big-endian form, without leading zero bytes: 65537 becomes the three bytes
// 01 00 01.
void WriteNumber(Pack& pack, const BIGNUM* bn) {
  std::string bytes(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(&bytes[0]));
  pack.push_string32(bytes);
}

// Reads two (public) or three (private) numbers; nothing is returned unless
// all of them were there.
bool ReadBlob(const std::string& blob, bool with_private, BnPtr* n, BnPtr* e, BnPtr* d) {
  // Unpack takes a 32-bit length, so a larger blob would be cut short by the cast.
  if (blob.size() > UINT32_MAX) return false;
  try {
    Unpack up(blob.data(), static_cast<uint32_t>(blob.size()));
    // The reads are separate statements because each one advances the unpacker, and the blob order
    // is n, e, d.
    BnPtr new_n = ReadNumber(up);
    BnPtr new_e = ReadNumber(up);
    BnPtr new_d = with_private ? ReadNumber(up) : nullptr;
    if (!new_n || !new_e || (with_private && !new_d)) return false;
    *n = std::move(new_n);
    *e = std::move(new_e);
    if (with_private) *d = std::move(new_d);
    return true;
  } catch (const NException&) {
    return false;
  }
}

// Makes a public key when d is null and a key pair otherwise. The caller owns the result, which is
// null if a step failed. The builder refers to the numbers until OSSL_PARAM_BLD_to_param copies
// them, so they must stay alive up to that call.
EVP_PKEY* BuildKey(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d) {
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  if (builder == nullptr) return nullptr;
  EVP_PKEY* key = nullptr;
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  bool ok = OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
            OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
            (d == nullptr || OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_D, d) == 1);
  if (ok) params = OSSL_PARAM_BLD_to_param(builder);
  if (params != nullptr) ctx = EVP_PKEY_CTX_new_from_name(OpenSslContext(), "RSA", nullptr);
  if (ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
    EVP_PKEY_fromdata(ctx, &key, d == nullptr ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEYPAIR, params);
  }
  // These free functions accept null, so one exit path serves both success and an early failure.
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(builder);
  return key;
}

// Runs each piece through the key's public encryption or private
// decryption and appends the k-byte (or recovered) results. Stops at the
// first failing piece.
bool RunPieces(EVP_PKEY* key, bool encrypt, int padding, size_t modulus_bytes,
               size_t piece_length, const unsigned char* in, size_t len, std::string* result) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(OpenSslContext(), key, nullptr);
  if (ctx == nullptr) return false;
  bool ok = (encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, padding) == 1;
  std::string buffer(modulus_bytes, '\0');
  while (ok && len > 0) {
    size_t piece = std::min(len, piece_length);
    // Holds the buffer's capacity going in and the produced length coming out, so it has to be
    // reset for each piece. Decryption usually yields fewer bytes than the buffer holds.
    size_t written = buffer.size();
    unsigned char* outp = reinterpret_cast<unsigned char*>(&buffer[0]);
    ok = (encrypt ? EVP_PKEY_encrypt(ctx, outp, &written, in, piece)
                  : EVP_PKEY_decrypt(ctx, outp, &written, in, piece)) == 1;
    if (ok) result->append(buffer.data(), written);
    in += piece;
    len -= piece;
  }
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

}  // namespace

// Generates a key pair and packs it as n, e for the public blob and n, e, d for the private one.
// Either output may be null, and neither is assigned until both packs are complete.
bool CreateRsaKeyBlobs(int bits, std::string* public_blob, std::string* private_blob) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(OpenSslContext(), "RSA", nullptr);
  if (ctx == nullptr) return false;
  EVP_PKEY* key = nullptr;
  BnPtr exponent(BN_new());
  bool ok = exponent && BN_set_word(exponent.get(), kPublicExponent) == 1 &&
            EVP_PKEY_keygen_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1 &&
            EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, exponent.get()) == 1 &&
            EVP_PKEY_generate(ctx, &key) == 1;
  EVP_PKEY_CTX_free(ctx);
  // These start as null so that EVP_PKEY_get_bn_param allocates them. They are then owned here and
  // freed below, whether or not the later steps succeed.
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  BIGNUM* d = nullptr;
  ok = ok && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
       EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1 &&
       EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_D, &d) == 1;
  EVP_PKEY_free(key);
  if (ok) {
    try {
      Buffer public_buffer;
      Pack public_pack(public_buffer);
      WriteNumber(public_pack, n);
      WriteNumber(public_pack, e);
      Buffer private_buffer;
      Pack private_pack(private_buffer);
      WriteNumber(private_pack, n);
      WriteNumber(private_pack, e);
      WriteNumber(private_pack, d);
      if (public_blob != nullptr) public_blob->assign(public_pack.data(), public_pack.size());
      if (private_blob != nullptr) private_blob->assign(private_pack.data(), private_pack.size());
    } catch (const NException&) {
      ok = false;
    }
  }
  BN_free(n);
  BN_free(e);
  // The private exponent is wiped before its memory is released.
  BN_clear_free(d);
  return ok;
}

IEncryptRSAImpl::IEncryptRSAImpl() : MethodBase(kEncryptRsa) {}

IEncryptRSAImpl::~IEncryptRSAImpl() {
  KeyChanged();
  BN_free(n_);
  BN_free(e_);
  BN_clear_free(d_);
}

// Releases both cached keys; PublicKey and PrivateKey rebuild them from the current numbers on the
// next use.
void IEncryptRSAImpl::KeyChanged() {
  EVP_PKEY_free(public_key_);
  EVP_PKEY_free(private_key_);
  public_key_ = nullptr;
  private_key_ = nullptr;
}

bool IEncryptRSAImpl::SetEncryptKey(const std::string& key) {
  BnPtr n, e, d;
  // Parsing into locals first means a bad blob leaves the current numbers and cached keys as they
  // were.
  if (!ReadBlob(key, false, &n, &e, &d)) return false;
  KeyChanged();
  BN_free(n_);
  BN_free(e_);
  n_ = n.release();
  e_ = e.release();
  return true;
}

// The private blob carries n and e too, so after this call the object can encrypt as well as
// decrypt.
bool IEncryptRSAImpl::SetDecryptKey(const std::string& key) {
  BnPtr n, e, d;
  if (!ReadBlob(key, true, &n, &e, &d)) return false;
  KeyChanged();
  BN_free(n_);
  BN_free(e_);
  BN_clear_free(d_);
  n_ = n.release();
  e_ = e.release();
  d_ = d.release();
  return true;
}

// The mode is stored unchecked, and one that OpenSSL rejects makes the next Encrypt or Decrypt
// fail. Cached keys stay valid because padding is set on the operation context, not on the key.
bool IEncryptRSAImpl::SetPaddingMode(int mode) {
  padding_mode_ = mode;
  return true;
}

size_t IEncryptRSAImpl::ModulusBytes() const {
  return n_ == nullptr ? 0 : static_cast<size_t>(BN_num_bytes(n_));
}

EVP_PKEY* IEncryptRSAImpl::PublicKey() {
  if (public_key_ == nullptr && n_ != nullptr && e_ != nullptr) {
    public_key_ = BuildKey(n_, e_, nullptr);
  }
  return public_key_;
}

EVP_PKEY* IEncryptRSAImpl::PrivateKey() {
  if (private_key_ == nullptr && n_ != nullptr && e_ != nullptr && d_ != nullptr) {
    private_key_ = BuildKey(n_, e_, d_);
  }
  return private_key_;
}

// Splits the input into pieces that leave room for the padding, and each piece becomes k bytes of
// output. With a 64-byte modulus and PKCS #1 padding a piece is at most 64 - 11 = 53 bytes, so 100
// bytes go in as 53 and 47 and come out as 128. Empty input is refused.
bool IEncryptRSAImpl::Encrypt(const void* data, size_t len, std::string* out) {
  if (n_ == nullptr || e_ == nullptr || len == 0 || data == nullptr || out == nullptr) {
    return false;
  }
  const size_t k = ModulusBytes();
  // A mode other than the two below reserves nothing, so its pieces are the full k bytes.
  size_t overhead = 0;
  if (padding_mode_ == kRsaPkcs1Padding) overhead = kPkcs1Overhead;
  if (padding_mode_ == kRsaPkcs1OaepPadding) overhead = kOaepOverhead;
  // A modulus too small for its padding would give empty pieces.
  if (k <= overhead) {
    out->clear();
    return false;
  }
  EVP_PKEY* key = PublicKey();
  std::string result;
  bool ok = key != nullptr && RunPieces(key, true, padding_mode_, k, k - overhead,
                                        static_cast<const unsigned char*>(data), len, &result);
  // Swapped in on failure too, so out then holds only the pieces finished before the failing one.
  out->swap(result);
  return ok;
}

bool IEncryptRSAImpl::Decrypt(const void* data, size_t len, std::string* out) {
  if (n_ == nullptr || e_ == nullptr || d_ == nullptr || len == 0 || data == nullptr ||
      out == nullptr) {
    return false;
  }
  // Ciphertext is cut into k-byte pieces, matching what Encrypt emits per piece. The padding
  // overhead plays no part here because OpenSSL strips it.
  const size_t k = ModulusBytes();
  // A blob whose n is empty or zero loads successfully but has a modulus of no bytes.
  if (k == 0) {
    out->clear();
    return false;
  }
  EVP_PKEY* key = PrivateKey();
  std::string result;
  bool ok = key != nullptr && RunPieces(key, false, padding_mode_, k, k,
                                        static_cast<const unsigned char*>(data), len, &result);
  out->swap(result);
  return ok;
}

// Installs the new pair in this object before handing it out: key1 receives the public blob and
// key2 the private one. If creation or loading fails, neither output is touched.
bool IEncryptRSAImpl::CreateKey(std::string* key1, std::string* key2) {
  std::string public_blob;
  std::string private_blob;
  if (!CreateRsaKeyBlobs(kCreatedKeyBits, &public_blob, &private_blob)) return false;
  if (!SetDecryptKey(private_blob)) return false;
  if (key1 != nullptr) *key1 = public_blob;
  if (key2 != nullptr) *key2 = private_blob;
  return true;
}

}  // namespace xbase
