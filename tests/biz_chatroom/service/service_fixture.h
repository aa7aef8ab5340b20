#ifndef TESTS_BIZ_CHATROOM_SERVICE_SERVICE_FIXTURE_H_
#define TESTS_BIZ_CHATROOM_SERVICE_SERVICE_FIXTURE_H_

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/at_exit.h"
#include "base/memory/ref_ptr.h"
#include "biz_chatroom/core/vel_core_impl.h"
#include "biz_chatroom/protocol/callback_params.h"
#include "biz_chatroom/service/chatroom/chatroom_service.h"
#include "biz_chatroom/service/notify/notify_service.h"
#include "support/link_server_process.h"

namespace svctest {

using xbiz::AsynCallback;
using xbiz::ChatRoomService;
using xbiz::NotifyService;
using xbiz::Property;
using xbiz::PropertyList;
using xbiz::VelCore_Impl;

using testsupport::FreePort;
using testsupport::kEventWait;
using testsupport::LinkServer;
using testsupport::TempDir;

// Sends the process log to a file in `dir` at the most detailed level.
class LogCapture {
 public:
  explicit LogCapture(const std::string& dir);
  ~LogCapture();
  std::string Text() const;
  bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }
  size_t Count(const std::string& text) const;
  // Waits until the log holds `text`.
  bool WaitFor(const std::string& text) const;

 private:
  std::string path_;
  int fd_ = -1;
};

// What the chatroom service reported, in order, with copies of the records.
struct ServiceEvent {
  enum Kind { kEnter, kExit, kAck, kReceive, kOperation };
  explicit ServiceEvent(Kind k = kEnter) : kind(k) {}

  Kind kind;
  int32_t code = 0;
  int32_t step = 0;        // enter
  int32_t reason = 0;      // exit
  uint16_t ser = 0;        // ack
  Property first;          // enter room_info, ack/receive msg, member, room info
  Property second;         // enter my_info
  PropertyList list;       // members, messages
  std::string operation;   // the parameter record's kind for operations
  int64_t duration = 0;    // temporary mute
  std::string account_id;  // temporary mute
  bool need_notify = false;
  std::string notify_ext;
  bool has_callback = false;  // the result callback came back in the record
  int64_t room_id = 0;
};

class Recorder {
 public:
  void Add(const ServiceEvent& event);
  std::vector<ServiceEvent> Events();
  std::vector<ServiceEvent> Of(ServiceEvent::Kind kind);
  // Waits for an event of `kind` matching `match` (any when empty); the
  // first such event.
  bool WaitFor(ServiceEvent::Kind kind, const std::function<bool(const ServiceEvent&)>& match,
               ServiceEvent* found = nullptr,
               std::chrono::milliseconds wait = std::chrono::duration_cast<std::chrono::milliseconds>(kEventWait));
  bool WaitCount(ServiceEvent::Kind kind, size_t count,
                 std::chrono::milliseconds wait = std::chrono::duration_cast<std::chrono::milliseconds>(kEventWait));
  // The handler an operation passes; records a kOperation event.
  AsynCallback Handler();

 private:
  std::mutex mu_;  // Guards events_.
  std::condition_variable cv_;
  std::vector<ServiceEvent> events_;
};

// One room: a running core with its chatroom and notify services, whose
// four result callbacks feed `recorder`. Destroyed cleanly.
class Room {
 public:
  explicit Room(int64_t room_id);
  ~Room();

  // Init with the login map for `account` in server room `server_room`.
  void Init(const std::list<std::string>& links, const std::string& account,
            uint64_t server_room = 42, const std::string& key_1000 = "extra-1000");
  // Init, PostLogin and wait for the step-5 report; true on code 200.
  bool Enter(const std::list<std::string>& links, const std::string& account,
             uint64_t server_room = 42);
  // Runs `task` on the core thread and waits for it.
  void RunOnCore(const std::function<void()>& task);
  // Waits until everything posted to the core thread before has run.
  void Sync() { RunOnCore([] {}); }

  int64_t room_id() const { return room_id_; }
  VelCore_Impl* core() { return core_.get(); }
  ChatRoomService* chatroom() { return chatroom_; }
  NotifyService* notify() { return notify_; }
  Recorder& recorder() { return recorder_; }

 private:
  int64_t room_id_;
  Recorder recorder_;
  xbase::RefPtr<VelCore_Impl> core_;
  ChatRoomService* chatroom_ = nullptr;  // Owned by the core.
  NotifyService* notify_ = nullptr;      // Owned by the core.
};

// Per test: an at-exit manager, a temporary folder, the test server key.
class ServiceTest : public ::testing::Test {
 protected:
  ServiceTest();
  ~ServiceTest() override;

  xbase::AtExitManager at_exit_;
  TempDir dir_;
};

// A chat message record as the application sends it: a client id, type 0
// and the text as its attachment.
Property Message(const std::string& client_msg_id, const std::string& text = "text");

}  // namespace svctest

#endif  // TESTS_BIZ_CHATROOM_SERVICE_SERVICE_FIXTURE_H_
