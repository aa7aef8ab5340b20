#ifndef BASE_MESSAGE_LOOP_POST_TASK_AND_REPLY_IMPL_H_
#define BASE_MESSAGE_LOOP_POST_TASK_AND_REPLY_IMPL_H_

#include "base/callback/callback.h"
#include "base/memory/ref_ptr.h"

namespace xbase {

class MessageLoopProxy;

// Runs a task somewhere and then a reply on the calling thread's loop. The
// subclass says how the task is posted.
class PostTaskAndReplyImpl {
 public:
  virtual ~PostTaskAndReplyImpl() = default;

  // False when the calling thread has no loop or the task could not be
  // posted. A reply whose loop is gone by the time the task finishes is
  // dropped without running.
  bool PostTaskAndReply(Closure task, Closure reply);

 private:
  virtual bool PostTask(Closure task) = 0;
};

// Posts the task through a MessageLoopProxy.
class PostTaskAndReplyTaskRunner : public PostTaskAndReplyImpl {
 public:
  explicit PostTaskAndReplyTaskRunner(MessageLoopProxy* destination) : destination_(destination) {}

 private:
  bool PostTask(Closure task) override;
  MessageLoopProxy* destination_;  // Not owned; outlives this adapter.
};

}  // namespace xbase

#endif  // BASE_MESSAGE_LOOP_POST_TASK_AND_REPLY_IMPL_H_
