// The enter request an application passes in, and its enter_info. Input:
// request text, a zero byte, enter_info text. The request text is tried as
// the hex ciphertext the application holds, as decrypted JSON, and
// encrypted under the library's key and then decrypted as the library does.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/crypto/encrypt.h"
#include "base/crypto/hex.h"
#include "base/memory/ref_ptr.h"
#include "chatroom/enter_request.h"
#include "fuzz_support.h"

namespace {

using vel_fuzz::Check;

bool IsInfoTag(uint32_t tag) { return tag >= 20 && tag <= 23; }

void ParseAndApply(const std::string& plaintext, const std::string& enter_info) {
  vel_chatroom::EnterRequest request;
  if (!vel_chatroom::ParseEnterRequest(plaintext, &request)) return;
  const auto before = request.login_tags;
  vel_chatroom::ApplyEnterInfo(enter_info, &request);
  for (const auto& entry : before) {
    if (IsInfoTag(entry.first)) continue;
    auto it = request.login_tags.find(entry.first);
    Check(it != request.login_tags.end() && it->second == entry.second,
          "enter_info changed a tag of the request");
  }
  for (const auto& entry : request.login_tags) {
    Check(before.count(entry.first) != 0 || IsInfoTag(entry.first),
          "enter_info added a tag it does not own");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string text = input.substr(0, split);
  const std::string enter_info = split == std::string::npos ? std::string() : input.substr(split + 1);

  std::string plaintext;
  if (vel_chatroom::DecryptEnterRequest(text, &plaintext)) ParseAndApply(plaintext, enter_info);
  ParseAndApply(text, enter_info);

  if (text.empty()) return 0;
  xbase::RefPtr<xbase::Encrypt_Impl> aes(new xbase::Encrypt_Impl());
  std::string encrypted;
  Check(aes->SetMethod(xbase::kEncryptAes192Ecb) &&
            aes->SetEncryptKey(vel_chatroom::EnterRequestKey()) && aes->Encrypt(text, &encrypted),
        "the enter-request key does not encrypt");
  std::string decrypted;
  Check(vel_chatroom::DecryptEnterRequest(xbase::ToHex(encrypted), &decrypted),
        "an encrypted request does not decrypt");
  Check(decrypted == text, "a request changes through encryption");
  return 0;
}
