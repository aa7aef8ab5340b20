#include "chatroom/library.h"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "base/at_exit.h"
#include "base/lazy_singleton.h"
#include "base/log/log_impl.h"
#include "base/message_loop/message_loop.h"
#include "base/threading/thread_reserve.h"
#include "chatroom/chatroom_manager.h"

namespace vel_chatroom {
namespace {

std::mutex g_lifetime_lock;  // Guards g_at_exit; serialises init and clean-up.
// Deliberately not owned by a static: its destruction at the process's end
// would run the deletions (and the thread joins behind them) on the exiting
// thread, where threads that still register callbacks wait for its lock.
xbase::AtExitManager* g_at_exit = nullptr;
std::once_flag g_watch_process_end;

// How long the process's end waits for tasks that other threads are in the
// middle of: they may still touch objects the exit is about to destroy. A
// task blocked for good (a callback waiting for the exiting thread, say)
// is given up on.
constexpr std::chrono::milliseconds kTaskDrainLimit{500};

// Runs in the process's teardown (exit, a return from main) before the
// destruction of everything made before the first init: from here the
// library's threads start no task, report nothing and log nothing, and
// nobody joins them; the operating system ends them.
void OnProcessEnd() {
  xbase::MarkProcessEnding();
  if (xbase::Log_Impl* log = xbase::LazySingleton<xbase::Log_Impl>::GetIfExists()) {
    log->SetLevel(0);
  }
  if (ChatRoomManager* manager = ChatRoomManager::GetIfExists()) manager->Silence();
  xbase::MessageLoop::WaitForOtherThreadsTasks(kTaskDrainLimit);
}

}  // namespace

void WatchProcessEnd() {
  std::call_once(g_watch_process_end, [] { std::atexit(&OnProcessEnd); });
}

void InitLibrary() {
  if (xbase::ProcessEnding()) return;
  WatchProcessEnd();
  std::lock_guard<std::mutex> hold(g_lifetime_lock);
  // A second init without a clean-up keeps the manager that owns the
  // singletons made so far.
  if (g_at_exit == nullptr) g_at_exit = new xbase::AtExitManager();
}

void CleanupLibrary() {
  // The operating system ends the threads; joining them now could wait for
  // the very thread that is exiting.
  if (xbase::ProcessEnding()) return;
  std::lock_guard<std::mutex> hold(g_lifetime_lock);
  // Rooms and the global thread belong to the manager: without one there
  // is nothing to stop, and making one here would only leak it when no
  // at-exit manager exists.
  if (ChatRoomManager* manager = ChatRoomManager::GetIfExists()) {
    manager->DestroyAllCores();
    manager->CleanupTransport();
    manager->StopGlobalThread();
  }
  // Runs the registered deletions newest first: the managers and every
  // other process-wide object made since init.
  delete g_at_exit;
  g_at_exit = nullptr;
  // The threads kept for the next connections end with the library.
  xbase::EndIdleThreads();
}

bool LibraryInitialized() {
  std::lock_guard<std::mutex> hold(g_lifetime_lock);
  return g_at_exit != nullptr;
}

}  // namespace vel_chatroom
