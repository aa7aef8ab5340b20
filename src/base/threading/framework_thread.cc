#include "base/threading/framework_thread.h"

#include <exception>
#include <memory>

#include "base/callback/bind.h"
#include "base/log/log.h"
#include "base/platform/platform.h"
#include "base/message_loop/message_loop_ui_io.h"
#include "base/message_loop/message_pump_descriptor.h"
#include "base/threading/thread_local_data.h"
#include "base/threading/thread_manager.h"

namespace xbase {

namespace {

void NoOp() {}

// Init and CleanUp are the subclass's code; a throw must neither leave
// StartWithLoop waiting nor end the worker without its clean-up.
template <typename F>
void RunGuarded(const char* step, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    XLOG(kLogError, "Thread %s raised an exception: %s", step, e.what());
  } catch (...) {
    XLOG(kLogError, "Thread %s raised an unknown exception", step);
  }
}

}  // namespace

FrameworkThread::FrameworkThread(const std::string& name) : name_(name) {}

FrameworkThread::~FrameworkThread() { Stop(); }

bool FrameworkThread::StartWithLoop(LoopType type) {
  if (message_loop() != nullptr) return false;
  if (IsLaunched()) {
    // The worker left its loop on its own (StopSoon); collect it first.
    Join();
    proxy_.reset();
    running_ = false;
  }
  loop_type_ = type;
  stopping_.store(false, std::memory_order_release);
  if (!Launch(name_)) return false;
  started_.Wait();
  started_.Reset();
  running_ = true;
  return true;
}

void FrameworkThread::StopSoon() { PostQuitStep(); }

bool FrameworkThread::CurrentThreadIsWorker() {
  return internal::CurrentThreadSlots().framework != nullptr;
}

bool FrameworkThread::PostQuitStep() {
  if (!proxy_ || message_loop() == nullptr) return false;
  if (stopping_.exchange(true, std::memory_order_acq_rel)) return false;
  return proxy_->PostNonNestableTask(Bind(&FrameworkThread::QuitStep, Unretained(this)));
}

void FrameworkThread::Stop() {
  if (!running_) return;
  if (thread_id() == platform::CurrentThreadId()) {
    XLOG(kLogMisuse, "Thread %s cannot stop itself; it quits soon instead", name_.c_str());
    StopSoon();
    return;
  }
  // The request is made before the post that wakes the pump, so a pump that
  // never reaches the quit step (say, in a nested run) still sees it.
  RequestStop();
  if (!PostQuitStep()) proxy_->PostTask(Bind(&NoOp));
  Join();
  proxy_.reset();
  running_ = false;
}

void FrameworkThread::QuitStep() {
  MessageLoop* loop = MessageLoop::Current();
  if (loop != nullptr) loop->Quit();
  FrameworkThreadTlsData* tls = internal::CurrentThreadSlots().framework;
  if (tls != nullptr) tls->quit_properly = true;
}

MessageLoop* FrameworkThread::CreateLoop() {
  switch (loop_type_) {
    case kLoopTypeUI:
      return new UIMessageLoop();
    case kLoopTypeIO:
      return new IOMessageLoop();
    case kLoopTypeDescriptor:
      return NewDescriptorMessageLoop();
    case kLoopTypeCustom:
      if (!loop_factory_.is_null()) {
        MessageLoop* loop = loop_factory_.Run();
        if (loop != nullptr) return loop;
      }
      XLOG(kLogMisuse, "Thread %s has no loop factory; it runs a default loop", name_.c_str());
      return new MessageLoop(kLoopTypeDefault);
    default:
      return new MessageLoop(kLoopTypeDefault);
  }
}

void FrameworkThread::Run() {
  internal::ThreadSlots& slots = internal::CurrentThreadSlots();
  if (slots.framework == nullptr) slots.framework = new FrameworkThreadTlsData{this, false, 0, -1};
  slots.framework->quit_properly = false;
  platform::SetCurrentThreadName(name_);

  std::unique_ptr<MessageLoop> loop(CreateLoop());
  message_loop_.store(loop.get(), std::memory_order_release);
  proxy_ = loop->proxy();
  RunGuarded("Init", [this] { Init(); });
  started_.Signal();

  loop->Run();

  RunGuarded("CleanUp", [this] { CleanUp(); });
  // An identifier left registered would name a dead thread.
  ThreadManager::ReleaseIdentifier();
  message_loop_.store(nullptr, std::memory_order_release);
  loop.reset();
  delete slots.framework;
  slots.framework = nullptr;
}

}  // namespace xbase
