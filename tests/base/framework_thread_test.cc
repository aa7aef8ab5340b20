/*
 * Runs worker threads through start, posting, stop and restart, and checks on which loop tasks and
 * replies run and what becomes of work that is dropped. RegisteredThread claims an identifier in
 * Init(), on the worker itself, which lets ThreadManager find its loop; CleanUp() gives the claim
 * back before the thread ends. Tests reach the worker by identifier or through a loop proxy, and
 * wait on events before reading what a task wrote. Threads are locals of the test body, so they
 * stop before the fixture's AtExitManager is destroyed.
 */
#include "base/threading/framework_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "base/at_exit.h"
#include "base/callback/bind.h"
#include "base/message_loop/message_loop.h"
#include "base/message_loop/message_loop_ui_io.h"
#include "base/synchronization/waitable_event.h"
#include "base/task.h"
#include "base/threading/thread_manager.h"

namespace xbase {
namespace {

// A worker that registers `identifier` in Init() (`times` times) and
// unregisters in CleanUp() as often as it registered.
class RegisteredThread : public FrameworkThread {
 public:
  explicit RegisteredThread(int32_t identifier, int times = 1)
      : FrameworkThread("test_thread"), identifier_(identifier), times_(times) {}
  // Stops here and not in the base destructor: CleanUp() is virtual and uses members of this
  // class, so the worker must have ended while they still exist.
  ~RegisteredThread() override { Stop(); }

  // Counts successful registrations only, so it stays 0 when another thread holds the identifier.
  // It is atomic, like the flags below, because the worker writes it and the test thread reads it.
  std::atomic<int> registered{0};
  std::atomic<bool> init_on_worker{false};
  std::atomic<bool> cleanup_on_worker{false};
  std::atomic<int> tasks_run{0};
  // Tells a test that the loop has ended by itself, without a call to Stop() that would end it.
  WaitableEvent cleaned_up;

 protected:
  void Init() override {
    // The null check matters: without it, two null pointers would compare equal and pass for a
    // loop.
    init_on_worker = MessageLoop::Current() == message_loop() && message_loop() != nullptr;
    for (int i = 0; i < times_; ++i) {
      if (ThreadManager::RegisterThread(identifier_)) ++registered;
    }
    MessageLoop::Current()->AddTaskObserver(&counter_);
  }
  void CleanUp() override {
    cleanup_on_worker = MessageLoop::Current() == message_loop();
    MessageLoop::Current()->RemoveTaskObserver(&counter_);
    // Registrations are counted, so this releases them until the call reports that none is left. A
    // thread that got no identifier, or has already released it, leaves the loop at once.
    while (ThreadManager::UnregisterThread()) {
    }
    // Signalled last, so that whoever waits finds the registrations released and the task count
    // final.
    cleaned_up.Signal();
  }

 private:
  class Counter : public MessageLoop::TaskObserver {
   public:
    explicit Counter(std::atomic<int>* count) : count_(count) {}
    void WillProcessTask() override {}
    void DidProcessTask() override { ++*count_; }

   private:
    std::atomic<int>* count_;
  };

  const int32_t identifier_;
  const int times_;
  Counter counter_{&tasks_run};
};

void Signal(WaitableEvent* event) { event->Signal(); }

// Runs `f` on the thread by identifier and waits for it.
template <typename F>
bool RunOn(int32_t identifier, F f) {
  // The task refers to `f` and `done` on this stack frame, which is sound only because the
  // function waits for it. Calling it on the target thread itself would block forever, and so
  // would an `f` that throws, since the signal would be skipped. When the identifier has no loop,
  // it returns false and `f` does not run.
  WaitableEvent done;
  if (!ThreadManager::PostTask(identifier, Bind([&] {
        f();
        done.Signal();
      }))) {
    return false;
  }
  done.Wait();
  return true;
}

class FrameworkThreadTest : public testing::Test {
 protected:
  AtExitManager at_exit_;  // A fresh registry for each test.
};

TEST_F(FrameworkThreadTest, PostingByIdentifierWorksOnlyWhileTheThreadRuns) {
  RegisteredThread thread(kGlobalThreadIdentifier);
  WaitableEvent ran;
  EXPECT_FALSE(ThreadManager::PostTask(kGlobalThreadIdentifier, Bind(&Signal, &ran)));
  EXPECT_FALSE(ThreadManager::GetLoopProxy(kGlobalThreadIdentifier));

  ASSERT_TRUE(thread.StartWithLoop(kLoopTypeDefault));
  EXPECT_TRUE(thread.init_on_worker);
  EXPECT_NE(thread.thread_id(), 0u);
  EXPECT_TRUE(ThreadManager::PostTask(kGlobalThreadIdentifier, Bind(&Signal, &ran)));
  ran.Wait();
  // Clears the first signal, so that only the delayed task can end the next wait.
  ran.Reset();
  EXPECT_TRUE(ThreadManager::PostDelayedTask(kGlobalThreadIdentifier, Bind(&Signal, &ran),
                                             Duration::FromMilliseconds(2)));
  ran.Wait();

  thread.Stop();
  EXPECT_TRUE(thread.cleanup_on_worker);
  EXPECT_EQ(thread.message_loop(), nullptr);
  EXPECT_EQ(thread.thread_id(), 0u);
  EXPECT_FALSE(ThreadManager::PostTask(kGlobalThreadIdentifier, Bind(&Signal, &ran)));
}

TEST_F(FrameworkThreadTest, StartWithLoopOnRunningThreadFails) {
  RegisteredThread thread(1);
  ASSERT_TRUE(thread.StartWithLoop());
  EXPECT_FALSE(thread.StartWithLoop());
  thread.Stop();
  // A stopped thread can be started again.
  EXPECT_TRUE(thread.StartWithLoop());
  // Reaching the thread by identifier shows that Init() ran again on the restart and registered it
  // anew.
  EXPECT_TRUE(RunOn(1, [] {}));
}

TEST_F(FrameworkThreadTest, LoopTypeSelectsTheLoop) {
  const LoopType types[] = {kLoopTypeDefault, kLoopTypeUI, kLoopTypeIO};
  for (LoopType type : types) {
    RegisteredThread thread(2);
    ASSERT_TRUE(thread.StartWithLoop(type));
    // Starts with a type that is not among the cases, so a task that wrote nothing would fail the
    // comparison.
    LoopType seen = kLoopTypeCustom;
    EXPECT_TRUE(RunOn(2, [&] { seen = MessageLoop::Current()->type(); }));
    EXPECT_EQ(seen, type);
  }
}

MessageLoop* MakeIoLoop() { return new IOMessageLoop(); }

TEST_F(FrameworkThreadTest, CustomLoopComesFromTheFactory) {
  struct Case {
    bool with_factory;
    LoopType expected;
  };
  for (const Case& c : {Case{true, kLoopTypeIO}, Case{false, kLoopTypeDefault}}) {
    RegisteredThread thread(3);
    // Without a factory, the custom type falls back to the default loop, as the second case
    // expects.
    if (c.with_factory) thread.SetLoopFactory(Bind(&MakeIoLoop));
    ASSERT_TRUE(thread.StartWithLoop(kLoopTypeCustom));
    LoopType seen = kLoopTypeCustom;
    EXPECT_TRUE(RunOn(3, [&] { seen = MessageLoop::Current()->type(); }));
    EXPECT_EQ(seen, c.expected);
  }
}

TEST_F(FrameworkThreadTest, SecondThreadCannotTakeAHeldIdentifier) {
  RegisteredThread first(10001);
  RegisteredThread second(10001);
  ASSERT_TRUE(first.StartWithLoop());
  // The start succeeds although the registration inside Init() is refused: losing the identifier
  // does not keep the worker from running.
  ASSERT_TRUE(second.StartWithLoop());
  EXPECT_EQ(first.registered, 1);
  EXPECT_EQ(second.registered, 0);

  MessageLoop* ran_on = nullptr;
  EXPECT_TRUE(RunOn(10001, [&] { ran_on = MessageLoop::Current(); }));
  EXPECT_EQ(ran_on, first.message_loop());

  // The loser's clean-up must not remove the holder's registration.
  second.Stop();
  EXPECT_TRUE(RunOn(10001, [&] { ran_on = MessageLoop::Current(); }));
  EXPECT_EQ(ran_on, first.message_loop());
}

TEST_F(FrameworkThreadTest, DoubleRegistrationNeedsTwoUnregistrations) {
  RegisteredThread thread(20001, 2);
  ASSERT_TRUE(thread.StartWithLoop());
  EXPECT_EQ(thread.registered, 2);
  bool unregistered = false;
  EXPECT_TRUE(RunOn(20001, [&] { unregistered = ThreadManager::UnregisterThread(); }));
  EXPECT_TRUE(unregistered);
  // Two registrations less one leaves one, so the identifier still leads to the loop.
  EXPECT_TRUE(ThreadManager::GetLoopProxy(20001));

  auto proxy = ThreadManager::GetLoopProxy(20001);
  WaitableEvent done;
  // Posts straight to the loop, with no lookup by identifier. The task gives up the last
  // registration; from then on the thread still runs but cannot be found by its number.
  proxy->PostTask(Bind([&] {
    unregistered = ThreadManager::UnregisterThread();
    done.Signal();
  }));
  done.Wait();
  EXPECT_TRUE(unregistered);
  EXPECT_FALSE(ThreadManager::GetLoopProxy(20001));
  EXPECT_FALSE(ThreadManager::PostTask(20001, Bind([] {})));
}

TEST_F(FrameworkThreadTest, RegistrationIsRefusedOutsideAWorkerOrForBadIdentifiers) {
  EXPECT_FALSE(ThreadManager::RegisterThread(5));  // Not a framework worker.
  EXPECT_FALSE(ThreadManager::UnregisterThread());

  RegisteredThread thread(30);
  ASSERT_TRUE(thread.StartWithLoop());
  // Each flag starts as the opposite of what is expected, so a call whose result never arrived
  // would show.
  bool negative = true;
  bool other = true;
  bool same_again = false;
  EXPECT_TRUE(RunOn(30, [&] {
    negative = ThreadManager::RegisterThread(-1);
    other = ThreadManager::RegisterThread(31);
    // Registering the same identifier again is accepted and counted, so CleanUp() has two
    // registrations to release here.
    same_again = ThreadManager::RegisterThread(30);
  }));
  EXPECT_FALSE(negative);
  EXPECT_FALSE(other);  // One identifier per thread.
  EXPECT_TRUE(same_again);
  EXPECT_FALSE(ThreadManager::GetLoopProxy(31));
}

// Leaves its identifier registered at clean-up.
class ForgetfulThread : public FrameworkThread {
 public:
  ForgetfulThread() : FrameworkThread("forgetful") {}
  ~ForgetfulThread() override { Stop(); }

 protected:
  // There is no matching CleanUp(), so the identifier has to be freed by the ending of the thread.
  void Init() override { ThreadManager::RegisterThread(40); }
};

TEST_F(FrameworkThreadTest, IdentifierLeftRegisteredIsRemovedWhenThreadEnds) {
  ForgetfulThread thread;
  ASSERT_TRUE(thread.StartWithLoop());
  EXPECT_TRUE(ThreadManager::GetLoopProxy(40));
  thread.Stop();
  EXPECT_FALSE(ThreadManager::GetLoopProxy(40));
  EXPECT_FALSE(ThreadManager::PostTask(40, Bind([] {})));
}

TEST_F(FrameworkThreadTest, StopSoonTwicePostsOneQuitStep) {
  RegisteredThread thread(50);
  ASSERT_TRUE(thread.StartWithLoop());
  WaitableEvent release;
  WaitableEvent blocked;
  ASSERT_TRUE(ThreadManager::PostTask(50, Bind([&] {
    blocked.Signal();
    release.Wait();
  })));
  // Once the task is in hand the loop can take nothing else, so both StopSoon() calls arrive
  // before a quit step could run.
  blocked.Wait();
  thread.StopSoon();
  thread.StopSoon();
  release.Signal();
  // The loop ends by itself: the blocking task and one quit step ran.
  thread.cleaned_up.Wait();
  EXPECT_EQ(thread.tasks_run, 2);
  thread.Stop();
}

TEST_F(FrameworkThreadTest, StopSoonEndsTheLoopAfterQueuedWork) {
  RegisteredThread thread(51);
  ASSERT_TRUE(thread.StartWithLoop());
  std::atomic<int> ran{0};
  auto proxy = thread.loop_proxy();
  WaitableEvent release;
  // Holds the loop until the five tasks and the quit step are queued in that order. StopSoon()
  // lets earlier work finish, so `ran` reaches 5.
  proxy->PostTask(Bind([&] { release.Wait(); }));
  for (int i = 0; i < 5; ++i) proxy->PostTask(Bind([&] { ++ran; }));
  thread.StopSoon();
  release.Signal();
  thread.cleaned_up.Wait();
  EXPECT_EQ(ran, 5);
  thread.Stop();
  // The proxy outlives the loop it stands for; posting through it then reports failure.
  EXPECT_FALSE(proxy->PostTask(Bind([] {})));
}

class FlagTask : public Task {
 public:
  // Running and destruction are reported separately, to tell a task that was dropped from one that
  // ran. Both flags must outlive the task.
  FlagTask(std::atomic<bool>* ran, std::atomic<bool>* destroyed)
      : ran_(ran), destroyed_(destroyed) {}
  ~FlagTask() override { *destroyed_ = true; }
  void Run() override { *ran_ = true; }

 private:
  std::atomic<bool>* ran_;
  std::atomic<bool>* destroyed_;
};

TEST_F(FrameworkThreadTest, StopDropsDelayedWorkWithoutRunningIt) {
  RegisteredThread thread(52);
  ASSERT_TRUE(thread.StartWithLoop());
  std::atomic<bool> ran{false};
  std::atomic<bool> destroyed{false};
  EXPECT_TRUE(RunOn(52, [&] {
    // With an hour's delay the task cannot come due during the test, so only the stop can dispose
    // of it.
    MessageLoop::Current()->PostDelayedTask(new FlagTask(&ran, &destroyed),
                                            Duration::FromSeconds(3600));
  }));
  thread.Stop();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(destroyed);
}

void RunNestedForever() {
  // Lets the inner run take tasks while this one is still on the stack. Without it the signal
  // posted next would not be handled, and the test would wait forever.
  MessageLoop::ScopedNestableTaskAllower allow(MessageLoop::Current());
  MessageLoop::Current()->Run();  // Nothing quits this run.
}

TEST_F(FrameworkThreadTest, StopEndsANestedRunThatNeverQuits) {
  RegisteredThread thread(53);
  ASSERT_TRUE(thread.StartWithLoop());
  WaitableEvent nested;
  ThreadManager::PostTask(53, Bind(&RunNestedForever));
  ThreadManager::PostTask(53, Bind(&Signal, &nested));  // Runs inside the nested run.
  // Makes sure the worker is inside the nested run before Stop() is called, so the stop has two
  // levels of Run() to end.
  nested.Wait();
  thread.Stop();
  EXPECT_EQ(thread.message_loop(), nullptr);
}

void Throw() { throw std::runtime_error("bad body"); }

TEST_F(FrameworkThreadTest, ThrowingTaskLeavesTheThreadUsable) {
  RegisteredThread thread(54);
  ASSERT_TRUE(thread.StartWithLoop());
  EXPECT_TRUE(ThreadManager::PostTask(54, Bind(&Throw)));
  bool ran = false;
  // Queued behind the throwing task on the same loop, so its completion shows that the exception
  // did not end the loop.
  EXPECT_TRUE(RunOn(54, [&] { ran = true; }));
  EXPECT_TRUE(ran);
}

TEST_F(FrameworkThreadTest, TaskAndReplyRunOnTheirThreads) {
  RegisteredThread thread(kGlobalThreadIdentifier);
  ASSERT_TRUE(thread.StartWithLoop());
  // Gives the test's own thread a current loop, which is where the reply is sent back to.
  MessageLoop loop;
  MessageLoop* task_on = nullptr;
  MessageLoop* reply_on = nullptr;
  EXPECT_TRUE(ThreadManager::PostTaskAndReply(
      kGlobalThreadIdentifier, Bind([&] { task_on = MessageLoop::Current(); }), Bind([&] {
        reply_on = MessageLoop::Current();
        // The reply comes after the task, so quitting here lets Run() return only when both
        // pointers are set.
        MessageLoop::Current()->Quit();
      })));
  loop.Run();
  EXPECT_EQ(task_on, thread.message_loop());
  EXPECT_EQ(reply_on, &loop);
  // No thread holds 77, so the call is refused at once.
  EXPECT_FALSE(ThreadManager::PostTaskAndReply(77, Bind([] {}), Bind([] {})));
}

class Tracker : public ThreadSafeRefCount {
 public:
  // `alive` counts the existing objects, which shows whether bound state was freed; `hits` counts
  // calls.
  explicit Tracker(std::atomic<int>* alive) : alive_(alive) { ++*alive_; }
  ~Tracker() override { --*alive_; }
  void Hit() { ++hits; }
  std::atomic<int> hits{0};

 private:
  std::atomic<int>* alive_;
};

TEST_F(FrameworkThreadTest, ReplyIsDroppedWhenItsLoopIsGone) {
  RegisteredThread thread(55);
  ASSERT_TRUE(thread.StartWithLoop());
  std::atomic<int> alive{0};
  WaitableEvent release;
  WaitableEvent task_done;
  auto* reply_target = new Tracker(&alive);
  // A reference of the test's own keeps the object readable once the reply is gone. After
  // keep.reset(), a count above 0 would mean that the dropped reply still holds one.
  RefPtr<Tracker> keep(reply_target);
  {
    MessageLoop origin;
    EXPECT_TRUE(ThreadManager::PostTaskAndReply(55, Bind([&] {
                                                  // Keeps the task unfinished until `origin` has been
                                                  // destroyed, so the reply finds no loop to go to.
                                                  release.Wait();
                                                  task_done.Signal();
                                                }),
                                                Bind(&Tracker::Hit, reply_target)));
  }
  release.Signal();
  task_done.Wait();
  thread.Stop();
  EXPECT_EQ(reply_target->hits, 0);
  keep.reset();
  EXPECT_EQ(alive, 0);  // The reply's bound state is gone too.
}

TEST_F(FrameworkThreadTest, RelayDroppedByDyingTargetLoopIsFreed) {
  RegisteredThread origin(56);
  ASSERT_TRUE(origin.StartWithLoop());
  std::atomic<int> alive{0};
  {
    MessageLoop target;
    RefPtr<MessageLoopProxy> target_proxy = target.proxy();
    bool posted = false;
    EXPECT_TRUE(RunOn(56, [&] {
      // Both trackers are held only by their callbacks. The target loop is alive and accepts the
      // post, but it is never run, so the count is 2 until it dies.
      posted = target_proxy->PostTaskAndReply(Bind(&Tracker::Hit, new Tracker(&alive)),
                                              Bind(&Tracker::Hit, new Tracker(&alive)));
    }));
    EXPECT_TRUE(posted);
    EXPECT_EQ(alive, 2);
  }  // Destroyed without running the task.
  // Ends the origin thread before counting, so that nothing queued on its loop can still hold a
  // tracker.
  origin.Stop();
  EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace xbase
