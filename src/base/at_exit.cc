#include "base/at_exit.h"

#include <atomic>
#include <utility>

#include "base/log/log.h"

namespace xbase {

namespace {
constexpr char kAtExitSource[] = "util/at_exit";
// The current (top) manager. Changed only by init and clean-up.
std::atomic<AtExitManager*> g_top_manager{nullptr};
std::atomic<bool> g_process_ending{false};
}  // namespace

AtExitManager::AtExitManager() : next_manager_(g_top_manager.load()) {
  g_top_manager.store(this);
}

AtExitManager::~AtExitManager() {
  if (g_top_manager.load() == nullptr) {
    LogWrite(kLogMisuse, kAtExitSource, 40, "Tried to ~AtExitManager without an AtExitManager");
    return;
  }
  ProcessCallbacksNow();
  g_top_manager.store(next_manager_);
}

void AtExitManager::RegisterCallback(Closure closure) {
  AtExitManager* top = g_top_manager.load();
  if (top == nullptr) {
    LogWrite(kLogMisuse, kAtExitSource, 61, "Tried to RegisterCallback without an AtExitManager");
    return;
  }
  AutoLock hold(top->lock_);
  top->stack_.push_back(std::move(closure));
}

void AtExitManager::ProcessCallbacksNow() {
  AtExitManager* top = g_top_manager.load();
  if (top == nullptr) {
    LogWrite(kLogMisuse, kAtExitSource, 74,
             "Tried to ProcessCallbacksNow without an AtExitManager");
    return;
  }
  AutoLock hold(top->lock_);
  while (!top->stack_.empty()) {
    // Taken off before it runs: a callback may register another one, which
    // must run next rather than be dropped in its place.
    Closure task = std::move(top->stack_.back());
    top->stack_.pop_back();
    task.Run();
  }
}

bool AtExitManager::IsActive() { return g_top_manager.load() != nullptr; }

void MarkProcessEnding() { g_process_ending.store(true, std::memory_order_release); }

bool ProcessEnding() { return g_process_ending.load(std::memory_order_acquire); }

}  // namespace xbase
