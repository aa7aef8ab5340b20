/*
 * Computes SHA-0 digests incrementally. Update gathers input in a 64-byte block and hands each
 * full one to ProcessBlock, which folds it into the five state words. Final feeds the padding
 * through the same Update path and then reads the digest out of the state, so an object serves one
 * message.
 */
#include "base/crypto/sha0.h"

#include <cstring>

namespace xbase {
namespace internal {

namespace {

constexpr size_t kBlockLength = 64;
constexpr size_t kLengthFieldOffset = 56;

// bits must be 1 to 31, since a 32-bit shift would be undefined.
inline uint32_t RotateLeft(uint32_t v, int bits) { return (v << bits) | (v >> (32 - bits)); }

}  // namespace

Sha0::Sha0() : state_{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u} {}

void Sha0::ProcessBlock(const uint8_t* block) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    // Words are read big-endian whatever the host's byte order.
    w[i] = (uint32_t{block[4 * i]} << 24) | (uint32_t{block[4 * i + 1]} << 16) |
           (uint32_t{block[4 * i + 2]} << 8) | uint32_t{block[4 * i + 3]};
  }
  // The schedule has no rotation: that is the whole difference from SHA-1.
  for (int i = 16; i < 80; ++i) w[i] = w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16];

  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    uint32_t t = RotateLeft(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = RotateLeft(b, 30);
    b = a;
    a = t;
  }
  // Adding to the old state, rather than replacing it, chains each block to those before it.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
}

void Sha0::Update(const void* data, size_t len) {
  const uint8_t* in = static_cast<const uint8_t*>(data);
  total_bytes_ += len;
  while (len > 0) {
    // Takes what still fits in the block: 100 bytes into an empty one run as 64, then 36 that stay
    // buffered.
    size_t take = kBlockLength - block_used_;
    if (take > len) take = len;
    std::memcpy(block_ + block_used_, in, take);
    block_used_ += take;
    in += take;
    len -= take;
    if (block_used_ == kBlockLength) {
      ProcessBlock(block_);
      block_used_ = 0;
    }
  }
}

std::string Sha0::Final() {
  // Saved before padding, because Update counts the padding bytes as well.
  const uint64_t bit_length = total_bytes_ * 8;
  const uint8_t pad_start = 0x80;
  const uint8_t zero = 0;
  // For a 3-byte message the marker makes 4 bytes, 52 zeros reach offset 56, and the length fills
  // the block, which processes it. A 60-byte message has no room left, so the zeros run on into a
  // second block.
  Update(&pad_start, 1);
  while (block_used_ != kLengthFieldOffset) Update(&zero, 1);
  uint8_t length_field[8];
  for (int i = 0; i < 8; ++i) length_field[i] = static_cast<uint8_t>(bit_length >> (56 - 8 * i));
  Update(length_field, sizeof(length_field));

  std::string digest(kSha0DigestLength, '\0');
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<char>(state_[i] >> (24 - 8 * j));
  }
  return digest;
}

std::string Sha0Digest(const void* data, size_t len) {
  Sha0 sha;
  sha.Update(data, len);
  return sha.Final();
}

}  // namespace internal
}  // namespace xbase
