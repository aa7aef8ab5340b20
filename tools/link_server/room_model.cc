/*
 * Computes the views of a room that clients are shown: information maps, pages of online members
 * and of history, and the lookup or creation of rooms by id. The maps are copies with the live
 * fields filled in for the moment of the call, so the stored ones stay unchanged.
 */
#include "link_server/room_model.h"

#include <algorithm>
#include <cstdlib>

namespace link_server {

int32_t Room::OnlineCount() const {
  int32_t count = 0;
  for (const auto& entry : members) {
    if (entry.second.connection != 0) ++count;
  }
  return count;
}

xbiz::Property Room::Info() const {
  xbiz::Property p = info;
  p.PutInt(xbiz::room_tag::kOnlineCount, OnlineCount());
  p.PutInt(xbiz::room_tag::kValidFlag, closed ? 0 : 1);
  return p;
}

bool Room::IsMuted(const Member& member, int64_t now_ms) const {
  return member.info.GetInt(xbiz::member_tag::kIsMuted) != 0 || member.temp_mute_until_ms > now_ms;
}

xbiz::Property Room::MemberInfo(const Member& member, int64_t now_ms) const {
  xbiz::Property p = member.info;
  p.PutInt(xbiz::member_tag::kOnlineState, member.connection != 0 ? 1 : 0);
  int64_t rest_ms = member.temp_mute_until_ms - now_ms;
  if (rest_ms > 0) {
    p.PutInt(xbiz::member_tag::kTempMute, 1);
    // Rounded up to whole seconds, so the rest is at least 1 while the mute flag is 1: 1 ms left
    // gives 1, 1001 ms gives 2.
    p.PutUint64(xbiz::member_tag::kTempMuteRestDuration, static_cast<uint64_t>((rest_ms + 999) / 1000));
  } else {
    p.PutInt(xbiz::member_tag::kTempMute, 0);
    p.PutUint64(xbiz::member_tag::kTempMuteRestDuration, 0);
  }
  return p;
}

std::vector<xbiz::Property> Room::Online(uint32_t type, uint64_t offset, uint32_t limit,
                                         int64_t now_ms) const {
  std::vector<xbiz::Property> result;
  uint64_t skipped = 0;
  for (const std::string& account : enter_order) {
    auto it = members.find(account);
    if (it == members.end() || it->second.connection == 0) continue;
    bool guest = it->second.info.GetInt(xbiz::member_tag::kGuestFlag) != 0;
    if (type == kQueryOnlineMembers && guest) continue;
    if (type == kQueryOnlineGuests && !guest) continue;
    // The offset counts members that passed the filters above, not positions in enter_order, so
    // offline accounts and those of the other kind do not shift a page.
    if (skipped < offset) {
      ++skipped;
      continue;
    }
    if (limit != 0 && result.size() >= limit) break;
    result.push_back(MemberInfo(it->second, now_ms));
  }
  return result;
}

std::vector<xbiz::Property> Room::History(uint64_t start_ms, uint32_t limit) const {
  std::vector<xbiz::Property> result;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    uint64_t time = std::strtoull(it->Get(xbiz::msg_tag::kTime).c_str(), nullptr, 10);
    // The bound is exclusive: a message stamped exactly start_ms is left out, so the time of the
    // last message received can start the next page.
    if (start_ms != 0 && time >= start_ms) continue;
    if (limit != 0 && result.size() >= limit) break;
    result.push_back(*it);
  }
  return result;
}

Room* RoomRegistry::Find(int64_t room_id) {
  auto it = rooms_.find(room_id);
  return it == rooms_.end() ? nullptr : it->second.get();
}

Room* RoomRegistry::FindOrCreate(int64_t room_id) {
  // A reference to the map's own slot, empty for a new id, so that the assignment below stores the
  // room; the registry keeps ownership.
  std::unique_ptr<Room>& slot = rooms_[room_id];
  if (!slot) {
    slot = std::make_unique<Room>();
    slot->id = room_id;
    slot->info.PutUint64(xbiz::room_tag::kId, static_cast<uint64_t>(room_id));
    slot->info.Put(xbiz::room_tag::kName, "room " + std::to_string(room_id));
    slot->info.Put(xbiz::room_tag::kAnnouncement, "");
    slot->info.Put(xbiz::room_tag::kBroadcastUrl, "");
    slot->info.Put(xbiz::room_tag::kExt, "");
  }
  return slot.get();
}

}  // namespace link_server
