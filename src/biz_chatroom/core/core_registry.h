#ifndef BIZ_CHATROOM_CORE_CORE_REGISTRY_H_
#define BIZ_CHATROOM_CORE_CORE_REGISTRY_H_

#include <cstdint>
#include <map>
#include <vector>

#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "biz_chatroom/core/ivel_core.h"

namespace xbiz {

// The process-wide map from room id to core through which tasks, timers,
// services and the link socket find a room's core on each use. Find hands
// out a reference, so the core stays alive while the caller uses it after
// the registry's lock is released. Callers do nothing when Find gives null.
//
// Lock order: the chatroom layer's ownership registry lock, then this one;
// the link socket's lock, then this one. Never a core's lock before it.
class CoreRegistry {
 public:
  CoreRegistry() = delete;

  // Stores `core` under `room_id`, replacing any earlier entry.
  static void Register(int64_t room_id, xbase::RefPtr<IVelCore> core);
  // Removes the entry of `room_id`, whatever core it holds.
  static void Unregister(int64_t room_id);
  // Removes the entry of `room_id` only while it holds `core`.
  static bool UnregisterIf(int64_t room_id, const IVelCore* core);
  // The room's core, or null.
  static xbase::RefPtr<IVelCore> Find(int64_t room_id);
  // Every registered core (for clean-up).
  static std::vector<xbase::RefPtr<IVelCore>> All();
  // The registry's lock, for callers that must make a set of steps atomic
  // with the look-ups (the lock is recursive).
  static xbase::Lock& lock();
};

}  // namespace xbiz

#endif  // BIZ_CHATROOM_CORE_CORE_REGISTRY_H_
