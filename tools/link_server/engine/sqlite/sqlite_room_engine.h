#ifndef LINK_SERVER_ENGINE_SQLITE_SQLITE_ROOM_ENGINE_H_
#define LINK_SERVER_ENGINE_SQLITE_SQLITE_ROOM_ENGINE_H_

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "link_server/engine/room_engine.h"
#include "link_server/engine/room_state.h"
#include "link_server/engine/sqlite/commit_queue.h"

namespace link_server {

// Durable room state in a SQLite file (--data DIR): rooms, members with
// their attributes, mutes with their end, the blacklist and each room's last
// `history` messages (whose client message ids recognise retransmissions)
// outlive the process; presence does not.
//
// The rooms are read whole at start-up and served from memory; every change
// is made there under the room's lock and queued to the commit queue in the
// room's order. A call that changes something returns once its change is
// committed; stored messages reach the listener only then, in the room's
// order, handed over by whichever caller sees their commit first. Locks:
// the room table's reader-writer lock, then a room's lock, then the queue's.
class SqliteRoomEngine : public RoomStateEngine {
 public:
  // Opens or creates DIR/rooms.db and reads it. Null with *error (naming
  // the file and the cause) when it cannot be used.
  static std::unique_ptr<SqliteRoomEngine> Open(const std::string& dir, uint32_t history,
                                                std::string* error);
  ~SqliteRoomEngine() override;

  void SetListener(RoomListener* listener) override { listener_ = listener; }
  // Every change is committed already when its call returns; this waits
  // for the rest (rooms made by a refused login, say).
  void Flush() override { commits_->WaitAll(); }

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

  explicit SqliteRoomEngine(uint32_t history);
  // Builds the rooms from what the file holds; the deletions that bring
  // rooms over the history bound back to it go to *prune.
  bool Restore(const StoredRooms& stored, const std::string& path,
               std::vector<WriteOp>* prune, std::string* error);

  Room* Find(int64_t room_id);
  RoomState* FindState(int64_t room_id) override;
  Room* FindOrCreate(int64_t room_id);
  // Under the room's lock: queues the room's or a member's row; its ticket.
  uint64_t PushRoom(Room* room);
  uint64_t PushMember(Room* room, const std::string& account, const RoomState::Member& member);
  // SetAttribute and TempMute: `change_member(Room*, MemberChange*)` under
  // the room's lock gives the changed member (null: refused), whose row is
  // then committed.
  template <typename Change>
  MemberChange ChangeMember(int64_t room_id, const std::string& account, Change change_member);
  // Waits for `ticket`, then hands the room's committed messages to the
  // listener (without the room's lock held on entry).
  void Settle(Room* room, uint64_t ticket);
  // Under the room's lock: the committed messages, in order, to the listener.
  void DeliverCommitted(Room* room);

  const uint32_t history_limit_;
  RoomListener* listener_ = nullptr;
  std::atomic<int64_t> next_message_id_{1};  // MessageRow::id
  RoomTable<Room> rooms_;
  // Declared last: destroyed first, committing what is queued while the
  // rooms still exist.
  std::unique_ptr<CommitQueue> commits_;
};

}  // namespace link_server

#endif  // LINK_SERVER_ENGINE_SQLITE_SQLITE_ROOM_ENGINE_H_
