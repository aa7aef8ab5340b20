#ifndef LINK_SERVER_ENGINE_MEMORY_MEMORY_ROOM_ENGINE_H_
#define LINK_SERVER_ENGINE_MEMORY_MEMORY_ROOM_ENGINE_H_

#include <string>
#include <vector>

#include "link_server/engine/room_engine.h"
#include "link_server/engine/room_state.h"

namespace link_server {

// Room state in this process's memory, gone when it ends: the default
// engine. Each room has its own lock, held only for the operation on it
// (and the listener's queuing); the room table has a reader-writer lock.
// Each room keeps its last `history` messages.
class MemoryRoomEngine : public RoomStateEngine {
 public:
  explicit MemoryRoomEngine(uint32_t history);
  ~MemoryRoomEngine() override;

  void SetListener(RoomListener* listener) override { listener_ = listener; }

  void OpenRoom(int64_t room_id) override;
  std::vector<Presence> CloseRoom(int64_t room_id) override;
  std::vector<RoomSummary> Rooms() override;

  EnterResult Enter(const EnterRequest& request) override;
  LinkRef TakeOffline(int64_t room_id, const std::string& account) override;
  MemberChange SetAttribute(int64_t room_id, const std::string& account, int32_t attribute,
                            bool on, int64_t now_ms) override;
  MemberChange TempMute(int64_t room_id, const std::string& account, uint64_t seconds,
                        int64_t now_ms) override;

  StoreResult StoreMessage(StoreRequest request) override;
  bool History(int64_t room_id, uint64_t before_ms, uint32_t limit,
               std::vector<xbiz::Property>* messages) override;

 private:
  struct Room;

  // The room, or null; FindOrCreate makes it.
  Room* Find(int64_t room_id);
  RoomState* FindState(int64_t room_id) override;
  Room* FindOrCreate(int64_t room_id);

  const uint32_t history_limit_;
  RoomListener* listener_ = nullptr;
  RoomTable<Room> rooms_;
};

}  // namespace link_server

#endif  // LINK_SERVER_ENGINE_MEMORY_MEMORY_ROOM_ENGINE_H_
