#ifndef LINK_SERVER_ENGINE_REDIS_REDIS_ROOM_ENGINE_H_
#define LINK_SERVER_ENGINE_REDIS_REDIS_ROOM_ENGINE_H_

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "link_server/engine/async_room_engine.h"
#include "link_server/engine/redis/redis_connection.h"
#include "link_server/engine/redis/redis_scripts.h"
#include "link_server/net/reactor.h"
#include "link_server/server_options.h"

namespace link_server {

// Room state in one Redis, shared by every node pointed at it (--engine
// redis). Each room change is one Lua script, atomic in Redis; a stored
// message goes into the room's capped stream (its history) and onto the
// room's pub/sub channel, from which every node with members in the room
// delivers it to its own members: one order for all.
//
// The engine runs on a thread of its own (a reactor) with two
// connections: one for commands, pipelined, one subscribed to the rooms
// this node has members in. Link threads only post to it and get their
// answers posted back, so a slow Redis never holds them. While Redis
// cannot be reached, every call answers 500 at once; the outage is
// logged once and the engine reconnects by itself.
//
// Presence is kept per node in a hash per room that expires unless the
// node refreshes it, so the members of a node that dies leave within
// --presence-ttl. Deliveries that a subscription gap missed are read back
// from the stream.
class RedisRoomEngine : public AsyncRoomEngine {
 public:
  // Reads the password file; Redis need not be reachable yet.
  static std::unique_ptr<RedisRoomEngine> Open(const RedisSettings& settings, uint32_t history,
                                               std::string* error);
  ~RedisRoomEngine() override;

  void SetListener(RoomListener* listener) override { listener_ = listener; }
  bool Start(std::string* error) override;
  void Flush() override;
  uint32_t node() const override { return node_; }

  void OpenRoom(int64_t room_id) override;
  void Enter(EnterRequest request, Done<EnterResult> done) override;
  void Leave(int64_t room_id, const std::string& account, const LinkRef& link) override;
  void TakeOffline(int64_t room_id, const std::string& account, uint32_t reason,
                   Done<OfflineResult> done) override;
  void RoomInfo(int64_t room_id, Done<RoomInfoResult> done) override;
  void CloseRoom(int64_t room_id, Done<CloseResult> done) override;
  void Rooms(Done<RoomsResult> done) override;
  void OnlineMembers(int64_t room_id, uint32_t type, uint64_t offset, uint32_t limit,
                     int64_t now_ms, Done<MembersResult> done) override;
  void Members(int64_t room_id, std::vector<std::string> ids, int64_t now_ms,
               Done<MembersResult> done) override;
  void OnlineLinks(int64_t room_id, Done<LinksResult> done) override;
  void SetAttribute(int64_t room_id, const std::string& account, int32_t attribute, bool on,
                    int64_t now_ms, Done<MemberChange> done) override;
  void TempMute(int64_t room_id, const std::string& account, uint64_t seconds, int64_t now_ms,
                Done<MemberChange> done) override;
  void StoreMessage(StoreRequest request, Done<StoreResult> done) override;
  void History(int64_t room_id, uint64_t before_ms, uint32_t limit,
               Done<MembersResult> done) override;

 private:
  // What this node knows of a room it has members in (engine thread).
  struct LocalRoom {
    std::unordered_map<uint64_t, std::string> links;  // this node's links -> accounts
    enum class Subscription { kNone, kPending, kActive, kLeaving } subscription =
        Subscription::kNone;
    // The newest message delivered here, by the room's sequence.
    bool known = false;
    uint64_t last_seq = 0;
    std::string last_id = "0-0";
    bool filling = false;               // reading missed messages back
    std::deque<MessagePtr> held;        // pushes that came during the fill
  };

  RedisRoomEngine(const RedisSettings& settings, uint32_t history, std::string password);

  // Engine thread.
  void Post(std::function<void()> task);
  void ConnectCommands();
  void ConnectSubscriber();
  void OnCommandsReady();
  // Redis went away or misbehaves: both connections are dropped at the
  // turn's end, every call answers 500 until they are back.
  void Fail(const std::string& why);
  void Tidy(int64_t room_id);
  void EndFirstAttempt();
  void SendLeave(int64_t room_id, const std::string& account, uint64_t link);
  void Tick();
  int TimeoutMs();
  void Refresh();
  // Runs the room's script; `reply` gets null when Redis is unreachable.
  void Script(RoomScript script, int64_t room_id, std::vector<std::string> args,
              RedisConnection::OnReply reply);
  LocalRoom& Local(int64_t room_id);
  void ForgetLink(int64_t room_id, uint64_t link);
  void Subscribe(int64_t room_id, LocalRoom* room);
  void OnPush(redisReply* push);
  void OnEvent(int64_t room_id, const std::vector<std::string>& parts);
  void OnStoredPush(int64_t room_id, LocalRoom* room, MessagePtr message);
  void Deliver(int64_t room_id, LocalRoom* room, const MessagePtr& message);
  void Fill(int64_t room_id);
  void Reassert(int64_t room_id);
  static std::string Prefix(int64_t room_id);

  const RedisSettings settings_;
  const uint32_t history_limit_;
  const std::string password_;
  const uint32_t node_;
  const std::string node_text_;
  RoomListener* listener_ = nullptr;

  Reactor reactor_;
  bool started_ = false;
  // The first connection attempt's end, for Start to wait on, and the
  // last commands' for Flush.
  std::mutex first_lock_;
  std::condition_variable first_done_;
  bool first_attempt_over_ = false;  // guarded by first_lock_
  // Engine thread only, from here on.
  RedisConnection commands_;
  RedisConnection subscriber_;
  bool ready_ = false;             // commands may be sent
  bool connecting_ = false;        // the commands connection is on its way
  bool subscriber_connecting_ = false;
  bool drop_connections_ = false;  // Fail() asked for it
  bool subscriber_ready_ = false;  // subscriptions may be made
  int64_t down_since_ms_ = 0;      // monotonic; 0 while reachable
  std::string last_error_;         // the last error reply told to the listener
  int64_t reconnect_at_ms_ = 0;    // commands connection; 0: none due
  int64_t resubscribe_at_ms_ = 0;  // subscriber connection; 0: none due
  int64_t refresh_at_ms_ = 0;
  std::array<std::string, static_cast<size_t>(RoomScript::kCount)> shas_;
  std::unordered_map<int64_t, LocalRoom> local_;
  struct UnsentLeave {
    int64_t room_id;
    std::string account;
    uint64_t link;
  };
  std::vector<UnsentLeave> unsent_leaves_;
};

}  // namespace link_server

#endif  // LINK_SERVER_ENGINE_REDIS_REDIS_ROOM_ENGINE_H_
