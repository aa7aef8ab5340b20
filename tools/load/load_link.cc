/*
 * Holds a link's unanswered messages in a ring, where a search from the oldest entry usually ends
 * at once and removing that entry just moves the head.
 */
#include "load/load_link.h"

#include <utility>

namespace vel_load {

void InflightQueue::Push(uint16_t serial, int64_t sent_ns) {
  if (size_ == capacity_) {
    const uint32_t grown = capacity_ == 0 ? 1 : capacity_ * 2;
    std::unique_ptr<Entry[]> slots(new Entry[grown]);
    // At still uses the old slots, head and capacity here; copying in queue order is what lets
    // head_ restart at 0.
    for (uint32_t k = 0; k < size_; ++k) slots[k] = At(k);
    slots_ = std::move(slots);
    capacity_ = grown;
    head_ = 0;
  }
  At(size_) = Entry{serial, sent_ns};
  ++size_;
}

bool InflightQueue::Take(uint16_t serial, int64_t* sent_ns) {
  for (uint32_t k = 0; k < size_; ++k) {
    if (At(k).serial != serial) continue;
    *sent_ns = At(k).sent_ns;
    if (k == 0) {
      head_ = (head_ + 1) & (capacity_ - 1);
    } else {
      // Out of order: the later entries close the gap.
      for (uint32_t m = k; m + 1 < size_; ++m) At(m) = At(m + 1);
    }
    --size_;
    return true;
  }
  return false;
}

void InflightQueue::Clear() {
  slots_.reset();
  capacity_ = 0;
  head_ = 0;
  size_ = 0;
}

}  // namespace vel_load
