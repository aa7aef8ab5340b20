#include "base/synchronization/lock.h"

#include <windows.h>

namespace xbase {

namespace {

constexpr DWORD kSpinCount = 2000;

BOOL CALLBACK InitializeSection(PINIT_ONCE, PVOID section, PVOID*) {
  InitializeCriticalSectionAndSpinCount(static_cast<CRITICAL_SECTION*>(section), kSpinCount);
  return TRUE;
}

}  // namespace

static_assert(sizeof(CRITICAL_SECTION) <= 48, "the lock's storage holds a critical section");
static_assert(sizeof(INIT_ONCE) == sizeof(void*), "the lock's once flag is one pointer");

void* Lock::Section() {
  InitOnceExecuteOnce(reinterpret_cast<PINIT_ONCE>(&once_), &InitializeSection, section_, nullptr);
  return section_;
}

Lock::~Lock() {
  BOOL pending = FALSE;
  // Only a section that was set up is deleted.
  if (InitOnceBeginInitialize(reinterpret_cast<PINIT_ONCE>(&once_), INIT_ONCE_CHECK_ONLY, &pending,
                              nullptr) &&
      !pending) {
    DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(section_));
  }
}

void Lock::Acquire() {
  EnterCriticalSection(static_cast<CRITICAL_SECTION*>(Section()));
  owner_.Acquired();
}

void Lock::Release() {
  owner_.Releasing();
  LeaveCriticalSection(static_cast<CRITICAL_SECTION*>(Section()));
}

bool Lock::Try() {
  if (TryEnterCriticalSection(static_cast<CRITICAL_SECTION*>(Section())) == 0) return false;
  owner_.Acquired();
  return true;
}

}  // namespace xbase
