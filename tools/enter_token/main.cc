// vel_enter_token: mints an enter request for vel_chatroom_enter.

#include <signal.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>

#include "chatroom/enter_request.h"
#include "enter_token/enter_request.h"

namespace {

const char kUsage[] =
    "Usage: vel_enter_token [options]\n"
    "Prints an enter request: the JSON object with numeric keys, AES-192-ECB\n"
    "encrypted under the enter-request key, as lowercase hexadecimal.\n"
    "\n"
    "  --link HOST:PORT     a link server (repeatable; at least one) -> \"100\"\n"
    "  --data-folder NAME   application-data folder name (default vel_chatroom) -> \"102\"\n"
    "  --log-level N        log level 0 to 6 (default 5) -> \"103\"\n"
    "  --rsa-modulus HEX    server RSA public modulus -> \"104\"\n"
    "  --rsa-version N      its version (default 0) -> \"105\"\n"
    "  --login-1 TEXT       login field 1 -> \"1\"\n"
    "  --account TEXT       the account id, login field 2 -> \"2\" (alias --login-2)\n"
    "  --token TEXT         login field 3, the reference server's token -> \"3\"\n"
    "                       (alias --login-3)\n"
    "  --login-4 TEXT       login field 4 -> \"4\"\n"
    "  --room ID            login field 5, the room id (unsigned 64-bit) -> \"5\"\n"
    "                       (alias --login-5)\n"
    "  --login-26 TEXT      login field 26 -> \"26\"\n"
    "  --extra TEXT         extra login text -> \"1000\"\n"
    "  --version-flag N     -> \"106\" (default 1; the library expects 1)\n"
    "  --key TEXT           enter-request key (default: the build's setting)\n"
    "  --show-json          also print the JSON text on stderr\n"
    "  --decrypt HEX        print the JSON inside an enter request instead\n"
    "  --help               this text\n";

bool ParseNumber(const std::string& text, long long min, unsigned long long max,
                 unsigned long long* value, bool allow_negative, long long* signed_value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  if (allow_negative) {
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > static_cast<long long>(max)) return false;
    *signed_value = v;
    return true;
  }
  if (text[0] == '-') return false;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *value = v;
  return true;
}

bool ValidLink(const std::string& link) {
  size_t colon = link.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  unsigned long long port = 0;
  long long unused = 0;
  return ParseNumber(link.substr(colon + 1), 0, 65535, &port, false, &unused) && port != 0;
}

bool IsHex(const std::string& text) {
  if (text.empty() || text.size() % 2 != 0) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Nothing to clean up: the default actions of SIGINT and SIGTERM end the
  // tool at once, with no output half written by us.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);

  enter_token::EnterRequestFields fields;
  std::string key = vel_chatroom::EnterRequestKey();
  std::string decrypt;
  bool show_json = false;
  bool decrypting = false;
  auto text = [&](const char* field) {
    return [&fields, field](const std::string& v) {
      fields.login[field] = v;
      return true;
    };
  };
  auto room = [&](const std::string& v) {
    unsigned long long n = 0;
    long long unused = 0;
    if (!ParseNumber(v, 0, UINT64_MAX, &n, false, &unused)) return false;
    fields.login5 = n;
    return true;
  };
  using Setter = std::function<bool(const std::string&)>;
  const std::map<std::string, Setter> options = {
      {"--link",
       [&](const std::string& v) {
         if (!ValidLink(v)) return false;
         fields.links.push_back(v);
         return true;
       }},
      {"--data-folder",
       [&](const std::string& v) {
         fields.data_folder = v;
         return !v.empty();
       }},
      {"--log-level",
       [&](const std::string& v) {
         unsigned long long n = 0;
         long long unused = 0;
         if (!ParseNumber(v, 0, 6, &n, false, &unused)) return false;
         fields.log_level = static_cast<uint32_t>(n);
         return true;
       }},
      {"--rsa-modulus",
       [&](const std::string& v) {
         if (!IsHex(v)) return false;
         fields.rsa_modulus = v;
         return true;
       }},
      {"--rsa-version",
       [&](const std::string& v) {
         unsigned long long unused = 0;
         long long n = 0;
         if (!ParseNumber(v, INT32_MIN, INT32_MAX, &unused, true, &n)) return false;
         fields.rsa_version = static_cast<int32_t>(n);
         return true;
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
      {"--version-flag",
       [&](const std::string& v) {
         unsigned long long unused = 0;
         long long n = 0;
         if (!ParseNumber(v, INT32_MIN, INT32_MAX, &unused, true, &n)) return false;
         fields.version_flag = static_cast<int32_t>(n);
         return true;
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
         return IsHex(v);
       }},
  };
  bool rsa_version_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--show-json") {
      show_json = true;
      continue;
    }
    std::string value;
    bool has_value = false;
    size_t eq = arg.find('=');
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    auto option = options.find(arg);
    if (option == options.end()) {
      std::fprintf(stderr, "vel_enter_token: unknown option: %s\nTry vel_enter_token --help.\n",
                   arg.c_str());
      return 2;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "vel_enter_token: option %s needs a value\n", arg.c_str());
        return 2;
      }
      value = argv[++i];
    }
    if (!option->second(value)) {
      std::fprintf(stderr, "vel_enter_token: bad value for %s: \"%s\"\n", arg.c_str(),
                   value.c_str());
      return 2;
    }
    if (arg == "--rsa-version") rsa_version_given = true;
  }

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
  if (rsa_version_given && fields.rsa_modulus.empty()) {
    std::fprintf(stderr, "vel_enter_token: --rsa-version needs --rsa-modulus\n");
    return 2;
  }
  const std::string json = enter_token::EnterRequestJson(fields);
  std::string hex;
  if (!vel_chatroom::EncryptEnterRequest(json, &hex, key)) {
    std::fprintf(stderr, "vel_enter_token: encryption failed\n");
    return 1;
  }
  if (show_json) std::fprintf(stderr, "%s\n", json.c_str());
  std::printf("%s\n", hex.c_str());
  return 0;
}
