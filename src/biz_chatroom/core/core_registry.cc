/*
 * Keeps one process-wide map from room id to core behind a single lock. Look-ups copy the
 * reference while the lock is held, and removals move it into a local that is released after their
 * own hold ends, so a core's destructor does not run inside that hold.
 */
#include "biz_chatroom/core/core_registry.h"

#include <utility>

namespace xbiz {
namespace {

struct Registry {
  xbase::Lock lock;  // Guards cores.
  std::map<int64_t, xbase::RefPtr<IVelCore>> cores;
};

// Made on first use and never destroyed: cores must not be released by the
// process's static destructors, after the library's clean-up.
Registry& GetRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

void CoreRegistry::Register(int64_t room_id, xbase::RefPtr<IVelCore> core) {
  Registry& r = GetRegistry();
  xbase::RefPtr<IVelCore> previous;
  {
    xbase::AutoLock hold(r.lock);
    xbase::RefPtr<IVelCore>& slot = r.cores[room_id];
    // For a new room the slot was just created null, so `previous` stays null.
    previous = std::move(slot);
    slot = std::move(core);
  }
  // `previous` is released here, outside the lock.
}

void CoreRegistry::Unregister(int64_t room_id) {
  Registry& r = GetRegistry();
  xbase::RefPtr<IVelCore> previous;
  {
    xbase::AutoLock hold(r.lock);
    auto it = r.cores.find(room_id);
    if (it == r.cores.end()) return;
    previous = std::move(it->second);
    r.cores.erase(it);
  }
}

bool CoreRegistry::UnregisterIf(int64_t room_id, const IVelCore* core) {
  Registry& r = GetRegistry();
  xbase::RefPtr<IVelCore> previous;
  {
    xbase::AutoLock hold(r.lock);
    auto it = r.cores.find(room_id);
    // `core` is only compared, never dereferenced. If room 7 went from core A to core B, a late
    // call with A returns false and leaves B registered.
    if (it == r.cores.end() || it->second.get() != core) return false;
    previous = std::move(it->second);
    r.cores.erase(it);
  }
  return true;
}

xbase::RefPtr<IVelCore> CoreRegistry::Find(int64_t room_id) {
  Registry& r = GetRegistry();
  xbase::AutoLock hold(r.lock);
  auto it = r.cores.find(room_id);
  if (it == r.cores.end()) return nullptr;
  return it->second;
}

std::vector<xbase::RefPtr<IVelCore>> CoreRegistry::All() {
  Registry& r = GetRegistry();
  std::vector<xbase::RefPtr<IVelCore>> cores;
  // The result is a snapshot: its references keep the cores alive even if they are unregistered
  // afterwards.
  xbase::AutoLock hold(r.lock);
  for (const auto& entry : r.cores) cores.push_back(entry.second);
  return cores;
}

// A caller holding this across Unregister also holds it while the old core is released.
xbase::Lock& CoreRegistry::lock() { return GetRegistry().lock; }

}  // namespace xbiz
