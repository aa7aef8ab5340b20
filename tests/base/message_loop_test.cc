/*
 * Runs real message loops and checks the order in which posted work executes, when a run ends, and
 * what becomes of work left over when a loop dies. Most tests post closures that write to a local
 * vector or counter, run the loop on the test's own thread, and compare the record afterwards. Run
 * goes on until a posted QuitLoop stops it, while RunUntilIdle returns by itself once nothing is
 * ready. Other threads reach a loop only through its ref-counted proxy, which can outlive the
 * loop. Bound pointers are borrowed, so the locals behind them have to outlive the tasks that use
 * them.
 */
#include "base/message_loop/message_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/at_exit.h"
#include "base/callback/bind.h"
#include "base/memory/weak_ptr.h"
#include "base/message_loop/message_loop_proxy.h"
#include "base/message_loop/message_loop_ui_io.h"
#include "base/task.h"

namespace xbase {
namespace {

// Takes the vector by pointer, so the bound closure writes to the test's own record and not to a
// copy.
void Push(std::vector<int>* order, int value) { order->push_back(value); }
void QuitLoop(MessageLoop* loop) { loop->Quit(); }

// Counts how many of its kind are alive; bound into closures to see when a
// closure's bound state is destroyed.
class Tracker : public ThreadSafeRefCount {
 public:
  // The count rises here and falls in the destructor, so it equals the number of trackers that
  // some closure or reference still holds.
  explicit Tracker(std::atomic<int>* alive) : alive_(alive) { ++*alive_; }
  ~Tracker() override { --*alive_; }
  void Hit() { ++hits; }
  int hits = 0;

 private:
  // Borrowed from the test; the counter must outlive the last closure that holds a tracker.
  std::atomic<int>* alive_;
};

// A posted Task* that records whether it ran and whether it was destroyed.
class FlagTask : public Task {
 public:
  // Both flags belong to the test and must outlive the task, since the destructor still writes
  // through destroyed_.
  FlagTask(bool* ran, bool* destroyed) : ran_(ran), destroyed_(destroyed) {}
  ~FlagTask() override { *destroyed_ = true; }
  void Run() override { *ran_ = true; }

 private:
  bool* ran_;
  bool* destroyed_;
};

class MessageLoopTest : public testing::Test {
 protected:
  // A fixture member, so it is built before the test body and torn down after it, outliving any
  // loop the body puts on its stack.
  AtExitManager at_exit_;
};

TEST_F(MessageLoopTest, DelayedTasksWithEqualDueTimeRunInPostingOrder) {
  MessageLoop loop;
  std::vector<int> order;
  std::vector<int> expected;
  // Posted within a few microseconds, most of them share one due time.
  for (int i = 0; i < 64; ++i) {
    // Equal delays give due times that tie or rise with each post, so a tie has to be broken by
    // posting order for the record to come out as 0 to 63.
    loop.PostDelayedTask(Bind(&Push, &order, i), Duration::FromMilliseconds(5));
    expected.push_back(i);
  }
  // Posted last with the same delay, so it sorts behind the 64 pushes and cannot end the run
  // before them.
  loop.PostDelayedTask(Bind(&QuitLoop, &loop), Duration::FromMilliseconds(5));
  loop.Run();
  EXPECT_EQ(order, expected);
}

// Posting order is 1, 2, 3 but run order is 3, 2, 1: the plain task is ready at once, the 1 ms
// task comes due next and the 30 ms task last.
TEST_F(MessageLoopTest, ShorterDelayPostedLaterRunsFirst) {
  MessageLoop loop;
  std::vector<int> order;
  loop.PostDelayedTask(Bind(&Push, &order, 1), Duration::FromMilliseconds(30));
  loop.PostDelayedTask(Bind(&Push, &order, 2), Duration::FromMilliseconds(1));
  loop.PostTask(Bind(&Push, &order, 3));
  loop.PostDelayedTask(Bind(&QuitLoop, &loop), Duration::FromMilliseconds(30));
  loop.Run();
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
}

// Runs as a task of the outer loop and starts a second run inside itself. The nested run executes
// 1 and holds back 2; 3 is recorded when the nested run returns, and 2 follows once the outer run
// has control again.
void RunNested(MessageLoop* loop, std::vector<int>* order) {
  // Queued ahead of 1, so plain queue order would give 2 first; only deferral puts it last.
  loop->PostNonNestableTask(Bind(&Push, order, 2));
  loop->PostTask(Bind(&Push, order, 1));
  // Lets the nested run below execute tasks while this task is still on the stack.
  MessageLoop::ScopedNestableTaskAllower allow(loop);
  loop->RunUntilIdle();
  order->push_back(3);
}

TEST_F(MessageLoopTest, NonNestableTaskIsDeferredUntilNestedRunEnds) {
  MessageLoop loop;
  std::vector<int> order;
  loop.PostTask(Bind(&RunNested, &loop, &order));
  loop.RunUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{1, 3, 2}));
}

// Quit only asks the loop to stop. Tasks 2 and 3 are already queued behind it and ready, so they
// still run before Run returns.
TEST_F(MessageLoopTest, QuitTakesEffectAfterQueuedWork) {
  MessageLoop loop;
  std::vector<int> order;
  loop.PostTask(Bind(&Push, &order, 1));
  loop.PostTask(Bind(&QuitLoop, &loop));
  loop.PostTask(Bind(&Push, &order, 2));
  loop.PostTask(Bind(&Push, &order, 3));
  // Not due: Run does not wait for it.
  loop.PostDelayedTask(Bind(&Push, &order, 4), Duration::FromSeconds(3600));
  loop.Run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// The loop is never run, so everything posted is still pending when the inner scope ends. Raw
// tasks and closures are both covered, since each kind has its own state to free.
TEST_F(MessageLoopTest, DestroyingLoopDestroysPendingWorkWithoutRunningIt) {
  std::atomic<int> alive{0};
  bool ran[3] = {false, false, false};
  bool destroyed[3] = {false, false, false};
  {
    MessageLoop loop;
    loop.PostTask(new FlagTask(&ran[0], &destroyed[0]));
    loop.PostDelayedTask(new FlagTask(&ran[1], &destroyed[1]),
                         Duration::FromSeconds(3600));
    loop.PostNonNestableDelayedTask(new FlagTask(&ran[2], &destroyed[2]),
                                    Duration::FromMilliseconds(5));
    // The closure holds the reference to the tracker, so alive stays at 2 while both closures are
    // queued and falls to 0 when the loop destroys them.
    loop.PostTask(Bind(&Tracker::Hit, new Tracker(&alive)));
    loop.PostDelayedTask(Bind(&Tracker::Hit, new Tracker(&alive)), Duration::FromSeconds(60));
    EXPECT_EQ(alive, 2);
  }
  EXPECT_EQ(alive, 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(ran[i]) << i;
    EXPECT_TRUE(destroyed[i]) << i;
  }
}

TEST_F(MessageLoopTest, PostedTaskRunsOnceAndIsDestroyed) {
  MessageLoop loop;
  bool ran = false;
  bool destroyed = false;
  // A negative delay means already due, so RunUntilIdle picks the task up although it does not
  // wait for later ones.
  loop.PostDelayedTask(new FlagTask(&ran, &destroyed), Duration::FromMilliseconds(-5));
  loop.RunUntilIdle();
  EXPECT_TRUE(ran);
  // Posting the raw pointer hands the task to the loop, which deletes it after the run.
  EXPECT_TRUE(destroyed);
}

void Throw() { throw std::runtime_error("bad body"); }

TEST_F(MessageLoopTest, ThrowingTaskDoesNotStopTheLoop) {
  MessageLoop loop;
  std::vector<int> order;
  // One throw comes from a plain task and one from a delayed task. The push behind each shows that
  // the loop contains the exception and carries on with the next task.
  loop.PostTask(Bind(&Throw));
  loop.PostTask(Bind(&Push, &order, 1));
  loop.PostDelayedTask(Bind(&Throw), Duration::FromMilliseconds(1));
  loop.PostDelayedTask(Bind(&Push, &order, 2), Duration::FromMilliseconds(2));
  loop.PostDelayedTask(Bind(&QuitLoop, &loop), Duration::FromMilliseconds(2));
  loop.Run();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

class Target {
 public:
  void Hit() { ++hits; }
  int hits = 0;
  // Declared last and so destroyed first, which ends the weak pointers before the other members
  // go.
  WeakPtrFactory<Target> weak_factory{this};
};

// Gets weak pointers from its base class and counts through an outside pointer, so the total can
// still be read after the object is deleted.
class SelfWeakTarget : public SupportsWeakPtr<SelfWeakTarget> {
 public:
  explicit SelfWeakTarget(int* hits) : hits_(hits) {}
  void Hit() { ++*hits_; }

 private:
  int* hits_;
};

TEST_F(MessageLoopTest, WeakBoundTaskDoesNothingOnceInvalidated) {
  MessageLoop loop;
  Target target;
  // This one closure is posted again and again, so its weak pointer always dates from before the
  // invalidation.
  Closure hit = Bind(&Target::Hit, target.weak_factory.GetWeakPtr());
  loop.PostTask(hit);
  loop.RunUntilIdle();
  EXPECT_EQ(target.hits, 1);

  target.weak_factory.InvalidateWeakPtrs();
  // The three tasks are still taken from the queue, but the call through the dead pointer is
  // skipped and hits stays 1.
  for (int i = 0; i < 3; ++i) loop.PostTask(hit);
  loop.RunUntilIdle();
  EXPECT_EQ(target.hits, 1);

  // A fresh weak pointer works again; the old closure stays dead.
  loop.PostTask(Bind(&Target::Hit, target.weak_factory.GetWeakPtr()));
  loop.PostTask(hit);
  loop.RunUntilIdle();
  EXPECT_EQ(target.hits, 2);
}

TEST_F(MessageLoopTest, WeakBoundTaskDoesNothingOnceTargetIsDestroyed) {
  MessageLoop loop;
  int hits = 0;
  auto* target = new SelfWeakTarget(&hits);
  loop.PostTask(Bind(&SelfWeakTarget::Hit, target->AsWeakPtr()));
  loop.PostTask(Bind(&SelfWeakTarget::Hit, target->AsWeakPtr()));
  // Deleted while both closures are queued; each has to find its pointer dead and not call into
  // freed memory.
  delete target;
  loop.RunUntilIdle();
  EXPECT_EQ(hits, 0);
}

TEST_F(MessageLoopTest, CurrentAndProxyFollowTheLoop) {
  EXPECT_EQ(MessageLoop::Current(), nullptr);
  EXPECT_FALSE(MessageLoop::CurrentProxy());
  {
    MessageLoop loop;
    EXPECT_EQ(MessageLoop::current(), &loop);
    EXPECT_EQ(MessageLoop::CurrentProxy(), loop.proxy());
    RefPtr<MessageLoopProxy> proxy = loop.proxy();
    EXPECT_TRUE(proxy->RunsOnCurrentThread());
    // Starts as true, so the check below passes only if the other thread really stored false.
    bool elsewhere = true;
    std::thread([&] { elsewhere = proxy->RunsOnCurrentThread(); }).join();
    EXPECT_FALSE(elsewhere);
  }
  EXPECT_EQ(MessageLoop::Current(), nullptr);
}

TEST_F(MessageLoopTest, ProxyPostsFailAfterLoopIsGoneAndDropTheClosure) {
  std::atomic<int> alive{0};
  RefPtr<MessageLoopProxy> proxy;
  {
    MessageLoop loop;
    // This reference keeps the proxy alive after its loop is gone.
    proxy = loop.proxy();
    EXPECT_TRUE(proxy->PostTask(Bind(&Tracker::Hit, new Tracker(&alive))));
    EXPECT_TRUE(proxy->PostDelayedTask(Bind(&Tracker::Hit, new Tracker(&alive)),
                                       Duration::FromSeconds(1)));
  }
  EXPECT_EQ(alive, 0);
  EXPECT_FALSE(proxy->RunsOnCurrentThread());

  using Post = bool (*)(MessageLoopProxy*, Closure);
  // Lambdas without captures convert to plain function pointers, so one loop can try each way of
  // posting, with and without a delay.
  const Post posts[] = {
      [](MessageLoopProxy* p, Closure c) { return p->PostTask(c); },
      [](MessageLoopProxy* p, Closure c) { return p->PostDelayedTask(c, Duration()); },
      [](MessageLoopProxy* p, Closure c) {
        return p->PostDelayedTask(c, Duration::FromMilliseconds(5));
      },
      [](MessageLoopProxy* p, Closure c) { return p->PostNonNestableTask(c); },
      [](MessageLoopProxy* p, Closure c) {
        return p->PostNonNestableDelayedTask(c, Duration::FromMilliseconds(5));
      },
  };
  for (Post post : posts) {
    // The closure holds the only reference to the new tracker, so alive back at 0 shows that the
    // failed post kept no copy.
    EXPECT_FALSE(post(proxy.get(), Bind(&Tracker::Hit, new Tracker(&alive))));
    EXPECT_EQ(alive, 0);
  }
  // The last reference may go on any thread.
  std::thread([p = std::move(proxy)]() mutable { p.reset(); }).join();
}

TEST_F(MessageLoopTest, ProxyPostsFromOtherThreadsReachTheLoop) {
  MessageLoop loop;
  std::atomic<int> ran{0};
  RefPtr<MessageLoopProxy> proxy = loop.proxy();
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([proxy, &ran] {
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(proxy->PostTask(Bind([&ran] { ++ran; })));
    });
  }
  for (std::thread& t : posters) t.join();
  // The posters are joined, so all posts are queued by now and one idle run drains 4 * 50 = 200
  // tasks.
  loop.RunUntilIdle();
  EXPECT_EQ(ran, 200);
}

// A proxy whose deletion the test can see.
class WatchedProxy : public MessageLoopProxy {
 public:
  WatchedProxy(MessageLoop* loop, std::thread::id* deleted_on)
      : MessageLoopProxy(loop), deleted_on_(deleted_on) {}
  // A default-constructed id in the target means that no deletion has happened yet.
  ~WatchedProxy() override { *deleted_on_ = std::this_thread::get_id(); }

 private:
  std::thread::id* deleted_on_;
};

TEST_F(MessageLoopTest, ForeignLastReleaseDeletesProxyOnItsLoopThread) {
  MessageLoop loop;
  std::thread::id deleted_on;
  RefPtr<MessageLoopProxy> proxy(new WatchedProxy(&loop, &deleted_on));
  // The move leaves the test without a reference, so the reset on the other thread is the last
  // release.
  std::thread([p = std::move(proxy)]() mutable { p.reset(); }).join();
  EXPECT_EQ(deleted_on, std::thread::id());  // Not deleted on the foreign thread.
  loop.RunUntilIdle();
  EXPECT_EQ(deleted_on, std::this_thread::get_id());
}

TEST_F(MessageLoopTest, ProxyDeletionPendingWhenLoopDiesIsNotLost) {
  std::thread::id deleted_on;
  {
    MessageLoop loop;
    RefPtr<MessageLoopProxy> proxy(new WatchedProxy(&loop, &deleted_on));
    // The loop is not run after this release, so the deferred deletion is still waiting when the
    // loop dies. It must be carried out then, unlike an ordinary pending task, which is dropped
    // unrun.
    std::thread([p = std::move(proxy)]() mutable { p.reset(); }).join();
  }
  EXPECT_EQ(deleted_on, std::this_thread::get_id());
}

class CountingObserver : public MessageLoop::TaskObserver,
                         public MessageLoop::DestructionObserver {
 public:
  void WillProcessTask() override { ++before; }
  void DidProcessTask() override { ++after; }
  void WillDestroyCurrentMessageLoop() override { ++destroyed; }
  int before = 0;
  int after = 0;
  int destroyed = 0;
};

TEST_F(MessageLoopTest, ObserversAreToldAroundTasksAndAtDestruction) {
  CountingObserver observer;
  {
    MessageLoop loop;
    loop.AddTaskObserver(&observer);
    loop.AddDestructionObserver(&observer);
    loop.PostTask(Bind(&Throw));
    loop.PostTask(Bind([] {}));
    loop.RunUntilIdle();
    // The throwing task is counted on both sides, so DidProcessTask is called even when a task
    // ends in an exception.
    EXPECT_EQ(observer.before, 2);
    EXPECT_EQ(observer.after, 2);
    // The next task runs uncounted and before stays 2. The separate destruction registration is
    // untouched and still fires once.
    loop.RemoveTaskObserver(&observer);
    loop.PostTask(Bind([] {}));
    loop.RunUntilIdle();
    EXPECT_EQ(observer.before, 2);
  }
  EXPECT_EQ(observer.destroyed, 1);
}

// Both interfaces declare the same two methods, so one pair of overrides serves either; a caller
// has to cast to pick the base it registers.
class WorkObserver : public UIObserver, public IOObserver {
 public:
  void WillProcessWork() override { ++will; }
  void DidProcessWork() override { ++did; }
  int will = 0;
  int did = 0;
};

TEST_F(MessageLoopTest, UiAndIoLoopsRunTasksAndTellTheirObservers) {
  WorkObserver observer;
  {
    UIMessageLoop loop;
    EXPECT_EQ(loop.type(), kLoopTypeUI);
    loop.AddObserver(static_cast<UIObserver*>(&observer));
    std::vector<int> order;
    loop.PostTask(Bind(&Push, &order, 1));
    loop.RunUntilIdle();
    EXPECT_EQ(order, std::vector<int>{1});
  }
  // How many rounds of work a run takes is not fixed, so the checks ask only for at least one and
  // for matching before and after calls.
  EXPECT_GT(observer.will, 0);
  EXPECT_EQ(observer.will, observer.did);
  {
    IOMessageLoop loop;
    EXPECT_EQ(loop.type(), kLoopTypeIO);
    std::vector<int> order;
    loop.PostDelayedTask(Bind(&Push, &order, 1), Duration::FromMilliseconds(1));
    loop.PostDelayedTask(Bind(&QuitLoop, &loop), Duration::FromMilliseconds(1));
    loop.Run();
    EXPECT_EQ(order, std::vector<int>{1});
  }
}

}  // namespace
}  // namespace xbase
