#ifndef CHATROOM_GLOBAL_THREAD_H_
#define CHATROOM_GLOBAL_THREAD_H_

#include "base/threading/framework_thread.h"

namespace vel_chatroom {

// The process-wide thread "chatroom_global" (identifier 16): destroys room
// cores after an exit and runs the log maintenance. Created at the first
// enter, stopped and deleted by the library's clean-up.
class GlobalThread : public xbase::FrameworkThread {
 public:
  GlobalThread();
  ~GlobalThread() override;

 protected:
  void Init() override;
  void CleanUp() override;
};

}  // namespace vel_chatroom

#endif  // CHATROOM_GLOBAL_THREAD_H_
