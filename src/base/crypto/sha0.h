#ifndef BASE_CRYPTO_SHA0_H_
#define BASE_CRYPTO_SHA0_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace xbase {
namespace internal {

constexpr size_t kSha0DigestLength = 20;

// The original Secure Hash Algorithm (SHA-1 without the one-bit rotation in
// its message schedule). OpenSSL no longer carries it.
class Sha0 {
 public:
  Sha0();
  void Update(const void* data, size_t len);
  // The 20-byte digest; the object must not be updated afterwards.
  std::string Final();

 private:
  void ProcessBlock(const uint8_t* block);

  uint32_t state_[5];
  uint8_t block_[64];
  size_t block_used_ = 0;
  uint64_t total_bytes_ = 0;
};

std::string Sha0Digest(const void* data, size_t len);

}  // namespace internal
}  // namespace xbase

#endif  // BASE_CRYPTO_SHA0_H_
