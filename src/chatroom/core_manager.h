#ifndef CHATROOM_CORE_MANAGER_H_
#define CHATROOM_CORE_MANAGER_H_

#include <cstdint>

#include "base/memory/ref_ptr.h"

namespace xbiz {
class VelCore_Impl;
}

namespace vel_chatroom {

// The cores the chatroom layer created and must destroy: one per room id,
// and the retired cores of rooms that were left and wait to be torn down.
// Its lock is taken before the core registry's lock, never after it.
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
  // Takes the room's core out of both registries without destroying it, so
  // that a new enter of the room makes a fresh core. The core is kept until
  // DestroyRetired (or DestroyAllCores) ends it. Returns its core id, 0 when
  // the room had no core.
  static int32_t Retire(int64_t room_id);
  // Tears down the retired core with that id, if it is still kept. Never on
  // that core's own thread.
  static void DestroyRetired(int32_t core_id);
  // Every core, the retired ones too.
  static void DestroyAllCores();
  static xbase::RefPtr<xbiz::VelCore_Impl> Find(int64_t room_id);
};

}  // namespace vel_chatroom

#endif  // CHATROOM_CORE_MANAGER_H_
