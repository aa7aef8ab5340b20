#ifndef BASE_CRYPTO_HEX_H_
#define BASE_CRYPTO_HEX_H_

#include <cstddef>
#include <string>

namespace xbase {

// Two lowercase digits per byte, high nibble first.
std::string ToHex(const std::string& bytes);
std::string ToHex(const void* data, size_t len);

// Reads pairs of hex digits (either case) into bytes. Stops at the first
// pair holding a non-digit (or a lone trailing digit) and returns what was
// decoded up to there.
std::string FromHex(const std::string& text);

}  // namespace xbase

#endif  // BASE_CRYPTO_HEX_H_
