#ifndef CHATROOM_CORE_MANAGER_H_
#define CHATROOM_CORE_MANAGER_H_

#include <cstdint>

#include "base/memory/ref_ptr.h"

namespace xbiz {
class VelCore_Impl;
}

namespace vel_chatroom {

// The cores the chatroom layer created and must destroy, by room id. Its
// lock is taken before the core registry's lock, never after it.
class CoreManager {
 public:
  CoreManager() = delete;

  // Makes, starts and registers the room's core unless it has one. True
  // when the room has a core afterwards. Concurrent calls for one room make
  // one core.
  static bool CreateCore(int64_t room_id);
  // Removes the room's core from both registries and tears it down. Never
  // on that core's own thread.
  static bool DestroyCore(int64_t room_id);
  static void DestroyAllCores();
  static xbase::RefPtr<xbiz::VelCore_Impl> Find(int64_t room_id);
};

}  // namespace vel_chatroom

#endif  // CHATROOM_CORE_MANAGER_H_
