/*
 * Answers the system queries on POSIX from the C library, the environment and /proc, asking again
 * on each call. Failures come back as plain values, such as an empty text, -1 or a CPU count of 1.
 * The folder queries form a chain: the machine-wide folder falls back to the per-user one, which
 * tries to create its directory before returning it.
 */
#include "base/platform/system_facts.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <gnu/libc-version.h>
#include <sys/utsname.h>

#include "base/platform/file_system.h"
#include "base/platform/platform.h"
#include "base/text/path.h"

namespace xbase {
namespace platform {

namespace {

const char kCommonDataDirVariable[] = "VEL_CHATROOM_COMMON_DATA_DIR";
const char kSystemDataDir[] = "/var/lib";

std::string WithTrailingSlash(std::string path) {
  // An empty path must stay empty, because a lone '/' would name the root directory instead of
  // "unknown".
  if (!path.empty() && path.back() != '/') path.push_back('/');
  return path;
}

}  // namespace

// On failure both outputs are left untouched.
bool OsRelease(std::string* system_name, std::string* release) {
  utsname names;
  if (uname(&names) != 0) return false;
  *system_name = names.sysname;
  *release = names.release;
  return true;
}

std::string OsName() {
  std::string name;
  std::string release;
  // Two empty texts make OsNameFrom return "[-1]".
  if (!OsRelease(&name, &release)) return internal::OsNameFrom("", "");
  return internal::OsNameFrom(name, release);
}

std::string CLibraryVersion() {
  const char* version = gnu_get_libc_version();
  return version ? version : "";
}

std::string CLibraryName() { return "GNU C library"; }

std::string ModuleFilePath() {
  Dl_info info;
  // The function's own address identifies the module, so code built into a shared library reports
  // that library and not the program that loaded it.
  if (dladdr(reinterpret_cast<void*>(&ModuleFilePath), &info) == 0 || info.dli_fname == nullptr)
    return "";
  return info.dli_fname;
}

std::string LocalAppDataDirectory() {
  std::string path;
  std::string value;
  // A relative XDG_DATA_HOME is passed over in favour of HOME, as it would depend on the current
  // working directory.
  if (GetEnv("XDG_DATA_HOME", &value) && !value.empty() && value[0] == '/') {
    path = value;
  } else if (GetEnv("HOME", &value) && !value.empty()) {
    path = WithTrailingSlash(value) + ".local/share";
  } else {
    return "";
  }
  // The folder is created on the way, as the system's own query does.
  xbase::CreateDirectoryPath(path);
  return WithTrailingSlash(path);
}

std::string CommonAppDataDirectory() {
  std::string value;
  // The override is taken as given: it is neither created nor tested for writing.
  if (GetEnv(kCommonDataDirVariable, &value) && !value.empty()) return WithTrailingSlash(value);
  if (IsWritableDirectory(kSystemDataDir)) return WithTrailingSlash(kSystemDataDir);
  return LocalAppDataDirectory();
}

int UsableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's CPU mask is larger than cpu_set_t; the machine's count then
  // stands in.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  return MachineCpuCount();
}

int MachineCpuCount() {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf reports failure as -1, which becomes 1 so that callers can divide by the count or size
  // a pool with it.
  return online > 0 ? static_cast<int>(online) : 1;
}

int64_t ThreadPreemptions() {
  struct rusage usage;
  if (getrusage(RUSAGE_THREAD, &usage) != 0) return -1;
  return usage.ru_nivcsw;
}

int RunnableThreadCount() {
  // The fourth field of /proc/loadavg: "RUNNABLE/TOTAL".
  const int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[128];
  // One byte is kept back for the terminator, which the scans below need in order to stop.
  const ssize_t n = read(fd, text, sizeof(text) - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  const char* field = text;
  // Leaves the pointer just after the third space: in "0.20 0.18 0.12 3/80 11206" that is the 3.
  // Text that ends earlier gives -1.
  for (int spaces = 0; spaces < 3; ++field) {
    if (*field == '\0') return -1;
    if (*field == ' ') ++spaces;
  }
  int runnable = 0;
  bool digits = false;
  for (; *field >= '0' && *field <= '9'; ++field) {
    runnable = runnable * 10 + (*field - '0');
    digits = true;
  }
  // Requiring the '/' rejects a number that was cut short or belongs to another layout.
  return digits && *field == '/' ? runnable : -1;
}

}  // namespace platform
}  // namespace xbase
