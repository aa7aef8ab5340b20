// What the library reports, as it happens: the registered and per-call
// callbacks record an event each, print it with the thread it ran on, and
// wake whoever waits for it. Events arrive on library threads; everything
// here may be called from any thread.
#ifndef TOOLS_CHAT_TRANSCRIPT_H_
#define TOOLS_CHAT_TRANSCRIPT_H_

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <vel_chatroom/vel_chatroom.h>

namespace chat {

enum class EventKind {
  kEnter,
  kExit,
  kLinkCondition,
  kSendAck,
  kMessage,
  kNotification,
  kQuery,  // a per-call query callback; `query` names the export
  kKick,   // the kick export's acknowledgement
};

struct Event {
  int64_t seq = 0;
  EventKind kind = EventKind::kEnter;
  int64_t room = 0;
  int step = 0;       // enter
  int code = 0;       // enter, exit, acknowledgements, queries
  int condition = 0;  // link condition
  int reason = 0;     // exit
  std::string query;  // kQuery, kKick
  std::string result; // the text the library handed over ("" for null)
  std::string thread; // name/id of the thread the callback ran on
};

// Names the per-call callbacks carry as their user_data.
extern const char kQueryMembers[];
extern const char kQueryHistory[];
extern const char kQueryAttribute[];
extern const char kQueryInfo[];
extern const char kQueryByIds[];
extern const char kQueryKick[];
extern const char kQueryMute[];

class Transcript {
 public:
  explicit Transcript(FILE* out);
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  // Registers the six callbacks with the library (user_data: this object).
  void RegisterCallbacks();
  // Empties the library's slots again.
  void UnregisterCallbacks();

  void SetRoomLabel(int64_t room, const std::string& label);
  void set_raw_json(bool raw);
  bool raw_json() const;

  // A line of narration from the application's thread.
  void Say(const std::string& text);
  // Lines go to `sink` (called with the transcript's lock held, from any
  // thread) instead of the output; an empty function restores the output.
  void SetSink(std::function<void(const std::string& line)> sink);

  // Events recorded so far; the next one has this number plus one.
  int64_t last_seq() const;
  // Waits up to timeout_ms for an event after `after` that matches.
  bool WaitFor(int64_t after, int timeout_ms, const std::function<bool(const Event&)>& match,
               Event* found);
  std::vector<Event> Events() const;

  // The callbacks of the library, per thread: "thread: kinds".
  std::string ThreadSummary() const;

  // For the per-call callbacks.
  static vel_chatroom_query_fn QueryCallback();
  static vel_chatroom_ack_fn AckCallback();
  // The transcript the per-call callbacks record into (the last one made).
  static Transcript* Current();

  void Record(Event event);

 private:
  std::string Format(const Event& e) const;
  std::string RoomLabel(int64_t room) const;
  std::string Elapsed() const;
  // Writes one line (to the sink when there is one); lock_ held.
  void Emit(const std::string& thread, const std::string& text);

  FILE* out_;
  const int64_t start_ms_;
  mutable std::mutex lock_;  // Guards everything below and the output.
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::map<int64_t, std::string> room_labels_;
  std::map<std::string, std::set<std::string>> thread_kinds_;
  std::map<std::string, std::set<int64_t>> thread_rooms_;
  bool raw_json_ = false;
  std::function<void(const std::string&)> sink_;
};

// "main" for the application's main thread, else the thread's name and id.
std::string CurrentThreadLabel();
// Marks the calling thread as the application's main thread.
void MarkMainThread();

}  // namespace chat

#endif  // TOOLS_CHAT_TRANSCRIPT_H_
