/*
 * Exercises exit-time callbacks and the lazily made singletons whose deletion is registered with
 * them. A manager placed on the stack runs what was registered under it when its scope closes, so
 * several tests use an inner brace and read the results after it. Singletons are kept per type for
 * the whole process, so the tests use separate types or tags and do not see each other's
 * instances. Shared globals record deletions and constructions, since the objects themselves are
 * gone or unreachable by then.
 */
#include "base/at_exit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/callback/bind.h"
#include "base/lazy_singleton.h"
#include "base/platform/platform.h"

namespace xbase {
namespace {

// Points at a test's local vector and is set back to null before that vector dies, so a destructor
// that runs later writes nothing.
std::vector<std::string>* g_deleted = nullptr;

// The tag makes every instantiation a type of its own, and so a separate singleton.
template <int kTag>
class Named {
 public:
  ~Named() {
    if (g_deleted != nullptr) g_deleted->push_back(std::to_string(kTag));
  }
};

void Record(std::vector<std::string>* out, const char* what) { out->push_back(what); }

TEST(AtExitTest, ManagerDeletesSingletonsNewestFirst) {
  std::vector<std::string> deleted;
  g_deleted = &deleted;
  {
    AtExitManager at_exit;
    Named<1>* first = LazySingleton<Named<1>>::Get();
    LazySingleton<Named<2>>::Get();
    LazySingleton<Named<3>>::Get();
    EXPECT_EQ(LazySingleton<Named<1>>::Get(), first);  // Created once.
  }
  EXPECT_EQ(deleted, (std::vector<std::string>{"3", "2", "1"}));
  // GetIfExists looks without creating; null here shows that deletion also cleared the slot,
  // leaving no dangling pointer.
  EXPECT_EQ(LazySingleton<Named<1>>::GetIfExists(), nullptr);

  // Asked for again under a new manager: created anew and deleted again.
  deleted.clear();
  {
    AtExitManager at_exit;
    LazySingleton<Named<2>>::Get();
  }
  EXPECT_EQ(deleted, std::vector<std::string>{"2"});
  g_deleted = nullptr;
}

TEST(AtExitTest, SingletonMadeWithoutManagerIsNotRegistered) {
  std::vector<std::string> deleted;
  g_deleted = &deleted;
  Named<4>* orphan = LazySingleton<Named<4>>::Get();  // Logs; nobody deletes it.
  ASSERT_NE(orphan, nullptr);
  {
    AtExitManager at_exit;
    // Finding an existing instance must not register it: the deletion belongs to the manager
    // present at creation, and there was none.
    EXPECT_EQ(LazySingleton<Named<4>>::Get(), orphan);
  }
  EXPECT_TRUE(deleted.empty());
  g_deleted = nullptr;
}

TEST(AtExitTest, NestedManagerRunsOnlyItsOwnCallbacks) {
  std::vector<std::string> ran;
  {
    AtExitManager outer;
    AtExitManager::RegisterCallback(Bind(&Record, &ran, "outer"));
    {
      AtExitManager inner;
      AtExitManager::RegisterCallback(Bind(&Record, &ran, "inner"));
    }
    EXPECT_EQ(ran, std::vector<std::string>{"inner"});
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"inner", "outer"}));
}

TEST(AtExitTest, CallbackRegisteredDuringProcessingRunsOnce) {
  std::vector<std::string> ran;
  AtExitManager at_exit;
  AtExitManager::RegisterCallback(Bind(&Record, &ran, "first"));
  // Newest first applies to late arrivals too: "late" is registered while "first" still waits, so
  // it runs before it.
  AtExitManager::RegisterCallback(Bind([&ran] {
    ran.push_back("second");
    AtExitManager::RegisterCallback(Bind(&Record, &ran, "late"));
  }));
  AtExitManager::ProcessCallbacksNow();
  EXPECT_EQ(ran, (std::vector<std::string>{"second", "late", "first"}));
  AtExitManager::ProcessCallbacksNow();
  EXPECT_EQ(ran.size(), 3u);
}

TEST(AtExitTest, CallsWithoutManagerAreHarmless) {
  ASSERT_FALSE(AtExitManager::IsActive());
  bool ran = false;
  AtExitManager::RegisterCallback(Bind([&ran] { ran = true; }));
  AtExitManager::ProcessCallbacksNow();
  EXPECT_FALSE(ran);
}

std::atomic<int> g_constructed{0};

class SlowToBuild {
 public:
  SlowToBuild() {
    ++g_constructed;
    // Widens the window in which the other threads see "being created".
    for (int i = 0; i < 1000; ++i) platform::YieldThread();
  }
};

std::atomic<int> g_attempts{0};

class FailsFirstTime {
 public:
  FailsFirstTime() {
    // The postfix increment lets the first construction see 0 and throw, while the second sees 1
    // and succeeds.
    if (g_attempts++ == 0) throw std::runtime_error("no resources");
  }
};

TEST(AtExitTest, FailedCreationLeavesTheSlotFree) {
  AtExitManager at_exit;
  EXPECT_THROW(LazySingleton<FailsFirstTime>::Get(), std::runtime_error);
  EXPECT_EQ(LazySingleton<FailsFirstTime>::GetIfExists(), nullptr);
  EXPECT_NE(LazySingleton<FailsFirstTime>::Get(), nullptr);
  EXPECT_EQ(g_attempts, 2);
}

TEST(AtExitTest, ConcurrentFirstUseCreatesOneInstance) {
  AtExitManager at_exit;
  constexpr int kThreads = 16;
  std::atomic<bool> go{false};
  std::vector<SlowToBuild*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes its
    // own element, so the vector needs no lock.
    threads.emplace_back([&, i] {
      while (!go) platform::YieldThread();
      seen[i] = LazySingleton<SlowToBuild>::Get();
    });
  }
  // Opens the gate the threads spin on, so that their first calls to Get overlap.
  go = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(g_constructed, 1);
  for (SlowToBuild* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_NE(seen[0], nullptr);
}

}  // namespace
}  // namespace xbase
