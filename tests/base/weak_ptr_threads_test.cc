// Weak pointers to one object handed out on several threads at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/memory/weak_ptr.h"

namespace {

class Target : public xbase::SupportsWeakPtr<Target> {};

TEST(WeakPtrThreads, HandedOutOnManyThreadsAllShareOneFateAndDieTogether) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  Target target;
  std::vector<std::vector<xbase::WeakPtr<Target>>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&target, &kept, t] {
      for (int i = 0; i < kPerThread; ++i) {
        xbase::WeakPtr<Target> weak = target.AsWeakPtr();
        // Every other one is dropped at once, so the owner keeps deciding
        // whether its flag is still shared.
        if (i % 2 == 0) kept[t].push_back(weak);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const auto& list : kept) {
    for (const auto& weak : list) ASSERT_EQ(weak.get(), &target);
  }
  target.InvalidateWeakPtrs();
  for (const auto& list : kept) {
    for (const auto& weak : list) ASSERT_EQ(weak.get(), nullptr);
  }
  EXPECT_NE(target.AsWeakPtr().get(), nullptr) << "new pointers after the invalidation work";
}

}  // namespace
