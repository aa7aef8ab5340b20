/*
 * Maps identifiers to framework threads so that other threads can post work to them. A worker's
 * count and identifier live in its own per-thread data and need no lock, while the shared map is
 * touched only under lock_. The posting methods fetch a proxy reference under the lock and post
 * after it is released, so a post never holds up the registry.
 */
#include "base/threading/thread_manager.h"

#include <utility>

#include "base/log/log.h"
#include "base/message_loop/message_loop.h"
#include "base/message_loop/post_task_and_reply_impl.h"
#include "base/threading/framework_thread.h"
#include "base/threading/thread_local_data.h"

namespace xbase {

ThreadManager* ThreadManager::Instance() { return LazySingleton<ThreadManager>::Get(); }

bool ThreadManager::RegisterThread(int32_t identifier) {
  FrameworkThreadTlsData* tls = internal::CurrentThreadSlots().framework;
  if (identifier < 0 || tls == nullptr) return false;
  if (tls->managed_count > 0 && tls->managed_identifier != identifier) {
    // One identifier per thread: a second one would outlive the thread.
    XLOG(kLogMisuse, "Thread registers %d while holding %d", identifier, tls->managed_identifier);
    return false;
  }
  ThreadManager* manager = Instance();
  {
    AutoLock hold(manager->lock_);
    // emplace leaves an existing entry alone, so a repeat by the same thread passes and only
    // another thread's entry is refused.
    auto inserted = manager->threads_.emplace(identifier, tls->thread);
    if (!inserted.second && inserted.first->second != tls->thread) {
      XLOG(kLogWarning, "Thread identifier %d is held by another thread", identifier);
      return false;
    }
  }
  ++tls->managed_count;
  tls->managed_identifier = identifier;
  return true;
}

bool ThreadManager::UnregisterThread() {
  FrameworkThreadTlsData* tls = internal::CurrentThreadSlots().framework;
  if (tls == nullptr || tls->managed_count == 0) return false;
  // After two registrations the first call only lowers the count to 1; the second erases the
  // entry.
  if (--tls->managed_count == 0) {
    ThreadManager* manager = Instance();
    AutoLock hold(manager->lock_);
    manager->threads_.erase(tls->managed_identifier);
    tls->managed_identifier = -1;
  }
  return true;
}

void ThreadManager::ReleaseIdentifier() {
  FrameworkThreadTlsData* tls = internal::CurrentThreadSlots().framework;
  if (tls == nullptr || tls->managed_count == 0) return;
  XLOG(kLogWarning, "Thread ends still holding identifier %d", tls->managed_identifier);
  // Whatever the count was, say 3, setting it to 1 makes the single call below erase the entry.
  tls->managed_count = 1;
  UnregisterThread();
}

RefPtr<MessageLoopProxy> ThreadManager::GetLoopProxy(int32_t identifier) {
  ThreadManager* manager = Instance();
  AutoLock hold(manager->lock_);
  auto it = manager->threads_.find(identifier);
  if (it == manager->threads_.end()) return nullptr;
  // The lock keeps the entry's thread and loop alive here: FrameworkThread::Run gives up its
  // identifier, which needs this lock, before it destroys the loop.
  MessageLoop* loop = it->second->message_loop();
  return loop != nullptr ? loop->proxy() : RefPtr<MessageLoopProxy>();
}

bool ThreadManager::PostTask(int32_t identifier, Closure task) {
  // The worker may end between this lookup and the post; the reference still keeps the proxy
  // valid, and the post then reports false.
  RefPtr<MessageLoopProxy> proxy = GetLoopProxy(identifier);
  return proxy && proxy->PostTask(std::move(task));
}

bool ThreadManager::PostDelayedTask(int32_t identifier, Closure task, Duration delay) {
  RefPtr<MessageLoopProxy> proxy = GetLoopProxy(identifier);
  return proxy && proxy->PostDelayedTask(std::move(task), delay);
}

bool ThreadManager::PostTaskAndReply(int32_t identifier, Closure task, Closure reply) {
  RefPtr<MessageLoopProxy> proxy = GetLoopProxy(identifier);
  return proxy && proxy->PostTaskAndReply(std::move(task), std::move(reply));
}

}  // namespace xbase
