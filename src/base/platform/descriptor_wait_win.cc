#include "base/platform/descriptor_wait.h"

// Windows sockets and events are not waited on together here: loops there
// wait on their event and the transport's thread reads the socket.
namespace xbase {
namespace platform {

bool HasDescriptorWait() { return false; }
int OpenWakeDescriptor() { return -1; }
void CloseWakeDescriptor(int) {}
void SignalWakeDescriptor(int) {}
void DrainWakeDescriptor(int) {}

bool WaitWakeOrInput(int, int, int64_t, bool* woken, bool* input) {
  *woken = false;
  *input = false;
  return false;
}

}  // namespace platform
}  // namespace xbase
