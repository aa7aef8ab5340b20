// Threads kept for the next body: reused, clean for each body, joined by
// what their body holds, ended by EndIdleThreads.
#include "base/threading/thread_reserve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/thread.h"
#include "base/threading/thread_local_data.h"

namespace xbase {
namespace {

using std::chrono::milliseconds;

// The reserve outlives any one test, so it is emptied on both sides of each body. The exact
// IdleThreadCount checks below rely on starting from zero.
class ThreadReserveTest : public ::testing::Test {
 protected:
  void SetUp() override { EndIdleThreads(); }
  void TearDown() override { EndIdleThreads(); }
};

// Sets its flag when destroyed, a little late.
struct SlowToGo {
  explicit SlowToGo(std::atomic<bool>* gone) : gone_(gone) {}
  // The 50 ms sleep comes before the store, so a Join that did not wait for the captures would
  // return while the flag is still false.
  ~SlowToGo() {
    std::this_thread::sleep_for(milliseconds(50));
    gone_->store(true);
  }
  std::atomic<bool>* gone_;
};

TEST_F(ThreadReserveTest, ANextRunTakesTheWaitingThreadAndJoinWaitsForWhatTheBodyHeld) {
  std::atomic<bool> gone{false};
  std::thread::id first;
  ReservedThread run;
  auto held = std::make_shared<SlowToGo>(&gone);
  ASSERT_TRUE(run.Start([held, &first] { first = std::this_thread::get_id(); }));
  // The body now holds the last reference, so SlowToGo is destroyed on the reserved thread and not
  // here.
  held.reset();
  run.Join();
  EXPECT_TRUE(gone.load()) << "Join returned before the body's captures were destroyed";
  EXPECT_FALSE(run.joinable());
  EXPECT_EQ(IdleThreadCount(), 1u);

  std::thread::id second;
  ASSERT_TRUE(run.Start([&second] { second = std::this_thread::get_id(); }));
  // The refused Start must leave the run in progress untouched: the Join below still belongs to
  // it, and second is still written.
  EXPECT_FALSE(run.Start([] {})) << "a second Start before the Join";
  run.Join();
  EXPECT_EQ(first, second);
  EXPECT_EQ(IdleThreadCount(), 1u);
}

TEST_F(ThreadReserveTest, AWaitingThreadServesOnlyItsOwnKindAgain) {
  // Runs one body under the given kind and returns the id of the thread it ran on. The Join comes
  // before the return, so the write to id is finished and the thread is parked again before the
  // next call looks for one.
  auto id_of = [](const std::string& kind) {
    std::thread::id id;
    ReservedThread run;
    EXPECT_TRUE(run.Start([&id] { id = std::this_thread::get_id(); }, kind));
    run.Join();
    return id;
  };
  const std::thread::id io = id_of("LinkNioThread");
  const std::thread::id transport = id_of("LinkTransport");
  EXPECT_NE(io, transport) << "the waiting thread of another kind was taken";
  EXPECT_EQ(IdleThreadCount(), 2u);
  // The most recently parked is of the other kind: passed over.
  EXPECT_EQ(id_of("LinkNioThread"), io);
  // The LinkNioThread one was parked last by now, so this lookup has to pass over it in turn.
  EXPECT_EQ(id_of("LinkTransport"), transport);
  EXPECT_EQ(IdleThreadCount(), 2u);
}

// A library thread leaves its slots set to objects that are gone after it.
class SlotSetter : public Thread {
 public:
  void Go() {
    ASSERT_TRUE(Launch());
    Join();
  }
  void Run() override {
    // The test needs nothing but a non-null value in the slot. A body that later ran with these
    // slots would see a loop that no longer exists.
    internal::CurrentThreadSlots().loop = reinterpret_cast<MessageLoop*>(this);
    stopped_ = CurrentThreadStopRequested();
  }
  // Starts as true, so a false afterwards shows that Run was executed and saw no stop request.
  bool stopped_ = true;
};

TEST_F(ThreadReserveTest, EachBodyStartsWithTheSlotsOfANewThread) {
  {
    SlotSetter setter;
    setter.Go();
    EXPECT_FALSE(setter.stopped_);
  }
  ReservedThread run;
  // Both flags start at the opposite of what is expected, so a body that never ran fails the
  // checks too.
  bool empty = false;
  bool stop_requested = true;
  ASSERT_TRUE(run.Start([&] {
    const internal::ThreadSlots& slots = internal::CurrentThreadSlots();
    empty = slots.loop == nullptr && slots.framework == nullptr && slots.stop_request == nullptr;
    stop_requested = Thread::CurrentThreadStopRequested();
  }));
  run.Join();
  EXPECT_TRUE(empty);
  EXPECT_FALSE(stop_requested);
}

TEST_F(ThreadReserveTest, RunsAtTheSameTimeEachGetAThreadOfTheirOwn) {
  constexpr int kRuns = 8;
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  std::set<std::thread::id> ids;
  std::vector<ReservedThread> runs(kRuns);
  for (ReservedThread& run : runs) {
    ASSERT_TRUE(run.Start([&] {
      // The wait below releases mu, which lets the other bodies in to count themselves. Its
      // ten-second limit turns a shared thread into a failed check on ids instead of a hang.
      std::unique_lock<std::mutex> hold(mu);
      ids.insert(std::this_thread::get_id());
      ++arrived;
      cv.notify_all();
      // Each waits for all: bodies handed to a busy thread would never get here.
      cv.wait_for(hold, std::chrono::seconds(10), [&] { return arrived == kRuns; });
    }));
  }
  for (ReservedThread& run : runs) run.Join();
  EXPECT_EQ(arrived, kRuns);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kRuns));
  EXPECT_EQ(IdleThreadCount(), static_cast<size_t>(kRuns));
}

TEST_F(ThreadReserveTest, ABodyMayDetachItsOwnRun) {
  ReservedThread run;
  std::atomic<bool> inside{false};
  std::atomic<bool> outside{true};
  std::atomic<bool> done{false};
  std::mutex mu;
  // Taken before Start, so the body cannot reach Detach until Start has returned and this thread
  // has made its own OnCurrentThread call.
  std::unique_lock<std::mutex> hold(mu);
  ASSERT_TRUE(run.Start([&] {
    std::lock_guard<std::mutex> wait_for_owner(mu);
    inside = run.OnCurrentThread();
    if (inside) run.Detach();
    done = true;
  }));
  outside = run.OnCurrentThread();
  hold.unlock();
  // A detached run cannot be joined, so the test polls, for 1000 times 5 ms at the least. The body
  // sets done before it returns and its thread parks after that, hence the second poll on
  // IdleThreadCount.
  for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(inside.load());
  EXPECT_FALSE(outside.load());
  for (int i = 0; i < 1000 && IdleThreadCount() == 0; ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(IdleThreadCount(), 1u);
  EXPECT_FALSE(run.joinable());
}

TEST_F(ThreadReserveTest, EndIdleThreadsEndsTheWaitingAndTheBusyWhenTheyFinish) {
  ReservedThread idle;
  ASSERT_TRUE(idle.Start([] {}));
  idle.Join();
  ASSERT_EQ(IdleThreadCount(), 1u);

  std::atomic<bool> release{false};
  ReservedThread busy;
  ASSERT_TRUE(busy.Start([&] {
    // Bounded to 2000 naps of 1 ms, so the body ends even if release is never set.
    for (int i = 0; i < 2000 && !release; ++i) std::this_thread::sleep_for(milliseconds(1));
  }));
  EndIdleThreads();
  EXPECT_EQ(IdleThreadCount(), 0u);
  release = true;
  busy.Join();
  // Started before the clean-up, so it ends instead of waiting.
  for (int i = 0; i < 20; ++i) std::this_thread::sleep_for(milliseconds(5));
  // Checked after at least 100 ms (20 times 5 ms), which leaves a thread that parked against the
  // rule time to show up in the count.
  EXPECT_EQ(IdleThreadCount(), 0u);

  // The reserve works on after it.
  bool ran = false;
  // This thread starts after the clean-up, so it parks as usual and the count goes back to 1.
  ASSERT_TRUE(idle.Start([&ran] { ran = true; }));
  idle.Join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(IdleThreadCount(), 1u);
}

}  // namespace
}  // namespace xbase
