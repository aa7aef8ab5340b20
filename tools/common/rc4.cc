/*
 * Generates an RC4 keystream and XORs it over data in place, so the same call encrypts and
 * decrypts. SetKey comes first and restarts the stream; Apply saves both indices, so two calls of
 * 10 bytes equal one of 20.
 */
#include "common/rc4.h"

#include <utility>

#include "base/crypto/encrypt.h"

namespace vel_tools {

namespace {
// The library's RC4 method takes 16-byte keys.
constexpr size_t kRc4KeyBytes = 16;
}  // namespace

void Rc4::SetKey(const std::string& key) {
  const std::string prepared = xbase::PrepareCipherKey(key, kRc4KeyBytes);
  for (int k = 0; k < 256; ++k) state_[k] = static_cast<uint8_t>(k);
  uint8_t j = 0;
  const size_t n = prepared.empty() ? 1 : prepared.size();
  for (int k = 0; k < 256; ++k) {
    const uint8_t key_byte = prepared.empty() ? 0 : static_cast<uint8_t>(prepared[k % n]);
    j = static_cast<uint8_t>(j + state_[k] + key_byte);
    std::swap(state_[k], state_[j]);
  }
  i_ = 0;
  j_ = 0;
}

void Rc4::Apply(char* data, size_t size) {
  uint8_t i = i_;
  uint8_t j = j_;
  for (size_t k = 0; k < size; ++k) {
    i = static_cast<uint8_t>(i + 1);
    const uint8_t si = state_[i];
    j = static_cast<uint8_t>(j + si);
    const uint8_t sj = state_[j];
    state_[i] = sj;
    state_[j] = si;
    // Swapping leaves the sum of both entries unchanged, so si + sj, cut to 8 bits, still selects
    // the right byte.
    data[k] = static_cast<char>(static_cast<uint8_t>(data[k]) ^ state_[static_cast<uint8_t>(si + sj)]);
  }
  i_ = i;
  j_ = j;
}

}  // namespace vel_tools
