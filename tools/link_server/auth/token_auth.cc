/*
 * Mints and checks login tokens that tie an account and a room to an expiry under a secret read
 * from a file. A token is "v1.", the decimal expiry, a dot and the MAC in hexadecimal. Account and
 * room are not in it, so the checking side supplies them and recomputes the MAC. Both sides build
 * the signed text with TokenMessage; changing that text stops tokens already issued from checking.
 * While no secret is loaded, Check accepts nothing.
 */
#include "link_server/auth/token_auth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace link_server {
namespace auth {

namespace {

constexpr char kVersionPrefix[] = "v1.";
constexpr size_t kMacBytes = 32;  // SHA-256
// Decimal digits of the largest expiry taken (int64_t has 19).
constexpr size_t kMaxExpiryDigits = 18;

// A secret file larger than this is not a secret but a mistake.
constexpr size_t kMaxSecretFileBytes = 64 * 1024;

std::string HexOf(const unsigned char* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 0xf]);
  }
  return hex;
}

// Takes both cases although HexOf writes lowercase, so a MAC in capitals decodes to the same
// bytes. -1 marks any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// HMAC-SHA256 of `message` under `secret` into `mac` (kMacBytes).
bool Mac(const std::string& secret, const std::string& message, unsigned char* mac) {
  size_t size = 0;
  unsigned char* out = EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr,
                                 secret.data(), secret.size(),
                                 reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size(), mac, kMacBytes, &size);
  // The length has to match too, because callers use all 32 bytes of mac.
  return out != nullptr && size == kMacBytes;
}

// Canonical decimal (no sign, no leading zeros) into *value.
bool ParseExpiry(const std::string& text, int64_t* value) {
  // Eighteen digits stay below 10^18, so the loop cannot overflow int64_t.
  if (text.empty() || text.size() > kMaxExpiryDigits) return false;
  // "0" passes and "007" does not. The MAC is computed over the number printed again, so "007"
  // would otherwise check as if it were "7".
  if (text.size() > 1 && text[0] == '0') return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

}  // namespace

const char* TokenVerdictText(TokenVerdict verdict) {
  switch (verdict) {
    case TokenVerdict::kValid:
      return "valid token";
    case TokenVerdict::kMissing:
      return "no login token";
    case TokenVerdict::kMalformed:
      return "malformed login token";
    case TokenVerdict::kBadSignature:
      return "login token not signed for this account and room";
    case TokenVerdict::kExpired:
      return "login token expired";
  }
  // Reached only by a value outside the cases above.
  return "login token refused";
}

// *secret is replaced only on success, so a failed read leaves the former secret in place.
bool ReadSecretFile(const std::string& path, std::string* secret, std::string* error) {
  // One descriptor for the mode check and the read: the file checked is the
  // file read.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = "cannot read secret file " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    *error = "secret file " + path + " is not a regular file";
    return false;
  }
  // Any permission bit for group or others refuses the file: 0600 and 0400 pass, 0640 does not.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    close(fd);
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    *error = "secret file " + path + " has mode " + mode +
             ": others than its owner may use it (chmod 600 it)";
    return false;
  }
  std::string bytes;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    // A signal that interrupts the read is no error; the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      OPENSSL_cleanse(chunk, sizeof(chunk));
      close(fd);
      *error = "cannot read secret file " + path + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
    // The text can exceed the limit by at most one chunk, and the check after the loop turns that
    // into a refusal.
    if (bytes.size() > kMaxSecretFileBytes) break;
  }
  OPENSSL_cleanse(chunk, sizeof(chunk));
  close(fd);
  if (bytes.size() > kMaxSecretFileBytes) {
    OPENSSL_cleanse(&bytes[0], bytes.size());
    *error = "secret file " + path + " is larger than " + std::to_string(kMaxSecretFileBytes) +
             " bytes";
    return false;
  }
  // Strips a single line ending, so "abc\r\n" becomes "abc" but "abc\n\n" keeps one line feed as
  // part of the secret. The minimum length below counts what remains.
  if (!bytes.empty() && bytes.back() == '\n') bytes.pop_back();
  if (!bytes.empty() && bytes.back() == '\r') bytes.pop_back();
  if (bytes.size() < kMinSecretBytes) {
    if (!bytes.empty()) OPENSSL_cleanse(&bytes[0], bytes.size());
    *error = "secret file " + path + " holds " + std::to_string(bytes.size()) +
             " bytes; a secret needs at least " + std::to_string(kMinSecretBytes);
    return false;
  }
  // Wipes the old bytes first, since the assignment may release their buffer without clearing it.
  if (!secret->empty()) OPENSSL_cleanse(&(*secret)[0], secret->size());
  *secret = std::move(bytes);
  return true;
}

// Account "bob", room 7 and expiry 100 give "v1\nbob\n7\n100". The two numbers hold no line
// breaks, so the last two breaks are unambiguous even if the account contains some.
std::string TokenMessage(const std::string& account, uint64_t room, int64_t expiry) {
  return "v1\n" + account + "\n" + std::to_string(room) + "\n" + std::to_string(expiry);
}

std::string MintToken(const std::string& secret, const std::string& account, uint64_t room,
                      int64_t expiry) {
  unsigned char mac[kMacBytes];
  // A negative expiry is refused because ParseExpiry takes no sign. The empty result stands for
  // this and for a failed MAC.
  if (expiry < 0 || !Mac(secret, TokenMessage(account, room, expiry), mac)) return std::string();
  return kVersionPrefix + std::to_string(expiry) + "." + HexOf(mac, kMacBytes);
}

TokenAuth::~TokenAuth() {
  if (!secret_.empty()) OPENSSL_cleanse(&secret_[0], secret_.size());
}

bool TokenAuth::Load(const std::string& path, std::string* error) {
  return ReadSecretFile(path, &secret_, error);
}

// Checks form, then signature, then expiry, so kExpired is reported only for a token that was
// really signed for this account and room.
TokenVerdict TokenAuth::Check(const std::string& token, const std::string& account,
                              uint64_t room, int64_t now) const {
  if (token.empty()) return TokenVerdict::kMissing;
  const size_t prefix = sizeof(kVersionPrefix) - 1;
  if (token.compare(0, prefix, kVersionPrefix) != 0) return TokenVerdict::kMalformed;
  const size_t dot = token.find('.', prefix);
  if (dot == std::string::npos) return TokenVerdict::kMalformed;
  int64_t expiry = 0;
  if (!ParseExpiry(token.substr(prefix, dot - prefix), &expiry)) return TokenVerdict::kMalformed;
  const std::string hex = token.substr(dot + 1);
  // Exactly 64 digits, so trailing text or a further dot makes the token malformed.
  if (hex.size() != 2 * kMacBytes) return TokenVerdict::kMalformed;
  unsigned char given[kMacBytes];
  for (size_t i = 0; i < kMacBytes; ++i) {
    int high = HexDigit(hex[2 * i]);
    int low = HexDigit(hex[2 * i + 1]);
    if (high < 0 || low < 0) return TokenVerdict::kMalformed;
    given[i] = static_cast<unsigned char>(high << 4 | low);
  }
  unsigned char expected[kMacBytes];
  if (secret_.empty() || !Mac(secret_, TokenMessage(account, room, expiry), expected)) {
    return TokenVerdict::kBadSignature;
  }
  // Compares in constant time, so the duration does not tell how many leading bytes matched.
  const bool same = CRYPTO_memcmp(given, expected, kMacBytes) == 0;
  OPENSSL_cleanse(expected, sizeof(expected));
  if (!same) return TokenVerdict::kBadSignature;
  // Written so that no expiry, however large, overflows.
  if (now - kClockSkewSeconds > expiry) return TokenVerdict::kExpired;
  // An expiry of 1000 is still accepted when now equals 1000 + kClockSkewSeconds, and refused one
  // second later.
  return TokenVerdict::kValid;
}

}  // namespace auth
}  // namespace link_server
