#include "biz_chatroom/core/link_nio_thread.h"

#include "base/log/log.h"
#include "base/threading/thread_manager.h"

namespace xbiz {

namespace {
constexpr const char kLinkNioThreadName[] = "LinkNioThread";
}  // namespace

LinkNioThread::LinkNioThread(int32_t core_id)
    : xbase::FrameworkThread(kLinkNioThreadName), core_id_(core_id) {}

LinkNioThread::~LinkNioThread() { Stop(); }

void LinkNioThread::Init() {
  // A connect replaces the thread: the old one has unregistered before the
  // new one starts, so the identifier is free here.
  if (!xbase::ThreadManager::RegisterThread(identifier())) {
    XLOG(xbase::kLogError, "LinkNioThread, register %d failed", identifier());
  }
}

void LinkNioThread::CleanUp() { xbase::ThreadManager::UnregisterThread(); }

}  // namespace xbiz
