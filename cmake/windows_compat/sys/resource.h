// Address-space limits do not exist on Windows: setrlimit always fails, so
// a test that needs one reports that it could not set it.
#ifndef VEL_WINDOWS_SYS_RESOURCE_H_
#define VEL_WINDOWS_SYS_RESOURCE_H_

typedef unsigned long long rlim_t;
struct rlimit {
  rlim_t rlim_cur;
  rlim_t rlim_max;
};
#define RLIMIT_AS 9
static inline int setrlimit(int resource, const struct rlimit* limit) {
  (void)resource;
  (void)limit;
  return -1;
}

#endif  // VEL_WINDOWS_SYS_RESOURCE_H_
