#ifndef BASE_TASK_H_
#define BASE_TASK_H_

#include "base/callback/callback.h"
#include "base/memory/ref_count.h"
#include "base/memory/ref_ptr.h"

namespace xbase {

// The older unit of posted work. A Task* handed to a loop is owned by the
// loop from then on: it runs at most once and is always destroyed.
class Task : public ThreadSafeRefCount {
 public:
  ~Task() override = default;
  virtual void Run() = 0;
};

// Turns a posted Task* into a Closure. Running the adapter runs the task once
// and destroys it; destroying an adapter whose task never ran destroys the
// task. Used by one thread at a time.
class TaskClosureAdapter : public RefCount {
 public:
  explicit TaskClosureAdapter(Task* task) : task_(task) {}
  TaskClosureAdapter(const TaskClosureAdapter&) = delete;
  TaskClosureAdapter& operator=(const TaskClosureAdapter&) = delete;

  void Run() {
    if (!task_) return;
    task_->Run();
    task_.reset();
  }

  // A closure that owns the adapter (and through it the task).
  static Closure MakeClosure(Task* task);

 protected:
  ~TaskClosureAdapter() override = default;

 private:
  RefPtr<Task> task_;
};

}  // namespace xbase

#endif  // BASE_TASK_H_
