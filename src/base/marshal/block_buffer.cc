/*
 * Updates the process-wide block total and its highest value without a lock.
 */
#include "base/marshal/block_buffer.h"

namespace xbase {

std::atomic<int64_t> BlockCounters::current{0};
std::atomic<int64_t> BlockCounters::peak{0};

void BlockCounters::Add(int64_t blocks) {
  int64_t now = current.fetch_add(blocks, std::memory_order_relaxed) + blocks;
  int64_t seen = peak.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so a higher peak ends the loop.
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

}  // namespace xbase
