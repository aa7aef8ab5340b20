#include "base/threading/thread_reserve.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/platform/platform.h"
#include "base/threading/thread_local_data.h"
#include "base/time/time.h"

namespace xbase {

namespace internal {

// What a run's owner waits on.
struct ReservedRun {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;        // the body returned and is destroyed
  std::thread::id worker;   // the thread running the body, until done
};

}  // namespace internal

namespace {

// Shown by top -H and debuggers while a thread waits for work.
constexpr char kIdleThreadName[] = "vel-idle";

struct Worker {
  std::thread thread;
  std::condition_variable wake;  // with Reserve::mu
  // Under Reserve::mu: the next body and its run, handed over by Start.
  std::function<void()> body;
  std::shared_ptr<internal::ReservedRun> run;
  // Under Reserve::mu: EndIdleThreads took it and joins it.
  bool taken_to_end = false;
  // Under Reserve::mu: the reserve's era its last body was handed in.
  uint64_t era = 0;
  // Under Reserve::mu: the kind of body it runs or last ran.
  std::string kind;
};

// The process's waiting threads. Made once and never destroyed: a thread
// still waiting when the process ends is left to the operating system.
struct Reserve {
  std::mutex mu;
  std::vector<Worker*> idle;  // most recently parked last
  // Each EndIdleThreads starts a new era; a thread of an older one ends
  // when its body returns instead of waiting again.
  uint64_t era = 0;
};

Reserve& TheReserve() {
  static Reserve* reserve = new Reserve;
  return *reserve;
}

// On the library clock, like every wait of the library.
std::chrono::milliseconds IdleLife() {
  return std::chrono::milliseconds(RealWaitMilliseconds(
      std::chrono::duration_cast<std::chrono::milliseconds>(kIdleThreadLife).count()));
}

void RunBody(std::function<void()> body, internal::ReservedRun* run) {
  {
    std::lock_guard<std::mutex> hold(run->mu);
    run->worker = std::this_thread::get_id();
  }
  body();
  // What the body holds goes before its owner's Join returns.
  body = nullptr;
  // The next body starts as on a new thread.
  internal::CurrentThreadSlots() = internal::ThreadSlots();
  platform::SetCurrentThreadName(kIdleThreadName);
}

void EndRun(internal::ReservedRun* run) {
  {
    std::lock_guard<std::mutex> hold(run->mu);
    run->done = true;
    run->worker = std::thread::id();
  }
  run->cv.notify_all();
}

void WorkerMain(Worker* worker) {
  Reserve& reserve = TheReserve();
  std::unique_lock<std::mutex> hold(reserve.mu);
  for (;;) {
    std::function<void()> body = std::move(worker->body);
    std::shared_ptr<internal::ReservedRun> run = std::move(worker->run);
    worker->body = nullptr;
    hold.unlock();
    RunBody(std::move(body), run.get());
    hold.lock();
    const bool keep = worker->era == reserve.era && reserve.idle.size() < kMostIdleThreads;
    // Waiting before its owner hears of the end: a Start right after the
    // Join (a reconnect) takes this thread again.
    if (keep) reserve.idle.push_back(worker);
    hold.unlock();
    EndRun(run.get());
    run.reset();
    hold.lock();
    if (!keep) break;
    worker->wake.wait_for(hold, IdleLife(),
                          [worker] { return worker->body || worker->taken_to_end; });
    if (worker->taken_to_end) return;  // joined and deleted by EndIdleThreads
    if (worker->body) continue;        // Start took it off the idle list
    reserve.idle.erase(std::find(reserve.idle.begin(), reserve.idle.end(), worker));
    break;
  }
  // Nobody joins it: it ends by itself.
  worker->thread.detach();
  delete worker;
}

}  // namespace

ReservedThread::~ReservedThread() { Detach(); }

bool ReservedThread::Start(std::function<void()> body, const std::string& kind) {
  if (run_) return false;
  auto run = std::make_shared<internal::ReservedRun>();
  Reserve& reserve = TheReserve();
  std::lock_guard<std::mutex> hold(reserve.mu);
  auto same_kind = std::find_if(reserve.idle.rbegin(), reserve.idle.rend(),
                                [&kind](const Worker* idle) { return idle->kind == kind; });
  const bool waiting = same_kind != reserve.idle.rend();
  Worker* worker = waiting ? *same_kind : new Worker;
  if (waiting) reserve.idle.erase(std::next(same_kind).base());
  worker->kind = kind;
  worker->body = std::move(body);
  worker->run = run;
  worker->era = reserve.era;
  if (waiting) {
    worker->wake.notify_one();
  } else {
    // Made under the lock: the new thread touches its own handle only
    // under it, once the handle is in place.
    try {
      worker->thread = std::thread(WorkerMain, worker);
    } catch (const std::system_error& e) {
      delete worker;
      XLOG(kLogError, "Cannot start a thread: %s", e.what());
      return false;
    }
  }
  run_ = std::move(run);
  return true;
}

void ReservedThread::Join() {
  if (!run_) return;
  {
    std::unique_lock<std::mutex> hold(run_->mu);
    run_->cv.wait(hold, [this] { return run_->done; });
  }
  run_.reset();
}

void ReservedThread::Detach() { run_.reset(); }

bool ReservedThread::OnCurrentThread() const {
  if (!run_) return false;
  std::lock_guard<std::mutex> hold(run_->mu);
  return !run_->done && run_->worker == std::this_thread::get_id();
}

void EndIdleThreads() {
  std::vector<Worker*> ending;
  {
    Reserve& reserve = TheReserve();
    std::lock_guard<std::mutex> hold(reserve.mu);
    ++reserve.era;
    ending.swap(reserve.idle);
    for (Worker* worker : ending) {
      worker->taken_to_end = true;
      worker->wake.notify_one();
    }
  }
  for (Worker* worker : ending) {
    worker->thread.join();
    delete worker;
  }
}

size_t IdleThreadCount() {
  Reserve& reserve = TheReserve();
  std::lock_guard<std::mutex> hold(reserve.mu);
  return reserve.idle.size();
}

}  // namespace xbase
