// POSIX pieces the shared test sources use, for the Windows test programs
// only (force-included; the library itself never sees this file).
#ifndef VEL_WINDOWS_TEST_COMPAT_H_
#define VEL_WINDOWS_TEST_COMPAT_H_

#ifdef __cplusplus
#include <csignal>
#include <cstdlib>
#include <cstring>
#else
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#endif
#include <direct.h>
#include <io.h>
#include <unistd.h>

// Windows has no broken-pipe signal: a write to a closed socket fails.
#ifndef SIGPIPE
#define SIGPIPE 13
#endif

// Replaces the trailing "XXXXXX" with a unique name and creates that folder.
static inline char* mkdtemp(char* pattern) {
  size_t length = strlen(pattern);
  if (length < 6 || strcmp(pattern + length - 6, "XXXXXX") != 0) return NULL;
  for (int attempt = 0; attempt < 100; ++attempt) {
    memcpy(pattern + length - 6, "XXXXXX", 6);
    if (_mktemp_s(pattern, length + 1) != 0) return NULL;
    if (_mkdir(pattern) == 0) return pattern;
  }
  return NULL;
}

// The C runtime's environment calls also set the process environment, which
// the library reads.
static inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name) != NULL) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}
static inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

#endif  // VEL_WINDOWS_TEST_COMPAT_H_
