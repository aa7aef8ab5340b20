// The test fixture's Windows side: the reference server (a Unix program)
// runs beside the Wine test process, with its control channel on a port.
#include "biz_chatroom/service/service_fixture.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/callback/bind.h"
#include "base/log/log.h"
#include "base/threading/thread_manager.h"
#include "biz/network/tnet_transport.h"
#include "biz_chatroom/core/core_registry.h"
#include "biz_chatroom/core/rsa_config.h"
#include "biz_chatroom/protocol/protocol_ids.h"

namespace svctest {

namespace {

// The reference server is the build machine's own program (a Unix path:
// VEL_LINK_SERVER, else the one the build was configured with); Wine starts
// it as a Unix process.
std::string LinkServerPath() {
  const char* set = std::getenv("VEL_LINK_SERVER");
  // A variable that is set but empty counts as not set, so the configured path is used.
  if (set != nullptr && *set != '\0') return set;
  return VEL_WIN_LINK_SERVER;
}

// Wine's mapping from a Windows path to the Unix one; empty outside Wine.
std::string UnixPath(const std::string& windows_path) {
  using Function = char*(CDECL*)(LPCWSTR);
  // Looked up once, on the first call, and kept. Only Wine's kernel32 exports this function, so
  // elsewhere the pointer is null, the path comes back empty and LinkServer::Start gives up.
  static Function to_unix = reinterpret_cast<Function>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (to_unix == nullptr) return "";
  // Each byte becomes one wide character, which is exact for ASCII paths.
  std::wstring wide(windows_path.begin(), windows_path.end());
  char* unix_name = to_unix(wide.c_str());
  if (unix_name == nullptr) return "";
  std::string result = unix_name;
  // Wine allocates the name on the process heap and leaves it to the caller, so it is copied first
  // and then freed here.
  HeapFree(GetProcessHeap(), 0, unix_name);
  return result;
}

// Runs a Unix command line through Wine; false when it cannot start.
bool RunUnix(const std::string& script) {
  // The script is placed between double quotes as the one argument of sh -c, so it must not
  // contain double quotes itself.
  std::string line = "/bin/sh -c \"" + script + "\"";
  std::wstring wide(line.begin(), line.end());
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  // CreateProcessW may write into its command line, so it gets the string's own buffer and not a
  // constant.
  if (!CreateProcessW(nullptr, &wide[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return false;
  }
  // Closing the handles does not end the process. True means just that the launch worked: the
  // server is followed from here on through its pid file and its output file.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

// Relies on Wine's Z: drive standing for the Unix root: process 1234 is alive as long as
// Z:\proc\1234 exists.
bool ProcessAlive(int pid) {
  return GetFileAttributesA(("Z:\\proc\\" + std::to_string(pid)).c_str()) !=
         INVALID_FILE_ATTRIBUTES;
}

// The one global object starts Winsock before main and ends it at exit, so the socket calls below
// need no start-up of their own. Winsock counts start-ups, so other pairs in the process do not
// disturb this one.
struct WinsockUp {
  WinsockUp() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~WinsockUp() { WSACleanup(); }
} g_winsock_up;

// Uses the steady clock, so a change of the system time cannot shorten or stretch the deadlines
// built on it.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Gives each Room in the process its own core id. RunOnCore finds a core's thread by this id, so
// two rooms must not share one.
std::atomic<int32_t> g_next_core_id{1};

}  // namespace

// --- TempDir ------------------------------------------------------------------

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vel_services_XXXXXX").string();
  char* made = mkdtemp(&pattern[0]);
  // An empty path_ marks a failed creation, and the destructor then removes nothing.
  path_ = made != nullptr ? made : "";
  // Existing values are overwritten, so each new TempDir takes over the whole process environment.
  // Create it before the code that looks up its data folders.
  setenv("HOME", path_.c_str(), 1);
  setenv("XDG_DATA_HOME", (path_ + "/data").c_str(), 1);
  setenv("VEL_CHATROOM_COMMON_DATA_DIR", (path_ + "/common").c_str(), 1);
  std::filesystem::create_directories(path_ + "/data");
  std::filesystem::create_directories(path_ + "/common");
}

TempDir::~TempDir() {
  // With an error code remove_all does not throw for file system errors, which would end the
  // program in a destructor. A file that is still open may stay behind.
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

// --- LogCapture ---------------------------------------------------------------

LogCapture::LogCapture(const std::string& dir) : path_(dir + "/capture.log") {
  // Truncation drops an earlier capture in the same folder, append mode puts each write at the
  // end, and binary mode keeps line ends as written.
  fd_ = _open(path_.c_str(), _O_CREAT | _O_WRONLY | _O_TRUNC | _O_APPEND | _O_BINARY, 0600);
  xbase::LogInterface* log = xbase::GetLog();
  log->SetDescriptor(fd_);
  log->SetLevel(xbase::kLogTrace);
}

LogCapture::~LogCapture() {
  // The logger is silenced and detached before the file is closed, so it is not left holding a
  // closed descriptor.
  xbase::GetLog()->SetLevel(0);
  xbase::GetLog()->SetDescriptor(-1);
  if (fd_ >= 0) _close(fd_);
}

// Reads the whole file again on each call, so the result is what has been logged up to now. It is
// empty when the file cannot be opened.
std::string LogCapture::Text() const {
  std::ifstream in(path_);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

size_t LogCapture::Count(const std::string& text) const {
  const std::string all = Text();
  size_t count = 0;
  // The search goes on one character after each hit, so overlapping hits count: "aa" is found
  // twice in "aaa".
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
  return count;
}

bool LogCapture::WaitFor(const std::string& text) const {
  const int64_t deadline =
      NowMs() + std::chrono::duration_cast<std::chrono::milliseconds>(kEventWait).count();
  // The text is looked for before the deadline is checked, so a line logged before the call is
  // found at once.
  while (!Contains(text)) {
    if (NowMs() > deadline) return false;
    usleep(5000);
  }
  return true;
}

// --- LinkServer ---------------------------------------------------------------

LinkServer::~LinkServer() { Stop(); }

// The server writes its port lines to a file; its control channel is a
// loopback port (in_fd_ holds that socket), and pid_ is its Unix process id.
bool LinkServer::Start(const std::string& dir, const std::vector<std::string>& extra_args) {
  log_path_ = dir + "/wire.jsonl";
  std::string unix_dir = UnixPath(dir);
  std::string server = LinkServerPath();
  if (unix_dir.empty() || server.empty()) return false;
  out_fd_ = 0;  // Start-up: out_fd_ is the read offset in the output file.
  // The shell writes its own process id and then exec replaces it with the server, which keeps
  // that id. Port 0 lets the system choose a free port, so the real number has to be read from the
  // output.
  std::string script = "echo $$ > " + unix_dir + "/server.pid; exec " + server +
                       " --host 127.0.0.1 --port 0 --log " + unix_dir +
                       "/wire.jsonl --control 0 --quiet";
  // Arguments are added without quoting, so the shell splits them at blanks and expands special
  // characters.
  for (const std::string& arg : extra_args) script += " " + arg;
  script += " > " + unix_dir + "/server.out 2>&1";
  if (!RunUnix(script)) return false;
  std::string line;
  uint16_t control_port = 0;
  // The two lines may come in either order, and others are skipped. Each call has its own limit of
  // 10 seconds. The test is for a prefix, so "control-port 7001" is not taken for a "port " line.
  while (ReadLine(&line, 10000)) {
    if (line.rfind("port ", 0) == 0) port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
    if (line.rfind("control-port ", 0) == 0)
      control_port = static_cast<uint16_t>(std::stoi(line.substr(13)));
    if (port_ != 0 && control_port != 0) break;
  }
  // Read before the ports are checked, so that Stop can still end a server whose start-up failed
  // here.
  std::ifstream pid_file(dir + "/server.pid");
  pid_file >> pid_;
  if (port_ == 0 || control_port == 0) return false;
  SOCKET control = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(control_port);
  if (connect(control, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    closesocket(control);
    return false;
  }
  // The handle is kept as an int and cast back to SOCKET at each use. A value of 0 or more means
  // connected.
  in_fd_ = static_cast<int>(control);
  out_fd_ = -1;  // From now on lines come from the control socket.
  // Drops what is left of the start-up output, so the first Control call does not take such a line
  // for its reply.
  pending_.clear();
  return true;
}

// Both sources, the output file during start-up and the control socket afterwards, feed pending_,
// and lines are cut from its front. With "ok\nne" pending, the call returns "ok" and keeps "ne"
// until the rest arrives.
bool LinkServer::ReadLine(std::string* line, int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      *line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return true;
    }
    int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    if (out_fd_ >= 0) {
      // Start-up: the server's output file, read as it grows.
      std::string out_path = log_path_.substr(0, log_path_.rfind('/')) + "/server.out";
      std::ifstream out(out_path, std::ios::binary);
      std::string all((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
      // out_fd_ is an offset here: at 20 with a file of 35 bytes, the last 15 are appended and it
      // moves to 35. When nothing is new, a short sleep avoids a busy loop.
      if (all.size() > static_cast<size_t>(out_fd_)) {
        pending_.append(all, static_cast<size_t>(out_fd_), std::string::npos);
        out_fd_ = static_cast<int>(all.size());
      } else {
        Sleep(10);
      }
      continue;
    }
    SOCKET control = static_cast<SOCKET>(in_fd_);
    WSAPOLLFD p{control, POLLRDNORM, 0};
    // Waits just for the time that is left, so data arriving in small pieces cannot extend the
    // limit. Timeout and error both return false.
    if (WSAPoll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buffer[4096];
    int n = recv(control, buffer, sizeof(buffer), 0);
    // Zero means that the server closed the connection and a negative value an error. An
    // unfinished line stays in pending_.
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

// Sends one command and takes the next line as its reply, so commands have to be used one at a
// time. An empty result means not connected, not fully sent or no reply within 10 seconds.
std::string LinkServer::Control(const std::string& command) {
  std::string text = command + "\n";
  if (in_fd_ < 0 ||
      send(static_cast<SOCKET>(in_fd_), text.data(), static_cast<int>(text.size()), 0) !=
          static_cast<int>(text.size())) {
    return "";
  }
  std::string line;
  return ReadLine(&line, 10000) ? line : "";
}

std::vector<Json::Value> LinkServer::WireLog() const {
  std::vector<Json::Value> entries;
  std::ifstream in(log_path_);
  std::string line;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  while (std::getline(in, line)) {
    Json::Value value;
    std::string errors;
    // A line that does not parse, such as one the server is still writing, is left out. The next
    // call reads the file afresh and can pick it up.
    if (reader->parse(line.data(), line.data() + line.size(), &value, &errors)) {
      entries.push_back(value);
    }
  }
  return entries;
}

std::vector<Json::Value> LinkServer::Frames(const std::string& dir, int sid, int cid) const {
  std::vector<Json::Value> frames;
  for (const Json::Value& entry : WireLog()) {
    // A missing sid or cid reads as -1, so such entries do not match ordinary ids.
    if (entry.get("dir", "").asString() == dir && entry.get("sid", -1).asInt() == sid &&
        entry.get("cid", -1).asInt() == cid) {
      frames.push_back(entry);
    }
  }
  return frames;
}

bool LinkServer::WaitFrames(const std::string& dir, int sid, int cid, size_t count) const {
  const int64_t deadline =
      NowMs() + std::chrono::duration_cast<std::chrono::milliseconds>(kEventWait).count();
  while (NowMs() < deadline) {
    // Counts frames from the start of the log, not from the call. To wait for one more after 3
    // have been seen, pass 4.
    if (Frames(dir, sid, cid).size() >= count) return true;
    usleep(10000);
  }
  return false;
}

// Asks the server to quit, gives it 5 seconds and then kills it. Both fields are reset to -1, so
// the destructor can call this again after an explicit Stop.
void LinkServer::Stop() {
  if (in_fd_ >= 0) {
    std::string quit = "quit\n";
    send(static_cast<SOCKET>(in_fd_), quit.data(), static_cast<int>(quit.size()), 0);
    closesocket(static_cast<SOCKET>(in_fd_));
    in_fd_ = -1;
  }
  // Separate from the socket part, because a failed Start can leave a running process without a
  // control connection.
  if (pid_ > 0) {
    const int64_t deadline = NowMs() + 5000;
    while (ProcessAlive(pid_)) {
      if (NowMs() > deadline) {
        RunUnix("kill -9 " + std::to_string(pid_));
        break;
      }
      Sleep(5);
    }
    pid_ = -1;
  }
}

// Binding to port 0 makes the system pick a free port, which is read back and released. Nothing
// listens on it then, but it is not reserved either, so use it soon.
uint16_t ClosedPort() {
  SOCKET fd = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  int length = sizeof(address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  closesocket(fd);
  return ntohs(address.sin_port);
}

// --- Recorder -----------------------------------------------------------------

void Recorder::Add(const ServiceEvent& event) {
  {
    std::lock_guard<std::mutex> hold(mu_);
    events_.push_back(event);
  }
  cv_.notify_all();
}

// Returns a copy, so callers can walk through it while callbacks go on adding events.
std::vector<ServiceEvent> Recorder::Events() {
  std::lock_guard<std::mutex> hold(mu_);
  return events_;
}

std::vector<ServiceEvent> Recorder::Of(ServiceEvent::Kind kind) {
  std::vector<ServiceEvent> found;
  for (const ServiceEvent& event : Events()) {
    if (event.kind == kind) found.push_back(event);
  }
  return found;
}

bool Recorder::WaitFor(ServiceEvent::Kind kind,
                       const std::function<bool(const ServiceEvent&)>& match, ServiceEvent* found,
                       std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> hold(mu_);
  // Searches everything recorded so far, so an event that came before the call also matches, and
  // the oldest match is returned. The match function runs with mu_ held and must not call back
  // into this recorder.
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

bool Recorder::WaitCount(ServiceEvent::Kind kind, size_t count, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> hold(mu_);
  // Counts from the recorder's creation and accepts more than asked for, so earlier events of this
  // kind are included.
  return cv_.wait_for(hold, wait, [&] {
    size_t n = 0;
    for (const ServiceEvent& event : events_) n += event.kind == kind ? 1 : 0;
    return n >= count;
  });
}

namespace {

// Turns the result of an operation into one flat event by trying the parameter types in turn. The
// shared code and room id are taken first, apart from the chain. has_callback notes whether the
// parameter still carries its callback.
ServiceEvent OperationEvent(xbiz::IAsynCallbackParam* param) {
  ServiceEvent event{ServiceEvent::kOperation};
  if (auto* base = dynamic_cast<xbiz::ChatRoomCallbackBaseParam*>(param)) {
    event.code = base->error_code;
    event.room_id = base->room_id;
  }
  if (auto* p = dynamic_cast<xbiz::GetMembersParam*>(param)) {
    event.operation = "members";
    event.list = p->members;
    event.has_callback = !p->callback.is_null();
  } else if (auto* p = dynamic_cast<xbiz::GetMsgHistoryParam*>(param)) {
    event.operation = "history";
    event.list = p->msgs;
    event.has_callback = !p->callback.is_null();
  } else if (auto* p = dynamic_cast<xbiz::SetMemberAttributeParam*>(param)) {
    event.operation = "attribute";
    event.first = p->member;
    event.has_callback = !p->callback.is_null();
  } else if (auto* p = dynamic_cast<xbiz::CloseChatRoomParam*>(param)) {
    event.operation = "close";
    event.has_callback = !p->callback.is_null();
  } else if (auto* p = dynamic_cast<xbiz::GetChatRoomInfoParam*>(param)) {
    event.operation = "info";
    event.first = p->room_info;
    event.has_callback = !p->callback.is_null();
  } else if (auto* p = dynamic_cast<xbiz::KickChatRoomMemberParam*>(param)) {
    event.operation = "kick";
    event.has_callback = !p->callback.is_null();
  } else if (auto* p = dynamic_cast<xbiz::TempMuteParam*>(param)) {
    event.operation = "mute";
    event.account_id = p->account_id;
    event.duration = p->duration;
    event.need_notify = p->need_notify;
    event.notify_ext = p->notify_ext;
    event.has_callback = !p->callback.is_null();
  }
  return event;
}

}  // namespace

// The callback holds a plain pointer to this recorder, which therefore has to outlive the
// operations it is passed to.
AsynCallback Recorder::Handler() {
  return xbase::Bind([this](xbiz::IAsynCallbackParam* param) { Add(OperationEvent(param)); });
}

// --- Room ---------------------------------------------------------------------

Room::Room(int64_t room_id) : room_id_(room_id) {
  core_ = new VelCore_Impl(g_next_core_id.fetch_add(1));
  core_->SetRoomId(room_id);
  xbiz::CoreRegistry::Register(room_id, core_);
  core_->Start();
  chatroom_ = new ChatRoomService();
  notify_ = new NotifyService();
  core_->RegisterService(chatroom_);
  core_->RegisterService(notify_);

  // The callbacks capture this pointer and not the Room. It stays valid because recorder_ is a
  // member and the destructor destroys the core before the members go.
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

Room::~Room() {
  core_->Destroy();
  // Needs the core's address, so it comes before the reset that clears core_.
  xbiz::CoreRegistry::UnregisterIf(room_id_, core_.get());
  core_.reset();
}

void Room::Init(const std::list<std::string>& links, const std::string& account,
                uint64_t server_room, const std::string& key_1000) {
  // The account and the server room come from the caller, and the other fields are fixed texts.
  // The server room goes into the login data, while the services are initialised with the local
  // room_id_.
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

bool Room::Enter(const std::list<std::string>& links, const std::string& account,
                 uint64_t server_room) {
  Init(links, account, server_room);
  chatroom_->PostLogin();
  ServiceEvent entered;
  // Waits for step 5 with whatever code, so a refused login returns false at once instead of after
  // the timeout. Recorded events are kept, so use one login per Room: a second call would find the
  // first one's event.
  if (!recorder_.WaitFor(
          ServiceEvent::kEnter, [](const ServiceEvent& e) { return e.step == 5; }, &entered)) {
    return false;
  }
  if (entered.code != xbiz::kFrameResultOk) return false;
  // The chatroom layer's part: a 200 answer logs the room in.
  core_->SetLoginState(xbiz::kLoginStateLogined);
  return true;
}

// Posts the task to the core's own thread and blocks until it has run. Do not call it from that
// thread, which would then be waiting for itself.
void Room::RunOnCore(const std::function<void()>& task) {
  struct Done {
    std::mutex mu;  // Guards done.
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the posted task, because a timed-out wait returns while the task may still run
  // later. The task is copied for the same reason, but what it captures by reference must live
  // long enough too.
  auto state = std::make_shared<Done>();
  std::function<void()> run = task;
  bool posted = xbase::ThreadManager::PostTask(
      xbase::kCoreThreadIdentifierBase + core_->GetCoreId(), xbase::Bind([state, run] {
        run();
        std::lock_guard<std::mutex> hold(state->mu);
        state->done = true;
        state->cv.notify_all();
      }));
  // On failure ASSERT_TRUE records the error and returns from this function alone. The calling
  // test goes on unless it checks for that.
  ASSERT_TRUE(posted);
  std::unique_lock<std::mutex> hold(state->mu);
  // The flag covers a task that finishes before the wait begins, when its notification would
  // otherwise be missed.
  ASSERT_TRUE(state->cv.wait_for(hold, kEventWait, [&] { return state->done; }));
}

// --- ServiceTest --------------------------------------------------------------

ServiceTest::ServiceTest() {
  // Starts the network layer for each test, paired with the clean-up in the destructor. The test
  // key is set here so that it is in place before a test body enters a room.
  xbiz::tinynet::tnet_startup();
  xbiz::RSAConfig::GetInstance()->SetEnterKey(VEL_RSA_TEST_MODULUS, 0);
}

ServiceTest::~ServiceTest() { xbiz::tinynet::tnet_cleanup(); }

}  // namespace svctest
