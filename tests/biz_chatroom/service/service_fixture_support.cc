/*
 * Runs a real core with its chatroom and notify services inside a test and lets the test thread
 * wait for what they report. A Room starts the core, attaches both services and binds the four
 * result callbacks, each of which copies its parameter record into a ServiceEvent and adds it to
 * the Room's Recorder. Tests block on the Recorder's condition variable, while LogCapture polls a
 * file for text that shows up in the log. ServiceTest sets process-wide state (transport, key
 * folders, enter key, link service factory) and so has to exist before a Room is created.
 */
#include "biz_chatroom/service/service_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "base/callback/bind.h"
#include "base/log/log.h"
#include "base/platform/file_system.h"
#include "base/threading/thread_manager.h"
#include "biz/network/tnet_transport.h"
#include "biz_chatroom/core/core_registry.h"
#include "biz_chatroom/core/rsa_config.h"
#include "biz_chatroom/protocol/protocol_ids.h"
#include "biz_chatroom/service/link/link_service.h"

namespace svctest {

namespace {

// The steady clock keeps the deadlines below unaffected by changes to the wall clock.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Each Room takes the next number, starting at 1. The id also selects the core's thread in
// RunOnCore, so Rooms alive together need different ids.
std::atomic<int32_t> g_next_core_id{1};

}  // namespace

// --- LogCapture ---------------------------------------------------------------

LogCapture::LogCapture(const std::string& dir) : path_(dir + "/capture.log") {
  // O_TRUNC starts the capture empty, and O_APPEND puts each write at the current end of the file.
  fd_ = open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  xbase::LogInterface* log = xbase::GetLog();
  log->SetDescriptor(fd_);
  log->SetLevel(xbase::kLogTrace);
}

// The log lets go of the descriptor before it is closed. In the other order a late log line could
// go to a closed number, or to another file that has since been given that number.
LogCapture::~LogCapture() {
  xbase::GetLog()->SetLevel(0);
  xbase::GetLog()->SetDescriptor(-1);
  if (fd_ >= 0) close(fd_);
}

// Reads the file anew through its own stream, because fd_ is open for writing only. The result is
// a snapshot, and a file that can't be opened gives an empty string.
std::string LogCapture::Text() const {
  std::ifstream in(path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t LogCapture::Count(const std::string& text) const {
  const std::string all = Text();
  size_t count = 0;
  // The search resumes one character after each hit, so overlapping matches count: "aa" is found
  // twice in "aaa".
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
  return count;
}

bool LogCapture::WaitFor(const std::string& text) const {
  const int64_t deadline =
      NowMs() + std::chrono::duration_cast<std::chrono::milliseconds>(kEventWait).count();
  // The log gives no signal to wait on, so the whole file is read again every 5 ms. The text is
  // looked for before the deadline is checked, so text that is already there succeeds at once.
  while (!Contains(text)) {
    if (NowMs() > deadline) return false;
    usleep(5000);
  }
  return true;
}

// --- Recorder -----------------------------------------------------------------

void Recorder::Add(const ServiceEvent& event) {
  {
    // The lock ends with this block, before the notify, so that a woken waiter can take the mutex
    // without first blocking on this thread.
    std::lock_guard<std::mutex> hold(mu_);
    events_.push_back(event);
  }
  cv_.notify_all();
}

// Returns a copy, so the caller can walk the events while callbacks go on adding new ones.
std::vector<ServiceEvent> Recorder::Events() {
  std::lock_guard<std::mutex> hold(mu_);
  return events_;
}

// Filters the copy from Events(), so mu_ is not held during the loop and the events keep the order
// in which they were recorded.
std::vector<ServiceEvent> Recorder::Of(ServiceEvent::Kind kind) {
  std::vector<ServiceEvent> found;
  for (const ServiceEvent& event : Events()) {
    if (event.kind == kind) found.push_back(event);
  }
  return found;
}

// Searches from the first recorded event on each wake-up, so an event that came before the call
// satisfies it at once. Nothing is consumed: the same wait repeated finds the same event. `match`
// runs with mu_ held and must not call back into this Recorder. On a timeout `found` is left
// untouched.
bool Recorder::WaitFor(ServiceEvent::Kind kind,
                       const std::function<bool(const ServiceEvent&)>& match, ServiceEvent* found,
                       std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> hold(mu_);
  return cv_.wait_for(hold, wait, [&] {
    for (const ServiceEvent& event : events_) {
      if (event.kind == kind && (!match || match(event))) {
        if (found != nullptr) *found = event;
        return true;
      }
    }
    return false;
  });
}

// The count covers all events of the kind since the Recorder was created, not those since the
// call, and more than `count` also passes.
bool Recorder::WaitCount(ServiceEvent::Kind kind, size_t count, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> hold(mu_);
  return cv_.wait_for(hold, wait, [&] {
    size_t n = 0;
    for (const ServiceEvent& event : events_) n += event.kind == kind ? 1 : 0;
    return n >= count;
  });
}

namespace {

// Flattens an operation's result record into one event by trying each known record type in turn. A
// record of another type leaves `operation` empty, which a test can tell from the named kinds.
ServiceEvent OperationEvent(xbiz::IAsynCallbackParam* param) {
  ServiceEvent event{ServiceEvent::kOperation};
  // Kept apart from the chain below so that the code and room id are filled in for every record
  // with this base, whichever operation it belongs to.
  if (auto* base = dynamic_cast<xbiz::ChatRoomCallbackBaseParam*>(param)) {
    event.code = base->error_code;
    event.room_id = base->room_id;
  }
  if (auto* members = dynamic_cast<xbiz::GetMembersParam*>(param)) {
    event.operation = "members";
    event.list = members->members;
    event.has_callback = !members->callback.is_null();
  } else if (auto* history = dynamic_cast<xbiz::GetMsgHistoryParam*>(param)) {
    event.operation = "history";
    event.list = history->msgs;
    event.has_callback = !history->callback.is_null();
  } else if (auto* attribute = dynamic_cast<xbiz::SetMemberAttributeParam*>(param)) {
    event.operation = "attribute";
    event.first = attribute->member;
    event.has_callback = !attribute->callback.is_null();
  } else if (auto* close = dynamic_cast<xbiz::CloseChatRoomParam*>(param)) {
    event.operation = "close";
    event.has_callback = !close->callback.is_null();
  } else if (auto* info = dynamic_cast<xbiz::GetChatRoomInfoParam*>(param)) {
    event.operation = "info";
    event.first = info->room_info;
    event.has_callback = !info->callback.is_null();
  } else if (auto* kick = dynamic_cast<xbiz::KickChatRoomMemberParam*>(param)) {
    event.operation = "kick";
    event.has_callback = !kick->callback.is_null();
  } else if (auto* mute = dynamic_cast<xbiz::TempMuteParam*>(param)) {
    event.operation = "mute";
    event.account_id = mute->account_id;
    event.duration = mute->duration;
    event.need_notify = mute->need_notify;
    event.notify_ext = mute->notify_ext;
    event.has_callback = !mute->callback.is_null();
  }
  return event;
}

}  // namespace

// The handler holds a plain pointer to this Recorder, which therefore has to outlive any operation
// it is passed to.
AsynCallback Recorder::Handler() {
  return xbase::Bind([this](xbiz::IAsynCallbackParam* param) { Add(OperationEvent(param)); });
}

// --- Room ---------------------------------------------------------------------

Room::Room(int64_t room_id) : room_id_(room_id) {
  core_ = new VelCore_Impl(g_next_core_id.fetch_add(1));
  core_->SetRoomId(room_id);
  // Entered under the room id before the thread starts; the destructor takes the same entry out
  // again.
  xbiz::CoreRegistry::Register(room_id, core_);
  core_->Start();
  chatroom_ = new ChatRoomService();
  notify_ = new NotifyService();
  core_->RegisterService(chatroom_);
  core_->RegisterService(notify_);

  // The callbacks capture this pointer rather than the Room. recorder_ is declared before core_,
  // so it is still alive when the core is released.
  Recorder* recorder = &recorder_;
  chatroom_->SetEnterCallback(xbase::Bind([recorder](xbiz::IAsynCallbackParam* param) {
    auto* p = dynamic_cast<xbiz::EnterChatRoomParam*>(param);
    ServiceEvent event{ServiceEvent::kEnter};
    event.room_id = p->room_id;
    event.code = p->error_code;
    event.step = p->step;
    event.first = p->room_info;
    event.second = p->my_info;
    recorder->Add(event);
  }));
  chatroom_->SetExitCallback(xbase::Bind([recorder](xbiz::IAsynCallbackParam* param) {
    auto* p = dynamic_cast<xbiz::ExitChatRoomParam*>(param);
    ServiceEvent event{ServiceEvent::kExit};
    event.room_id = p->room_id;
    event.code = p->error_code;
    event.reason = p->exit_reason;
    recorder->Add(event);
  }));
  chatroom_->SetSendAckCallback(xbase::Bind([recorder](xbiz::IAsynCallbackParam* param) {
    auto* p = dynamic_cast<xbiz::SendChatRoomMsgAckParam*>(param);
    ServiceEvent event{ServiceEvent::kAck};
    event.room_id = p->room_id;
    event.code = p->error_code;
    event.ser = p->ser;
    event.first = p->msg;
    recorder->Add(event);
  }));
  chatroom_->SetReceiveCallback(xbase::Bind([recorder](xbiz::IAsynCallbackParam* param) {
    auto* p = dynamic_cast<xbiz::ReceiveChatRoomMsgParam*>(param);
    ServiceEvent event{ServiceEvent::kReceive};
    event.room_id = p->room_id;
    event.code = p->error_code;
    event.first = p->msg;
    recorder->Add(event);
  }));
}

// The core is destroyed first, then its registry entry is removed. The reference is dropped last
// because UnregisterIf needs the pointer to name the core whose entry may go.
Room::~Room() {
  core_->Destroy();
  xbiz::CoreRegistry::UnregisterIf(room_id_, core_.get());
  core_.reset();
}

// Two room numbers are in play: room_id_ names the room to the services in this process, while
// `server_room` travels in the login map. Rooms 1 and 2 can thus both ask for server room 42.
void Room::Init(const std::list<std::string>& links, const std::string& account,
                uint64_t server_room, const std::string& key_1000) {
  Property login;
  login.Put(xbiz::login_tag::kEnter1, "login-1");
  login.Put(xbiz::login_tag::kEnter2, account);
  login.Put(xbiz::login_tag::kEnter3, "token");
  login.Put(xbiz::login_tag::kEnter4, "login-4");
  login.PutUint64(xbiz::login_tag::kEnter5, server_room);
  login.Put(xbiz::login_tag::kEnter26, "login-26");
  chatroom_->Init(room_id_, core_->GetCoreId(), login, links, key_1000);
  notify_->Init(room_id_);
}

// Returns false both when no step-5 report arrives in time and when it carries another code than
// kFrameResultOk. Use it once per Room: the wait also sees earlier events, so the step-5 report of
// a previous login would satisfy it.
bool Room::Enter(const std::list<std::string>& links, const std::string& account,
                 uint64_t server_room) {
  Init(links, account, server_room);
  chatroom_->PostLogin();
  ServiceEvent entered;
  if (!recorder_.WaitFor(
          ServiceEvent::kEnter, [](const ServiceEvent& e) { return e.step == 5; }, &entered)) {
    return false;
  }
  if (entered.code != xbiz::kFrameResultOk) return false;
  // The chatroom layer's part: a 200 answer logs the room in.
  core_->SetLoginState(xbiz::kLoginStateLogined);
  return true;
}

// Must not be called from the core thread itself, since the wait would block the very thread that
// has to run the task. The ASSERT macros return from this function only, so after a failure the
// caller goes on with a fatal failure recorded.
void Room::RunOnCore(const std::function<void()>& task) {
  struct Done {
    std::mutex mu;  // Guards done.
    std::condition_variable cv;
    bool done = false;
  };
  // Shared between this frame and the posted task, so the mutex and flag still exist if the wait
  // times out and the task finishes later.
  auto state = std::make_shared<Done>();
  std::function<void()> run = task;
  bool posted = xbase::ThreadManager::PostTask(
      xbase::kCoreThreadIdentifierBase + core_->GetCoreId(), xbase::Bind([state, run] {
        run();
        std::lock_guard<std::mutex> hold(state->mu);
        state->done = true;
        state->cv.notify_all();
      }));
  ASSERT_TRUE(posted);
  // The flag covers a task that ends before this wait begins: `done` is already true, so the
  // missed notification does no harm.
  std::unique_lock<std::mutex> hold(state->mu);
  ASSERT_TRUE(state->cv.wait_for(hold, kEventWait, [&] { return state->done; }));
}

// --- ServiceTest --------------------------------------------------------------

ServiceTest::ServiceTest() {
  xbiz::tinynet::tnet_startup();
  const std::string data = dir_.path() + "/VEL/";
  // The folder is created before its path is handed to RSAConfig, which is a singleton and keeps
  // the setting for every Room of the test.
  xbase::platform::CreatePrivateDirectoryPath(data);
  xbiz::RSAConfig::GetInstance()->SetFolders(data, "");
  xbiz::RSAConfig::GetInstance()->SetEnterKey(VEL_RSA_TEST_MODULUS, 0);
  // The real link service, as the chatroom layer installs it.
  VelCore_Impl::SetLinkServiceFactory([] { return new xbiz::LinkService(); });
}

// Runs after the test body, when Rooms local to it are gone, and before dir_ and at_exit_ are
// destroyed.
ServiceTest::~ServiceTest() {
  VelCore_Impl::SetLinkServiceFactory(nullptr);
  xbiz::tinynet::tnet_cleanup();
}

Property Message(const std::string& client_msg_id, const std::string& text) {
  Property msg;
  msg.Put(xbiz::msg_tag::kClientMsgId, client_msg_id);
  // The type is stored although it is 0, so the record carries the tag explicitly.
  msg.PutInt(xbiz::msg_tag::kMsgType, 0);
  msg.Put(xbiz::msg_tag::kMsgAttach, text);
  return msg;
}

}  // namespace svctest
