#ifndef TESTS_BIZ_CHATROOM_CORE_CORE_TEST_SUPPORT_H_
#define TESTS_BIZ_CHATROOM_CORE_CORE_TEST_SUPPORT_H_

// Test doubles of a room core's services and a fixture that runs a real
// core thread without any network.

#include <any>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "base/log/log.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/waitable_event.h"
#include "biz_chatroom/core/core_registry.h"
#include "biz_chatroom/core/ilink_service.h"
#include "biz_chatroom/core/iservice.h"
#include "biz_chatroom/core/vel_core_impl.h"
#include "biz_chatroom/core/vel_task.h"
#include "biz_chatroom/protocol/frame_header.h"
#include "biz_chatroom/service/link/link_service.h"

namespace xbiz {
namespace testing_support {

struct FrameRecord {
  uint8_t sid = 0;
  uint8_t cid = 0;
  uint16_t ser = 0;
  uint16_t res = 0;
  uint8_t flags = 0;
  std::string key;
  std::string body;     // What was left to read in the body.
  std::any request;     // The holder, for waitable answers.
};

inline FrameRecord Record(const LinkFrame& f, const xbase::Unpack* body, const std::any* request) {
  FrameRecord r;
  r.sid = f.sid;
  r.cid = f.cid;
  r.ser = f.ser;
  r.res = f.res;
  r.flags = f.flags;
  r.key = f.key;
  if (body != nullptr) r.body.assign(body->data(), body->size());
  if (request != nullptr) r.request = *request;
  return r;
}

// What a test double saw, shared with the test (the double itself is
// released by the core). Every member is guarded by `mutex`.
struct Journal {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<FrameRecord> sent;        // Link service: frames handed to Send.
  std::vector<FrameRecord> packets;     // OnPacket.
  std::vector<FrameRecord> waitables;   // OnWaitablePacket.
  std::vector<bool> link_results;       // Link service: OnLinkConnected.
  int registered = 0;
  int unregistered = 0;
  int released = 0;
  int disconnects = 0;                  // Link service: Disconnect.
  int shutdowns = 0;
  int closes = 0;
  ILinkSocketCallback* socket_callback = nullptr;

  template <typename F>
  void Change(F f) {
    {
      std::lock_guard<std::mutex> hold(mutex);
      f();
    }
    changed.notify_all();
  }
  // Waits (real time, bounded) until `done` holds.
  template <typename F>
  bool WaitFor(F done, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), done);
  }
  template <typename F>
  auto Read(F f) {
    std::lock_guard<std::mutex> hold(mutex);
    return f();
  }
};

// A service of any id that records what reaches it.
class FakeService : public IService {
 public:
  FakeService(uint8_t service_id, std::shared_ptr<Journal> journal)
      : IService(service_id), journal_(journal) {}

  bool OnRegistered() override {
    journal_->Change([&] { ++journal_->registered; });
    return registered_result;
  }
  void OnUnregistered() override {
    journal_->Change([&] { ++journal_->unregistered; });
  }
  int32_t OnPacket(LinkFrame& frame, xbase::Unpack& body) override {
    if (throw_on_packet) throw std::runtime_error("bad body");
    journal_->Change([&] { journal_->packets.push_back(Record(frame, &body, nullptr)); });
    return 0;
  }
  bool OnWaitablePacket(LinkFrame& frame, xbase::Unpack& body, std::any& request) override {
    if (throws_on_waitable > 0) {
      --throws_on_waitable;
      request.reset();  // Whatever it did to the holder before it failed.
      throw std::runtime_error("bad answer");
    }
    journal_->Change([&] { journal_->waitables.push_back(Record(frame, &body, &request)); });
    return consume_answers;
  }
  void Release() override {
    journal_->Change([&] { ++journal_->released; });
    delete this;
  }

  int throws_on_waitable = 0;  // The next this many answers throw.
  bool registered_result = true;
  bool consume_answers = true;
  bool throw_on_packet = false;

 private:
  std::shared_ptr<Journal> journal_;
};

// A link service without a socket: records sends and link events.
class FakeLinkService : public ILinkService {
 public:
  explicit FakeLinkService(std::shared_ptr<Journal> journal) : journal_(journal) {}

  bool OnRegistered() override { return true; }
  void OnUnregistered() override {
    journal_->Change([&] { ++journal_->unregistered; });
  }
  int32_t OnPacket(LinkFrame& frame, xbase::Unpack& body) override {
    journal_->Change([&] { journal_->packets.push_back(Record(frame, &body, nullptr)); });
    return 0;
  }
  bool OnWaitablePacket(LinkFrame&, xbase::Unpack&, std::any&) override { return false; }
  void Release() override {
    journal_->Change([&] { ++journal_->released; });
    delete this;
  }

  void Ping() override {}
  void SendPing() override {}
  void MarkKeyRequestSent() override {}
  void CreateSocket(int64_t) override {}
  bool Disconnect() override {
    journal_->Change([&] { ++journal_->disconnects; });
    return false;
  }
  bool Connect(const std::string&, uint16_t) override { return true; }
  void Shutdown() override {
    journal_->Change([&] { ++journal_->shutdowns; });
  }
  bool CloseLink() override {
    journal_->Change([&] { ++journal_->closes; });
    return true;
  }
  bool Send(LinkFrame& frame, xbase::Marshallable& body) override {
    xbase::Buffer buffer;
    xbase::Pack pack(buffer);
    body.marshal(pack);
    xbase::Unpack packed(pack.data(), pack.size());
    journal_->Change([&] { journal_->sent.push_back(Record(frame, &packed, nullptr)); });
    return true;
  }
  void SetSocketCallback(ILinkSocketCallback* callback) override {
    journal_->Change([&] { journal_->socket_callback = callback; });
  }
  void ClearSocketCallback() override {
    journal_->Change([&] { journal_->socket_callback = nullptr; });
  }
  ILinkSocketCallback* GetSocketCallback() override {
    return journal_->Read([&] { return journal_->socket_callback; });
  }
  void OnLinkConnected(bool ok) override {
    journal_->Change([&] { journal_->link_results.push_back(ok); });
  }

 private:
  std::shared_ptr<Journal> journal_;
};

// Collects the log lines written while it lives (every level). The log
// writes to one unlinked temporary file per process, kept open.
class LogCapture {
 public:
  LogCapture() : start_(lseek(Descriptor(), 0, SEEK_END)) {
    xbase::GetLog()->SetDescriptor(Descriptor());
    xbase::GetLog()->SetLevel(xbase::kLogTrace);
  }
  ~LogCapture() { xbase::GetLog()->SetLevel(0); }

  std::string Text() const {
    std::string text;
    char buffer[4096];
    off_t at = start_;
    for (;;) {
      ssize_t n = pread(Descriptor(), buffer, sizeof(buffer), at);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
      at += n;
    }
    return text;
  }
  int Count(const std::string& needle) const {
    const std::string text = Text();
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++count;
    }
    return count;
  }
  bool Contains(const std::string& needle) const { return Count(needle) > 0; }

 private:
  static int Descriptor() {
    static int fd = [] {
      char path[] = "/tmp/vel_core_log_XXXXXX";
      int made = mkstemp(path);
      if (made >= 0) unlink(path);
      return made;
    }();
    return fd;
  }

  off_t start_;
};

// A core task made of a function.
class FunctionTask : public VelTask {
 public:
  explicit FunctionTask(std::function<void()> f) : f_(std::move(f)) {}
  void Run() override { f_(); }

 private:
  std::function<void()> f_;
};

// A real core (thread and registry entry) whose link service is a fake.
class CoreHarness {
 public:
  // `fake_link` false: the core makes the real link service.
  explicit CoreHarness(int64_t room_id, int32_t core_id, bool fake_link = true)
      : link_journal(std::make_shared<Journal>()), room_id_(room_id) {
    std::shared_ptr<Journal> journal = link_journal;
    if (fake_link) {
      VelCore_Impl::SetLinkServiceFactory([journal] { return new FakeLinkService(journal); });
    } else {
      VelCore_Impl::SetLinkServiceFactory([] { return new xbiz::LinkService(); });
    }
    core = new VelCore_Impl(core_id);
    core->SetRoomId(room_id);
    CoreRegistry::Register(room_id, core);
    core->Start();
  }
  ~CoreHarness() {
    if (core) {
      core->Destroy();
      CoreRegistry::Unregister(room_id_);
      core.reset();
    }
    VelCore_Impl::SetLinkServiceFactory(nullptr);
  }

  // Runs `f` on the core thread and waits for it (real time, bounded).
  // False when it did not run.
  bool RunOnCore(std::function<void()> f) {
    struct Done {
      std::mutex mutex;
      std::condition_variable cv;
      bool done = false;
    };
    auto state = std::make_shared<Done>();
    core->PostTask(new FunctionTask([state, f] {
      f();
      {
        std::lock_guard<std::mutex> hold(state->mutex);
        state->done = true;
      }
      state->cv.notify_all();
    }));
    std::unique_lock<std::mutex> hold(state->mutex);
    return state->cv.wait_for(hold, std::chrono::seconds(10), [&] { return state->done; });
  }
  // Waits until every task posted so far has run.
  bool Flush() {
    return RunOnCore([] {});
  }

  std::shared_ptr<Journal> link_journal;
  xbase::RefPtr<VelCore_Impl> core;

 private:
  int64_t room_id_;
};

}  // namespace testing_support
}  // namespace xbiz

#endif  // TESTS_BIZ_CHATROOM_CORE_CORE_TEST_SUPPORT_H_
