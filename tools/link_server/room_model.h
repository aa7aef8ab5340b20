#ifndef LINK_SERVER_ROOM_MODEL_H_
#define LINK_SERVER_ROOM_MODEL_H_

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "biz_chatroom/protocol/property.h"
#include "biz_chatroom/protocol/protocol_ids.h"

namespace link_server {

// Member types this server hands out (tag 3).
enum MemberType : int32_t {
  kMemberTypeNormal = 0,
  kMemberTypeCreator = 1,
  kMemberTypeManager = 2,
  kMemberTypeRegular = 3,
};

// Attributes of the set-member-attribute command.
enum MemberAttribute : int32_t {
  kAttributeManager = 1,
  kAttributeRegular = 2,
  kAttributeBlacklist = -1,
  kAttributeMuted = -2,
};

// Member-list query types.
enum MembersQueryType : uint32_t {
  kQueryAllOnline = 0,
  kQueryOnlineMembers = 1,
  kQueryOnlineGuests = 2,
};

struct Member {
  xbiz::Property info;      // the member map
  uint64_t connection = 0;  // the member's link; 0 when offline
  // Library-independent wall-clock milliseconds at which a temporary mute
  // ends; 0 without one.
  int64_t temp_mute_until_ms = 0;
};

// One room: its information, its members by account id, its history.
struct Room {
  int64_t id = 0;
  bool closed = false;
  xbiz::Property info;
  std::map<std::string, Member> members;
  std::vector<std::string> enter_order;  // account ids, first entered first
  std::vector<xbiz::Property> history;   // oldest first
  std::map<std::string, size_t> by_client_msg_id;  // index into history

  // The room information map with the current online count.
  xbiz::Property Info() const;
  int32_t OnlineCount() const;
  // The member map as it is now (temporary mute rest updated).
  xbiz::Property MemberInfo(const Member& member, int64_t now_ms) const;
  bool IsMuted(const Member& member, int64_t now_ms) const;
  // Online members of the query type, in enter order, after `offset`, at
  // most `limit` (0: no limit).
  std::vector<xbiz::Property> Online(uint32_t type, uint64_t offset, uint32_t limit,
                                     int64_t now_ms) const;
  // Messages older than `start_ms` (0: from the newest), newest first, at
  // most `limit` (0: all).
  std::vector<xbiz::Property> History(uint64_t start_ms, uint32_t limit) const;
};

// Every room the server knows; rooms are created on first login.
class RoomRegistry {
 public:
  Room* Find(int64_t room_id);
  Room* FindOrCreate(int64_t room_id);
  const std::map<int64_t, std::unique_ptr<Room>>& rooms() const { return rooms_; }

 private:
  std::map<int64_t, std::unique_ptr<Room>> rooms_;
};

}  // namespace link_server

#endif  // LINK_SERVER_ROOM_MODEL_H_
