#ifndef LINK_SERVER_WORKER_H_
#define LINK_SERVER_WORKER_H_

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/marshal/pack.h"
#include "biz_chatroom/protocol/frame_header.h"
#include "link_server/connection.h"
#include "link_server/engine/async_room_engine.h"
#include "link_server/limits/limit_log.h"
#include "link_server/net/reactor.h"
#include "link_server/ops/metrics.h"

namespace link_server {

class LinkServer;

// One link thread: its reactor and the links it owns, from adoption to
// close. Everything but the public "any thread" calls runs on the worker's
// own thread; other threads reach it by posting tasks to reactor().
class Worker {
 public:
  Worker(LinkServer* server, uint32_t index);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  bool Open(std::string* error);
  Reactor& reactor() { return reactor_; }
  uint32_t index() const { return index_; }
  // Any thread: links open on this worker.
  size_t link_count() const { return link_count_.load(); }
  // Any thread: what this worker counted (only it writes).
  const ops::LinkThreadStats& stats() const { return stats_; }

  // Any thread: links not logged in yet on this worker.
  size_t pending_count() const { return pending_count_.load(std::memory_order_relaxed); }

  // The worker's thread only, from here on.
  // Takes over a link from `address` (IPv4, host order) that the server's
  // address table admitted; the table is told when it closes.
  void Adopt(int fd, uint64_t id, uint32_t address);
  // Bytes received on link `id`, handled as if read from its socket: the
  // socket path and the fuzz target both come through here. False when the
  // link is closed (before or because of them).
  bool Receive(uint64_t id, const char* data, size_t size);
  // Pushes a stored message to those of `links` still open here.
  void Deliver(int64_t room_id, const MessagePtr& message, const std::vector<uint64_t>& links);
  // Sends the kick-out (cid 3) to `link` if it is still `account` in `room`,
  // which the room state already took offline.
  void Kick(uint64_t link, int64_t room, const std::string& account, uint32_t reason);
  // The logged-in links of `account`.
  std::vector<Connection*> ConnectionsOf(const std::string& account);
  std::vector<uint64_t> LoggedInLinks();
  void CloseLink(uint64_t id, const char* why);
  // Closes `c` because `kind` of limit acted; `detail` says how. The close
  // event's reason is `why`, or else the limit's name.
  // `detail()` is called only when the limit's line is written.
  void CloseForLimit(Connection* c, LimitKind kind, const std::function<std::string()>& detail,
                     const char* why = nullptr);
  // The random cut fault on a logged-in link; false when it is gone.
  bool CutLink(uint64_t id);
  void CloseAll(const char* why);
  // `count` messages pushed to those of `links` open here; how many links.
  size_t Flood(const std::vector<uint64_t>& links, const xbiz::Property& base, uint32_t count,
               int64_t now_ms);
  void SendMalformed(Connection* c);
  // `count` bytes from the fault generator straight onto the wire, neither
  // a frame nor encrypted: a stream the client cannot cut.
  void SendGarbage(Connection* c, uint32_t count);
  // A length prefix naming 2^28 - 1 bytes and a valid header after it:
  // more than any client takes in one frame.
  void SendOversizedPrefix(Connection* c);

  // The open link `id`, for a look from outside (the fuzz target's
  // checks); nullptr when it is closed.
  const Connection* Peek(uint64_t id) { return Find(id); }

  // LinkWatcher::OnReady.
  void OnConnectionReady(Connection* c, uint32_t events);

 private:
  // Event loop (worker.cc).
  void ReadConnection(Connection* c);
  // Queues bytes for the end of the turn (written at once past a high
  // mark). `delayed`: subject to the delay and jitter faults.
  void QueueBytes(Connection* c, std::string bytes, bool delayed);
  void AppendOutput(Connection* c, const std::string& bytes);
  void Flush(Connection* c);
  // Closes a link whose unread output passed the cap.
  void CutAtOutputCap(Connection* c);
  // The pending list (links not logged in yet), oldest first.
  void LeavePending(Connection* c);
  void ClosePendingPastTime(int64_t now_ms);
  // Bytes `c` may hold unhandled: less before its login.
  size_t InputLimit(const Connection* c) const;
  void TurnEnd();
  int TimeoutMs();
  void SendDueDelayed(int64_t now_ms);
  void ReleaseMember(Connection* c);
  Connection* Find(uint64_t id);

  // Frames (link_frames.cc).
  void CutFrames(Connection* c);
  // `held`: a frame that waited for a login (already counted).
  void HandleFrame(Connection* c, const char* bytes, uint32_t size, bool held = false);
  // The login's outcome is known: the frames held behind it, in order.
  void ReleaseHeldFrames(Connection* c);
  bool HandleSessionKey(Connection* c, const xbiz::LinkFrame& frame, const xbase::Unpack& body);
  void Dispatch(Connection* c, const xbiz::LinkFrame& frame, const xbase::Unpack& body);
  void LogRecv(Connection* c, const xbiz::LinkFrame& frame, const Json::Value& record);
  // Sends `body` under `frame` (res is always carried). Bodies of frames
  // that pack to 1,024 bytes or more are compressed.
  void SendFrame(Connection* c, xbiz::LinkFrame frame, const xbase::Marshallable& body,
                 const Json::Value& record);
  // The answer to `request`: same service, command and serial number.
  // Honours the no-answer and delay faults.
  void SendAnswer(Connection* c, const xbiz::LinkFrame& request, uint16_t res,
                  const xbase::Marshallable& body, const Json::Value& record);
  // A room-wide push (message, kick-out), direct or wrapped in a
  // notification.
  void SendPush(Connection* c, uint8_t cid, const xbase::Marshallable& body,
                const Json::Value& record, bool allow_notify);
  // A packed direct push (its frame for the log) to one more link.
  void SendPacked(Connection* c, const xbiz::LinkFrame& frame, const std::string& packed,
                  const Json::Value& record);

  // Chatroom commands (chatroom_commands.cc).
  void OnLogin(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body);
  void OnLogout(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body);
  void OnSendMessage(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body);
  void OnGetMembers(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body);
  void OnGetHistory(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body);
  void OnSetMemberAttribute(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body);
  void OnCloseRoom(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body);
  void OnGetRoomInfo(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body);
  void OnGetMembersByIds(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body);
  void OnKickMember(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body);
  void OnTempMute(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body);
  // *bad_credentials: refused for what the client presented (no account,
  // a wrong or missing token), as opposed to a fault.
  uint16_t JudgeLogin(const xbiz::Property& login, std::string* why,
                      bool* bad_credentials) const;
  void RefuseLogin(Connection* c, const xbiz::LinkFrame& f, const std::string& account,
                   int64_t room_id, uint16_t code, const std::string& why);
  void AcceptLogin(Connection* c, const xbiz::LinkFrame& f, const std::string& account,
                   int64_t room_id, const std::string& client_type, EnterResult entered);
  void AnswerMessage(Connection* c, const xbiz::LinkFrame& f, bool logging, bool drop_ack,
                     const StoreResult& stored);
  void AnswerMembers(Connection* c, const xbiz::LinkFrame& f, const MembersResult& found);
  // True when the engine could not be reached (`code` 500): the request is
  // then answered with it.
  bool AnsweredUnavailable(Connection* c, const xbiz::LinkFrame& f, uint16_t code);
  // True when `c` is logged in; else the request is answered with 403.
  bool LoggedInOrRefuse(Connection* c, const xbiz::LinkFrame& f);
  LinkRef Ref(const Connection* c) const;
  // The engine's answer for link `c`: `then(Connection*, T)` on this
  // worker's thread, at once when the engine answers inside the call, and
  // only while the link is open.
  // `gone(T)` instead, on this thread, when the link closed meanwhile.
  template <typename T, typename Then, typename Gone>
  std::function<void(T)> OnAnswer(const Connection* c, Then then, Gone gone);
  template <typename T, typename Then>
  std::function<void(T)> OnAnswer(const Connection* c, Then then) {
    return OnAnswer<T>(c, std::move(then), [](const T&) {});
  }

  LinkServer* const server_;
  const uint32_t index_;
  Reactor reactor_;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::atomic<size_t> link_count_{0};
  ops::LinkThreadStats stats_;
  std::vector<Connection*> queued_;  // links with output for the turn's end
  std::unordered_set<Connection*> delaying_;  // links with held-back answers
  std::list<Connection*> pending_;  // links not logged in yet, oldest first
  std::atomic<size_t> pending_count_{0};
  const size_t pending_share_;  // this worker's part of --max-pending; 0: none
  bool reap_ = false;  // a link died this turn
};

template <typename T, typename Then, typename Gone>
std::function<void(T)> Worker::OnAnswer(const Connection* c, Then then, Gone gone) {
  const uint64_t id = c->id;
  auto answer = [this, id, then, gone](T result) {
    if (Connection* link = Find(id)) {
      then(link, std::move(result));
    } else {
      gone(std::move(result));
    }
  };
  return [this, answer](T result) {
    if (reactor_.OnLoopThread()) {
      answer(std::move(result));
      return;
    }
    // From the engine's thread, which sends the wake-ups after its turn.
    reactor_.PostDeferred(
        [answer, result = std::move(result)]() mutable { answer(std::move(result)); });
  };
}

}  // namespace link_server

#endif  // LINK_SERVER_WORKER_H_
