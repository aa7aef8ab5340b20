#ifndef BASE_AT_EXIT_H_
#define BASE_AT_EXIT_H_

#include <vector>

#include "base/callback/callback.h"
#include "base/synchronization/lock.h"

namespace xbase {

// Runs registered closures, newest first, when destroyed. Managers nest;
// the newest one is the current one. Callbacks run on the destroying thread
// with the lock held, so a callback must not wait for a thread that
// registers one.
class AtExitManager {
 public:
  AtExitManager();
  AtExitManager(const AtExitManager&) = delete;
  AtExitManager& operator=(const AtExitManager&) = delete;
  ~AtExitManager();

  static void RegisterCallback(Closure closure);
  static void ProcessCallbacksNow();
  // True when a manager is current.
  static bool IsActive();

 private:
  Lock lock_;  // Guards stack_.
  std::vector<Closure> stack_;
  AtExitManager* next_manager_;
};

// Process teardown (exit, a return from main) has begun. From then on no
// library thread runs another task and nothing waits for those threads:
// the operating system ends them. Set once, never cleared.
void MarkProcessEnding();
bool ProcessEnding();

}  // namespace xbase

#endif  // BASE_AT_EXIT_H_
