#ifndef LOAD_SYSTEM_LIMITS_H_
#define LOAD_SYSTEM_LIMITS_H_

#include <cstdint>
#include <string>

namespace vel_load {

// Raises this process's open-file limit to its hard limit when `links`
// connections (and `threads` threads) need more than the current one.
// False, with what to change in *error, when even the hard limit is too
// low. `tool` and `count_option` name the program and its option in the
// advice. `files_per_link`: descriptors each connection holds.
bool RaiseFileLimit(uint64_t links, uint32_t threads, const char* tool, const char* count_option,
                    std::string* error, uint32_t files_per_link = 1);

// A warning when one server address cannot take `links` connections from
// this machine's local port range; empty when it can.
std::string PortRangeWarning(uint64_t links);

// What a server process has used so far, from /proc/PID: CPU seconds (user
// and system, all threads) and resident memory. `ok` false when it could
// not be read (no such process).
struct ProcessSample {
  bool ok = false;
  double cpu_seconds = 0;
  uint64_t rss_kib = 0;
};
ProcessSample SampleProcess(int pid);

}  // namespace vel_load

#endif  // LOAD_SYSTEM_LIMITS_H_
