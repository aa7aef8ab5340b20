#include "base/message_loop/post_task_and_reply_impl.h"

#include <utility>

#include "base/callback/bind.h"
#include "base/log/log.h"
#include "base/memory/ref_count.h"
#include "base/message_loop/message_loop.h"
#include "base/message_loop/message_loop_proxy.h"

namespace xbase {

namespace {

// Carries the task, the reply and the origin's proxy from the origin to the
// destination and back. The closures that post its steps own it, so it is
// freed also when a loop drops one of them unrun.
class PostTaskAndReplyRelay : public ThreadSafeRefCount {
 public:
  PostTaskAndReplyRelay(RefPtr<MessageLoopProxy> origin, Closure task, Closure reply)
      : origin_(std::move(origin)), task_(std::move(task)), reply_(std::move(reply)) {}

  // On the destination thread.
  void RunTaskAndPostReply() {
    task_.Run();
    RefPtr<MessageLoopProxy> origin = origin_;
    if (!origin->PostTask(Bind(&PostTaskAndReplyRelay::RunReplyAndSelfDestruct, this))) {
      // The origin loop is gone: the reply is dropped here without running.
      task_.Reset();
      reply_.Reset();
    }
  }

  // On the origin thread.
  void RunReplyAndSelfDestruct() {
    // The task's bound state goes on the origin thread, as the reply's does.
    task_.Reset();
    Closure reply = std::move(reply_);
    reply_.Reset();
    reply.Run();
  }

 private:
  RefPtr<MessageLoopProxy> origin_;
  Closure task_;
  Closure reply_;
};

}  // namespace

bool PostTaskAndReplyImpl::PostTaskAndReply(Closure task, Closure reply) {
  RefPtr<MessageLoopProxy> origin = MessageLoop::CurrentProxy();
  if (!origin) {
    XLOG(kLogMisuse, "PostTaskAndReply from a thread without a message loop");
    return false;
  }
  RefPtr<PostTaskAndReplyRelay> relay(
      new PostTaskAndReplyRelay(std::move(origin), std::move(task), std::move(reply)));
  return PostTask(Bind(&PostTaskAndReplyRelay::RunTaskAndPostReply, relay.get()));
}

bool PostTaskAndReplyTaskRunner::PostTask(Closure task) {
  return destination_->PostTask(std::move(task));
}

}  // namespace xbase
