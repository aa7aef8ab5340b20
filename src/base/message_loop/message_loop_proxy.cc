#include "base/message_loop/message_loop_proxy.h"

#include <utility>

#include "base/callback/bind.h"
#include "base/message_loop/message_loop.h"
#include "base/message_loop/post_task_and_reply_impl.h"

namespace xbase {

// Deletes a proxy when the closure that holds it goes, whether the closure
// ran or its loop dropped it unrun, so the proxy is never leaked.
class MessageLoopProxy::Deleter : public ThreadSafeRefCount {
 public:
  explicit Deleter(const MessageLoopProxy* proxy) : proxy_(proxy) {}
  ~Deleter() override { delete proxy_; }
  void Run() {}

 private:
  const MessageLoopProxy* proxy_;
};

void MessageLoopProxyTraits::Destruct(const MessageLoopProxy* proxy) { proxy->OnLastReference(); }

bool MessageLoopProxy::PostTask(Closure task) {
  return PostTaskHelper(std::move(task), Duration(), true);
}

bool MessageLoopProxy::PostDelayedTask(Closure task, Duration delay) {
  return PostTaskHelper(std::move(task), delay, true);
}

bool MessageLoopProxy::PostNonNestableTask(Closure task) {
  return PostTaskHelper(std::move(task), Duration(), false);
}

bool MessageLoopProxy::PostNonNestableDelayedTask(Closure task, Duration delay) {
  return PostTaskHelper(std::move(task), delay, false);
}

bool MessageLoopProxy::PostTaskAndReply(Closure task, Closure reply) {
  return PostTaskAndReplyTaskRunner(this).PostTaskAndReply(std::move(task), std::move(reply));
}

bool MessageLoopProxy::RunsOnCurrentThread() {
  AutoLock hold(lock_);
  return target_ != nullptr && target_ == MessageLoop::Current();
}

void MessageLoopProxy::DetachLoop() {
  AutoLock hold(lock_);
  target_ = nullptr;
}

bool MessageLoopProxy::PostTaskHelper(Closure task, Duration delay, bool nestable) {
  // Held across the post: the loop detaches under this lock before it frees
  // its queues, so a post either reaches a live loop or fails.
  AutoLock hold(lock_);
  if (target_ == nullptr) return false;
  if (nestable) {
    if (delay.is_zero()) {
      target_->PostTask(std::move(task));
    } else {
      target_->PostDelayedTask(std::move(task), delay);
    }
  } else {
    if (delay.is_zero()) {
      target_->PostNonNestableTask(std::move(task));
    } else {
      target_->PostNonNestableDelayedTask(std::move(task), delay);
    }
  }
  return true;
}

void MessageLoopProxy::OnLastReference() const {
  {
    AutoLock hold(lock_);
    if (target_ != nullptr && target_ != MessageLoop::Current()) {
      target_->PostNonNestableTask(Bind(&Deleter::Run, new Deleter(this)));
      return;
    }
  }
  delete this;
}

}  // namespace xbase
