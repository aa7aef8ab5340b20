#ifndef BASE_MESSAGE_LOOP_MESSAGE_LOOP_H_
#define BASE_MESSAGE_LOOP_MESSAGE_LOOP_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <queue>
#include <vector>

#include "base/callback/callback.h"
#include "base/memory/ref_ptr.h"
#include "base/message_loop/message_pump.h"
#include "base/observer_list.h"
#include "base/synchronization/lock.h"
#include "base/task.h"
#include "base/threading/thread_checker.h"
#include "base/time/time.h"

namespace xbase {

class MessageLoopProxy;

enum LoopType : int32_t {
  kLoopTypeDefault = 0,
  kLoopTypeUI = 1,
  kLoopTypeIO = 2,
  // The loop comes from the thread's loop factory.
  kLoopTypeCustom = 3,
  // The default cycle, also waiting for one descriptor's input where the
  // system can (message_pump_descriptor.h); elsewhere a default loop.
  kLoopTypeDescriptor = 4,
};

// One queued unit of work.
struct QueuedTask {
  Closure closure;
  MonotonicTime run_time;  // 0 = as soon as possible.
  int32_t sequence = 0;    // Order among delayed tasks with equal run_time.
  bool nestable = true;    // False: runs only when the loop is not nested.
};

// One active Run of a loop, on the running thread's stack.
struct LoopRunState {
  int32_t depth = 0;  // 1 for the outermost run.
  bool quit_received = false;
};

// The work queue of one thread. Constructed, run and destroyed on that
// thread, which it becomes the current loop of. Any thread may post to it,
// but threads other than its own should post through its MessageLoopProxy,
// which fails cleanly once the loop is gone.
//
// A task that throws does not end the loop: the exception is logged and the
// next task runs.
class MessageLoop : public MessagePump::Delegate {
 public:
  class TaskObserver {
   public:
    virtual ~TaskObserver() = default;
    virtual void WillProcessTask() = 0;
    virtual void DidProcessTask() = 0;
  };

  class DestructionObserver {
   public:
    virtual ~DestructionObserver() = default;
    virtual void WillDestroyCurrentMessageLoop() = 0;
  };

  // Allows nestable tasks for its lifetime, for a nested Run inside a task.
  class ScopedNestableTaskAllower {
   public:
    explicit ScopedNestableTaskAllower(MessageLoop* loop)
        : loop_(loop), old_(loop->NestableTasksAllowed()) {
      loop_->SetNestableTasksAllowed(true);
    }
    ScopedNestableTaskAllower(const ScopedNestableTaskAllower&) = delete;
    ScopedNestableTaskAllower& operator=(const ScopedNestableTaskAllower&) = delete;
    ~ScopedNestableTaskAllower() { loop_->SetNestableTasksAllowed(old_); }

   private:
    MessageLoop* loop_;
    bool old_;
  };

  explicit MessageLoop(LoopType type = kLoopTypeDefault);
  MessageLoop(const MessageLoop&) = delete;
  MessageLoop& operator=(const MessageLoop&) = delete;
  // Drops pending work without running it, tells the destruction observers
  // and detaches the proxy, so that later posts through it fail.
  ~MessageLoop() override;

  // The calling thread's loop, or null.
  static MessageLoop* Current();
  static MessageLoop* current() { return Current(); }
  // The calling thread's loop's proxy (a new reference), or null.
  static RefPtr<MessageLoopProxy> CurrentProxy();

  // Once the process is ending (ProcessEnding), waits up to `limit` of real
  // time until no loop of another thread is inside a task; no task starts
  // after that. False when one still runs (it may be blocked for good).
  static bool WaitForOtherThreadsTasks(std::chrono::milliseconds limit);

  // Posting, from any thread. Delays are library time; a delay of at most
  // zero means "now".
  void PostTask(Closure task);
  void PostDelayedTask(Closure task, Duration delay);
  void PostNonNestableTask(Closure task);
  void PostNonNestableDelayedTask(Closure task, Duration delay);
  // The loop takes ownership of `task`; a task that never runs is destroyed.
  void PostTask(Task* task);
  void PostDelayedTask(Task* task, Duration delay);
  void PostNonNestableDelayedTask(Task* task, Duration delay);

  // Runs until Quit() of this run (or the worker's stop request). May nest.
  void Run();
  // Runs until no immediate and no due delayed work is left.
  void RunUntilIdle();
  // Makes the innermost Run return once no immediate and no due delayed
  // work is left. Loop thread only.
  void Quit();

  RefPtr<MessageLoopProxy> proxy() const;
  // Loop thread only: waits for `fd`'s input as well and hands it to
  // `watcher` (MessagePump::WatchDescriptor). False where the loop cannot.
  bool WatchDescriptor(int fd, RefPtr<MessagePump::DescriptorWatcher> watcher) {
    VEL_DCHECK_ON_LOOP(this);
    return pump_->WatchDescriptor(fd, std::move(watcher));
  }
  void StopWatchingDescriptor(MessagePump::DescriptorWatcher* watcher) {
    VEL_DCHECK_ON_LOOP(this);
    pump_->StopWatching(watcher);
  }
  LoopType type() const { return type_; }
  bool IsNested() const { return run_state_ != nullptr && run_state_->depth > 1; }
  bool is_running() const { return run_state_ != nullptr; }

  void SetNestableTasksAllowed(bool allowed) { nestable_tasks_allowed_ = allowed; }
  bool NestableTasksAllowed() const { return nestable_tasks_allowed_; }

  // Observers: loop thread only.
  void AddTaskObserver(TaskObserver* observer) {
    VEL_DCHECK_ON_LOOP(this);
    task_observers_.AddObserver(observer);
  }
  void RemoveTaskObserver(TaskObserver* observer) {
    VEL_DCHECK_ON_LOOP(this);
    task_observers_.RemoveObserver(observer);
  }
  void AddDestructionObserver(DestructionObserver* observer) {
    VEL_DCHECK_ON_LOOP(this);
    destruction_observers_.AddObserver(observer);
  }
  void RemoveDestructionObserver(DestructionObserver* observer) {
    VEL_DCHECK_ON_LOOP(this);
    destruction_observers_.RemoveObserver(observer);
  }

 protected:
  // For loop types that bring their own pump.
  MessageLoop(LoopType type, RefPtr<MessagePump> pump);
  MessagePump* pump() const { return pump_.get(); }

  // MessagePump::Delegate.
  bool HandleImmediateWork() override;
  bool HandleDueDelayedWork(MonotonicTime* next_run_time) override;
  bool HandleIdleWork() override;

 private:
  // Heap order: smallest run_time on top, then the smaller sequence.
  struct LaterTask {
    bool operator()(const QueuedTask& a, const QueuedTask& b) const;
  };
  using DelayedQueue = std::priority_queue<QueuedTask, std::vector<QueuedTask>, LaterTask>;

  void Init();
  void AddToIncomingQueue(QueuedTask task);
  void ReloadWorkQueue();
  // Returns the sequence number the task got.
  int32_t AddToDelayedQueue(QueuedTask task);
  bool CanRunNow(const QueuedTask& task) const;
  void RunTask(const QueuedTask& task);
  // One discarding pass; true when it found any task.
  bool DiscardPendingTasks();

  const LoopType type_;
  LoopRunState* run_state_ = nullptr;  // Innermost active run.
  RefPtr<MessagePump> pump_;
  bool nestable_tasks_allowed_ = true;

  Lock incoming_lock_;  // Guards incoming_queue_.
  std::deque<QueuedTask> incoming_queue_;
  // The rest is touched only on the loop's thread.
  std::deque<QueuedTask> work_queue_;
  std::deque<QueuedTask> deferred_queue_;
  DelayedQueue delayed_queue_;
  int32_t next_sequence_ = 0;
  MonotonicTime recent_time_;  // Last clock reading for delayed work.

  ObserverList<TaskObserver> task_observers_;
  ObserverList<DestructionObserver> destruction_observers_;
  RefPtr<MessageLoopProxy> proxy_;
};

}  // namespace xbase

#endif  // BASE_MESSAGE_LOOP_MESSAGE_LOOP_H_
