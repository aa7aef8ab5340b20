#include "link_server/engine/sqlite/commit_queue.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

namespace link_server {

constexpr size_t CommitQueue::kPruneBatch;

namespace {

// How long a caller yields before it sleeps until its commit, and the
// writer before it sleeps until the next change.
constexpr auto kCallerSpin = std::chrono::microseconds(200);
constexpr auto kWriterSpin = std::chrono::microseconds(100);

// Yields the processor until `done` holds or `spin` has passed; whether it
// holds.
template <typename Done>
bool SpinUntil(std::chrono::microseconds spin, const Done& done) {
  const auto until = std::chrono::steady_clock::now() + spin;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    std::this_thread::yield();
  }
  return true;
}

}  // namespace

CommitQueue::CommitQueue(std::unique_ptr<RoomDatabase> database)
    : database_(std::move(database)) {}

CommitQueue::~CommitQueue() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  work_.notify_one();
  if (writer_.joinable()) writer_.join();
}

void CommitQueue::Start() {
  writer_ = std::thread([this] { Run(); });
  pthread_setname_np(writer_.native_handle(), "vel-commit");
}

uint64_t CommitQueue::Push(WriteOp op) {
  bool wake = false;
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> hold(lock_);
    queue_.push_back(std::move(op));
    ticket = pushed_.load(std::memory_order_relaxed) + 1;
    pushed_.store(ticket, std::memory_order_release);
    wake = writer_sleeping_;
  }
  // A writer that is busy or yielding finds the change on its own.
  if (wake) work_.notify_one();
  return ticket;
}

void CommitQueue::Prune(int64_t message_id) {
  std::lock_guard<std::mutex> hold(lock_);
  prunes_.push_back(message_id);
}

void CommitQueue::Wait(uint64_t ticket) {
  // A commit takes tens of microseconds: a caller that yields its processor
  // for that long is back sooner than one put to sleep and woken.
  if (!SpinUntil(kCallerSpin, [this, ticket] { return committed() >= ticket; })) {
    std::unique_lock<std::mutex> hold(done_lock_);
    ++sleepers_;
    done_.wait(hold, [this, ticket] { return committed() >= ticket; });
    --sleepers_;
  }
}

void CommitQueue::Run() {
  std::vector<WriteOp> batch;
  std::vector<int64_t> deletions;
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (queue_.empty() && !stopping_) {
      // Under load the next change comes within microseconds of a commit.
      hold.unlock();
      const uint64_t seen = committed();
      SpinUntil(kWriterSpin, [this, seen] { return pushed_.load(std::memory_order_acquire) > seen; });
      hold.lock();
      writer_sleeping_ = true;
      work_.wait(hold, [this] { return !queue_.empty() || stopping_; });
      writer_sleeping_ = false;
    }
    if (queue_.empty() && prunes_.empty()) return;  // stopping, and all is committed
    batch.swap(queue_);
    if (prunes_.size() >= kPruneBatch || stopping_) deletions.swap(prunes_);
    const uint64_t last = pushed_.load(std::memory_order_relaxed);
    hold.unlock();
    std::sort(deletions.begin(), deletions.end());
    for (int64_t id : deletions) batch.push_back(MessageDeletion{id});
    deletions.clear();
    std::string error;
    if (!database_->Apply(batch, &error)) {
      // Callers wait for commits that will never come, and the rooms in
      // memory are ahead of the file: stop here, the file as it was.
      std::fprintf(stderr, "vel_link_server: %s; stopping\n", error.c_str());
      _exit(1);
    }
    batch.clear();
    committed_.store(last, std::memory_order_release);
    {
      // Taken after the store: a caller about to sleep either sees the
      // commit or is counted (and waiting) by now.
      std::lock_guard<std::mutex> wake(done_lock_);
      if (sleepers_ != 0) done_.notify_all();
    }
    hold.lock();
  }
}

}  // namespace link_server
