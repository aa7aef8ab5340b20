#ifndef BASE_MESSAGE_LOOP_MESSAGE_PUMP_OBSERVED_H_
#define BASE_MESSAGE_LOOP_MESSAGE_PUMP_OBSERVED_H_

#include "base/message_loop/message_pump_default.h"
#include "base/observer_list.h"

namespace xbase {

// Told around each unit of work of a UI loop.
class UIObserver {
 public:
  virtual ~UIObserver() = default;
  virtual void WillProcessWork() = 0;
  virtual void DidProcessWork() = 0;
};

// Told around each unit of work of an IO loop.
class IOObserver {
 public:
  virtual ~IOObserver() = default;
  virtual void WillProcessWork() = 0;
  virtual void DidProcessWork() = 0;
};

// The pump of the UI and IO loop types: the default pump's cycle and wait,
// with its observers told before and after each call into the delegate.
// Observers are added and removed on the loop's thread.
template <typename Observer>
class ObservedMessagePump : public DefaultMessagePump {
 public:
  void AddObserver(Observer* observer) { observers_.AddObserver(observer); }
  void RemoveObserver(Observer* observer) { observers_.RemoveObserver(observer); }

  void Run(Delegate* delegate) override {
    Relay relay(this, delegate);
    DefaultMessagePump::Run(&relay);
  }

 protected:
  ~ObservedMessagePump() override = default;

 private:
  class Relay : public Delegate {
   public:
    Relay(ObservedMessagePump* pump, Delegate* target) : pump_(pump), target_(target) {}
    bool HandleImmediateWork() override {
      return Around([this] { return target_->HandleImmediateWork(); });
    }
    bool HandleDueDelayedWork(MonotonicTime* next_run_time) override {
      return Around([this, next_run_time] { return target_->HandleDueDelayedWork(next_run_time); });
    }
    bool HandleIdleWork() override {
      return Around([this] { return target_->HandleIdleWork(); });
    }

   private:
    template <typename F>
    bool Around(F&& work) {
      pump_->observers_.Notify([](Observer* o) { o->WillProcessWork(); });
      bool did_work = work();
      pump_->observers_.Notify([](Observer* o) { o->DidProcessWork(); });
      return did_work;
    }
    ObservedMessagePump* pump_;
    Delegate* target_;
  };

  ObserverList<Observer> observers_;
};

using UIMessagePump = ObservedMessagePump<UIObserver>;
using IOMessagePump = ObservedMessagePump<IOObserver>;

}  // namespace xbase

#endif  // BASE_MESSAGE_LOOP_MESSAGE_PUMP_OBSERVED_H_
