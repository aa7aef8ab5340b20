/*
 * Keeps the paired objects from being deleted twice: each destructor cuts the links between them
 * before it destroys its partner. A posted RealTask is entered through its Run, which passes to
 * RunGuarded and from there to the derived class's Run, with failures sent to OnError.
 */
#include "biz_chatroom/core/vel_task.h"

#include <exception>
#include <stdexcept>

#include "base/log/log.h"

namespace xbiz {

VelTask::RealTask::~RealTask() {
  if (owner_ != nullptr) {
    VelTask* owner = owner_;
    owner_ = nullptr;
    // Cleared before Release, whose default deletes the VelTask; that destructor would otherwise
    // delete this RealTask again.
    owner->real_task_ = nullptr;
    owner->Release();
  }
}

void VelTask::RealTask::Run() {
  if (owner_ != nullptr) owner_->RunGuarded();
}

VelTask::VelTask() : real_task_(new RealTask(this)) {}

VelTask::~VelTask() {
  if (real_task_ != nullptr) {
    // Never posted: the RealTask has no holder but us.
    RealTask* real = real_task_;
    real_task_ = nullptr;
    real->owner_ = nullptr;
    delete real;
  }
}

void VelTask::OnError(const xbase::NException& error) {
  XLOG(xbase::kLogProgress, "errcode: %d, error msg: %s", error.code(), error.what());
}

void VelTask::RunGuarded() {
  // A task's failure must not end the thread that runs it.
  try {
    try {
      Run();
    } catch (const xbase::NException& e) {
      OnError(e);
    } catch (const std::runtime_error& e) {
      OnError(xbase::NException(e.what(), kTaskErrorCode));
    } catch (...) {
      OnError(xbase::NException(kTaskUnknownErrorText, kTaskErrorCode));
    }
  } catch (...) {
    // Reached when OnError itself throws, as an override may.
    XLOG(xbase::kLogError, "errcode: %d, error msg: %s", kTaskErrorCode, kTaskUnknownErrorText);
  }
}

}  // namespace xbiz
