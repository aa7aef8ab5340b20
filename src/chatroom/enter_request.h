#ifndef CHATROOM_ENTER_REQUEST_H_
#define CHATROOM_ENTER_REQUEST_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vel_chatroom {

// What a decrypted enter request carries: a JSON object with numeric keys.
struct EnterRequest {
  // Login property tags 1-5 and 26 from the request, 20-23 from enter_info.
  std::map<uint32_t, std::string> login_tags;
  bool has_rsa_key = false;
  std::string rsa_module;     // "104"
  int32_t rsa_version = 0;    // "105"
  std::string link_text;      // "100", raw
  std::vector<std::string> links;
  std::string app_data_name;  // "102"
  uint32_t log_level = 0;     // "103"
  int32_t version_flag = 0;   // "106"; anything but 1 is reported
  std::string login_extra;    // "1000"
};

// The only version flag that enters without a warning.
constexpr int32_t kEnterRequestVersion = 1;

// The key enter requests are encrypted under (a build setting).
const std::string& EnterRequestKey();

// Hex-decodes and decrypts the request the application was given (AES-192
// in ECB mode under `key`). False when it does not decrypt.
bool DecryptEnterRequest(const std::string& request_enter_data, std::string* plaintext,
                         const std::string& key = EnterRequestKey());
// The issuing side: the request text encrypted under `key`, as lowercase hex.
bool EncryptEnterRequest(const std::string& plaintext, std::string* request_enter_data,
                         const std::string& key = EnterRequestKey());

// Reads the decrypted request text. False when it is not a JSON object, a
// required key is missing or a value has the wrong type or range.
bool ParseEnterRequest(const std::string& plaintext, EnterRequest* request);

// Adds the user's own display fields from `enter_info` (a JSON object);
// anything else adds nothing.
void ApplyEnterInfo(const std::string& enter_info, EnterRequest* request);

}  // namespace vel_chatroom

#endif  // CHATROOM_ENTER_REQUEST_H_
