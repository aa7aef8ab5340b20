#include "link_server/engine/memory/memory_room_engine.h"

#include <algorithm>

#include "biz_chatroom/protocol/protocol_ids.h"

namespace link_server {

namespace {

namespace member_tag = xbiz::member_tag;
namespace msg_tag = xbiz::msg_tag;
namespace room_tag = xbiz::room_tag;

constexpr int64_t kMsPerSecond = 1000;

}  // namespace

struct MemoryRoomEngine::Member {
  xbiz::Property info;  // the member map
  LinkRef link;         // presence; empty when offline
  // Wall-clock milliseconds at which a temporary mute ends; 0 without one.
  int64_t temp_mute_until_ms = 0;
};

struct MemoryRoomEngine::Room {
  std::mutex lock;  // Guards everything below.
  int64_t id = 0;
  bool closed = false;
  xbiz::Property info;
  std::map<std::string, Member> members;
  std::vector<std::string> enter_order;  // account ids, first entered first
  std::deque<MessagePtr> history;        // the last messages, oldest first
  uint64_t last_seq = 0;
  // Client message id -> sequence of the newest kept message with that id.
  std::unordered_map<std::string, uint64_t> by_client_msg_id;
  int32_t online = 0;

  void SetPresence(Member* member, const LinkRef& link) {
    if (!member->link && link) ++online;
    if (member->link && !link) --online;
    member->link = link;
  }

  xbiz::Property Info() const {
    xbiz::Property p = info;
    p.PutInt(room_tag::kOnlineCount, online);
    p.PutInt(room_tag::kValidFlag, closed ? 0 : 1);
    return p;
  }

  static bool IsMuted(const Member& member, int64_t now_ms) {
    return member.info.GetInt(member_tag::kIsMuted) != 0 || member.temp_mute_until_ms > now_ms;
  }

  // The member map as it is now (temporary mute rest brought up to date).
  static xbiz::Property MemberInfo(const Member& member, int64_t now_ms) {
    xbiz::Property p = member.info;
    p.PutInt(member_tag::kOnlineState, member.link ? 1 : 0);
    int64_t rest_ms = member.temp_mute_until_ms - now_ms;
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
};

MemoryRoomEngine::MemoryRoomEngine(uint32_t history) : history_limit_(history) {}
MemoryRoomEngine::~MemoryRoomEngine() = default;

MemoryRoomEngine::Room* MemoryRoomEngine::Find(int64_t room_id) {
  std::shared_lock<std::shared_mutex> hold(rooms_lock_);
  auto it = rooms_.find(room_id);
  return it == rooms_.end() ? nullptr : it->second.get();
}

MemoryRoomEngine::Room* MemoryRoomEngine::FindOrCreate(int64_t room_id) {
  if (Room* room = Find(room_id)) return room;
  std::unique_lock<std::shared_mutex> hold(rooms_lock_);
  std::unique_ptr<Room>& slot = rooms_[room_id];
  if (!slot) {
    slot = std::make_unique<Room>();
    slot->id = room_id;
    slot->info.PutUint64(room_tag::kId, static_cast<uint64_t>(room_id));
    slot->info.Put(room_tag::kName, "room " + std::to_string(room_id));
    slot->info.Put(room_tag::kAnnouncement, "");
    slot->info.Put(room_tag::kBroadcastUrl, "");
    slot->info.Put(room_tag::kExt, "");
  }
  return slot.get();
}

void MemoryRoomEngine::OpenRoom(int64_t room_id) { FindOrCreate(room_id); }

bool MemoryRoomEngine::RoomInfo(int64_t room_id, xbiz::Property* info) {
  Room* room = Find(room_id);
  if (room == nullptr) return false;
  std::lock_guard<std::mutex> hold(room->lock);
  *info = room->Info();
  return true;
}

std::vector<Presence> MemoryRoomEngine::CloseRoom(int64_t room_id) {
  std::vector<Presence> online;
  Room* room = Find(room_id);
  if (room == nullptr) return online;
  std::lock_guard<std::mutex> hold(room->lock);
  room->closed = true;
  for (auto& entry : room->members) {
    if (!entry.second.link) continue;
    online.push_back({entry.first, entry.second.link});
    room->SetPresence(&entry.second, LinkRef());
  }
  return online;
}

std::vector<RoomSummary> MemoryRoomEngine::Rooms() {
  std::vector<Room*> rooms;
  {
    std::shared_lock<std::shared_mutex> hold(rooms_lock_);
    for (const auto& entry : rooms_) rooms.push_back(entry.second.get());
  }
  std::vector<RoomSummary> summaries;
  for (Room* room : rooms) {
    std::lock_guard<std::mutex> hold(room->lock);
    RoomSummary summary;
    summary.id = room->id;
    summary.online = room->online;
    summary.members = room->members.size();
    summary.messages = room->history.size();
    summary.closed = room->closed;
    summaries.push_back(summary);
  }
  return summaries;
}

EnterResult MemoryRoomEngine::Enter(const EnterRequest& request) {
  EnterResult result;
  Room* room = FindOrCreate(request.room_id);
  std::lock_guard<std::mutex> hold(room->lock);
  if (room->closed) {
    result.code = kEngineForbidden;
    result.why = "room closed";
    return result;
  }
  auto found = room->members.find(request.account);
  if (found != room->members.end() && found->second.info.GetInt(member_tag::kIsBlacklist) != 0) {
    result.code = kEngineForbidden;
    result.why = "in blacklist";
    return result;
  }
  Member& member = room->members[request.account];
  if (member.info.empty()) {
    member.info.PutUint64(member_tag::kRoomId, static_cast<uint64_t>(request.room_id));
    member.info.Put(member_tag::kAccountId, request.account);
    const bool first = !room->info.Has(room_tag::kCreatorId);
    if (first) room->info.Put(room_tag::kCreatorId, request.account);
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
  for (const auto& field : request.display) member.info.Put(field.first, field.second);
  member.info.PutUint64(member_tag::kEnterTimetag, static_cast<uint64_t>(request.now_ms));
  member.info.PutUint64(member_tag::kUpdateTimetag, static_cast<uint64_t>(request.now_ms));
  if (member.link && member.link != request.link) result.replaced = member.link;
  room->SetPresence(&member, request.link);
  auto& order = room->enter_order;
  order.erase(std::remove(order.begin(), order.end(), request.account), order.end());
  order.push_back(request.account);
  result.room_info = room->Info();
  result.my_info = Room::MemberInfo(member, request.now_ms);
  return result;
}

void MemoryRoomEngine::Leave(int64_t room_id, const std::string& account, const LinkRef& link) {
  Room* room = Find(room_id);
  if (room == nullptr) return;
  std::lock_guard<std::mutex> hold(room->lock);
  auto it = room->members.find(account);
  if (it != room->members.end() && it->second.link == link) {
    room->SetPresence(&it->second, LinkRef());
  }
}

LinkRef MemoryRoomEngine::TakeOffline(int64_t room_id, const std::string& account) {
  Room* room = Find(room_id);
  if (room == nullptr) return LinkRef();
  std::lock_guard<std::mutex> hold(room->lock);
  auto it = room->members.find(account);
  if (it == room->members.end()) return LinkRef();
  LinkRef link = it->second.link;
  room->SetPresence(&it->second, LinkRef());
  return link;
}

std::vector<xbiz::Property> MemoryRoomEngine::OnlineMembers(int64_t room_id, uint32_t type,
                                                            uint64_t offset, uint32_t limit,
                                                            int64_t now_ms) {
  std::vector<xbiz::Property> result;
  Room* room = Find(room_id);
  if (room == nullptr) return result;
  std::lock_guard<std::mutex> hold(room->lock);
  uint64_t skipped = 0;
  for (const std::string& account : room->enter_order) {
    auto it = room->members.find(account);
    if (it == room->members.end() || !it->second.link) continue;
    const bool guest = it->second.info.GetInt(member_tag::kGuestFlag) != 0;
    if (type == kQueryOnlineMembers && guest) continue;
    if (type == kQueryOnlineGuests && !guest) continue;
    if (skipped < offset) {
      ++skipped;
      continue;
    }
    if (limit != 0 && result.size() >= limit) break;
    result.push_back(Room::MemberInfo(it->second, now_ms));
  }
  return result;
}

std::vector<xbiz::Property> MemoryRoomEngine::Members(int64_t room_id,
                                                      const std::vector<std::string>& ids,
                                                      int64_t now_ms) {
  std::vector<xbiz::Property> result;
  Room* room = Find(room_id);
  if (room == nullptr) return result;
  std::lock_guard<std::mutex> hold(room->lock);
  for (const std::string& id : ids) {
    auto it = room->members.find(id);
    if (it != room->members.end()) result.push_back(Room::MemberInfo(it->second, now_ms));
  }
  return result;
}

std::vector<LinkRef> MemoryRoomEngine::OnlineLinks(int64_t room_id) {
  std::vector<LinkRef> links;
  Room* room = Find(room_id);
  if (room == nullptr) return links;
  std::lock_guard<std::mutex> hold(room->lock);
  for (const auto& entry : room->members) {
    if (entry.second.link) links.push_back(entry.second.link);
  }
  return links;
}

MemberChange MemoryRoomEngine::SetAttribute(int64_t room_id, const std::string& account,
                                            int32_t attribute, bool on, int64_t now_ms) {
  MemberChange change;
  Room* room = Find(room_id);
  if (room == nullptr) {
    change.code = kEngineNotFound;
    return change;
  }
  std::lock_guard<std::mutex> hold(room->lock);
  auto target = room->members.find(account);
  if (target == room->members.end()) {
    change.code = kEngineNotFound;
    return change;
  }
  xbiz::Property& info = target->second.info;
  switch (attribute) {
    case kAttributeManager:
      info.PutInt(member_tag::kType, on ? kMemberTypeManager : kMemberTypeNormal);
      break;
    case kAttributeRegular:
      info.PutInt(member_tag::kType, on ? kMemberTypeRegular : kMemberTypeNormal);
      break;
    case kAttributeBlacklist:
      info.PutInt(member_tag::kIsBlacklist, on ? 1 : 0);
      break;
    case kAttributeMuted:
      info.PutInt(member_tag::kIsMuted, on ? 1 : 0);
      break;
    default:
      change.code = kEngineBadRequest;
      return change;
  }
  info.PutUint64(member_tag::kUpdateTimetag, static_cast<uint64_t>(now_ms));
  // The answer shows the member as the change found it, still online.
  change.member = Room::MemberInfo(target->second, now_ms);
  if (attribute == kAttributeBlacklist && on && target->second.link) {
    change.taken_offline = target->second.link;
    room->SetPresence(&target->second, LinkRef());
  }
  return change;
}

MemberChange MemoryRoomEngine::TempMute(int64_t room_id, const std::string& account,
                                        uint64_t seconds, int64_t now_ms) {
  MemberChange change;
  Room* room = Find(room_id);
  if (room == nullptr) {
    change.code = kEngineNotFound;
    return change;
  }
  std::lock_guard<std::mutex> hold(room->lock);
  auto target = room->members.find(account);
  if (target == room->members.end()) {
    change.code = kEngineNotFound;
    return change;
  }
  target->second.temp_mute_until_ms =
      seconds == 0 ? 0 : now_ms + static_cast<int64_t>(seconds) * kMsPerSecond;
  change.rest_seconds = seconds;
  change.member = Room::MemberInfo(target->second, now_ms);
  return change;
}

StoreResult MemoryRoomEngine::StoreMessage(StoreRequest request) {
  StoreResult result;
  Room* room = Find(request.room_id);
  if (room == nullptr) return result;
  std::lock_guard<std::mutex> hold(room->lock);
  auto sender = room->members.find(request.account);
  if (sender == room->members.end() || sender->second.link != request.link) return result;
  const std::string client_msg_id = request.msg.Get(msg_tag::kClientMsgId);
  if (request.resend && !client_msg_id.empty()) {
    auto stored = room->by_client_msg_id.find(client_msg_id);
    if (stored != room->by_client_msg_id.end()) {
      result.status = StoreStatus::kDuplicate;
      result.message = room->history[stored->second - room->history.front()->seq];
      return result;
    }
  }
  if (Room::IsMuted(sender->second, request.now_ms)) {
    result.status = StoreStatus::kMuted;
    return result;
  }
  auto message = std::make_shared<StoredMessage>();
  message->seq = ++room->last_seq;
  const uint64_t previous = room->history.empty() ? 0 : room->history.back()->time_ms;
  message->time_ms = std::max(previous, static_cast<uint64_t>(request.now_ms));
  message->msg = std::move(request.msg);
  xbiz::Property& msg = message->msg;
  const xbiz::Property& from = sender->second.info;
  msg.Erase(msg_tag::kResendFlag);
  msg.Put(msg_tag::kFromNick, from.Get(member_tag::kNick));
  msg.Put(msg_tag::kFromAvator, from.Get(member_tag::kAvatar));
  msg.Put(msg_tag::kFromExt, from.Get(member_tag::kExt));
  msg.PutUint64(msg_tag::kTime, message->time_ms);
  room->history.push_back(message);
  if (!client_msg_id.empty()) room->by_client_msg_id[client_msg_id] = message->seq;
  while (room->history.size() > history_limit_) {
    const MessagePtr& oldest = room->history.front();
    auto id = room->by_client_msg_id.find(oldest->msg.Get(msg_tag::kClientMsgId));
    if (id != room->by_client_msg_id.end() && id->second == oldest->seq) {
      room->by_client_msg_id.erase(id);
    }
    room->history.pop_front();
  }
  result.status = StoreStatus::kStored;
  result.message = message;
  if (listener_ != nullptr) {
    std::vector<LinkRef> recipients;
    recipients.reserve(static_cast<size_t>(room->online));
    for (const auto& entry : room->members) {
      if (entry.second.link && entry.first != request.account) {
        recipients.push_back(entry.second.link);
      }
    }
    // Under the room's lock: the room's order is the order of these calls.
    listener_->OnMessage(request.room_id, message, recipients);
  }
  return result;
}

bool MemoryRoomEngine::History(int64_t room_id, uint64_t before_ms, uint32_t limit,
                               std::vector<xbiz::Property>* messages) {
  messages->clear();
  Room* room = Find(room_id);
  if (room == nullptr) return false;
  std::lock_guard<std::mutex> hold(room->lock);
  for (auto it = room->history.rbegin(); it != room->history.rend(); ++it) {
    if (before_ms != 0 && (*it)->time_ms >= before_ms) continue;
    if (limit != 0 && messages->size() >= limit) break;
    messages->push_back((*it)->msg);
  }
  return true;
}

}  // namespace link_server
