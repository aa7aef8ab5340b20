// vel_enter_token: mints an enter request for vel_chatroom_enter.

#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <string>

#include <openssl/crypto.h>

#include "chatroom/enter_request.h"
#include "common/command_line.h"
#include "enter_token/enter_request.h"
#include "link_server/auth/token_auth.h"

namespace {

// Lifetime of a signed token unless --expires says otherwise.
constexpr uint64_t kDefaultExpiresSeconds = 3600;
// Ten years: far enough for any test, short of any overflow.
constexpr uint64_t kMaxExpiresSeconds = 10ull * 366 * 24 * 3600;

// The defaults quoted here are typed by hand, so they have to be changed together with the
// constants, the field initialisers and the options map in main.
const char kUsage[] =
    "Usage: vel_enter_token [options]\n"
    "Prints an enter request: the JSON object with numeric keys, AES-192-ECB\n"
    "encrypted under the enter-request key, as lowercase hexadecimal.\n"
    "\n"
    "  --link HOST:PORT     a link server (repeatable; at least one) -> \"100\"\n"
    "  --data-folder NAME   application-data folder name (default vel_chatroom) -> \"102\"\n"
    "  --log-level N        log level 0 to 6 (default 5) -> \"103\"\n"
    "  --rsa-modulus HEX    the server's RSA public modulus -> \"104\". Default: the\n"
    "                       public half of the reference server's built-in key\n"
    "                       (the build setting VEL_RSA_TEST_MODULUS, tools/keys/\n"
    "                       test_key.pem), so that vel_link_server reads the\n"
    "                       request as it is. none: no \"104\"/\"105\"; the library\n"
    "                       then uses its built-in production key\n"
    "  --rsa-version N      its version (default 0) -> \"105\"\n"
    "  --login-1 TEXT       login field 1 -> \"1\"\n"
    "  --account TEXT       the account id, login field 2 -> \"2\" (alias --login-2)\n"
    "  --token TEXT         login field 3, the reference server's token -> \"3\"\n"
    "                       (alias --login-3)\n"
    "  --secret FILE        put a signed token into login field 3 instead: HMAC-\n"
    "                       SHA256 over the account, room and expiry under the\n"
    "                       secret in FILE (owner-only permissions, 16 bytes or\n"
    "                       more), for vel_link_server --token-secret FILE\n"
    "  --expires SECONDS    the signed token's lifetime (default 3600)\n"
    "  --login-4 TEXT       login field 4 -> \"4\"\n"
    "  --room ID            login field 5, the room id (unsigned 64-bit) -> \"5\"\n"
    "                       (alias --login-5)\n"
    "  --login-26 TEXT      login field 26 -> \"26\"\n"
    "  --extra TEXT         extra login text -> \"1000\"\n"
    "  --version-flag N     -> \"106\" (default 1; the library expects 1)\n"
    "  --key TEXT           enter-request key (default: the build's setting)\n"
    "  --show-json          also print the JSON text on stderr\n"
    "  --decrypt HEX        print the JSON inside an enter request instead\n"
    "  --version            the tool's version\n"
    "  --help               this text\n";

}  // namespace

// Parses the whole command line, then serves the first that applies of help, version, decrypting
// and minting. The status is 2 for a usage error, 1 when decryption, the secret file or a
// cryptographic step fails, and 0 otherwise. Requests go to stdout while errors and the
// --show-json text go to stderr, so the output can be piped.
int main(int argc, char** argv) {
  // Nothing to clean up: the default actions of SIGINT and SIGTERM end the
  // tool at once, with no output half written by us.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);

  enter_token::EnterRequestFields fields;
  // The reference server reads requests sealed for its built-in key.
  fields.rsa_modulus = VEL_RSA_TEST_MODULUS;
  // One key serves both directions: --key replaces it for encrypting as well as for --decrypt.
  std::string key = vel_chatroom::EnterRequestKey();
  std::string decrypt;
  bool show_json = false;
  bool decrypting = false;
  // Makes the setter for one login field. It keeps the bare pointer to the name, which works
  // because the names passed below are string literals.
  auto text = [&](const char* field) {
    return [&fields, field](const std::string& v) {
      fields.login[field] = v;
      return true;
    };
  };
  auto room = [&](const std::string& v) {
    return toolcli::ParseUnsigned(v, UINT64_MAX, &fields.login5);
  };
  // The value is parsed into 64 bits and range-checked before it is narrowed, so 2147483648 is
  // refused instead of wrapping to a negative number.
  auto signed32 = [](int32_t* field) {
    return [field](const std::string& v) {
      int64_t n = 0;
      if (!toolcli::ParseInteger(v, INT32_MIN, INT32_MAX, &n)) return false;
      *field = static_cast<int32_t>(n);
      return true;
    };
  };
  // Recorded apart from the value, since an explicit "--rsa-version 0" looks the same as the
  // default.
  bool rsa_version_given = false;
  std::string secret_file;
  uint64_t expires = kDefaultExpiresSeconds;
  bool expires_given = false;
  using Setter = std::function<bool(const std::string&)>;
  // Aliases write the same field, so with both --account and --login-2 the later one on the line
  // wins. The setters hold references to the locals above, which therefore have to outlive this
  // map.
  const std::map<std::string, Setter> options = {
      {"--link",
       [&](const std::string& v) {
         if (!toolcli::ValidHostPort(v)) return false;
         // Repeated links are appended in command-line order, duplicates included.
         fields.links.push_back(v);
         return true;
       }},
      {"--data-folder",
       [&](const std::string& v) {
         // The field is written before the check, which does no harm because a refused value ends
         // the run.
         fields.data_folder = v;
         return !v.empty();
       }},
      {"--log-level",
       [&](const std::string& v) {
         uint64_t n = 0;
         if (!toolcli::ParseUnsigned(v, 6, &n)) return false;
         fields.log_level = static_cast<uint32_t>(n);
         return true;
       }},
      {"--rsa-modulus",
       [&](const std::string& v) {
         if (v == "none") {
           // An empty modulus is what makes EnterRequestJson leave out "104" and "105".
           fields.rsa_modulus.clear();
           return true;
         }
         if (!toolcli::IsHexText(v)) return false;
         fields.rsa_modulus = v;
         return true;
       }},
      {"--rsa-version",
       [&, set = signed32(&fields.rsa_version)](const std::string& v) {
         rsa_version_given = true;
         return set(v);
       }},
      {"--login-1", text("1")},
      {"--login-2", text("2")},
      {"--account", text("2")},
      {"--login-3", text("3")},
      {"--token", text("3")},
      {"--login-4", text("4")},
      {"--login-5", room},
      {"--room", room},
      {"--login-26", text("26")},
      {"--extra",
       [&](const std::string& v) {
         fields.extra = v;
         return true;
       }},
      {"--version-flag", signed32(&fields.version_flag)},
      {"--secret",
       [&](const std::string& v) {
         secret_file = v;
         return !v.empty();
       }},
      {"--expires",
       [&](const std::string& v) {
         expires_given = true;
         // Zero passes ParseUnsigned, so it is refused here. The upper limit of 316224000 seconds
         // keeps the sum with the current time far inside int64_t.
         return toolcli::ParseUnsigned(v, kMaxExpiresSeconds, &expires) && expires > 0;
       }},
      {"--key",
       [&](const std::string& v) {
         key = v;
         return !v.empty();
       }},
      {"--decrypt",
       [&](const std::string& v) {
         decrypt = v;
         decrypting = true;
         // IsHexText also refuses an empty text, so decrypting never goes ahead with nothing to
         // decrypt.
         return toolcli::IsHexText(v);
       }},
  };
  bool help = false;
  bool version = false;
  const std::map<std::string, bool*> flags = {{"--help", &help},
                                              {"-h", &help},
                                              {"--version", &version},
                                              {"--show-json", &show_json}};
  std::string error;
  // Parsing comes before the help check, so a bad option next to --help still ends with status 2.
  if (!toolcli::ParseCommandLine(argc, argv, flags, options, &error)) {
    std::fprintf(stderr, "vel_enter_token: %s\nTry vel_enter_token --help.\n", error.c_str());
    return 2;
  }
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (version) {
    std::printf("vel_enter_token %s\n", VEL_TOOLS_VERSION);
    return 0;
  }

  // Decrypting needs no link and ignores the minting options, so it has to come before the checks
  // on them.
  if (decrypting) {
    std::string json;
    if (!vel_chatroom::DecryptEnterRequest(decrypt, &json, key)) {
      std::fprintf(stderr, "vel_enter_token: not an enter request under this key\n");
      return 1;
    }
    std::printf("%s\n", json.c_str());
    return 0;
  }
  if (fields.links.empty()) {
    std::fprintf(stderr, "vel_enter_token: give at least one --link HOST:PORT\n");
    return 2;
  }
  // Checked after parsing so that the order of the two options does not matter. With
  // "--rsa-modulus none" alone the default version is simply not written.
  if (rsa_version_given && fields.rsa_modulus.empty()) {
    std::fprintf(stderr, "vel_enter_token: --rsa-version needs a modulus (not --rsa-modulus none)\n");
    return 2;
  }
  if (!secret_file.empty()) {
    // Tests for presence, not content, so even an empty --token conflicts with --secret. It has to
    // run before the minted token is stored under the same key.
    if (fields.login.count("3") != 0) {
      std::fprintf(stderr, "vel_enter_token: --secret mints the token; do not give --token too\n");
      return 2;
    }
    // Looking up "2" may insert an empty entry, which changes nothing in the request because
    // absent fields are written as empty strings anyway.
    if (fields.login["2"].empty()) {
      std::fprintf(stderr, "vel_enter_token: --secret signs for an account: give --account\n");
      return 2;
    }
  } else if (expires_given) {
    // Without a secret no token is signed, so a lifetime would silently have no effect.
    std::fprintf(stderr, "vel_enter_token: --expires needs --secret\n");
    return 2;
  }
  // The JSON shown on stderr carries a minted token only as its length.
  std::string shown_json;
  if (!secret_file.empty()) {
    std::string secret;
    std::string why;
    if (!link_server::auth::ReadSecretFile(secret_file, &secret, &why)) {
      std::fprintf(stderr, "vel_enter_token: %s\n", why.c_str());
      return 1;
    }
    // The token holds an absolute time in seconds: minted at 1000000 with the default lifetime, it
    // expires at 1003600.
    const int64_t expiry = static_cast<int64_t>(std::time(nullptr)) + static_cast<int64_t>(expires);
    const std::string token =
        link_server::auth::MintToken(secret, fields.login["2"], fields.login5, expiry);
    // Wiped ahead of the check on the token, so the failing path clears this copy of the secret as
    // well.
    OPENSSL_cleanse(&secret[0], secret.size());
    if (token.empty()) {
      std::fprintf(stderr, "vel_enter_token: cannot compute the token's MAC\n");
      return 1;
    }
    // The placeholder is rendered first and the real token put in afterwards; in the other order
    // the shown text would reveal it. With a ten-digit expiry the token has 3 + 10 + 1 + 64
    // characters, shown as "<78 bytes>".
    fields.login["3"] = "<" + std::to_string(token.size()) + " bytes>";
    shown_json = enter_token::EnterRequestJson(fields);
    fields.login["3"] = token;
  }
  const std::string json = enter_token::EnterRequestJson(fields);
  // The JSON text is never empty, so an empty shown_json means that no token was minted and both
  // texts are the same.
  if (shown_json.empty()) shown_json = json;
  std::string hex;
  if (!vel_chatroom::EncryptEnterRequest(json, &hex, key)) {
    std::fprintf(stderr, "vel_enter_token: encryption failed\n");
    return 1;
  }
  // Printed only once encryption has succeeded, so a failed run leaves just its error message on
  // stderr.
  if (show_json) std::fprintf(stderr, "%s\n", shown_json.c_str());
  std::printf("%s\n", hex.c_str());
  return 0;
}
