#ifndef BASE_MESSAGE_LOOP_MESSAGE_LOOP_PROXY_H_
#define BASE_MESSAGE_LOOP_MESSAGE_LOOP_PROXY_H_

#include "base/callback/callback.h"
#include "base/memory/ref_count.h"
#include "base/synchronization/lock.h"
#include "base/time/time.h"

namespace xbase {

class MessageLoop;
class MessageLoopProxy;

// The last release of a proxy may happen on any thread; the proxy is then
// deleted on its loop's thread while the loop lives, else at once.
struct MessageLoopProxyTraits {
  static void Destruct(const MessageLoopProxy* proxy);
};

// A handle to a loop that any thread may hold and post through. Once the
// loop is gone every post fails (returns false, drops the closure), so
// holders never touch a dead loop. Obtained from MessageLoop::proxy(),
// MessageLoop::CurrentProxy() or ThreadManager::GetLoopProxy().
class MessageLoopProxy : public ThreadSafeRefCountT<MessageLoopProxy, MessageLoopProxyTraits> {
 public:
  MessageLoopProxy(const MessageLoopProxy&) = delete;
  MessageLoopProxy& operator=(const MessageLoopProxy&) = delete;

  // False when the loop is gone. Delays are microseconds; 0 posts at once.
  virtual bool PostTask(Closure task);
  virtual bool PostDelayedTask(Closure task, Duration delay);
  virtual bool PostNonNestableTask(Closure task);
  virtual bool PostNonNestableDelayedTask(Closure task, Duration delay);
  // Runs `task` on this proxy's loop, then `reply` on the calling thread's
  // loop (which must exist). False when the task could not be posted.
  virtual bool PostTaskAndReply(Closure task, Closure reply);
  // True when the loop exists and is the calling thread's current loop.
  virtual bool RunsOnCurrentThread();

 protected:
  friend class MessageLoop;
  friend struct MessageLoopProxyTraits;

  explicit MessageLoopProxy(MessageLoop* target) : target_(target) {}
  virtual ~MessageLoopProxy() = default;

  // Forgets the loop; called by the loop's destructor.
  virtual void DetachLoop();
  virtual void OnLastReference() const;

 private:
  class Deleter;
  bool PostTaskHelper(Closure task, Duration delay, bool nestable);

  mutable Lock lock_;  // Guards target_; held across posts into the loop.
  MessageLoop* target_;
};

}  // namespace xbase

#endif  // BASE_MESSAGE_LOOP_MESSAGE_LOOP_PROXY_H_
