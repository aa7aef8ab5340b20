#ifndef BASE_TIMER_H_
#define BASE_TIMER_H_

#include "base/task.h"
#include "base/time/time.h"

namespace xbase {

// Runs a member function of a receiver after a delay, once or repeatedly, on
// the thread that armed it (that thread must run a MessageLoop). A timer is
// started, stopped, run and destroyed on that one thread. The receiver is not
// owned; a receiver holds its timers as members, so destroying it stops them.
class TimerBase {
 public:
  // The task queued on the loop for one due time. A task whose timer has let
  // go of it (orphaned) does nothing when it runs.
  class TimerTask : public Task {
   public:
    explicit TimerTask(Duration delay) : delay_(delay) {}
    // A task dropped while still linked (say, by a loop discarding its queue)
    // unlinks itself, so the timer no longer counts as running.
    ~TimerTask() override;

   protected:
    friend class TimerBase;
    TimerBase* timer_ = nullptr;  // Back pointer; null when orphaned.
    Duration delay_;
  };

  TimerBase() = default;
  TimerBase(const TimerBase&) = delete;
  TimerBase& operator=(const TimerBase&) = delete;
  ~TimerBase() { Stop(); }

  // The queued task stays in its loop and does nothing when it runs.
  void Stop();
  bool IsRunning() const { return task_ != nullptr; }

 protected:
  // Links `task` (orphaning any task linked before) and posts it to the
  // calling thread's loop as a non-nestable delayed task. The delay is
  // rounded up to whole milliseconds; at most 0 ms posts it at once.
  void StartTask(TimerTask* task);
  // Clears the link if it points to `task`; clears the task's back pointer.
  void Unlink(TimerTask* task);

 private:
  TimerTask* task_ = nullptr;  // The linked task; null when not running.
};

// `kRepeating`: 0 one-shot, 1 repeating.
template <typename Receiver, int kRepeating>
class Timer : public TimerBase {
 public:
  using ReceiverMethod = void (Receiver::*)();

  Timer() = default;

  // Arms the timer. Starting a running timer restarts it: the pending due
  // time is dropped and the new delay counts from now.
  void Start(Duration delay, Receiver* receiver, ReceiverMethod method) {
    StartTask(new TimerTaskImpl(delay, receiver, method));
  }

 private:
  class TimerTaskImpl : public TimerBase::TimerTask {
   public:
    TimerTaskImpl(Duration delay, Receiver* receiver, ReceiverMethod method)
        : TimerTask(delay), receiver_(receiver), method_(method) {}

    void Run() override {
      TimerBase* timer = timer_;
      if (timer == nullptr) return;
      if (kRepeating) {
        // The next run is due one delay after this one started; a method
        // that calls Stop() cancels it.
        static_cast<Timer*>(timer)->StartTask(new TimerTaskImpl(delay_, receiver_, method_));
      } else {
        // Not running any more while the method runs, so it may start again.
        static_cast<Timer*>(timer)->Unlink(this);
      }
      (receiver_->*method_)();
    }

   private:
    Receiver* receiver_;
    ReceiverMethod method_;
  };
};

}  // namespace xbase

#endif  // BASE_TIMER_H_
