/*
 * Runs the global thread and keeps it registered under kGlobalThreadIdentifier from its start to
 * its end.
 */
#include "chatroom/global_thread.h"

#include "base/threading/thread_manager.h"

namespace vel_chatroom {

GlobalThread::GlobalThread() : FrameworkThread("chatroom_global") {}

// Stopped here because once this destructor has finished, a virtual call would no longer reach
// this class's CleanUp().
GlobalThread::~GlobalThread() { Stop(); }

void GlobalThread::Init() { xbase::ThreadManager::RegisterThread(xbase::kGlobalThreadIdentifier); }

void GlobalThread::CleanUp() { xbase::ThreadManager::UnregisterThread(); }

}  // namespace vel_chatroom
