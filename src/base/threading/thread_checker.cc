#include "base/threading/thread_checker.h"

#include <cstdio>
#include <cstdlib>

#include "base/message_loop/message_loop.h"
#include "base/platform/platform.h"

namespace xbase {

bool ThreadCheckerImpl::CalledOnValidThread() const {
  const uint32_t self = platform::CurrentThreadId();
  uint32_t bound = 0;
  // The first caller binds; a race between two first callers has one loser.
  if (thread_id_.compare_exchange_strong(bound, self)) return true;
  return bound == self;
}

void ThreadCheckerImpl::DetachFromThread() { thread_id_.store(0); }

namespace internal {

namespace {

std::atomic<ThreadCheckFailureHook> g_failure_hook{nullptr};

}  // namespace

ThreadCheckFailureHook SetThreadCheckFailureHookForTesting(ThreadCheckFailureHook hook) {
  return g_failure_hook.exchange(hook);
}

void ReportThreadCheckFailure(const char* what, const char* file, int line) {
  ThreadCheckFailureHook hook = g_failure_hook.load();
  if (hook != nullptr) {
    hook(what, file, line);
    return;
  }
  // Not through the log: it may be silenced, or be what went wrong.
  std::fprintf(stderr, "thread check failed: %s at %s:%d (thread %u)\n", what, file, line,
               platform::CurrentThreadId());
  std::fflush(stderr);
  std::abort();
}

bool RunsLoop(const MessageLoop* loop) { return loop != nullptr && MessageLoop::Current() == loop; }

}  // namespace internal

}  // namespace xbase
