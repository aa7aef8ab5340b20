#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/time/time.h"

namespace xbase {
namespace {

// Threads reading the clock at once must never see it leap: a false wrap of
// the 32-bit tick once moved it 49 days ahead and fired every timer.
TEST(ClockTest, ConcurrentReadersNeverSeeTheClockLeap) {
  const MonotonicTime start = MonotonicTime::Now();
  std::atomic<int64_t> latest_us{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200000; ++i) {
        int64_t us = (MonotonicTime::Now() - start).InMicroseconds();
        int64_t seen = latest_us.load();
        while (us > seen && !latest_us.compare_exchange_weak(seen, us)) {
        }
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_LT(latest_us.load(), int64_t{60} * 1000 * 1000);
}

}  // namespace
}  // namespace xbase
