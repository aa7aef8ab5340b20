#include "base/threading/thread_local_data.h"

namespace xbase {
namespace internal {

ThreadSlots& CurrentThreadSlots() {
  thread_local ThreadSlots slots;
  return slots;
}

}  // namespace internal
}  // namespace xbase
