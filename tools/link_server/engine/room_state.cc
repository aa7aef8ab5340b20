/*
 * Keeps one room's members, presence and room map in memory, and answers the engine calls that
 * work the same for any engine built on it. The RoomState methods work on plain fields and rely on
 * the caller holding the room's lock; the RoomStateEngine methods at the end find the room, take
 * that lock and delegate. Presence changes go through SetPresence, so the online count stays in
 * step with the members' links. Stored maps hold lasting values, while counts, online state and
 * mute remainders are worked out on copies when a caller asks.
 */
#include "link_server/engine/room_state.h"

#include <algorithm>

#include "biz_chatroom/protocol/protocol_ids.h"

namespace link_server {

namespace {

namespace member_tag = xbiz::member_tag;
namespace msg_tag = xbiz::msg_tag;
namespace room_tag = xbiz::room_tag;

constexpr int64_t kMsPerSecond = 1000;

// `query(const RoomState&)` under the room's lock; `missing` for an
// unknown room.
template <typename Result, typename Query>
Result ReadRoom(RoomState* room, Result missing, Query query) {
  // The null check must come before the lock, since the mutex lives inside the room.
  if (room == nullptr) return missing;
  std::lock_guard<std::mutex> hold(room->lock);
  // The const view keeps queries from changing the room; what they return is a copy, which may be
  // out of date once the lock is released.
  return query(static_cast<const RoomState&>(*room));
}

}  // namespace

// No creator is put in the map here: Enter takes the missing creator id as the sign that its
// caller is the room's first member.
void RoomState::InitNew(int64_t room_id) {
  id = room_id;
  info.PutUint64(room_tag::kId, static_cast<uint64_t>(room_id));
  info.Put(room_tag::kName, "room " + std::to_string(room_id));
  info.Put(room_tag::kAnnouncement, "");
  info.Put(room_tag::kBroadcastUrl, "");
  info.Put(room_tag::kExt, "");
}

// Counts only the steps between offline and online. Moving from one link to another leaves
// `online` as it was, and clearing an already empty link does not lower it twice.
void RoomState::SetPresence(Member* member, const LinkRef& link) {
  if (!member->link && link) ++online;
  if (member->link && !link) --online;
  member->link = link;
}

xbiz::Property RoomState::Info() const {
  // Works on a copy, so the count and valid flag never get into the stored map, where they would
  // go stale.
  xbiz::Property p = info;
  p.PutInt(room_tag::kOnlineCount, online);
  p.PutInt(room_tag::kValidFlag, closed ? 0 : 1);
  return p;
}

// The lasting mute and the temporary one are independent: either silences the member. A temporary
// mute is over at the very millisecond it ends, as the comparison is strict.
bool RoomState::IsMuted(const Member& member, int64_t now_ms) {
  return member.info.GetInt(member_tag::kIsMuted) != 0 || member.temp_mute_until_ms > now_ms;
}

xbiz::Property RoomState::MemberInfo(const Member& member, int64_t now_ms) {
  xbiz::Property p = member.info;
  p.PutInt(member_tag::kOnlineState, member.link ? 1 : 0);
  int64_t rest_ms = member.temp_mute_until_ms - now_ms;
  // The remainder is rounded up, so a mute still running never shows 0 seconds: 1 ms left gives (1
  // + 999) / 1000 = 1, 1500 ms gives 2, and exactly 2000 ms gives 2.
  if (rest_ms > 0) {
    p.PutInt(member_tag::kTempMute, 1);
    p.PutUint64(member_tag::kTempMuteRestDuration,
                static_cast<uint64_t>((rest_ms + kMsPerSecond - 1) / kMsPerSecond));
  } else {
    p.PutInt(member_tag::kTempMute, 0);
    p.PutUint64(member_tag::kTempMuteRestDuration, 0);
  }
  return p;
}

void RoomState::StampFrom(const Member& sender, uint64_t time_ms, xbiz::Property* msg) {
  const xbiz::Property& from = sender.info;
  // The resend flag belongs to one delivery attempt, so it is dropped from the message. The fields
  // put below replace whatever the sender's map held under those tags.
  msg->Erase(msg_tag::kResendFlag);
  msg->Put(msg_tag::kFromNick, from.Get(member_tag::kNick));
  msg->Put(msg_tag::kFromAvator, from.Get(member_tag::kAvatar));
  msg->Put(msg_tag::kFromExt, from.Get(member_tag::kExt));
  msg->PutUint64(msg_tag::kTime, time_ms);
}

std::vector<LinkRef> RoomState::OnlineExcept(const std::string& account) const {
  std::vector<LinkRef> links;
  links.reserve(static_cast<size_t>(online));
  for (const auto& entry : members) {
    if (entry.second.link && entry.first != account) links.push_back(entry.second.link);
  }
  return links;
}

RoomState::Member* RoomState::Enter(const EnterRequest& request, EnterResult* result,
                                    bool* made_creator) {
  *made_creator = false;
  // Both refusals come before `members[...]` below, which would insert the account; a refused
  // enter therefore leaves the room unchanged.
  if (closed) {
    result->code = kEngineForbidden;
    result->why = "room closed";
    return nullptr;
  }
  auto found = members.find(request.account);
  if (found != members.end() && found->second.info.GetInt(member_tag::kIsBlacklist) != 0) {
    result->code = kEngineForbidden;
    result->why = "in blacklist";
    return nullptr;
  }
  Member& member = members[request.account];
  // An empty map means the entry was just inserted. A returning member skips this block and keeps
  // its type, mutes and display fields.
  if (member.info.empty()) {
    member.info.PutUint64(member_tag::kRoomId, static_cast<uint64_t>(request.room_id));
    member.info.Put(member_tag::kAccountId, request.account);
    const bool first = !info.Has(room_tag::kCreatorId);
    if (first) {
      info.Put(room_tag::kCreatorId, request.account);
      *made_creator = true;
    }
    member.info.PutInt(member_tag::kType, first ? kMemberTypeCreator : kMemberTypeNormal);
    member.info.PutInt(member_tag::kLevel, 0);
    member.info.PutInt(member_tag::kGuestFlag, 0);
    member.info.PutInt(member_tag::kIsBlacklist, 0);
    member.info.PutInt(member_tag::kIsMuted, 0);
    member.info.PutInt(member_tag::kValid, 1);
    member.info.Put(member_tag::kNick, "");
    member.info.Put(member_tag::kAvatar, "");
    member.info.Put(member_tag::kExt, "");
  }
  // Applied after the defaults, so a new member's given fields win over the empty ones and a
  // returning member's other fields stay.
  for (const auto& field : request.display) member.info.Put(field.first, field.second);
  member.info.PutUint64(member_tag::kEnterTimetag, static_cast<uint64_t>(request.now_ms));
  member.info.PutUint64(member_tag::kUpdateTimetag, static_cast<uint64_t>(request.now_ms));
  // Must be read before SetPresence overwrites the link. Entering again on the same link reports
  // nothing replaced.
  if (member.link && member.link != request.link) result->replaced = member.link;
  SetPresence(&member, request.link);
  // Removing the old entry first keeps each account in the list once and moves a returning one to
  // the end: with a, b, c present, a entering again gives b, c, a.
  enter_order.erase(std::remove(enter_order.begin(), enter_order.end(), request.account),
                    enter_order.end());
  enter_order.push_back(request.account);
  // Built after SetPresence, so the count includes the member entering.
  result->room_info = Info();
  result->my_info = MemberInfo(member, request.now_ms);
  // The pointer stays good when other members are added, because std::map does not move its
  // elements.
  return &member;
}

// Members and the enter order are kept; only presence is cleared. From here on Enter refuses
// everyone.
std::vector<Presence> RoomState::Close() {
  std::vector<Presence> was_online;
  closed = true;
  for (auto& entry : members) {
    if (!entry.second.link) continue;
    was_online.push_back({entry.first, entry.second.link});
    SetPresence(&entry.second, LinkRef());
  }
  return was_online;
}

void RoomState::Leave(const std::string& account, const LinkRef& link) {
  auto it = members.find(account);
  // The link must match, so a late leave from a link that a newer login replaced does not take the
  // new one offline.
  if (it != members.end() && it->second.link == link) SetPresence(&it->second, LinkRef());
}

// A known member who was already offline also yields true, with an empty *had.
bool RoomState::TakeOffline(const std::string& account, LinkRef* had) {
  auto it = members.find(account);
  if (it == members.end()) return false;
  *had = it->second.link;
  SetPresence(&it->second, LinkRef());
  return true;
}

std::vector<xbiz::Property> RoomState::OnlineMembers(uint32_t type, uint64_t offset,
                                                     uint32_t limit, int64_t now_ms) const {
  std::vector<xbiz::Property> result;
  uint64_t skipped = 0;
  // The enter order still lists accounts that went offline, so they are passed over here. Offset
  // and limit count only members that pass the filters: with a, c, d, e online, b offline, offset
  // 1 and limit 2, a is skipped, b ignored, c and d returned, and the loop stops at e.
  for (const std::string& account : enter_order) {
    auto it = members.find(account);
    if (it == members.end() || !it->second.link) continue;
    const bool guest = it->second.info.GetInt(member_tag::kGuestFlag) != 0;
    if (type == kQueryOnlineMembers && guest) continue;
    if (type == kQueryOnlineGuests && !guest) continue;
    if (skipped < offset) {
      ++skipped;
      continue;
    }
    if (limit != 0 && result.size() >= limit) break;
    result.push_back(MemberInfo(it->second, now_ms));
  }
  return result;
}

// Unknown ids are left out, so results may be fewer than `ids` and don't line up by position; an
// id asked twice is answered twice.
std::vector<xbiz::Property> RoomState::Members(const std::vector<std::string>& ids,
                                               int64_t now_ms) const {
  std::vector<xbiz::Property> result;
  for (const std::string& account : ids) {
    auto it = members.find(account);
    if (it != members.end()) result.push_back(MemberInfo(it->second, now_ms));
  }
  return result;
}

std::vector<LinkRef> RoomState::OnlineLinks() const {
  std::vector<LinkRef> links;
  for (const auto& entry : members) {
    if (entry.second.link) links.push_back(entry.second.link);
  }
  return links;
}

RoomState::Member* RoomState::SetAttribute(const std::string& account, int32_t attribute,
                                           bool on, int64_t now_ms, MemberChange* change) {
  auto target = members.find(account);
  if (target == members.end()) {
    change->code = kEngineNotFound;
    return nullptr;
  }
  xbiz::Property& member_info = target->second.info;
  // Manager and regular share the one type field, so granting either replaces the other.
  switch (attribute) {
    case kAttributeManager:
      member_info.PutInt(member_tag::kType, on ? kMemberTypeManager : kMemberTypeNormal);
      break;
    case kAttributeRegular:
      member_info.PutInt(member_tag::kType, on ? kMemberTypeRegular : kMemberTypeNormal);
      break;
    case kAttributeBlacklist:
      member_info.PutInt(member_tag::kIsBlacklist, on ? 1 : 0);
      break;
    case kAttributeMuted:
      member_info.PutInt(member_tag::kIsMuted, on ? 1 : 0);
      break;
    // Returns before the update time is touched, so an unknown attribute changes nothing.
    default:
      change->code = kEngineBadRequest;
      return nullptr;
  }
  member_info.PutUint64(member_tag::kUpdateTimetag, static_cast<uint64_t>(now_ms));
  // The answer shows the member as the change found it, still online.
  change->member = MemberInfo(target->second, now_ms);
  // Saves the link before clearing it, so the caller can still kick it. Lifting the blacklist
  // doesn't restore presence; the member has to enter again.
  if (attribute == kAttributeBlacklist && on && target->second.link) {
    change->taken_offline = target->second.link;
    SetPresence(&target->second, LinkRef());
  }
  return &target->second;
}

RoomState::Member* RoomState::TempMute(const std::string& account, uint64_t seconds,
                                       int64_t now_ms, MemberChange* change) {
  auto target = members.find(account);
  if (target == members.end()) {
    change->code = kEngineNotFound;
    return nullptr;
  }
  // Counted from now, replacing an earlier mute rather than adding to it: at 10000 ms, 30 seconds
  // gives an end of 40000, and MemberInfo then shows 30 left.
  target->second.temp_mute_until_ms =
      seconds == 0 ? 0 : now_ms + static_cast<int64_t>(seconds) * kMsPerSecond;
  change->rest_seconds = seconds;
  change->member = MemberInfo(target->second, now_ms);
  return &target->second;
}

// `messages` stays 0 here, as the history belongs to the engine's room type; RoomTable::Summaries
// fills it in.
RoomSummary RoomState::Summary() const {
  RoomSummary summary;
  summary.id = id;
  summary.online = online;
  summary.members = members.size();
  summary.closed = closed;
  return summary;
}

// For an unknown room *info is left untouched.
bool RoomStateEngine::RoomInfo(int64_t room_id, xbiz::Property* info) {
  return ReadRoom(FindState(room_id), false, [info](const RoomState& room) {
    *info = room.Info();
    return true;
  });
}

// Changes presence, so it locks the room itself instead of using ReadRoom's const view. An unknown
// room is ignored, not created.
void RoomStateEngine::Leave(int64_t room_id, const std::string& account, const LinkRef& link) {
  RoomState* room = FindState(room_id);
  if (room == nullptr) return;
  std::lock_guard<std::mutex> hold(room->lock);
  room->Leave(account, link);
}

std::vector<xbiz::Property> RoomStateEngine::OnlineMembers(int64_t room_id, uint32_t type,
                                                           uint64_t offset, uint32_t limit,
                                                           int64_t now_ms) {
  return ReadRoom(FindState(room_id), std::vector<xbiz::Property>(), [&](const RoomState& room) {
    return room.OnlineMembers(type, offset, limit, now_ms);
  });
}

std::vector<xbiz::Property> RoomStateEngine::Members(int64_t room_id,
                                                     const std::vector<std::string>& ids,
                                                     int64_t now_ms) {
  return ReadRoom(FindState(room_id), std::vector<xbiz::Property>(),
                  [&](const RoomState& room) { return room.Members(ids, now_ms); });
}

std::vector<LinkRef> RoomStateEngine::OnlineLinks(int64_t room_id) {
  return ReadRoom(FindState(room_id), std::vector<LinkRef>(),
                  [](const RoomState& room) { return room.OnlineLinks(); });
}

}  // namespace link_server
