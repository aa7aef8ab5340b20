#ifndef BASE_THREADING_THREAD_MANAGER_H_
#define BASE_THREADING_THREAD_MANAGER_H_

#include <cstdint>
#include <map>

#include "base/callback/callback.h"
#include "base/lazy_singleton.h"
#include "base/memory/ref_ptr.h"
#include "base/message_loop/message_loop_proxy.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace xbase {

class FrameworkThread;

// Identifiers of the library's threads.
constexpr int32_t kGlobalThreadIdentifier = 16;
constexpr int32_t kCoreThreadIdentifierBase = 10000;
constexpr int32_t kLinkThreadIdentifierBase = 20000;

// The process-wide registry through which any code posts work to a
// framework thread by identifier. A worker registers itself (in Init()) and
// unregisters (in CleanUp()); an identifier is reachable in between. The
// instance is a lazy singleton.
class ThreadManager {
 public:
  ThreadManager(const ThreadManager&) = delete;
  ThreadManager& operator=(const ThreadManager&) = delete;

  // For the calling framework worker. False for a negative identifier, a
  // caller that is not a framework worker, an identifier held by another
  // thread, or a different identifier while the caller holds one.
  // Registering the held identifier again counts: it takes as many
  // UnregisterThread calls to remove it.
  static bool RegisterThread(int32_t identifier);
  // Undoes one registration of the calling worker; false when it has none.
  static bool UnregisterThread();

  // The registered thread's loop proxy (a new reference), or null.
  static RefPtr<MessageLoopProxy> GetLoopProxy(int32_t identifier);

  // False (and the closures dropped) when no running thread holds the
  // identifier. Delays are microseconds; 0 posts at once.
  static bool PostTask(int32_t identifier, Closure task);
  static bool PostDelayedTask(int32_t identifier, Closure task, Duration delay);
  // Runs `task` on the thread, then `reply` on the calling thread's loop.
  static bool PostTaskAndReply(int32_t identifier, Closure task, Closure reply);

 private:
  friend struct DefaultSingletonTraits<ThreadManager>;
  friend class FrameworkThread;

  ThreadManager() = default;
  ~ThreadManager() = default;
  static ThreadManager* Instance();
  // Removes what the calling worker still holds, however many times it
  // registered; used when its body ends.
  static void ReleaseIdentifier();

  Lock lock_;  // Guards threads_.
  std::map<int32_t, FrameworkThread*> threads_;
};

}  // namespace xbase

#endif  // BASE_THREADING_THREAD_MANAGER_H_
