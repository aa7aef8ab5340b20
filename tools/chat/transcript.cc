/*
 * Collects what the library reports through its callbacks, prints it as readable lines and lets
 * other threads wait for it. Each callback packs its arguments into an Event and passes it to
 * Record, which numbers, formats, prints and stores it under one lock and then wakes the threads
 * in WaitFor. Callbacks registered for the whole library receive the transcript as user data;
 * those given to a single query receive a tag instead and find the transcript through a global
 * pointer.
 */
#include "chat/transcript.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>

#include <vel_chatroom/vel_chatroom_result.h>

#include "chat/render.h"

namespace chat {

// These tags serve as user data of a query, as its printed name and as the key RenderQuery
// compares. They have static storage, so the pointer is still good when the answer arrives on
// another thread.
const char kQueryMembers[] = "members";
const char kQueryHistory[] = "history";
const char kQueryAttribute[] = "member attribute";
const char kQueryInfo[] = "room info";
const char kQueryByIds[] = "members by id";
const char kQueryKick[] = "kick";
const char kQueryMute[] = "temporary mute";

namespace {

constexpr char kIndent[] = "      ";
// Linux keeps thread names to 15 characters and a terminator.
constexpr size_t kThreadNameSize = 16;

// 0 is no thread's id, so until MarkMainThread runs no thread is labelled "main".
std::atomic<long> g_main_thread{0};
std::atomic<Transcript*> g_current{nullptr};

// A steady clock keeps the elapsed times right when the system time is changed.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The kernel's thread id, the number that ps and gdb show, rather than the opaque pthread_t.
long CurrentTid() { return static_cast<long>(syscall(SYS_gettid)); }

// Building a std::string from a null pointer is undefined, so null becomes an empty string.
std::string Safe(const char* text) { return text != nullptr ? text : ""; }

// With no default case, a compiler can warn when a new kind has no name here.
const char* KindName(EventKind kind) {
  switch (kind) {
    case EventKind::kEnter: return "enter";
    case EventKind::kExit: return "exit";
    case EventKind::kLinkCondition: return "link condition";
    case EventKind::kSendAck: return "send ack";
    case EventKind::kMessage: return "message";
    case EventKind::kNotification: return "notification";
    case EventKind::kQuery: return "query result";
    case EventKind::kKick: return "kick ack";
  }
  return "event";
}

std::string CodeWithText(int code) {
  return std::to_string(code) + " (" + CodeText(code) + ")";
}

// Removing the const is allowed because RegisterCallbacks passed a non-const `this`.
Transcript* FromUserData(const void* user_data) {
  return static_cast<Transcript*>(const_cast<void*>(user_data));
}

// The registered callbacks; their user_data is the transcript.
void OnEnter(int64_t room_id, int step, int error_code, const char* result, const char* extra,
             const void* user_data) {
  Event e;
  e.kind = EventKind::kEnter;
  e.room = room_id;
  e.step = step;
  e.code = error_code;
  e.result = Safe(result);
  FromUserData(user_data)->Record(std::move(e));
}

void OnExit(int64_t room_id, int error_code, int exit_reason, const char* extra,
            const void* user_data) {
  Event e;
  e.kind = EventKind::kExit;
  e.room = room_id;
  e.code = error_code;
  e.reason = exit_reason;
  FromUserData(user_data)->Record(std::move(e));
}

void OnLinkCondition(int64_t room_id, int condition, const char* extra, const void* user_data) {
  Event e;
  e.kind = EventKind::kLinkCondition;
  e.room = room_id;
  e.condition = condition;
  FromUserData(user_data)->Record(std::move(e));
}

void OnSendAck(int64_t room_id, int error_code, const char* result, const char* extra,
               const void* user_data) {
  Event e;
  e.kind = EventKind::kSendAck;
  e.room = room_id;
  e.code = error_code;
  e.result = Safe(result);
  FromUserData(user_data)->Record(std::move(e));
}

void OnMessage(int64_t room_id, const char* result, const char* extra, const void* user_data) {
  Event e;
  e.kind = EventKind::kMessage;
  e.room = room_id;
  e.result = Safe(result);
  FromUserData(user_data)->Record(std::move(e));
}

void OnNotification(int64_t room_id, const char* result, const char* extra,
                    const void* user_data) {
  Event e;
  e.kind = EventKind::kNotification;
  e.room = room_id;
  e.result = Safe(result);
  FromUserData(user_data)->Record(std::move(e));
}

// The per-call callbacks; their user_data names the export.
void OnQuery(int64_t room_id, int error_code, const char* result, const char* extra,
             const void* user_data) {
  // The user data is taken up by the tag, so the transcript comes from the global pointer; a
  // result that arrives when there is none is dropped.
  Transcript* transcript = Transcript::Current();
  if (transcript == nullptr) return;
  Event e;
  e.kind = EventKind::kQuery;
  e.room = room_id;
  e.code = error_code;
  e.query = Safe(static_cast<const char*>(user_data));
  e.result = Safe(result);
  transcript->Record(std::move(e));
}

// This acknowledgement carries no result text, so raw JSON mode adds nothing to its line.
void OnKickAck(int64_t room_id, int error_code, const char* extra, const void* user_data) {
  Transcript* transcript = Transcript::Current();
  if (transcript == nullptr) return;
  Event e;
  e.kind = EventKind::kKick;
  e.room = room_id;
  e.code = error_code;
  e.query = Safe(static_cast<const char*>(user_data));
  transcript->Record(std::move(e));
}

std::string RenderQuery(const Event& e) {
  Json::Value value;
  ParseJson(e.result, &value);
  // For any code but 200 the printed line ends with the code. On success, a text that does not
  // parse is rendered as a null value, which for a list gives "(none)".
  if (e.code != 200) return "";
  if (e.query == kQueryMembers || e.query == kQueryByIds) {
    return "\n" + RenderMemberList(value, kIndent);
  }
  if (e.query == kQueryHistory) return "\n" + RenderMessageList(value, kIndent);
  if (e.query == kQueryAttribute) return ": " + RenderMember(value);
  if (e.query == kQueryInfo) return ": " + RenderRoomInfo(value);
  if (e.query == kQueryMute) return ": " + RenderMute(value);
  return "";
}

// "a\nb\n" becomes two indented lines with no newline at the end: an indent follows a newline only
// if more text comes after it, and one final newline is dropped.
std::string IndentLines(const std::string& text) {
  std::string out = kIndent;
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '\n' && i + 1 < text.size()) out += kIndent;
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

void MarkMainThread() { g_main_thread.store(CurrentTid()); }

// Gives "main/4120" for the marked thread and, say, "worker/4121" for another with that name; a
// thread whose name cannot be read or is empty becomes "thread/4121". It describes the calling
// thread, so it has to run on the thread in question.
std::string CurrentThreadLabel() {
  long tid = CurrentTid();
  if (tid == g_main_thread.load()) return "main/" + std::to_string(tid);
  char name[kThreadNameSize] = {0};
  if (pthread_getname_np(pthread_self(), name, sizeof(name)) != 0 || name[0] == '\0') {
    std::snprintf(name, sizeof(name), "thread");
  }
  return std::string(name) + "/" + std::to_string(tid);
}

// The latest transcript constructed becomes the one that query results go to, and its start is
// time zero for the printed times.
Transcript::Transcript(FILE* out) : out_(out), start_ms_(NowMs()) { g_current.store(this); }

Transcript::~Transcript() {
  Transcript* self = this;
  // Clears the pointer only if it still names this object, so a newer transcript stays current.
  g_current.compare_exchange_strong(self, nullptr);
}

Transcript* Transcript::Current() { return g_current.load(); }
vel_chatroom_query_fn Transcript::QueryCallback() { return &OnQuery; }
vel_chatroom_ack_fn Transcript::AckCallback() { return &OnKickAck; }

// The library is given `this`, so the transcript must outlive the registration: either
// UnregisterCallbacks or the library's cleanup has to come before its destruction.
void Transcript::RegisterCallbacks() {
  vel_chatroom_reg_enter_cb(nullptr, &OnEnter, this);
  vel_chatroom_reg_exit_cb(nullptr, &OnExit, this);
  vel_chatroom_reg_link_condition_cb(nullptr, &OnLinkCondition, this);
  vel_chatroom_reg_send_msg_arc_cb(nullptr, &OnSendAck, this);
  vel_chatroom_reg_receive_msg_cb(nullptr, &OnMessage, this);
  vel_chatroom_reg_receive_notification_cb(nullptr, &OnNotification, this);
}

void Transcript::UnregisterCallbacks() {
  vel_chatroom_reg_enter_cb(nullptr, nullptr, nullptr);
  vel_chatroom_reg_exit_cb(nullptr, nullptr, nullptr);
  vel_chatroom_reg_link_condition_cb(nullptr, nullptr, nullptr);
  vel_chatroom_reg_send_msg_arc_cb(nullptr, nullptr, nullptr);
  vel_chatroom_reg_receive_msg_cb(nullptr, nullptr, nullptr);
  vel_chatroom_reg_receive_notification_cb(nullptr, nullptr, nullptr);
}

// A second call replaces the label, as when the login names the account after a first label from
// the options.
void Transcript::SetRoomLabel(int64_t room, const std::string& label) {
  std::lock_guard<std::mutex> hold(lock_);
  room_labels_[room] = label;
}

void Transcript::set_raw_json(bool raw) {
  std::lock_guard<std::mutex> hold(lock_);
  raw_json_ = raw;
}

// Takes the lock itself, so code that already holds it, such as Format, reads raw_json_ directly;
// std::mutex cannot be locked twice by one thread.
bool Transcript::raw_json() const {
  std::lock_guard<std::mutex> hold(lock_);
  return raw_json_;
}

std::string Transcript::Elapsed() const {
  char text[32];
  // 12345 ms prints as "  12.345", padded to eight characters so that the columns line up.
  std::snprintf(text, sizeof(text), "%8.3f", static_cast<double>(NowMs() - start_ms_) / 1000.0);
  return text;
}

// The caller holds lock_. Gives "room 7 (bob)" with a label and "room 7" without.
std::string Transcript::RoomLabel(int64_t room) const {
  auto it = room_labels_.find(room);
  std::string label = "room " + std::to_string(room);
  if (it != room_labels_.end()) label += " (" + it->second + ")";
  return label;
}

// Emit calls the sink with this lock held, so once SetSink returns the old sink is no longer
// running and what it refers to may be destroyed. An empty function sends the output back to the
// file.
void Transcript::SetSink(std::function<void(const std::string& line)> sink) {
  std::lock_guard<std::mutex> hold(lock_);
  sink_ = std::move(sink);
}

// The caller holds lock_, which keeps lines from different threads whole. A sink must not call
// back into the transcript, for instance Say, or it would block on that lock.
void Transcript::Emit(const std::string& thread, const std::string& text) {
  char head[64];
  std::snprintf(head, sizeof(head), "%s  %-22s  ", Elapsed().c_str(), thread.c_str());
  if (sink_) {
    sink_(head + text);
    return;
  }
  std::fprintf(out_, "%s%s\n", head, text.c_str());
  // Flushing shows each line at once, also when the output is a pipe or a file.
  std::fflush(out_);
}

// Prints without recording: the text gets no sequence number and WaitFor does not see it.
void Transcript::Say(const std::string& text) {
  std::lock_guard<std::mutex> hold(lock_);
  Emit("", text);
}

// Called by Record with lock_ held, which the reads of the labels and of raw_json_ rely on.
std::string Transcript::Format(const Event& e) const {
  std::ostringstream line;
  line << RoomLabel(e.room) << "  ";
  Json::Value value;
  switch (e.kind) {
    case EventKind::kEnter:
      // Step 1 gives 20000 a meaning of its own: the request is unreadable.
      line << "enter step " << e.step << " (" << EnterStepText(e.step) << "): "
           << (e.step == 1 ? std::to_string(e.code) + " (" +
                                 vel_chatroom_enter_result_text(e.step, e.code) + ")"
                           : CodeWithText(e.code));
      // The room and member details are looked for in a successful login only. isObject comes
      // first because jsoncpp raises an error on a lookup by name in an array or a number.
      if (e.step == 5 && e.code == 200 && ParseJson(e.result, &value) && value.isObject()) {
        line << "\n" << kIndent << RenderRoomInfo(value["room_info"]);
        line << "\n" << kIndent << "me: " << RenderMember(value["my_info"]);
      }
      break;
    case EventKind::kExit:
      line << "exit: " << CodeWithText(e.code) << ", reason " << e.reason << " ("
           << ExitReasonText(e.reason) << ")";
      break;
    case EventKind::kLinkCondition:
      line << "link condition " << e.condition << " (" << LinkConditionText(e.condition) << ")";
      break;
    case EventKind::kSendAck:
      line << "message acknowledged: " << CodeWithText(e.code);
      if (ParseJson(e.result, &value) && value.isObject()) {
        line << ", \"" << value["msg_attach"].asString() << "\"";
      }
      break;
    case EventKind::kMessage:
      ParseJson(e.result, &value);
      line << "message " << RenderMessage(value);
      break;
    case EventKind::kNotification:
      line << "notification: " << e.result;
      break;
    case EventKind::kQuery:
      line << e.query << ": " << CodeWithText(e.code) << RenderQuery(e);
      break;
    case EventKind::kKick:
      line << e.query << ": " << CodeWithText(e.code);
      break;
  }
  if (raw_json_ && !e.result.empty()) line << "\n" << IndentLines(e.result);
  return line.str();
}

void Transcript::Record(Event event) {
  // Taken here because the label belongs to the thread that delivered the callback.
  event.thread = CurrentThreadLabel();
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The third event gets number 3 and sits at index 2; last_seq and WaitFor depend on this
    // offset of one. Numbering, printing and storing share one lock, so the lines appear in
    // sequence order.
    event.seq = static_cast<int64_t>(events_.size()) + 1;
    Emit(event.thread, Format(event));
    thread_kinds_[event.thread].insert(KindName(event.kind));
    thread_rooms_[event.thread].insert(event.room);
    // The move comes last because the lines above still read the event.
    events_.push_back(std::move(event));
  }
  // Notifying after the lock is released spares a woken thread from blocking on it straight away.
  changed_.notify_all();
}

// 0 before the first event. Read it before making a request and pass it to WaitFor as `after`, so
// that an answer arriving in between is not missed.
int64_t Transcript::last_seq() const {
  std::lock_guard<std::mutex> hold(lock_);
  return static_cast<int64_t>(events_.size());
}

// Returns the first event numbered above `after` that `match` accepts, whether already recorded or
// still to come. `match` runs with lock_ held, so it must not call the transcript.
bool Transcript::WaitFor(int64_t after, int timeout_ms,
                         const std::function<bool(const Event&)>& match, Event* found) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> hold(lock_);
  // An event's number is one more than its index, so with `after` 3 the search starts at index 3,
  // the event numbered 4. A negative value searches from the beginning.
  size_t next = after < 0 ? 0 : static_cast<size_t>(after);
  for (;;) {
    for (; next < events_.size(); ++next) {
      if (match(events_[next])) {
        // Copied under the lock, since a later push_back may move the stored events.
        if (found != nullptr) *found = events_[next];
        return true;
      }
    }
    // Releases the lock while it sleeps. The deadline was fixed at the start, so wakeups for other
    // events do not lengthen the wait, and `next` keeps its place so that no event is tested
    // twice.
    if (changed_.wait_until(hold, deadline) == std::cv_status::timeout) {
      // An event may have been recorded between the timeout and getting the lock back, so the new
      // ones are tested once more.
      for (; next < events_.size(); ++next) {
        if (match(events_[next])) {
          if (found != nullptr) *found = events_[next];
          return true;
        }
      }
      return false;
    }
  }
}

// Returns a copy, which stays valid while callbacks add more events.
std::vector<Event> Transcript::Events() const {
  std::lock_guard<std::mutex> hold(lock_);
  return events_;
}

// Builds lines such as "  main/4120 (rooms 7, 9): enter, exit", one per thread that delivered an
// event.
std::string Transcript::ThreadSummary() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::string out;
  for (const auto& entry : thread_kinds_) {
    out += "  " + entry.first + " (room";
    // at() finds its key because Record fills both maps for the same thread under one lock.
    const std::set<int64_t>& rooms = thread_rooms_.at(entry.first);
    if (rooms.size() > 1) out += "s";
    const char* sep = " ";
    for (int64_t room : rooms) {
      out += sep + std::to_string(room);
      sep = ", ";
    }
    out += "):";
    sep = " ";
    for (const std::string& kind : entry.second) {
      out += sep + kind;
      sep = ", ";
    }
    out += "\n";
  }
  return out;
}

}  // namespace chat
