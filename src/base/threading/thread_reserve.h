#ifndef BASE_THREADING_THREAD_RESERVE_H_
#define BASE_THREADING_THREAD_RESERVE_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace xbase {

namespace internal {
struct ReservedRun;
}  // namespace internal

// One run of a body on a thread of the process's reserve. A thread whose
// body has returned waits for the next Start instead of ending: every
// connection starts two threads, and a thread that ends leaves behind
// what it freed, in its allocator arena, where no later thread uses it.
// A kept thread serves bodies of one kind (a thread name): the allocator's
// per-thread cache then holds what one kind of thread frees, not what every
// kind does. It ends after kIdleThreadLife unused, or at EndIdleThreads.
//
// Like std::thread, but Join waits for the body (and what it holds) to
// be gone, not for the thread to end. One owner thread calls Start, Join
// and Detach; OnCurrentThread may be asked from any thread.
class ReservedThread {
 public:
  ReservedThread() = default;
  ReservedThread(const ReservedThread&) = delete;
  ReservedThread& operator=(const ReservedThread&) = delete;
  // A run neither joined nor detached is detached.
  ~ReservedThread();

  // Runs `body` on a waiting thread that last ran a body of the same
  // `kind`, or on a new one. False when a run was started and not yet
  // joined or detached, or when the system refuses a thread.
  bool Start(std::function<void()> body, const std::string& kind = std::string());
  // Waits until the body has returned and been destroyed.
  void Join();
  // Lets the run finish by itself.
  void Detach();
  bool joinable() const { return run_ != nullptr; }
  // The body of this run is what the calling thread runs now.
  bool OnCurrentThread() const;

 private:
  std::shared_ptr<internal::ReservedRun> run_;
};

// How long a thread waits for a next body before it ends (library time).
constexpr std::chrono::seconds kIdleThreadLife{60};
// At most this many threads wait at once; more end at once.
constexpr size_t kMostIdleThreads = 256;

// Ends the waiting threads and waits for them; threads running a body end
// when it returns. The library's clean-up calls it, so that it leaves no
// thread behind.
void EndIdleThreads();

// Threads of the reserve that wait for a body now.
size_t IdleThreadCount();

}  // namespace xbase

#endif  // BASE_THREADING_THREAD_RESERVE_H_
