#ifndef LINK_SERVER_AUTH_TOKEN_AUTH_H_
#define LINK_SERVER_AUTH_TOKEN_AUTH_H_

#include <cstdint>
#include <string>
#include <utility>

// Signed login tokens: an application's backend mints them under a secret it
// shares with the link server, and the server checks them on its own, with
// no call back to the backend.
//
// Token text:  v1.<expiry>.<mac>
//   expiry  Unix seconds, decimal, no sign, no leading zeros
//   mac     HMAC-SHA256 under the secret, 64 lowercase hexadecimal digits,
//           over the bytes  "v1\n" <account> "\n" <room> "\n" <expiry>
//           where <room> is the room id in decimal and <expiry> is the
//           token's own expiry text. Room and expiry hold no newline, so the
//           account may hold any bytes.
// The account and room are those of the login map the token travels in.
namespace link_server {
namespace auth {

// Shorter secrets are refused: they can be guessed.
constexpr size_t kMinSecretBytes = 16;
// A token is still taken this many seconds past its expiry, for clocks of
// the backend and the server that disagree a little.
constexpr int64_t kClockSkewSeconds = 30;

enum class TokenVerdict {
  kValid,
  kMissing,       // no token, or an empty one
  kMalformed,     // not "v1.<expiry>.<64 hex digits>"
  kBadSignature,  // forged, or made for another account, room or secret
  kExpired,       // past its expiry by more than the clock skew
};

// What the server's log says of a refusal; never the token itself.
const char* TokenVerdictText(TokenVerdict verdict);

// Reads a secret file as raw bytes, one trailing newline ("\n" or "\r\n")
// stripped. Refused, with *error set: a file that is not a regular file,
// that its group or others may read, write or run, or a secret shorter than
// kMinSecretBytes. The error never shows the secret.
bool ReadSecretFile(const std::string& path, std::string* secret, std::string* error);

// The bytes the token's MAC covers.
std::string TokenMessage(const std::string& account, uint64_t room, int64_t expiry);

// A token for `account` in `room`, good until `expiry` (Unix seconds).
std::string MintToken(const std::string& secret, const std::string& account, uint64_t room,
                      int64_t expiry);

// Holds the server's secret and judges the tokens of logins. Read-only once
// loaded: Check may run on any number of threads at once.
class TokenAuth {
 public:
  TokenAuth() = default;
  explicit TokenAuth(std::string secret) : secret_(std::move(secret)) {}
  ~TokenAuth();
  TokenAuth(const TokenAuth&) = delete;
  TokenAuth& operator=(const TokenAuth&) = delete;

  // Loads the secret (see ReadSecretFile).
  bool Load(const std::string& path, std::string* error);

  // The verdict on `token` for a login of `account` into `room` at `now`
  // (Unix seconds).
  TokenVerdict Check(const std::string& token, const std::string& account, uint64_t room,
                     int64_t now) const;

 private:
  std::string secret_;
};

}  // namespace auth
}  // namespace link_server

#endif  // LINK_SERVER_AUTH_TOKEN_AUTH_H_
