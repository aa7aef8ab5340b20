/*
 * Checks whether the machine can carry a run and measures what a server process uses, reading
 * kernel limits and /proc. The three functions share no state. The two checks let the run go on
 * when the limits cannot be read, since there is nothing to compare with; the sampler reports
 * failure through ok instead.
 */
#include "load/system_limits.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace vel_load {

namespace {
// Descriptors besides the links: standard streams, epoll sets, the
// resolver and OpenSSL's files.
constexpr uint64_t kSpareDescriptors = 32;
}  // namespace

bool RaiseFileLimit(uint64_t links, uint32_t threads, const char* tool, const char* count_option,
                    std::string* error, uint32_t files_per_link) {
  // 10000 links with one file each and 4 threads need 10036 descriptors.
  const uint64_t needed = links * files_per_link + threads + kSpareDescriptors;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return true;  // nothing to judge by
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    // A process may raise its soft limit up to the hard one without privileges. The change is made
    // on a copy and taken over only on success, so the test below judges the limit really in
    // force.
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= needed) return true;
  std::string nr_open = "?";
  std::ifstream file("/proc/sys/fs/nr_open");
  if (file) file >> nr_open;
  const std::string name = tool;
  *error = std::to_string(links) + " connections need about " + std::to_string(needed) +
           " open files, but this process may open at most " +
           std::to_string(static_cast<uint64_t>(limit.rlim_cur)) +
           " (the hard limit of RLIMIT_NOFILE).\n"
           "  Raise the hard limit for the shell that starts " + name +
           " (as root: ulimit -Hn " + std::to_string(needed) +
           "; for logins a \"nofile\" line in /etc/security/limits.conf, for a service "
           "LimitNOFILE=); the kernel's ceiling is fs.nr_open (now " +
           nr_open + ").\n  Or ask for fewer " + count_option + ", or run several " + name +
           " processes.";
  return false;
}

std::string PortRangeWarning(uint64_t links) {
  std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
  uint64_t low = 0;
  uint64_t high = 0;
  // Both ends of the range count: 32768 to 60999 is 28232 ports, so 28232 links pass and 28233
  // warn. Testing high < low first keeps the unsigned subtraction from wrapping.
  if (!(file >> low >> high) || high < low || links <= high - low + 1) return std::string();
  return std::to_string(links) + " connections to one server address need as many local " +
         "ports, but net.ipv4.ip_local_port_range (" + std::to_string(low) + " " +
         std::to_string(high) + ") has " + std::to_string(high - low + 1) +
         ": later connects fail. Widen it (as root: sysctl -w "
         "net.ipv4.ip_local_port_range=\"1024 65535\").";
}

ProcessSample SampleProcess(int pid) {
  ProcessSample sample;
  if (pid <= 0) return sample;
  const std::string dir = "/proc/" + std::to_string(pid);
  std::ifstream stat(dir + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return sample;
  // The command name may hold spaces: fields are counted after its ')'.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return sample;
  // Skips the parenthesis and the space after it, so the first word read is field 3.
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  uint64_t utime = 0;
  uint64_t stime = 0;
  // Fields 3.. follow the name; utime and stime are fields 14 and 15.
  for (int k = 3; k <= 15 && fields >> field; ++k) {
    // Only these two fields are converted; field 3 is a state letter, on which stoull would throw.
    if (k == 14) utime = std::stoull(field);
    if (k == 15) stime = std::stoull(field);
  }
  const long ticks = sysconf(_SC_CLK_TCK);
  // Clock ticks become seconds: 250 user and 50 system ticks at 100 per second are 3.0.
  sample.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(ticks > 0 ? ticks : 100);
  std::ifstream status(dir + "/status");
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) {
      // stoull skips the leading blanks and stops at the unit. Without a VmRSS line the value
      // stays 0 and the sample still counts as ok.
      sample.rss_kib = std::stoull(line.substr(6));
      break;
    }
  }
  sample.ok = true;
  return sample;
}

}  // namespace vel_load
