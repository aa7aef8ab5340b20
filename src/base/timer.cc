/*
 * Keeps a timer and its queued task pointing at each other and clears both pointers together, so
 * that neither is left with a dangling one.
 */
#include "base/timer.h"

#include "base/log/log.h"
#include "base/message_loop/message_loop.h"

namespace xbase {

TimerBase::TimerTask::~TimerTask() {
  if (timer_ != nullptr) timer_->Unlink(this);
}

void TimerBase::Stop() {
  if (task_ == nullptr) return;
  task_->timer_ = nullptr;
  task_ = nullptr;
}

void TimerBase::Unlink(TimerTask* task) {
  if (task_ == task) task_ = nullptr;
  task->timer_ = nullptr;
}

void TimerBase::StartTask(TimerTask* task) {
  MessageLoop* loop = MessageLoop::Current();
  if (loop == nullptr) {
    XLOG(kLogMisuse, "Timer started on a thread without a message loop");
    delete task;
    return;
  }
  // Orphans the previous task before task_ is overwritten; still linked, it would run the method
  // too.
  Stop();
  task_ = task;
  task->timer_ = this;
  loop->PostNonNestableDelayedTask(task, task->delay_);
}

}  // namespace xbase
