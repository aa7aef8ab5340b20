/*
 * Turns the hex text of an enter request into login tags and settings, and can produce such text
 * as well. The path is DecryptEnterRequest, then ParseEnterRequest on the plaintext, then
 * ApplyEnterInfo to add the display fields. The last two collect their values in locals first, so
 * a failure leaves the caller's request as it was.
 */
#include "chatroom/enter_request.h"

#include <cinttypes>
#include <cstdio>
#include <exception>

#include "base/crypto/encrypt.h"
#include "chatroom/api_json.h"

namespace vel_chatroom {
namespace {

// Required keys, in the order they are checked.
const char* const kRequiredKeys[] = {"1",   "2",   "3",   "4",   "5",   "102",
                                     "100", "103", "106", "26",  "1000"};

struct InfoKey {
  const char* key;
  uint32_t tag;
};
// These tags do not overlap tags 1-5 and 26, so enter_info cannot replace a login value taken from
// the request.
const InfoKey kEnterInfoKeys[] = {{"nick", 20}, {"avatar", 21}, {"ext", 22}, {"notify_ext", 23}};

}  // namespace

const std::string& EnterRequestKey() {
  static const std::string key = VEL_ENTER_REQUEST_KEY;
  return key;
}

bool DecryptEnterRequest(const std::string& request_enter_data, std::string* plaintext,
                         const std::string& key) {
  std::string encrypted = xbase::FromHex(request_enter_data);
  xbase::Encrypt_Impl aes;
  // The chain stops at the first step that fails; the method is set before the key and the key
  // before the data.
  return aes.SetMethod(xbase::kEncryptAes192Ecb) && aes.SetDecryptKey(key) &&
         aes.Decrypt(encrypted, plaintext);
}

bool EncryptEnterRequest(const std::string& plaintext, std::string* request_enter_data,
                         const std::string& key) {
  xbase::Encrypt_Impl aes;
  // Sealed into a local, so the output stays unchanged on failure.
  std::string sealed;
  if (!aes.SetMethod(xbase::kEncryptAes192Ecb) || !aes.SetEncryptKey(key) ||
      !aes.Encrypt(plaintext, &sealed)) {
    return false;
  }
  *request_enter_data = xbase::ToHex(sealed);
  return true;
}

bool ParseEnterRequest(const std::string& plaintext, EnterRequest* request) {
  Json::Value object;
  // The object check must precede the key loop: jsoncpp throws on member lookups in an array or
  // string, and that loop is outside the try.
  if (!ParseJson(plaintext, &object) || !object.isObject()) return false;
  for (const char* key : kRequiredKeys) {
    if (!object.isMember(key)) return false;
  }
  EnterRequest read;
  try {
    read.version_flag = object["106"].asInt();
    for (uint32_t tag : {1u, 2u, 3u, 4u}) read.login_tags[tag] = object[std::to_string(tag)].asString();
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so it fits with its
    // terminator. A negative number or a string in "5" throws and rejects the request.
    char number[24];
    std::snprintf(number, sizeof(number), "%" PRIu64,
                  static_cast<uint64_t>(object["5"].asUInt64()));
    read.login_tags[5] = number;
    read.login_tags[26] = object["26"].asString();
    // Optional, unlike the keys checked above; "105" is read only when "104" is present, and
    // counts as 0 when missing.
    if (object.isMember("104")) {
      read.has_rsa_key = true;
      read.rsa_module = object["104"].asString();
      read.rsa_version = object.isMember("105") ? object["105"].asInt() : 0;
    }
    read.link_text = object["100"].asString();
    read.app_data_name = object["102"].asString();
    read.log_level = object["103"].asUInt();
    read.login_extra = object["1000"].asString();
  } catch (const std::exception&) {
    return false;
  }
  // The outcome does not depend on this step: the request is accepted either way, and link_text
  // keeps the raw text.
  ParseTextArray(read.link_text, &read.links);
  *request = std::move(read);
  return true;
}

void ApplyEnterInfo(const std::string& enter_info, EnterRequest* request) {
  Json::Value object;
  if (!ParseJson(enter_info, &object) || !object.isObject()) return;
  std::map<uint32_t, std::string> tags;
  try {
    for (const InfoKey& info : kEnterInfoKeys) {
      // One bad field drops them all: with a valid "nick" and an object as "ext", asString throws
      // and neither is applied.
      if (object.isMember(info.key)) tags[info.tag] = object[info.key].asString();
    }
  } catch (const std::exception&) {
    return;
  }
  for (auto& entry : tags) request->login_tags[entry.first] = std::move(entry.second);
}

}  // namespace vel_chatroom
