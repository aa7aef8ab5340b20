/*
 * Drives a loop that waits for descriptor input and posted tasks at once, on systems other than
 * Windows. The fixture makes a socket pair and gives the loop a thread of its own; a test writes
 * to one end while a Reader watches the other, and all control goes through the loop's proxy.
 * Input is read on the loop thread, which updates counters under the Reader's mutex and wakes the
 * test waiting on its condition variable. Tear-down has to stop the loop and join its thread
 * before it closes the sockets.
 */
#include "base/message_loop/message_pump_descriptor.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/at_exit.h"
#include "base/callback/bind.h"
#include "base/message_loop/message_loop_proxy.h"

namespace xbase {
namespace {

// Limits the waits, so a lost wake-up fails a test and does not hang it.
constexpr auto kWait = std::chrono::seconds(10);

// Reads what its socket has on the loop's thread and counts the calls.
class Reader : public MessagePump::DescriptorWatcher {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  // Has to run as a task on the loop's thread, because it finds the loop through
  // MessageLoop::Current().
  void Watch() { EXPECT_TRUE(MessageLoop::Current()->WatchDescriptor(fd_, this)); }
  void Hit() { ++tasks; }

  // While this returns false the bytes stay unread in the socket, ready for a later look.
  bool WantsInput() override { return wants.load(); }
  void OnInput() override {
    char buffer[64];
    const ssize_t got = read(fd_, buffer, sizeof(buffer));
    // Taken after the read, so it guards just the counters. Notifying with it held means a waiter
    // cannot miss a change between its check and its sleep.
    std::lock_guard<std::mutex> hold(mu);
    if (got > 0) bytes += static_cast<int>(got);
    // Counts calls, including one whose read returned no data.
    ++inputs;
    thread = std::this_thread::get_id();
    if (stop_after_input) MessageLoop::Current()->StopWatchingDescriptor(this);
    cv.notify_all();
  }

  template <typename Predicate>
  bool WaitUntil(Predicate predicate) {
    // The predicate is evaluated with mu held, so it may read bytes and inputs directly.
    std::unique_lock<std::mutex> hold(mu);
    return cv.wait_for(hold, kWait, predicate);
  }

  std::atomic<bool> wants{true};
  std::atomic<int> tasks{0};
  // Not atomic, so it has to be set before the watch is posted.
  bool stop_after_input = false;
  std::mutex mu;
  std::condition_variable cv;
  int bytes = 0;
  int inputs = 0;
  std::thread::id thread;

 private:
  // Private, so a Reader cannot live on the stack or be deleted directly; it goes when its last
  // reference does.
  ~Reader() override = default;
  const int fd_;
};

void QuitLoop(MessageLoop* loop) { loop->Quit(); }

class DescriptorPumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair_));
    reader_ = new Reader(pair_[0]);
    thread_ = std::thread([this] {
      // Created, run and deleted on this one thread, which makes it that thread's current loop.
      MessageLoop* loop = NewDescriptorMessageLoop();
      {
        // The three fields are published together under the lock, so once the waiting thread sees
        // proxy_ set, loop_ and loop_thread_ are valid too.
        std::lock_guard<std::mutex> hold(mu_);
        loop_ = loop;
        proxy_ = loop->proxy();
        loop_thread_ = std::this_thread::get_id();
      }
      cv_.notify_all();
      loop->Run();
      delete loop;
    });
    std::unique_lock<std::mutex> hold(mu_);
    // The predicate covers the case where the loop thread notified before this wait began.
    ASSERT_TRUE(cv_.wait_for(hold, kWait, [this] { return proxy_ != nullptr; }));
  }
  void TearDown() override {
    // Quit is posted, so it runs on the loop's own thread. The join then returns only after the
    // loop is deleted, and no closed descriptor is still being watched.
    proxy_->PostTask(Bind(&QuitLoop, loop_));
    thread_.join();
    close(pair_[0]);
    close(pair_[1]);
  }
  void Send(const char* text) { ASSERT_GT(write(pair_[1], text, strlen(text)), 0); }

  AtExitManager at_exit_;
  int pair_[2] = {-1, -1};
  RefPtr<Reader> reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  MessageLoop* loop_ = nullptr;
  RefPtr<MessageLoopProxy> proxy_;
  std::thread::id loop_thread_;
  std::thread thread_;
};

TEST_F(DescriptorPumpTest, IsADescriptorLoopWhereTheSystemHasTheWait) {
  EXPECT_EQ(kLoopTypeDescriptor, loop_->type());
}

// Input and posted tasks both wake the one wait; input is read on the
// loop's thread, not while the watcher holds it back, and again once a
// post wakes the loop to look.
TEST_F(DescriptorPumpTest, InputAndPostsWakeTheLoopAndHeldInputWaits) {
  ASSERT_TRUE(proxy_->PostTask(Bind(&Reader::Watch, reader_.get())));
  // May arrive before or after the watch begins; the socket buffers it, so it has to be reported
  // either way.
  Send("abc");
  ASSERT_TRUE(reader_->WaitUntil([&] { return reader_->bytes == 3; }));
  EXPECT_EQ(loop_thread_, reader_->thread);

  reader_->wants = false;
  ASSERT_TRUE(proxy_->PostTask(Bind(&Reader::Hit, reader_.get())));
  Send("defg");
  for (int i = 0; i < 100 && reader_->tasks.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(1, reader_->tasks.load());
  // Leaves the loop time to read the held bytes by mistake; the count must still be 3.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard<std::mutex> hold(reader_->mu);
    EXPECT_EQ(3, reader_->bytes);
  }
  reader_->wants = true;
  ASSERT_TRUE(proxy_->PostTask(Bind(&Reader::Hit, reader_.get())));
  // The four held bytes are added to the first three: 3 + 4 = 7.
  ASSERT_TRUE(reader_->WaitUntil([&] { return reader_->bytes == 7; }));
}

// A watcher may end its own watch from inside its call: later input is
// not reported, and the loop goes on running posted work.
TEST_F(DescriptorPumpTest, AWatchEndedFromInsideIsNotCalledAgain) {
  reader_->stop_after_input = true;
  ASSERT_TRUE(proxy_->PostTask(Bind(&Reader::Watch, reader_.get())));
  Send("a");
  ASSERT_TRUE(reader_->WaitUntil([&] { return reader_->inputs == 1; }));
  Send("b");
  // Queued after the second write, so running it shows the loop still serves posts with unread
  // input on the socket.
  ASSERT_TRUE(proxy_->PostTask(Bind(&Reader::Hit, reader_.get())));
  for (int i = 0; i < 1000 && reader_->tasks.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(1, reader_->tasks.load());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::lock_guard<std::mutex> hold(reader_->mu);
  EXPECT_EQ(1, reader_->inputs);
}

// Many threads posting at once: every task runs, none is left behind a
// wake-up that was taken for another.
TEST_F(DescriptorPumpTest, NoPostIsLostAmongConcurrentWakeUps) {
  constexpr int kThreads = 4;
  constexpr int kPosts = 20000;
  std::thread posters[kThreads];
  for (auto& poster : posters) {
    poster = std::thread([this] {
      for (int i = 0; i < kPosts; ++i) proxy_->PostTask(Bind(&Reader::Hit, reader_.get()));
    });
  }
  for (auto& poster : posters) poster.join();
  const auto until = std::chrono::steady_clock::now() + kWait;
  // Polls for up to ten seconds until all 4 * 20000 = 80000 tasks have run; a lost one leaves the
  // total short in the check below.
  while (reader_->tasks.load() < kThreads * kPosts && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(kThreads * kPosts, reader_->tasks.load());
}

}  // namespace
}  // namespace xbase
#endif  // _WIN32
