#ifndef BASE_PLATFORM_DESCRIPTOR_WAIT_H_
#define BASE_PLATFORM_DESCRIPTOR_WAIT_H_

#include <cstdint>

// A thread's wait that ends when another thread wakes it or when one
// descriptor has input: the loop of a thread that reads its own socket.
namespace xbase {
namespace platform {

// False where a wake-up and a socket cannot be waited on together; the
// functions below then fail or do nothing.
bool HasDescriptorWait();
// A non-blocking wake-up descriptor, or -1.
int OpenWakeDescriptor();
void CloseWakeDescriptor(int wake);
// Any thread; a descriptor already signalled stays signalled once.
void SignalWakeDescriptor(int wake);
void DrainWakeDescriptor(int wake);
// Waits at most `timeout_us` real microseconds (-1: no limit) until `wake`
// is signalled or `fd` (left out when negative) has input, an error or a
// hang-up; a descriptor that is not open counts as input, so that its
// reader finds out. False when the wait itself failed.
bool WaitWakeOrInput(int wake, int fd, int64_t timeout_us, bool* woken, bool* input);

}  // namespace platform
}  // namespace xbase

#endif  // BASE_PLATFORM_DESCRIPTOR_WAIT_H_
