#ifndef TOOLS_COMMON_COMMAND_LINE_H_
#define TOOLS_COMMON_COMMAND_LINE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>

// What the command-line tools share: option parsing and value checks.
namespace toolcli {

// Takes an option's value; false refuses it.
using ValueSetter = std::function<bool(const std::string& value)>;

// Parses argv[1..]: a flag stands alone; an option takes its value as
// "--name value" or "--name=value". False, with `error` set, for an unknown
// option, a flag given a value, a missing value or a refused value.
bool ParseCommandLine(int argc, char** argv, const std::map<std::string, bool*>& flags,
                      const std::map<std::string, ValueSetter>& options, std::string* error);

// Whole decimal text within [min, max].
bool ParseInteger(const std::string& text, int64_t min, int64_t max, int64_t* value);
// Whole decimal text without a sign, at most `max`.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value);
// A finite decimal number above 0 and at most `max`.
bool ParsePositive(const std::string& text, double max, double* value);
// A setter that takes whole text within [min, max] into a 32-bit field.
ValueSetter Unsigned32(uint32_t* field, uint64_t min, uint64_t max);
// Hexadecimal digits, an even number of them.
bool IsHexText(const std::string& text);
// "host:port" with a port from 1 to 65535.
bool ValidHostPort(const std::string& address);

}  // namespace toolcli

#endif  // TOOLS_COMMON_COMMAND_LINE_H_
