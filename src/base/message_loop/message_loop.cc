/*
 * Runs one thread's tasks, with the pump calling back into the three Handle methods. Posts from
 * any thread land in incoming_queue_ under incoming_lock_ and wake the pump; the loop's thread
 * swaps them into work_queue_ in batches. From there a task runs, moves to delayed_queue_ until
 * its time comes, or, if it may not run nested, waits in deferred_queue_ for the outermost run to
 * go idle. Nested runs form a chain of LoopRunState records on the stack. A global count of
 * running tasks lets an ending process wait for other threads.
 */
#include "base/message_loop/message_loop.h"

#include <atomic>
#include <exception>
#include <thread>
#include <utility>

#include "base/at_exit.h"
#include "base/log/log.h"
#include "base/message_loop/message_loop_proxy.h"
#include "base/message_loop/message_pump_default.h"
#include "base/threading/thread_checker.h"
#include "base/threading/thread_local_data.h"

namespace xbase {

namespace {

// Bounds the discarding at destruction: dropping a task may post more work.
constexpr int kMaxDiscardPasses = 100;

// Tasks running now on all threads, and on this one (nested runs count
// each). The process's end waits for the others to finish.
std::atomic<int> g_tasks_running{0};
thread_local int t_tasks_running = 0;

// A delay of at most zero means "now": the task joins the immediate work.
MonotonicTime RunTimeAfter(Duration delay) {
  // Computed when posting, so time spent in the incoming queue counts towards the delay.
  return delay <= Duration() ? MonotonicTime() : MonotonicTime::Now() + delay;
}

}  // namespace

// True ranks a behind b. Across the wrap, a.sequence -2147483648 and b.sequence 2147483647 differ
// by 1 as unsigned values, so a still counts as the later one.
bool MessageLoop::LaterTask::operator()(const QueuedTask& a, const QueuedTask& b) const {
  if (a.run_time != b.run_time) return a.run_time > b.run_time;
  // Difference, so that the order survives the counter wrapping.
  return static_cast<int32_t>(static_cast<uint32_t>(a.sequence) -
                              static_cast<uint32_t>(b.sequence)) > 0;
}

MessageLoop::MessageLoop(LoopType type) : type_(type), pump_(new DefaultMessagePump()) { Init(); }

MessageLoop::MessageLoop(LoopType type, RefPtr<MessagePump> pump)
    : type_(type), pump_(std::move(pump)) {
  Init();
}

void MessageLoop::Init() {
  internal::ThreadSlots& slots = internal::CurrentThreadSlots();
  if (slots.loop != nullptr) XLOG(kLogMisuse, "A second message loop on one thread");
  slots.loop = this;
  proxy_ = new MessageLoopProxy(this);
}

MessageLoop::~MessageLoop() {
  // A task whose destructor posts nothing takes three passes from the incoming queue: one moves it
  // to work_queue_, one drops it, and one finds nothing and stops.
  for (int pass = 0; pass < kMaxDiscardPasses; ++pass) {
    if (!DiscardPendingTasks()) break;
  }
  destruction_observers_.Notify(
      [](DestructionObserver* o) { o->WillDestroyCurrentMessageLoop(); });
  // Others may still hold references to the proxy after the reset, so it must let go of this loop
  // first. Until here, destructors of dropped tasks and the observers can still reach the loop.
  proxy_->DetachLoop();
  proxy_.reset();
  internal::ThreadSlots& slots = internal::CurrentThreadSlots();
  if (slots.loop == this) slots.loop = nullptr;
}

bool MessageLoop::DiscardPendingTasks() {
  bool found = false;
  while (!work_queue_.empty()) {
    found = true;
    QueuedTask task = std::move(work_queue_.front());
    work_queue_.pop_front();
    // Not kept: the delayed loop below drops it in this same pass.
    if (!task.run_time.is_null()) AddToDelayedQueue(std::move(task));
  }
  while (!deferred_queue_.empty()) {
    found = true;
    deferred_queue_.pop_front();
  }
  while (!delayed_queue_.empty()) {
    found = true;
    // Moved out first: its destructor may post to this loop.
    QueuedTask task = std::move(const_cast<QueuedTask&>(delayed_queue_.top()));
    delayed_queue_.pop();
  }
  std::deque<QueuedTask> incoming;
  {
    AutoLock hold(incoming_lock_);
    incoming.swap(incoming_queue_);
  }
  if (!incoming.empty()) found = true;
  for (QueuedTask& task : incoming) work_queue_.push_back(std::move(task));
  return found;
}

MessageLoop* MessageLoop::Current() { return internal::CurrentThreadSlots().loop; }

RefPtr<MessageLoopProxy> MessageLoop::CurrentProxy() {
  MessageLoop* loop = Current();
  return loop != nullptr ? loop->proxy() : RefPtr<MessageLoopProxy>();
}

RefPtr<MessageLoopProxy> MessageLoop::proxy() const { return proxy_; }

void MessageLoop::PostTask(Closure task) {
  AddToIncomingQueue(QueuedTask{std::move(task), MonotonicTime(), 0, true});
}

void MessageLoop::PostDelayedTask(Closure task, Duration delay) {
  AddToIncomingQueue(QueuedTask{std::move(task), RunTimeAfter(delay), 0, true});
}

void MessageLoop::PostNonNestableTask(Closure task) {
  AddToIncomingQueue(QueuedTask{std::move(task), MonotonicTime(), 0, false});
}

void MessageLoop::PostNonNestableDelayedTask(Closure task, Duration delay) {
  AddToIncomingQueue(QueuedTask{std::move(task), RunTimeAfter(delay), 0, false});
}

void MessageLoop::PostTask(Task* task) {
  // A null Task is ignored silently, while a null Closure is logged in AddToIncomingQueue.
  if (task == nullptr) return;
  AddToIncomingQueue(QueuedTask{TaskClosureAdapter::MakeClosure(task), MonotonicTime(), 0, true});
}

void MessageLoop::PostDelayedTask(Task* task, Duration delay) {
  if (task == nullptr) return;
  AddToIncomingQueue(
      QueuedTask{TaskClosureAdapter::MakeClosure(task), RunTimeAfter(delay), 0, true});
}

void MessageLoop::PostNonNestableDelayedTask(Task* task, Duration delay) {
  if (task == nullptr) return;
  AddToIncomingQueue(
      QueuedTask{TaskClosureAdapter::MakeClosure(task), RunTimeAfter(delay), 0, false});
}

void MessageLoop::AddToIncomingQueue(QueuedTask task) {
  if (task.closure.is_null()) {
    XLOG(kLogMisuse, "Null task posted to a message loop");
    return;
  }
  // Once the lock is released, the loop's thread may run the task and destroy the loop. The local
  // reference keeps the pump alive for Wake, and no member is touched after the unlock.
  RefPtr<MessagePump> pump;
  {
    AutoLock hold(incoming_lock_);
    incoming_queue_.push_back(std::move(task));
    pump = pump_;
  }
  // Every post wakes the pump, not only the first into an empty queue.
  pump->Wake();
}

void MessageLoop::Run() {
  VEL_DCHECK_ON_LOOP(this);
  // Lives on this stack frame and becomes the innermost run; the saved outer record is put back
  // when the pump returns, so a Quit inside a nested run does not reach the outer one.
  LoopRunState state;
  state.depth = run_state_ != nullptr ? run_state_->depth + 1 : 1;
  LoopRunState* outer = run_state_;
  run_state_ = &state;
  pump_->Run(this);
  run_state_ = outer;
}

void MessageLoop::RunUntilIdle() {
  VEL_DCHECK_ON_LOOP(this);
  LoopRunState state;
  state.depth = run_state_ != nullptr ? run_state_->depth + 1 : 1;
  // Set in advance, so the first HandleIdleWork call that finds no deferred task to run quits the
  // pump.
  state.quit_received = true;
  LoopRunState* outer = run_state_;
  run_state_ = &state;
  pump_->Run(this);
  run_state_ = outer;
}

void MessageLoop::Quit() {
  VEL_DCHECK_ON_LOOP(this);
  if (run_state_ == nullptr) {
    XLOG(kLogMisuse, "Quit on a message loop that is not running");
    return;
  }
  // Only sets a flag; HandleIdleWork passes it to the pump once it gets past the deferred tasks.
  run_state_->quit_received = true;
}

void MessageLoop::ReloadWorkQueue() {
  // Swapping only into an empty queue keeps posting order, and takes the lock once per batch
  // instead of once per task.
  if (!work_queue_.empty()) return;
  AutoLock hold(incoming_lock_);
  work_queue_.swap(incoming_queue_);
}

int32_t MessageLoop::AddToDelayedQueue(QueuedTask task) {
  int32_t sequence = next_sequence_;
  task.sequence = sequence;
  // Added as unsigned because signed overflow is undefined; 2147483647 is followed by -2147483648,
  // which LaterTask orders correctly.
  next_sequence_ = static_cast<int32_t>(static_cast<uint32_t>(next_sequence_) + 1);
  delayed_queue_.push(std::move(task));
  return sequence;
}

bool MessageLoop::CanRunNow(const QueuedTask& task) const {
  return task.nestable || run_state_ == nullptr || run_state_->depth == 1;
}

// Runs at most one task per call and returns true if it did. Delayed and deferred tasks met on the
// way are only sorted into their queues, and the outer loop then reloads in case more were posted.
bool MessageLoop::HandleImmediateWork() {
  // Once the process ends the loop only waits: its tasks would run against
  // objects the exiting thread is destroying. A stop request still ends it.
  if (!nestable_tasks_allowed_ || ProcessEnding()) return false;
  for (;;) {
    ReloadWorkQueue();
    if (work_queue_.empty()) return false;
    do {
      QueuedTask task = std::move(work_queue_.front());
      work_queue_.pop_front();
      if (!task.run_time.is_null()) {
        // Copied first because the task is moved away on the next line.
        MonotonicTime run_time = task.run_time;
        int32_t sequence = AddToDelayedQueue(std::move(task));
        // The pump needs a new wake-up time only if this task became the earliest: with the top
        // due at 50, one due at 80 changes nothing, one due at 20 does.
        if (delayed_queue_.top().sequence == sequence) pump_->WakeAt(run_time);
      } else if (CanRunNow(task)) {
        RunTask(task);
        return true;
      } else {
        deferred_queue_.push_back(std::move(task));
      }
    } while (!work_queue_.empty());
  }
}

bool MessageLoop::HandleDueDelayedWork(MonotonicTime* next_run_time) {
  if (!nestable_tasks_allowed_ || delayed_queue_.empty() || ProcessEnding()) {
    recent_time_ = MonotonicTime();
    *next_run_time = MonotonicTime();
    return false;
  }
  MonotonicTime due = delayed_queue_.top().run_time;
  // Reads the clock only when the top task is later than the last reading. After a reading of 100,
  // tasks due at 90 and 95 run without another; one due at 120 forces it, and if the clock says
  // 110, 120 is handed back as the next run time.
  if (due > recent_time_) {
    recent_time_ = MonotonicTime::Now();
    if (due > recent_time_) {
      *next_run_time = due;
      return false;
    }
  }
  // top() is const, hence the cast. The entry is popped before the task runs, since the task may
  // start a nested run that uses this queue.
  QueuedTask task = std::move(const_cast<QueuedTask&>(delayed_queue_.top()));
  delayed_queue_.pop();
  if (!delayed_queue_.empty()) *next_run_time = delayed_queue_.top().run_time;
  if (CanRunNow(task)) {
    RunTask(task);
    return true;
  }
  deferred_queue_.push_back(std::move(task));
  return false;
}

bool MessageLoop::HandleIdleWork() {
  if (ProcessEnding()) return false;
  // Runs one deferred task per call, and only in the outermost run. There the quit flag is looked
  // at only when none are left; a nested run leaves them queued and may quit at once.
  if (run_state_ != nullptr && run_state_->depth == 1 && !deferred_queue_.empty()) {
    QueuedTask task = std::move(deferred_queue_.front());
    deferred_queue_.pop_front();
    RunTask(task);
    return true;
  }
  if (run_state_ != nullptr && run_state_->quit_received) pump_->Quit();
  return false;
}

bool MessageLoop::WaitForOtherThreadsTasks(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The caller may itself be inside tasks, which must not be waited for: with 3 running and 1 of
  // them here, it waits for the other 2. The count is tested before the time, so a zero limit
  // still succeeds when nothing else runs.
  while (g_tasks_running.load() > t_tasks_running) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void MessageLoop::RunTask(const QueuedTask& task) {
  // Counted before the last look at the process's state, which the ending
  // thread sets before it reads the count: one of the two sees the other.
  g_tasks_running.fetch_add(1);
  if (ProcessEnding()) {
    // Takes back the count so the ending thread does not wait for a task that never starts.
    g_tasks_running.fetch_sub(1);
    return;
  }
  ++t_tasks_running;
  // Makes a Run started inside the task pass over immediate and delayed work, unless a
  // ScopedNestableTaskAllower turns it back on.
  nestable_tasks_allowed_ = false;
  task_observers_.Notify([](TaskObserver* o) { o->WillProcessTask(); });
  // A throwing task must not end the thread: log it and go on.
  try {
    task.closure.Run();
  } catch (const std::exception& e) {
    XLOG(kLogError, "Task raised an exception: %s", e.what());
  } catch (...) {
    XLOG(kLogError, "Task raised an unknown exception");
  }
  // Placed after the handlers, so observers get their closing call even when the task threw.
  task_observers_.Notify([](TaskObserver* o) { o->DidProcessTask(); });
  nestable_tasks_allowed_ = true;
  --t_tasks_running;
  g_tasks_running.fetch_sub(1);
}

}  // namespace xbase
