/*
 * Implements the lock on a critical section kept in the lock's own opaque storage. Taking, trying
 * and releasing all reach it through Section, which sets it up on first use. The owner record is
 * changed only while the section is held.
 */
#include "base/synchronization/lock.h"

#include <windows.h>

namespace xbase {

namespace {

constexpr DWORD kSpinCount = 2000;

static_assert(sizeof(CRITICAL_SECTION) <= sizeof(internal::LockState::section),
              "the lock's storage holds a critical section");
// A null pointer has the same bits as INIT_ONCE_STATIC_INIT, so the zeroed state is ready without
// a constructor having run.
static_assert(sizeof(INIT_ONCE) == sizeof(void*), "the lock's once flag is one pointer");

BOOL CALLBACK InitializeSection(PINIT_ONCE, PVOID section, PVOID*) {
  InitializeCriticalSectionAndSpinCount(static_cast<CRITICAL_SECTION*>(section), kSpinCount);
  return TRUE;
}

CRITICAL_SECTION* Section(internal::LockState& state) {
  // Threads racing on the first use wait here until one of them has finished the set-up.
  InitOnceExecuteOnce(reinterpret_cast<PINIT_ONCE>(&state.once), &InitializeSection, state.section,
                      nullptr);
  return reinterpret_cast<CRITICAL_SECTION*>(state.section);
}

}  // namespace

Lock::~Lock() {
  // The check-only call fails for a lock that was never used, which skips the deletion.
  BOOL pending = FALSE;
  // Only a section that was set up is deleted.
  if (InitOnceBeginInitialize(reinterpret_cast<PINIT_ONCE>(&state_.once), INIT_ONCE_CHECK_ONLY,
                              &pending, nullptr) &&
      !pending) {
    DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(state_.section));
  }
}

void Lock::Acquire() {
  EnterCriticalSection(Section(state_));
  owner_.Acquired();
}

void Lock::Release() {
  owner_.Releasing();
  LeaveCriticalSection(Section(state_));
}

bool Lock::Try() {
  if (TryEnterCriticalSection(Section(state_)) == 0) return false;
  owner_.Acquired();
  return true;
}

}  // namespace xbase
