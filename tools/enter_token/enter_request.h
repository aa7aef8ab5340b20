#ifndef ENTER_TOKEN_ENTER_REQUEST_H_
#define ENTER_TOKEN_ENTER_REQUEST_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace enter_token {

// The fields of an enter request, by the numeric keys of its JSON object.
struct EnterRequestFields {
  std::map<std::string, std::string> login;  // keys "1" to "4" and "26"
  uint64_t login5 = 0;                       // key "5"
  std::vector<std::string> links;            // key "100", "host:port" each
  std::string data_folder = "vel_chatroom";  // key "102"
  uint32_t log_level = 5;                    // key "103"
  std::string rsa_modulus;                   // key "104" when not empty
  int32_t rsa_version = 0;                   // key "105" (with "104" only)
  int32_t version_flag = 1;                  // key "106"
  std::string extra;                         // key "1000"
};

// The compact JSON text of the request.
std::string EnterRequestJson(const EnterRequestFields& fields);

}  // namespace enter_token

#endif  // ENTER_TOKEN_ENTER_REQUEST_H_
