#ifndef BIZ_CHATROOM_CORE_LINK_NIO_THREAD_H_
#define BIZ_CHATROOM_CORE_LINK_NIO_THREAD_H_

#include <cstdint>

#include "base/threading/framework_thread.h"
#include "base/threading/thread_manager.h"

namespace xbiz {

// The I/O thread of one room's link: every link socket step, timer and
// callback into the core runs here. Reachable through the thread registry
// as 20000 + the room's core id while it runs.
class LinkNioThread : public xbase::FrameworkThread {
 public:
  explicit LinkNioThread(int32_t core_id);
  ~LinkNioThread() override;

  int32_t identifier() const { return xbase::kLinkThreadIdentifierBase + core_id_; }

 protected:
  void Init() override;
  void CleanUp() override;

 private:
  const int32_t core_id_;
};

}  // namespace xbiz

#endif  // BIZ_CHATROOM_CORE_LINK_NIO_THREAD_H_
