// RSA key blobs (string32 numbers n, e and for a private key d) as method
// 300 reads them, then a short input encrypted and, with a private key,
// decrypted. First byte: the padding mode; the rest: the blob.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/crypto/encrypt.h"
#include "base/memory/ref_ptr.h"
#include "fuzz_support.h"

namespace {

const int kPaddings[] = {xbase::kRsaPkcs1Padding, xbase::kRsaNoPadding,
                         xbase::kRsaPkcs1OaepPadding};
const char kShortInput[] = "vel short input";

xbase::RefPtr<xbase::Encrypt_Impl> NewRsa(int padding) {
  xbase::RefPtr<xbase::Encrypt_Impl> rsa(new xbase::Encrypt_Impl());
  vel_fuzz::Check(rsa->SetMethod(xbase::kEncryptRsa), "no RSA method");
  rsa->SetPaddingMode(padding);
  return rsa;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int padding = kPaddings[data[0] % 3];
  const std::string blob(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto public_rsa = NewRsa(padding);
  std::string out;
  if (public_rsa->SetEncryptKey(blob)) public_rsa->Encrypt(std::string(kShortInput), &out);

  auto private_rsa = NewRsa(padding);
  if (private_rsa->SetDecryptKey(blob)) {
    std::string encrypted;
    private_rsa->Encrypt(std::string(kShortInput), &encrypted);
    std::string decrypted;
    // The input as a ciphertext too: private decryption of arbitrary bytes.
    private_rsa->Decrypt(blob, &decrypted);
    if (!encrypted.empty()) private_rsa->Decrypt(encrypted, &decrypted);
  }
  return 0;
}
