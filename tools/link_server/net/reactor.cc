#include "link_server/net/reactor.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>

namespace link_server {

namespace {

// Ready descriptors taken per epoll_wait.
constexpr int kMaxEvents = 256;
// Queued tasks run per turn; the rest wait for the next (which does not
// sleep while any are queued).
constexpr size_t kMaxTasksPerTurn = 64;

// Loops that PostDeferred() on this thread left to wake.
thread_local std::vector<Reactor*> t_pending_wakes;

// Two reads per turn for the busy time: the vDSO clock, no system call.
uint64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// Hands a watcher its events (see LINK_SERVER_NO_TYPE_CHECK).
LINK_SERVER_NO_TYPE_CHECK void Dispatch(Reactor::Watcher* watcher, uint32_t events) {
  watcher->OnReady(events);
}

}  // namespace

Reactor::Reactor(std::string name) : name_(std::move(name)) {}

Reactor::~Reactor() {
  Quit();
  Join();
  if (wake_fd_ >= 0) close(wake_fd_);
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

bool Reactor::Open(std::string* error) {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0) {
    *error = name_ + ": " + std::strerror(errno);
    return false;
  }
  // The wake-up descriptor is the one entry without a watcher.
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event) != 0) {
    *error = name_ + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool Reactor::Watch(int fd, uint32_t events, Watcher* watcher) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = watcher;
  return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) == 0;
}

bool Reactor::Rewatch(int fd, uint32_t events, Watcher* watcher) {
  epoll_event event{};
  event.events = events;
  event.data.ptr = watcher;
  return epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &event) == 0;
}

void Reactor::Unwatch(int fd) { epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr); }

bool Reactor::OnLoopThread() const { return loop_thread_.load() == std::this_thread::get_id(); }

void Reactor::Run() {
  loop_thread_ = std::this_thread::get_id();
  epoll_event events[kMaxEvents];
  while (!quit_) {
    int timeout = hooks_.timeout_ms ? hooks_.timeout_ms() : -1;
    {
      std::lock_guard<std::mutex> hold(inbox_lock_);
      if (!inbox_.empty()) timeout = 0;
    }
    int ready = epoll_wait(epoll_fd_, events, kMaxEvents, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    const uint64_t woke_ns = MonotonicNs();
    // Two passes: the watchers marked first, then the rest. A watcher
    // closed in the first pass is still alive (its owner frees it after
    // the turn) and ignores what the second brings.
    int later = 0;
    for (int i = 0; i < ready; ++i) {
      auto* watcher = static_cast<Watcher*>(events[i].data.ptr);
      if (watcher == nullptr) {
        uint64_t count = 0;
        ssize_t ignored = read(wake_fd_, &count, sizeof(count));
        (void)ignored;
        continue;
      }
      if (!ServedFirst(watcher)) {
        events[later++] = events[i];
        continue;
      }
      Dispatch(watcher, events[i].events);
    }
    for (int i = 0; i < later; ++i) {
      Dispatch(static_cast<Watcher*>(events[i].data.ptr), events[i].events);
    }
    RunTasks();
    FlushWakes();
    if (hooks_.turn_end) hooks_.turn_end();
    FlushWakes();
    busy_ns_.store(busy_ns_.load(std::memory_order_relaxed) + (MonotonicNs() - woke_ns),
                   std::memory_order_relaxed);
  }
  loop_thread_ = std::thread::id();
}

void Reactor::RunTasks() {
  {
    std::lock_guard<std::mutex> hold(inbox_lock_);
    if (inbox_.size() <= kMaxTasksPerTurn) {
      running_.swap(inbox_);
    } else {
      // A burst (a flood of new links) is taken in slices, so that the
      // sockets already ready are read between them.
      running_.assign(std::make_move_iterator(inbox_.begin()),
                      std::make_move_iterator(inbox_.begin() + kMaxTasksPerTurn));
      inbox_.erase(inbox_.begin(), inbox_.begin() + kMaxTasksPerTurn);
    }
  }
  for (Task& task : running_) task();
  running_.clear();
}

void Reactor::Start() {
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &blocked, &old);
  thread_ = std::thread([this] { Run(); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Seen in top -H and debuggers; the system takes 15 characters.
  pthread_setname_np(thread_.native_handle(), name_.substr(0, 15).c_str());
}

void Reactor::Quit() {
  quit_ = true;
  if (wake_fd_ >= 0) Wake();
}

void Reactor::Join() {
  if (thread_.joinable()) thread_.join();
}

bool Reactor::Enqueue(Task task) {
  bool was_empty;
  {
    std::lock_guard<std::mutex> hold(inbox_lock_);
    was_empty = inbox_.empty();
    inbox_.push_back(std::move(task));
  }
  // The loop looks at its inbox before it sleeps: posts from its own thread
  // need no wake-up, nor do posts behind one that already sent (or left) one.
  return was_empty && !OnLoopThread();
}

void Reactor::Wake() {
  const uint64_t one = 1;
  ssize_t ignored = write(wake_fd_, &one, sizeof(one));
  (void)ignored;
}

void Reactor::Post(Task task) {
  if (Enqueue(std::move(task))) Wake();
}

void Reactor::PostDeferred(Task task) {
  if (!Enqueue(std::move(task))) return;
  if (std::find(t_pending_wakes.begin(), t_pending_wakes.end(), this) == t_pending_wakes.end()) {
    t_pending_wakes.push_back(this);
  }
}

void Reactor::FlushWakes() {
  if (t_pending_wakes.empty()) return;
  std::vector<Reactor*> pending;
  pending.swap(t_pending_wakes);
  for (Reactor* reactor : pending) reactor->Wake();
}

void Reactor::RunSync(const Task& task) {
  if (OnLoopThread()) {
    task();
    return;
  }
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  Post([&task, &done] {
    task();
    done.set_value();
  });
  finished.wait();
}

}  // namespace link_server
