#ifndef BASE_THREADING_WATCH_AFTER_WORK_H_
#define BASE_THREADING_WATCH_AFTER_WORK_H_

#include <cstdint>

namespace xbase {

// Real microseconds a thread that has just done work keeps watching for
// more before it sleeps. Work handed from thread to thread (a message on its
// way to the socket, its answer on the way back) then rarely pays for
// waking a sleeping thread; an idle thread still sleeps.
constexpr int64_t kWatchAfterWorkMicros = 100;

// One turn of a watching loop: tells the processor that the thread spins.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace xbase

#endif  // BASE_THREADING_WATCH_AFTER_WORK_H_
