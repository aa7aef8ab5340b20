/*
 * Posts tasks to a live core thread and checks that an exception ends in OnError, that the thread
 * goes on, and that a task is destroyed exactly once whether it ran, was dropped or was never
 * posted. ThrowingTask writes its counts into an Outcome that the test holds. Those counts are
 * read only after Flush has returned or the harness is gone. The last test sends raw frames
 * through the same core with a service that throws.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "base/marshal/nexception.h"
#include "biz_chatroom/core/core_test_support.h"
#include "biz_chatroom/core/vel_task.h"
#include "biz_chatroom/protocol/link_packer.h"
#include "biz_chatroom/protocol/protocol_ids.h"

namespace xbiz {
namespace {

using testing_support::CoreHarness;
using testing_support::FakeService;
using testing_support::Journal;

// Kept outside the task because destroyed is counted in the task's destructor. The fields have no
// lock, so they may be read only when the core thread is done with the task.
struct Outcome {
  int runs = 0;
  int errors = 0;
  int32_t code = 0;
  std::string text;
  int destroyed = 0;
};

// Throws what `thrower` throws and records what OnError saw.
class ThrowingTask : public VelTask {
 public:
  ThrowingTask(Outcome* outcome, std::function<void()> thrower)
      : outcome_(outcome), thrower_(std::move(thrower)) {}
  // Writes through outcome_, so the Outcome must outlive the task.
  ~ThrowingTask() override { ++outcome_->destroyed; }
  void Run() override {
    ++outcome_->runs;
    thrower_();
  }
  void OnError(const xbase::NException& error) override {
    ++outcome_->errors;
    outcome_->code = error.code();
    outcome_->text = error.what();
  }

 private:
  Outcome* outcome_;
  std::function<void()> thrower_;
};

TEST(VelTask, ExceptionsBecomeOnErrorAndTheCoreThreadKeepsRunning) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    int32_t code;
    std::string text;
  };
  // An NException keeps its own code and text. A runtime_error keeps its text under code 1. A
  // logic_error does not derive from runtime_error, so its text is lost and it reads like the
  // thrown int.
  const Case cases[] = {
      {"nexception", [] { throw xbase::NException("short read", 5005); }, 5005, "short read"},
      {"runtime_error", [] { throw std::runtime_error("bad state"); }, 1, "bad state"},
      {"other", [] { throw 17; }, 1, "Task Run exception, runtime error"},
      {"logic_error", [] { throw std::logic_error("logic"); }, 1,
       "Task Run exception, runtime error"},
  };
  CoreHarness harness(8101, 81);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome outcome;
    // Posting hands the task over: nothing here releases it, and the destroyed count below must
    // still reach 1.
    harness.core->PostTask(new ThrowingTask(&outcome, c.thrower));
    ASSERT_TRUE(harness.Flush());  // The thread is alive and runs the next task.
    EXPECT_EQ(outcome.runs, 1);
    EXPECT_EQ(outcome.errors, 1);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.text, c.text);
    EXPECT_EQ(outcome.destroyed, 1);
  }
}

TEST(VelTask, DefaultOnErrorLogsTheError) {
  CoreHarness harness(8102, 82);
  testing_support::LogCapture log;
  harness.core->PostTask(
      new testing_support::FunctionTask([] { throw xbase::NException("short read", 5005); }));
  // The task throws on the core thread, so the log is looked at only after the flush.
  EXPECT_TRUE(harness.Flush());
  EXPECT_TRUE(log.Contains("errcode: 5005, error msg: short read"));
}

TEST(VelTask, UnpostedOrDroppedTasksAreDestroyedOnce) {
  Outcome never_posted;
  VelTask* task = new ThrowingTask(&never_posted, [] {});
  task->Release();  // Takes its RealTask along.
  EXPECT_EQ(never_posted.destroyed, 1);

  // Posting to a core whose thread is gone destroys the task unrun.
  Outcome dropped;
  {
    CoreHarness harness(8103, 83);
    // Stops the thread before the post. The harness itself stays in scope, so the core object is
    // still there to take the task.
    harness.core->Destroy();
    harness.core->PostTask(new ThrowingTask(&dropped, [] {}));
  }
  EXPECT_EQ(dropped.runs, 0);
  EXPECT_EQ(dropped.destroyed, 1);

  // Queued behind the quit step: destroyed with the loop.
  Outcome queued;
  {
    CoreHarness harness(8104, 84);
    // The long delay keeps the task waiting while the harness goes out of scope right away.
    harness.core->PostDelayedTask(new ThrowingTask(&queued, [] {}), 60000);
  }
  EXPECT_EQ(queued.runs, 0);
  EXPECT_EQ(queued.destroyed, 1);
}

TEST(VelTask, AServiceThrowingOnAFrameDoesNotStopDispatch) {
  CoreHarness harness(8105, 85);
  auto journal = std::make_shared<Journal>();
  auto* bad = new FakeService(kServiceIdNotify, journal);
  bad->throw_on_packet = true;
  harness.core->RegisterService(bad);
  harness.core->RegisterService(new FakeService(kServiceIdChatRoom, journal));
  // The throwing service gets its frame first, so the chat room's frame comes through a dispatch
  // that has already met an exception.
  for (uint8_t sid : {kServiceIdNotify, kServiceIdChatRoom}) {
    LinkPacker packer;
    PackFrame(LinkFrame(sid, 1, 9), xbase::Voidmable(), &packer);
    xbase::Unpack packet(packer.data(), packer.size());
    harness.core->OnReceivePacket(packet);
  }
  ASSERT_TRUE(harness.Flush());
  EXPECT_EQ(journal->Read([&] { return journal->packets.size(); }), 1u);
}

}  // namespace
}  // namespace xbiz
