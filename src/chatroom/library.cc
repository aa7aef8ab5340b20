#include "chatroom/library.h"

#include <memory>
#include <mutex>

#include "base/at_exit.h"
#include "chatroom/chatroom_manager.h"

namespace vel_chatroom {
namespace {

std::mutex g_lifetime_lock;  // Guards g_at_exit; serialises init and clean-up.
std::unique_ptr<xbase::AtExitManager> g_at_exit;

}  // namespace

void InitLibrary() {
  std::lock_guard<std::mutex> hold(g_lifetime_lock);
  // A second init without a clean-up keeps the manager that owns the
  // singletons made so far.
  if (!g_at_exit) g_at_exit = std::make_unique<xbase::AtExitManager>();
}

void CleanupLibrary() {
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
  g_at_exit.reset();
}

bool LibraryInitialized() {
  std::lock_guard<std::mutex> hold(g_lifetime_lock);
  return g_at_exit != nullptr;
}

}  // namespace vel_chatroom
