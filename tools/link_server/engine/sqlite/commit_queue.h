#ifndef LINK_SERVER_ENGINE_SQLITE_COMMIT_QUEUE_H_
#define LINK_SERVER_ENGINE_SQLITE_COMMIT_QUEUE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "link_server/engine/sqlite/room_database.h"

namespace link_server {

// Group commit: one writer thread takes everything queued since its last
// commit and applies it in one transaction, then releases every caller
// waiting for a change of that batch. While it commits, the next batch
// gathers. Changes commit in the order they were pushed.
//
// Push and Wait may be called from any thread; the database is the writer
// thread's once Start() has run. A commit that fails ends the process: what
// was acknowledged is in the file, and nothing after it may be.
class CommitQueue {
 public:
  static constexpr size_t kPruneBatch = 1024;

  explicit CommitQueue(std::unique_ptr<RoomDatabase> database);
  // Commits what is queued, then stops the writer.
  ~CommitQueue();
  CommitQueue(const CommitQueue&) = delete;
  CommitQueue& operator=(const CommitQueue&) = delete;

  void Start();
  // Queues a change; its ticket (1, 2, ...).
  uint64_t Push(WriteOp op);
  // Queues the deletion of a pruned message. Deletions gather and go in
  // kPruneBatch at a time, in file order, so that they free whole pages of
  // old messages at once instead of touching a few pages in every commit;
  // the file may hold that many messages more than the rooms keep, which
  // the next start prunes.
  void Prune(int64_t message_id);
  // Returns once the change with `ticket` is committed (at once for 0).
  void Wait(uint64_t ticket);
  // Returns once every change pushed so far is committed.
  void WaitAll() { Wait(pushed_.load(std::memory_order_acquire)); }
  // Every change up to this ticket is committed.
  uint64_t committed() const { return committed_.load(std::memory_order_acquire); }

 private:
  void Run();

  std::unique_ptr<RoomDatabase> database_;
  std::mutex lock_;  // Guards queue_, prunes_, pushed_'s changes and the flags.
  std::condition_variable work_;  // the writer waits for changes
  std::vector<WriteOp> queue_;
  std::vector<int64_t> prunes_;  // ids of pruned messages
  std::atomic<uint64_t> pushed_{0};  // the last ticket (read without the lock)
  bool stopping_ = false;
  bool writer_sleeping_ = false;
  std::atomic<uint64_t> committed_{0};
  std::mutex done_lock_;  // Guards sleepers_; callers sleep on done_ under it.
  std::condition_variable done_;
  int sleepers_ = 0;
  std::thread writer_;
};

}  // namespace link_server

#endif  // LINK_SERVER_ENGINE_SQLITE_COMMIT_QUEUE_H_
