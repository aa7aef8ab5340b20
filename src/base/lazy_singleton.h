#ifndef BASE_LAZY_SINGLETON_H_
#define BASE_LAZY_SINGLETON_H_

#include <atomic>
#include <cstdint>

#include "base/at_exit.h"
#include "base/callback/bind.h"
#include "base/platform/platform.h"

namespace xbase {

template <typename T>
struct DefaultSingletonTraits {
  static T* New() { return new T(); }
  static void Delete(T* p) { delete p; }
};

// A process-wide object created on first use and deleted by the current
// AtExitManager. The slot holds 0 (none), 1 (being created) or the object.
//
// The instance is published before its deletion is registered, so that a
// registration without a manager, which logs, can itself use singletons.
template <typename T, typename Traits = DefaultSingletonTraits<T>>
class LazySingleton {
 public:
  static T* Get() {
    intptr_t value = slot_.load(std::memory_order_acquire);
    if (value != 0 && value != kCreating) return reinterpret_cast<T*>(value);
    intptr_t expected = 0;
    if (slot_.compare_exchange_strong(expected, kCreating, std::memory_order_acq_rel)) {
      T* instance = nullptr;
      try {
        instance = Traits::New();
      } catch (...) {
        // Leave the slot free: waiters would otherwise spin forever.
        slot_.store(0, std::memory_order_release);
        throw;
      }
      slot_.store(reinterpret_cast<intptr_t>(instance), std::memory_order_release);
      AtExitManager::RegisterCallback(Bind(&LazySingleton::OnExit));
      return instance;
    }
    while ((value = slot_.load(std::memory_order_acquire)) == kCreating) platform::YieldThread();
    // The creator failed: try again.
    if (value == 0) return Get();
    return reinterpret_cast<T*>(value);
  }

  // The instance if it exists, without creating it.
  static T* GetIfExists() {
    intptr_t value = slot_.load(std::memory_order_acquire);
    return value == 0 || value == kCreating ? nullptr : reinterpret_cast<T*>(value);
  }

 private:
  static constexpr intptr_t kCreating = 1;

  static void OnExit() {
    intptr_t value = slot_.exchange(0, std::memory_order_acq_rel);
    if (value != 0 && value != kCreating) Traits::Delete(reinterpret_cast<T*>(value));
  }

  static std::atomic<intptr_t> slot_;
};

template <typename T, typename Traits>
std::atomic<intptr_t> LazySingleton<T, Traits>::slot_{0};

}  // namespace xbase

#endif  // BASE_LAZY_SINGLETON_H_
