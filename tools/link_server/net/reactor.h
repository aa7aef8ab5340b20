#ifndef LINK_SERVER_NET_REACTOR_H_
#define LINK_SERVER_NET_REACTOR_H_

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// UndefinedBehaviorSanitizer's type check of a virtual call, or of the
// destructor of a class with virtual members, opens a pipe the first time
// it meets a type. A server out of descriptors has none to give, and the
// check then reports a live object as none. What must run while
// descriptors are out (a watcher's dispatch, a link's destruction) goes
// without that check; AddressSanitizer still checks the memory.
#define LINK_SERVER_NO_TYPE_CHECK __attribute__((no_sanitize("vptr")))

namespace link_server {

// One epoll loop. Descriptors are watched, and timers computed, only on the
// loop's own thread; tasks may be handed in from any thread and run on the
// loop's thread in the order they were handed in.
//
// A loop turn: wait (until a descriptor is ready, a task arrives or the
// timeout passes) -> ready descriptors -> queued tasks -> wake-ups this turn
// deferred -> the turn-end hook (where owners write their output, once per
// turn) -> the next timeout from the timeout hook. Nothing polls: an idle
// loop sleeps in epoll_wait.
class Reactor {
 public:
  using Task = std::function<void()>;

  // Something watched for readiness; told the epoll events that came.
  class Watcher {
   public:
    virtual ~Watcher() = default;
    virtual void OnReady(uint32_t events) = 0;
    // Served before the others of the same turn: a flood of links that
    // came to do harm then does not queue ahead of the ones already known.
    // Read and set through ServedFirst/ServeFirst (no type check).
    bool first = false;
  };

  struct Hooks {
    // Called at the end of every turn on the loop's thread.
    std::function<void()> turn_end;
    // Milliseconds until the owner's next timer is due; -1: none.
    std::function<int()> timeout_ms;
  };

  explicit Reactor(std::string name);
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // Creates the epoll set and the wake-up descriptor.
  bool Open(std::string* error);
  void set_hooks(Hooks hooks) { hooks_ = std::move(hooks); }
  const std::string& name() const { return name_; }

  // Loop's thread only. `watcher` must outlive its registration and the
  // rest of the turn that removes it: events the turn took from epoll
  // before Unwatch() still reach it (owners mark it closed, ignore them and
  // free it at the turn's end).
  bool Watch(int fd, uint32_t events, Watcher* watcher);
  bool Rewatch(int fd, uint32_t events, Watcher* watcher);
  void Unwatch(int fd);

  // Runs turns on the calling thread until Quit().
  void Run();
  // Runs Run() on a new thread (signals SIGINT and SIGTERM blocked there,
  // so that they reach the main thread).
  void Start();
  // Any thread: the loop ends after its current turn.
  void Quit();
  void Join();

  // Any thread: queues `task` and wakes the loop.
  void Post(Task task);
  // Any thread: queues `task`; the wake-up is sent by FlushWakes() on the
  // calling thread (a loop's own turn does it before its turn-end hook).
  // For callers that hold a lock: no system call happens here.
  void PostDeferred(Task task);
  // Sends the wake-ups that PostDeferred() left to the calling thread.
  static void FlushWakes();
  // Any thread: runs `task` on the loop's thread and returns when it has
  // run. On the loop's own thread it runs at once. The loop must be running.
  void RunSync(const Task& task);

  bool OnLoopThread() const;
  // Any thread: nanoseconds the loop spent outside epoll_wait so far.
  uint64_t busy_ns() const { return busy_ns_.load(std::memory_order_relaxed); }

 private:
  // Queues the task; true when the loop must be woken to see it.
  bool Enqueue(Task task);
  void Wake();
  void RunTasks();

  const std::string name_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  Hooks hooks_;
  std::atomic<bool> quit_{false};
  std::thread thread_;
  std::atomic<std::thread::id> loop_thread_{};
  std::atomic<uint64_t> busy_ns_{0};  // written by the loop's thread only
  std::mutex inbox_lock_;     // Guards inbox_.
  std::vector<Task> inbox_;
  std::vector<Task> running_;  // loop's thread only: the batch being run
};

// A watcher's `first` mark, without UBSan's type check (see
// LINK_SERVER_NO_TYPE_CHECK): read in every turn, also out of descriptors.
LINK_SERVER_NO_TYPE_CHECK inline bool ServedFirst(const Reactor::Watcher* watcher) {
  return watcher->first;
}
LINK_SERVER_NO_TYPE_CHECK inline void ServeFirst(Reactor::Watcher* watcher) {
  watcher->first = true;
}

}  // namespace link_server

#endif  // LINK_SERVER_NET_REACTOR_H_
