#ifndef BASE_THREADING_THREAD_LOCAL_DATA_H_
#define BASE_THREADING_THREAD_LOCAL_DATA_H_

#include <atomic>

namespace xbase {

class MessageLoop;
struct FrameworkThreadTlsData;

namespace internal {

// The per-thread slots of the foundation; all empty for a new thread.
struct ThreadSlots {
  MessageLoop* loop = nullptr;                     // The loop this thread runs.
  FrameworkThreadTlsData* framework = nullptr;     // Set on framework workers.
  const std::atomic<bool>* stop_request = nullptr;  // Set on Thread workers.
};

// The calling thread's slots.
ThreadSlots& CurrentThreadSlots();

}  // namespace internal
}  // namespace xbase

#endif  // BASE_THREADING_THREAD_LOCAL_DATA_H_
