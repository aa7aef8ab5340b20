#ifndef BASE_PLATFORM_PLATFORM_H_
#define BASE_PLATFORM_PLATFORM_H_

#include <cstdint>
#include <string>

// The operating-system calls the foundation needs. One implementation per
// platform (platform_posix.cc today); nothing above this layer calls the
// operating system for these.
namespace xbase {
namespace platform {

// Real monotonic time in microseconds since an arbitrary origin.
int64_t MonotonicMicros();
// Real wall-clock time in microseconds since 1970.
int64_t UnixMicros();
// The operating-system id of the calling thread.
uint32_t CurrentThreadId();
// Gives up the rest of the time slice (a wait of zero length).
void YieldThread();
// Reads an environment variable; false when it is not set.
bool GetEnv(const char* name, std::string* value);

}  // namespace platform
}  // namespace xbase

#endif  // BASE_PLATFORM_PLATFORM_H_
