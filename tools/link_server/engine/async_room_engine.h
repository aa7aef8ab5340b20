#ifndef LINK_SERVER_ENGINE_ASYNC_ROOM_ENGINE_H_
#define LINK_SERVER_ENGINE_ASYNC_ROOM_ENGINE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link_server/engine/room_engine.h"

namespace link_server {

// Answers of the calls that RoomEngine answers with a bool or a bare value:
// the engine's code beside them (404 for an unknown room or member, 500
// when the store cannot be reached).
struct RoomInfoResult {
  uint16_t code = kEngineOk;
  xbiz::Property info;
};
struct MembersResult {
  uint16_t code = kEngineOk;
  std::vector<xbiz::Property> members;
};
struct OfflineResult {
  uint16_t code = kEngineOk;
  LinkRef link;  // the link the account had; empty when it was offline
};
struct CloseResult {
  uint16_t code = kEngineOk;
  std::vector<Presence> was_online;
};
struct LinksResult {
  uint16_t code = kEngineOk;
  std::vector<LinkRef> links;
};
struct RoomsResult {
  uint16_t code = kEngineOk;
  std::vector<RoomSummary> rooms;
};

// Room state as the server's threads reach it. Every call answers through
// `done`, so that an engine that waits on the network never holds a link
// thread: engines in this process answer inside the call, an engine shared
// by several nodes later, on a thread of its own. Answers to calls about
// one room come in the order of the calls. `done` must not block.
class AsyncRoomEngine {
 public:
  template <typename T>
  using Done = std::function<void(T)>;

  virtual ~AsyncRoomEngine() = default;

  // Set once, before Start.
  virtual void SetListener(RoomListener* listener) = 0;
  // Begins serving (an engine with a thread starts it here).
  virtual bool Start(std::string* error) { return true; }
  // After the last link closed: makes what is stored durable and stops.
  virtual void Flush() {}
  // This server's node id in the room state (0 for a state of its own).
  virtual uint32_t node() const { return 0; }

  // Makes the room if it is new (a login makes its room even when refused).
  virtual void OpenRoom(int64_t room_id) = 0;
  virtual void Enter(EnterRequest request, Done<EnterResult> done) = 0;
  // No answer: a link that leaves does not wait.
  virtual void Leave(int64_t room_id, const std::string& account, const LinkRef& link) = 0;
  // `reason` goes with the kick-out a node sends to the link it held.
  virtual void TakeOffline(int64_t room_id, const std::string& account, uint32_t reason,
                           Done<OfflineResult> done) = 0;
  virtual void RoomInfo(int64_t room_id, Done<RoomInfoResult> done) = 0;
  virtual void CloseRoom(int64_t room_id, Done<CloseResult> done) = 0;
  virtual void Rooms(Done<RoomsResult> done) = 0;
  virtual void OnlineMembers(int64_t room_id, uint32_t type, uint64_t offset, uint32_t limit,
                             int64_t now_ms, Done<MembersResult> done) = 0;
  virtual void Members(int64_t room_id, std::vector<std::string> ids, int64_t now_ms,
                       Done<MembersResult> done) = 0;
  // This node's online links in the room.
  virtual void OnlineLinks(int64_t room_id, Done<LinksResult> done) = 0;
  virtual void SetAttribute(int64_t room_id, const std::string& account, int32_t attribute,
                            bool on, int64_t now_ms, Done<MemberChange> done) = 0;
  virtual void TempMute(int64_t room_id, const std::string& account, uint64_t seconds,
                        int64_t now_ms, Done<MemberChange> done) = 0;
  virtual void StoreMessage(StoreRequest request, Done<StoreResult> done) = 0;
  // 404 for an unknown room.
  virtual void History(int64_t room_id, uint64_t before_ms, uint32_t limit,
                       Done<MembersResult> done) = 0;
};

// An engine of this process (memory, SQLite) behind the asynchronous
// calls: each answers inside the call, on the caller's thread.
class InlineRoomEngine : public AsyncRoomEngine {
 public:
  explicit InlineRoomEngine(std::unique_ptr<RoomEngine> engine) : engine_(std::move(engine)) {}

  void SetListener(RoomListener* listener) override { engine_->SetListener(listener); }
  void Flush() override { engine_->Flush(); }

  void OpenRoom(int64_t room_id) override { engine_->OpenRoom(room_id); }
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
  std::unique_ptr<RoomEngine> engine_;
};

}  // namespace link_server

#endif  // LINK_SERVER_ENGINE_ASYNC_ROOM_ENGINE_H_
