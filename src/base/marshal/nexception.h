#ifndef BASE_MARSHAL_NEXCEPTION_H_
#define BASE_MARSHAL_NEXCEPTION_H_

#include <cstdint>
#include <stdexcept>
#include <string>

namespace xbase {

// Raised by marshalling on short reads and failed growth; readers of
// untrusted data catch it around a whole record.
class NException : public std::runtime_error {
 public:
  NException(const std::string& what, int32_t code)
      : std::runtime_error(what), code_(code) {}
  int32_t code() const { return code_; }

 private:
  int32_t code_;
};

// Codes marshalling raises.
constexpr int32_t kMarshalErrorCode = 5005;
constexpr int32_t kVarintTooLongCode = 1;

}  // namespace xbase

#endif  // BASE_MARSHAL_NEXCEPTION_H_
