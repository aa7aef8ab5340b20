/*
 * Turns argv into writes through the caller's flag pointers and setter functions, and supplies the
 * text checks such setters are built from. Parsing stops at the first argument it refuses, so
 * whatever came before it has already taken effect. The number parsers write their result only
 * after the whole text has passed.
 */
#include "common/command_line.h"

#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdlib>

namespace toolcli {

bool ParseCommandLine(int argc, char** argv, const std::map<std::string, bool*>& flags,
                      const std::map<std::string, ValueSetter>& options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    size_t eq = arg.find('=');
    // The first = splits, so "--login-1=a=b" carries the value "a=b". Without the leading "--" the
    // argument is looked up whole.
    if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    auto flag = flags.find(arg);
    if (flag != flags.end()) {
      if (has_value) {
        *error = "option " + arg + " takes no value";
        return false;
      }
      *flag->second = true;
      continue;
    }
    auto option = options.find(arg);
    if (option == options.end()) {
      *error = "unknown option: " + arg;
      return false;
    }
    if (!has_value) {
      if (i + 1 >= argc) {
        *error = "option " + arg + " needs a value";
        return false;
      }
      // The next argument is taken whatever it looks like: "--extra --help" gives --extra the
      // value "--help".
      value = argv[++i];
    }
    if (!option->second(value)) {
      *error = "bad value for " + arg + ": \"" + value + "\"";
      return false;
    }
  }
  return true;
}

bool ParseInteger(const std::string& text, int64_t min, int64_t max, int64_t* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *value = v;
  return true;
}

bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
  // strtoull would take "-1" and wrap it to a huge number, so the text has to start with a digit.
  if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v > max) return false;
  *value = v;
  return true;
}

bool IsHexText(const std::string& text) {
  if (text.empty() || text.size() % 2 != 0) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool ValidHostPort(const std::string& address) {
  // The last colon splits, so "::1:80" yields port 80.
  size_t colon = address.rfind(':');
  int64_t port = 0;
  return colon != std::string::npos && colon > 0 &&
         ParseInteger(address.substr(colon + 1), 1, 65535, &port);
}

bool ParsePositive(const std::string& text, double max, double* value) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // strtod also reads "inf" and "nan", and overflow gives infinity; isfinite refuses them.
  if (*end != '\0' || !std::isfinite(v) || v <= 0 || v > max) return false;
  *value = v;
  return true;
}

ValueSetter Unsigned32(uint32_t* field, uint64_t min, uint64_t max) {
  return [field, min, max](const std::string& v) {
    uint64_t n = 0;
    // ParseUnsigned has no lower bound, hence the check of min here. The cast keeps the value only
    // while max fits 32 bits.
    if (!ParseUnsigned(v, max, &n) || n < min) return false;
    *field = static_cast<uint32_t>(n);
    return true;
  };
}

}  // namespace toolcli
