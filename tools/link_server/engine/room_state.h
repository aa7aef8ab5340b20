#ifndef LINK_SERVER_ENGINE_ROOM_STATE_H_
#define LINK_SERVER_ENGINE_ROOM_STATE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "link_server/engine/room_engine.h"

namespace link_server {

// One room's members and presence as the engines keep them in memory: the
// room map, the members with their maps, enter order and online links, and
// the changes and queries on them. It takes no lock: its owner holds the
// room's lock around every call. Engines add their history (and a durable
// one its commits) around it.
struct RoomState {
  struct Member {
    xbiz::Property info;  // the member map
    LinkRef link;         // presence; empty when offline (never stored)
    // Wall-clock milliseconds at which a temporary mute ends; 0 without one.
    int64_t temp_mute_until_ms = 0;
  };

  std::mutex lock;  // Guards the room: this state and what its engine adds.
  int64_t id = 0;
  bool closed = false;
  xbiz::Property info;
  std::map<std::string, Member> members;
  std::vector<std::string> enter_order;  // account ids, first entered first
  int32_t online = 0;

  // A room made by its first use: the id and the default room map.
  void InitNew(int64_t room_id);

  void SetPresence(Member* member, const LinkRef& link);
  // The room map with the online count and valid flag.
  xbiz::Property Info() const;
  static bool IsMuted(const Member& member, int64_t now_ms);
  // The member map as it is now (temporary mute rest brought up to date).
  static xbiz::Property MemberInfo(const Member& member, int64_t now_ms);
  // The sender's display fields and the time on a message it stores.
  static void StampFrom(const Member& sender, uint64_t time_ms, xbiz::Property* msg);
  // The online links but `account`'s: a message's recipients.
  std::vector<LinkRef> OnlineExcept(const std::string& account) const;

  // The member the enter made or updated, now present on the request's
  // link; null when refused (result->code, result->why). *made_creator
  // tells that the room map changed (its creator).
  Member* Enter(const EnterRequest& request, EnterResult* result, bool* made_creator);
  // Closes the room; who was online, now offline.
  std::vector<Presence> Close();
  void Leave(const std::string& account, const LinkRef& link);
  // False for an unknown member; else it is offline and *had its link.
  bool TakeOffline(const std::string& account, LinkRef* had);
  std::vector<xbiz::Property> OnlineMembers(uint32_t type, uint64_t offset, uint32_t limit,
                                            int64_t now_ms) const;
  std::vector<xbiz::Property> Members(const std::vector<std::string>& ids,
                                      int64_t now_ms) const;
  std::vector<LinkRef> OnlineLinks() const;
  // The changed member, or null with change->code set (404, 400).
  Member* SetAttribute(const std::string& account, int32_t attribute, bool on, int64_t now_ms,
                       MemberChange* change);
  Member* TempMute(const std::string& account, uint64_t seconds, int64_t now_ms,
                   MemberChange* change);
  // The summary but for its message count.
  RoomSummary Summary() const;
};

// The room table: rooms by id, the table behind a reader-writer lock. A
// Room is a RoomState with its kept `history`. Rooms live as long as the
// table.
template <typename Room>
class RoomTable {
 public:
  // The room, or null.
  Room* Find(int64_t room_id) {
    std::shared_lock<std::shared_mutex> hold(lock_);
    auto it = rooms_.find(room_id);
    return it == rooms_.end() ? nullptr : it->second.get();
  }

  // The room; a new one is made by `init(Room*)` under the table's lock.
  template <typename Init>
  Room* FindOrCreate(int64_t room_id, Init init) {
    if (Room* room = Find(room_id)) return room;
    std::unique_lock<std::shared_mutex> hold(lock_);
    std::unique_ptr<Room>& slot = rooms_[room_id];
    if (!slot) {
      slot = std::make_unique<Room>();
      init(slot.get());
    }
    return slot.get();
  }

  // At start-up, before other threads use the table: an empty room.
  Room* Insert(int64_t room_id) {
    std::unique_ptr<Room>& slot = rooms_[room_id];
    slot = std::make_unique<Room>();
    return slot.get();
  }

  std::vector<Room*> All() {
    std::vector<Room*> rooms;
    std::shared_lock<std::shared_mutex> hold(lock_);
    rooms.reserve(rooms_.size());
    for (const auto& entry : rooms_) rooms.push_back(entry.second.get());
    return rooms;
  }

  std::vector<RoomSummary> Summaries() {
    std::vector<RoomSummary> summaries;
    for (Room* room : All()) {
      std::lock_guard<std::mutex> hold(room->lock);
      summaries.push_back(room->Summary());
      summaries.back().messages = room->history.size();
    }
    return summaries;
  }

  // `change(Room*)` under the room's lock; `missing` for an unknown room.
  template <typename Result, typename Change>
  Result Update(int64_t room_id, Result missing, Change change) {
    Room* room = Find(room_id);
    if (room == nullptr) return missing;
    std::lock_guard<std::mutex> hold(room->lock);
    return change(room);
  }

 private:
  std::shared_mutex lock_;  // Guards rooms_ (the table, not the rooms).
  std::map<int64_t, std::unique_ptr<Room>> rooms_;
};

// The engine calls that only read a room (and Leave) are the same for
// every engine that keeps its rooms as RoomState: answered here, under the
// room's lock.
class RoomStateEngine : public RoomEngine {
 public:
  bool RoomInfo(int64_t room_id, xbiz::Property* info) override;
  void Leave(int64_t room_id, const std::string& account, const LinkRef& link) override;
  std::vector<xbiz::Property> OnlineMembers(int64_t room_id, uint32_t type, uint64_t offset,
                                            uint32_t limit, int64_t now_ms) override;
  std::vector<xbiz::Property> Members(int64_t room_id, const std::vector<std::string>& ids,
                                      int64_t now_ms) override;
  std::vector<LinkRef> OnlineLinks(int64_t room_id) override;

 protected:
  // The room, or null for an unknown one.
  virtual RoomState* FindState(int64_t room_id) = 0;
};

}  // namespace link_server

#endif  // LINK_SERVER_ENGINE_ROOM_STATE_H_
