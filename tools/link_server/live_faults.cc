/*
 * Runtime store of injected faults, queried by the link threads and changed while they run. Plain
 * settings are public atomics with no code here; the rest needs more than a single load or store.
 * The count of messages to drop is used up by compare-and-swap, the no-answer set has an atomic
 * flag in front of its lock, and the random draws share one locked generator.
 */
#include "link_server/live_faults.h"

#include <string>

namespace link_server {

LiveFaults::LiveFaults(const FaultSettings& initial)
    : delay_ms(initial.delay_ms),
      close_after(initial.close_after),
      refuse_login(initial.refuse_login),
      no_heartbeat(initial.no_heartbeat),
      malformed_after_login(initial.malformed_after_login),
      drop_acks_permille(initial.drop_acks_permille),
      cut_links_ms(initial.cut_links_ms),
      jitter_ms(initial.jitter_ms),
      delay_acks_ms(initial.delay_acks_ms),
      drop_messages_(initial.drop_messages),
      any_no_answer_(!initial.no_answer.empty()),
      no_answer_(initial.no_answer),
      random_(initial.seed) {}

bool LiveFaults::TakeDroppedMessage() {
  uint32_t left = drop_messages_.load();
  // A failed exchange reloads `left`, so each retry works on the current count. With 1 left and
  // two callers, one moves it to 0 and returns true; the other then reads 0 and returns false, so
  // the count never wraps.
  while (left > 0) {
    if (drop_messages_.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

void LiveFaults::SetNoAnswer(const CommandId& id, bool never) {
  std::lock_guard<std::mutex> hold(no_answer_lock_);
  if (never) {
    no_answer_.insert(id);
  } else {
    no_answer_.erase(id);
  }
  // Set under the lock, so the flag agrees with the set whenever the lock is free.
  any_no_answer_ = !no_answer_.empty();
}

bool LiveFaults::NoAnswer(const CommandId& id) {
  if (!any_no_answer_) return false;
  std::lock_guard<std::mutex> hold(no_answer_lock_);
  return no_answer_.count(id) != 0;
}

void LiveFaults::Seed(uint32_t seed) {
  std::lock_guard<std::mutex> hold(random_lock_);
  random_.seed(seed);
}

bool LiveFaults::Chance(uint32_t permille) {
  if (permille == 0) return false;
  std::lock_guard<std::mutex> hold(random_lock_);
  // With 1,000 equally likely values from 0 to 999, a `permille` of 250 accepts 0 to 249; 1,000 or
  // more accepts every draw.
  return std::uniform_int_distribution<uint32_t>(0, kPermille - 1)(random_) < permille;
}

uint32_t LiveFaults::Uniform(uint32_t max) {
  std::lock_guard<std::mutex> hold(random_lock_);
  return std::uniform_int_distribution<uint32_t>(0, max)(random_);
}

uint64_t LiveFaults::UniformIndex(uint64_t count) {
  std::lock_guard<std::mutex> hold(random_lock_);
  // With `count` at 0 the unsigned subtraction would wrap to the largest value.
  return std::uniform_int_distribution<uint64_t>(0, count - 1)(random_);
}

void LiveFaults::Fill(std::string* bytes) {
  std::lock_guard<std::mutex> hold(random_lock_);
  // Four bytes a draw: megabytes of garbage come quickly.
  uint32_t word = 0;
  for (size_t i = 0; i < bytes->size(); ++i) {
    // The word is cut up lowest byte first: 0x11223344 gives 44, 33, 22, 11 on any byte order. Six
    // bytes take two draws, and half of the second goes unused.
    if (i % 4 == 0) word = static_cast<uint32_t>(random_());
    (*bytes)[i] = static_cast<char>(word >> (8 * (i % 4)));
  }
}

}  // namespace link_server
