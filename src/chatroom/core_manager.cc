/*
 * Owns the room cores and keeps the by-room map in step with the core registry, changing both
 * under one lock. A core leaves the by-room map in one of two ways: straight to destruction, or
 * through Retire into a second map keyed by core id, where it waits for DestroyRetired. References
 * are moved out of the maps under the lock and destroyed after it is released.
 */
#include "chatroom/core_manager.h"

#include <atomic>
#include <exception>
#include <map>
#include <vector>

#include "base/log/log.h"
#include "base/synchronization/lock.h"
#include "biz_chatroom/core/core_registry.h"
#include "biz_chatroom/core/vel_core_impl.h"

namespace vel_chatroom {
namespace {

using CoreRef = xbase::RefPtr<xbiz::VelCore_Impl>;

struct Owned {
  xbase::Lock lock;  // Guards cores and retired.
  std::map<int64_t, CoreRef> cores;
  // Keyed by core id because one room can have several here: room 7 left with core 3, entered
  // again and left with core 5 keeps both until each tear-down runs.
  std::map<int32_t, CoreRef> retired;  // By core id.
};

// Constructed at load, never destroyed: cores may be looked up until the
// process ends.
Owned& OwnedCores() {
  static Owned* owned = new Owned();
  return *owned;
}

// Core ids are never reused.
std::atomic<int32_t> g_next_core_id{1};

}  // namespace

// The lock is held from the lookup to the insertion, so a second caller for the room waits and
// then finds the first one's core.
bool CoreManager::CreateCore(int64_t room_id) {
  Owned& owned = OwnedCores();
  xbase::AutoLock hold(owned.lock);
  auto found = owned.cores.find(room_id);
  if (found != owned.cores.end() && found->second) return true;
  try {
    // Ids start at 1, which leaves 0 free for Retire to mean "no core". A failed start still uses
    // up its id.
    CoreRef core(new xbiz::VelCore_Impl(g_next_core_id.fetch_add(1)));
    if (!core->Start()) {
      XLOG(xbase::kLogError, "Room(%lld) core thread did not start",
           static_cast<long long>(room_id));
      core->Destroy();
      // Only an empty entry can be left here, since a live core returned above.
      owned.cores.erase(room_id);
      return false;
    }
    // Set before Register, which is what lets lookups outside this lock reach the core.
    core->SetRoomId(room_id);
    xbiz::CoreRegistry::Register(room_id, xbase::RefPtr<xbiz::IVelCore>(core.get()));
    owned.cores[room_id] = core;
    return true;
  } catch (const std::exception& e) {
    XLOG(xbase::kLogError, "Room(%lld) core not created: %s", static_cast<long long>(room_id),
         e.what());
    owned.cores.erase(room_id);
    return false;
  }
}

bool CoreManager::DestroyCore(int64_t room_id) {
  CoreRef core;
  {
    Owned& owned = OwnedCores();
    xbase::AutoLock hold(owned.lock);
    auto found = owned.cores.find(room_id);
    if (found == owned.cores.end()) return true;
    core = std::move(found->second);
    owned.cores.erase(found);
    if (core) xbiz::CoreRegistry::UnregisterIf(room_id, core.get());
  }
  // Torn down outside the locks: Destroy waits for threads that look cores
  // up.
  if (core) core->Destroy();
  return true;
}

int32_t CoreManager::Retire(int64_t room_id) {
  Owned& owned = OwnedCores();
  xbase::AutoLock hold(owned.lock);
  auto found = owned.cores.find(room_id);
  if (found == owned.cores.end()) return 0;
  CoreRef core = std::move(found->second);
  owned.cores.erase(found);
  if (!core) return 0;
  xbiz::CoreRegistry::UnregisterIf(room_id, core.get());
  // Read before the move below gives the reference away.
  const int32_t core_id = core->GetCoreId();
  owned.retired[core_id] = std::move(core);
  return core_id;
}

// An id that is 0, or was already torn down, matches no entry and does nothing.
void CoreManager::DestroyRetired(int32_t core_id) {
  CoreRef core;
  {
    Owned& owned = OwnedCores();
    xbase::AutoLock hold(owned.lock);
    auto found = owned.retired.find(core_id);
    if (found == owned.retired.end()) return;
    core = std::move(found->second);
    owned.retired.erase(found);
  }
  if (core) core->Destroy();
}

void CoreManager::DestroyAllCores() {
  std::vector<CoreRef> cores;
  {
    Owned& owned = OwnedCores();
    xbase::AutoLock hold(owned.lock);
    for (auto& entry : owned.cores) {
      if (!entry.second) continue;
      // Only cores still mapped to a room need this; Retire already unregistered the others.
      xbiz::CoreRegistry::UnregisterIf(entry.first, entry.second.get());
      cores.push_back(std::move(entry.second));
    }
    owned.cores.clear();
    // A left room whose tear-down is still queued on the global thread: that
    // thread stops next, and the queued step goes with it.
    for (auto& entry : owned.retired) {
      if (entry.second) cores.push_back(std::move(entry.second));
    }
    owned.retired.clear();
  }
  for (CoreRef& core : cores) core->Destroy();
}

// The reference is copied under the lock, so the object outlives its removal from the map, though
// Destroy may still run on it. Retired cores are not found; a room without a core gives null.
xbase::RefPtr<xbiz::VelCore_Impl> CoreManager::Find(int64_t room_id) {
  Owned& owned = OwnedCores();
  xbase::AutoLock hold(owned.lock);
  auto found = owned.cores.find(room_id);
  return found == owned.cores.end() ? CoreRef() : found->second;
}

}  // namespace vel_chatroom
