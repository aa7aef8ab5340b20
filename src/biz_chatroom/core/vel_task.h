#ifndef BIZ_CHATROOM_CORE_VEL_TASK_H_
#define BIZ_CHATROOM_CORE_VEL_TASK_H_

#include "base/marshal/nexception.h"
#include "base/task.h"

namespace xbiz {

// Work for a room's core thread. A VelTask owns the RealTask that is posted
// (real_task()); whichever of the two is destroyed first takes the other
// with it. Running the RealTask runs Run() inside a guard that turns every
// exception into OnError(), so no exception leaves the task.
class VelTask {
 public:
  class RealTask : public xbase::Task {
   public:
    explicit RealTask(VelTask* owner) : owner_(owner) {}
    ~RealTask() override;
    void Run() override;

   private:
    friend class VelTask;
    VelTask* owner_;  // Null once the VelTask is gone.
  };

  VelTask();
  VelTask(const VelTask&) = delete;
  VelTask& operator=(const VelTask&) = delete;
  virtual ~VelTask();

  virtual void Release() { delete this; }
  virtual void Run() = 0;
  // Logs "errcode: %d, error msg: %s".
  virtual void OnError(const xbase::NException& error);

  // What is posted to a loop; the loop then owns both objects.
  RealTask* real_task() const { return real_task_; }

 private:
  friend class RealTask;
  void RunGuarded();

  RealTask* real_task_;  // Null once the RealTask is gone.
};

// Text and code of an exception that is not an NException.
constexpr int32_t kTaskErrorCode = 1;
constexpr const char kTaskUnknownErrorText[] = "Task Run exception, runtime error";

}  // namespace xbiz

#endif  // BIZ_CHATROOM_CORE_VEL_TASK_H_
