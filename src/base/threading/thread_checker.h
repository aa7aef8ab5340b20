#ifndef BASE_THREADING_THREAD_CHECKER_H_
#define BASE_THREADING_THREAD_CHECKER_H_

#include <atomic>
#include <cstdint>

namespace xbase {

class MessageLoop;

// Which thread an object belongs to. Unbound at first, it binds to the
// first thread that asks; DetachFromThread forgets that thread, for an
// object that moves (a link socket whose I/O thread each Connect replaces).
// The checks run only in builds with VEL_THREAD_CHECKS (Debug builds by
// default, the sanitizer builds always); elsewhere ThreadChecker is empty
// and the macros below compile to nothing.
class ThreadCheckerImpl {
 public:
  ThreadCheckerImpl() = default;
  ThreadCheckerImpl(const ThreadCheckerImpl&) = delete;
  ThreadCheckerImpl& operator=(const ThreadCheckerImpl&) = delete;

  // True on the bound thread; an unbound checker binds to the caller.
  bool CalledOnValidThread() const;
  void DetachFromThread();

 private:
  // The bound thread's system id; 0 while unbound (no thread has id 0).
  mutable std::atomic<uint32_t> thread_id_{0};
};

class ThreadCheckerDoNothing {
 public:
  bool CalledOnValidThread() const { return true; }
  void DetachFromThread() {}
};

namespace internal {

// Called when a thread check fails: `what` names the check. The default
// prints the place to stderr and aborts.
using ThreadCheckFailureHook = void (*)(const char* what, const char* file, int line);
// Returns the hook it replaces; null restores the default.
ThreadCheckFailureHook SetThreadCheckFailureHookForTesting(ThreadCheckFailureHook hook);
void ReportThreadCheckFailure(const char* what, const char* file, int line);

// The calling thread runs `loop` (a null loop never matches).
bool RunsLoop(const MessageLoop* loop);

}  // namespace internal

#if defined(VEL_THREAD_CHECKS) && VEL_THREAD_CHECKS
using ThreadChecker = ThreadCheckerImpl;
#define VEL_THREAD_CHECKS_ON 1
#else
using ThreadChecker = ThreadCheckerDoNothing;
#define VEL_THREAD_CHECKS_ON 0
#endif

}  // namespace xbase

#if VEL_THREAD_CHECKS_ON
// At the top of a step that must run on `checker`'s thread.
#define VEL_DCHECK_CALLED_ON(checker)                                                   \
  do {                                                                                  \
    if (!(checker).CalledOnValidThread())                                               \
      ::xbase::internal::ReportThreadCheckFailure("called on " #checker, __FILE__, __LINE__); \
  } while (0)
// At the top of a step that must run on the thread of `loop` (a MessageLoop*).
#define VEL_DCHECK_ON_LOOP(loop)                                                         \
  do {                                                                                   \
    if (!::xbase::internal::RunsLoop(loop))                                              \
      ::xbase::internal::ReportThreadCheckFailure("on the loop " #loop, __FILE__, __LINE__); \
  } while (0)
#else
// Nothing is evaluated; sizeof only keeps the name in use.
#define VEL_DCHECK_CALLED_ON(checker) \
  do {                                \
    (void)sizeof(checker);            \
  } while (0)
#define VEL_DCHECK_ON_LOOP(loop) \
  do {                           \
    (void)sizeof(loop);          \
  } while (0)
#endif

#endif  // BASE_THREADING_THREAD_CHECKER_H_
