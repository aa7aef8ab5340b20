#include "link_server/engine/sqlite/sqlite_room_engine.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/marshal/nexception.h"
#include "biz_chatroom/protocol/protocol_ids.h"

namespace link_server {

namespace {

namespace member_tag = xbiz::member_tag;
namespace msg_tag = xbiz::msg_tag;
namespace room_tag = xbiz::room_tag;

constexpr int64_t kMsPerSecond = 1000;

std::string Packed(const xbiz::Property& map) {
  xbase::Buffer buffer;
  xbase::Pack pack(buffer);
  map.marshal(pack);
  return std::string(pack.data(), pack.size());
}

bool Unpacked(const std::string& bytes, xbiz::Property* map) {
  try {
    map->unmarshal(xbase::Unpack(bytes.data(), static_cast<uint32_t>(bytes.size())));
    return true;
  } catch (const xbase::NException&) {
    return false;
  }
}

}  // namespace

struct SqliteRoomEngine::Member {
  xbiz::Property info;  // the member map
  LinkRef link;         // presence; empty when offline (never stored)
  // Wall-clock milliseconds at which a temporary mute ends; 0 without one.
  int64_t temp_mute_until_ms = 0;
};

struct SqliteRoomEngine::Room {
  // A kept message, its row and the ticket of its commit (0: read from the
  // file).
  struct Kept {
    MessagePtr message;
    int64_t id = 0;
    uint64_t ticket = 0;
  };
  // A stored message waiting for its commit before it reaches the listener.
  struct Outgoing {
    uint64_t ticket = 0;
    MessagePtr message;
    std::vector<LinkRef> recipients;
  };

  std::mutex lock;  // Guards everything below.
  int64_t id = 0;
  bool closed = false;
  xbiz::Property info;
  std::map<std::string, Member> members;
  std::vector<std::string> enter_order;  // account ids, first entered first
  std::deque<Kept> history;              // the last messages, oldest first
  uint64_t last_seq = 0;
  // Client message id -> sequence of the newest kept message with that id.
  std::unordered_map<std::string, uint64_t> by_client_msg_id;
  std::deque<Outgoing> outbox;  // in the room's order
  uint64_t last_ticket = 0;     // the room's newest queued change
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

  // Forgets the oldest kept message; its row.
  int64_t PopOldest() {
    const Kept& oldest = history.front();
    auto known = by_client_msg_id.find(oldest.message->msg.Get(msg_tag::kClientMsgId));
    if (known != by_client_msg_id.end() && known->second == oldest.message->seq) {
      by_client_msg_id.erase(known);
    }
    const int64_t row = oldest.id;
    history.pop_front();
    return row;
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

std::unique_ptr<SqliteRoomEngine> SqliteRoomEngine::Open(const std::string& dir,
                                                         uint32_t history, std::string* error) {
  std::unique_ptr<RoomDatabase> database = RoomDatabase::Open(dir, error);
  if (!database) return nullptr;
  StoredRooms stored;
  if (!database->Load(&stored, error)) return nullptr;
  std::unique_ptr<SqliteRoomEngine> engine(new SqliteRoomEngine(history));
  std::vector<WriteOp> prune;
  if (!engine->Restore(stored, database->path(), &prune, error)) return nullptr;
  if (!prune.empty() && !database->Apply(prune, error)) return nullptr;
  engine->commits_ = std::make_unique<CommitQueue>(std::move(database));
  engine->commits_->Start();
  return engine;
}

SqliteRoomEngine::SqliteRoomEngine(uint32_t history) : history_limit_(history) {}

SqliteRoomEngine::~SqliteRoomEngine() {
  // What is queued is committed before the rooms go.
  commits_.reset();
}

bool SqliteRoomEngine::Restore(const StoredRooms& stored, const std::string& path,
                               std::vector<WriteOp>* prune, std::string* error) {
  auto damaged = [&](const std::string& what) {
    *error = path + ": damaged: " + what;
    return false;
  };
  for (const RoomRow& row : stored.rooms) {
    auto room = std::make_unique<Room>();
    room->id = row.id;
    room->closed = row.closed;
    if (!Unpacked(row.info, &room->info)) {
      return damaged("room " + std::to_string(row.id) + " does not read");
    }
    rooms_[row.id] = std::move(room);
  }
  for (const MemberRow& row : stored.members) {
    auto room = rooms_.find(row.room_id);
    if (room == rooms_.end()) {
      return damaged("member " + row.account + " of unknown room " + std::to_string(row.room_id));
    }
    Member& member = room->second->members[row.account];
    if (!Unpacked(row.info, &member.info)) {
      return damaged("member " + row.account + " of room " + std::to_string(row.room_id) +
                     " does not read");
    }
    member.info.PutInt(member_tag::kType, row.type);
    member.info.PutInt(member_tag::kIsBlacklist, row.blacklisted ? 1 : 0);
    member.info.PutInt(member_tag::kIsMuted, row.muted ? 1 : 0);
    member.temp_mute_until_ms = row.mute_until_ms;
  }
  int64_t next_id = 1;
  for (const MessageRow& row : stored.messages) {
    auto found = rooms_.find(row.room_id);
    const std::string where = "message " + std::to_string(row.id) + " of room " +
                              std::to_string(row.room_id);
    if (found == rooms_.end()) return damaged(where + ": no such room");
    Room* room = found->second.get();
    if (row.seq <= room->last_seq) return damaged(where + ": out of order");
    auto message = std::make_shared<StoredMessage>();
    message->seq = row.seq;
    message->time_ms = row.time_ms;
    if (!Unpacked(row.body, &message->msg)) return damaged(where + " does not read");
    room->history.push_back({message, row.id, 0});
    room->last_seq = row.seq;
    if (!row.client_msg_id.empty()) room->by_client_msg_id[row.client_msg_id] = row.seq;
    // A smaller --history than the file was written with.
    while (room->history.size() > history_limit_) {
      prune->push_back(MessageDeletion{room->PopOldest()});
    }
    next_id = std::max(next_id, row.id + 1);
  }
  next_message_id_ = next_id;
  return true;
}

SqliteRoomEngine::Room* SqliteRoomEngine::Find(int64_t room_id) {
  std::shared_lock<std::shared_mutex> hold(rooms_lock_);
  auto it = rooms_.find(room_id);
  return it == rooms_.end() ? nullptr : it->second.get();
}

SqliteRoomEngine::Room* SqliteRoomEngine::FindOrCreate(int64_t room_id) {
  if (Room* room = Find(room_id)) return room;
  std::unique_lock<std::shared_mutex> hold(rooms_lock_);
  std::unique_ptr<Room>& slot = rooms_[room_id];
  if (!slot) {
    slot = std::make_unique<Room>();
    std::lock_guard<std::mutex> hold_room(slot->lock);
    slot->id = room_id;
    slot->info.PutUint64(room_tag::kId, static_cast<uint64_t>(room_id));
    slot->info.Put(room_tag::kName, "room " + std::to_string(room_id));
    slot->info.Put(room_tag::kAnnouncement, "");
    slot->info.Put(room_tag::kBroadcastUrl, "");
    slot->info.Put(room_tag::kExt, "");
    // Not waited for: the room's first change that is answered for (an
    // enter) commits after it.
    PushRoom(slot.get());
  }
  return slot.get();
}

uint64_t SqliteRoomEngine::PushRoom(Room* room) {
  RoomRow row;
  row.id = room->id;
  row.closed = room->closed;
  row.info = Packed(room->info);
  return room->last_ticket = commits_->Push(std::move(row));
}

uint64_t SqliteRoomEngine::PushMember(Room* room, const std::string& account,
                                      const Member& member) {
  MemberRow row;
  row.room_id = room->id;
  row.account = account;
  row.type = member.info.GetInt(member_tag::kType);
  row.blacklisted = member.info.GetInt(member_tag::kIsBlacklist) != 0;
  row.muted = member.info.GetInt(member_tag::kIsMuted) != 0;
  row.mute_until_ms = member.temp_mute_until_ms;
  row.info = Packed(member.info);
  return room->last_ticket = commits_->Push(std::move(row));
}

void SqliteRoomEngine::Settle(Room* room, uint64_t ticket) {
  commits_->Wait(ticket);
  std::lock_guard<std::mutex> hold(room->lock);
  DeliverCommitted(room);
}

void SqliteRoomEngine::DeliverCommitted(Room* room) {
  const uint64_t committed = commits_->committed();
  while (!room->outbox.empty() && room->outbox.front().ticket <= committed) {
    const Room::Outgoing& out = room->outbox.front();
    if (listener_ != nullptr) listener_->OnMessage(room->id, out.message, out.recipients);
    room->outbox.pop_front();
  }
}

void SqliteRoomEngine::OpenRoom(int64_t room_id) { FindOrCreate(room_id); }

bool SqliteRoomEngine::RoomInfo(int64_t room_id, xbiz::Property* info) {
  Room* room = Find(room_id);
  if (room == nullptr) return false;
  std::lock_guard<std::mutex> hold(room->lock);
  *info = room->Info();
  return true;
}

std::vector<Presence> SqliteRoomEngine::CloseRoom(int64_t room_id) {
  std::vector<Presence> online;
  Room* room = Find(room_id);
  if (room == nullptr) return online;
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> hold(room->lock);
    room->closed = true;
    for (auto& entry : room->members) {
      if (!entry.second.link) continue;
      online.push_back({entry.first, entry.second.link});
      room->SetPresence(&entry.second, LinkRef());
    }
    ticket = PushRoom(room);
  }
  // Every message stored before the close reaches the listener before the
  // caller kicks the members out.
  Settle(room, ticket);
  return online;
}

std::vector<RoomSummary> SqliteRoomEngine::Rooms() {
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

EnterResult SqliteRoomEngine::Enter(const EnterRequest& request) {
  EnterResult result;
  Room* room = FindOrCreate(request.room_id);
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> hold(room->lock);
    if (room->closed) {
      result.code = kEngineForbidden;
      result.why = "room closed";
      return result;
    }
    auto found = room->members.find(request.account);
    if (found != room->members.end() &&
        found->second.info.GetInt(member_tag::kIsBlacklist) != 0) {
      result.code = kEngineForbidden;
      result.why = "in blacklist";
      return result;
    }
    Member& member = room->members[request.account];
    if (member.info.empty()) {
      member.info.PutUint64(member_tag::kRoomId, static_cast<uint64_t>(request.room_id));
      member.info.Put(member_tag::kAccountId, request.account);
      const bool first = !room->info.Has(room_tag::kCreatorId);
      if (first) {
        room->info.Put(room_tag::kCreatorId, request.account);
        PushRoom(room);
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
    for (const auto& field : request.display) member.info.Put(field.first, field.second);
    member.info.PutUint64(member_tag::kEnterTimetag, static_cast<uint64_t>(request.now_ms));
    member.info.PutUint64(member_tag::kUpdateTimetag, static_cast<uint64_t>(request.now_ms));
    ticket = PushMember(room, request.account, member);
    if (member.link && member.link != request.link) result.replaced = member.link;
    room->SetPresence(&member, request.link);
    auto& order = room->enter_order;
    order.erase(std::remove(order.begin(), order.end(), request.account), order.end());
    order.push_back(request.account);
    result.room_info = room->Info();
    result.my_info = Room::MemberInfo(member, request.now_ms);
  }
  Settle(room, ticket);
  return result;
}

void SqliteRoomEngine::Leave(int64_t room_id, const std::string& account, const LinkRef& link) {
  Room* room = Find(room_id);
  if (room == nullptr) return;
  std::lock_guard<std::mutex> hold(room->lock);
  auto it = room->members.find(account);
  if (it != room->members.end() && it->second.link == link) {
    room->SetPresence(&it->second, LinkRef());
  }
}

LinkRef SqliteRoomEngine::TakeOffline(int64_t room_id, const std::string& account) {
  Room* room = Find(room_id);
  if (room == nullptr) return LinkRef();
  LinkRef link;
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> hold(room->lock);
    auto it = room->members.find(account);
    if (it == room->members.end()) return LinkRef();
    link = it->second.link;
    room->SetPresence(&it->second, LinkRef());
    ticket = room->last_ticket;
  }
  // Messages stored before reach the listener before the caller's kick.
  Settle(room, ticket);
  return link;
}

std::vector<xbiz::Property> SqliteRoomEngine::OnlineMembers(int64_t room_id, uint32_t type,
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

std::vector<xbiz::Property> SqliteRoomEngine::Members(int64_t room_id,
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

std::vector<LinkRef> SqliteRoomEngine::OnlineLinks(int64_t room_id) {
  std::vector<LinkRef> links;
  Room* room = Find(room_id);
  if (room == nullptr) return links;
  std::lock_guard<std::mutex> hold(room->lock);
  for (const auto& entry : room->members) {
    if (entry.second.link) links.push_back(entry.second.link);
  }
  return links;
}

MemberChange SqliteRoomEngine::SetAttribute(int64_t room_id, const std::string& account,
                                            int32_t attribute, bool on, int64_t now_ms) {
  MemberChange change;
  Room* room = Find(room_id);
  if (room == nullptr) {
    change.code = kEngineNotFound;
    return change;
  }
  uint64_t ticket = 0;
  {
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
    ticket = PushMember(room, account, target->second);
    // The answer shows the member as the change found it, still online.
    change.member = Room::MemberInfo(target->second, now_ms);
    if (attribute == kAttributeBlacklist && on && target->second.link) {
      change.taken_offline = target->second.link;
      room->SetPresence(&target->second, LinkRef());
    }
  }
  Settle(room, ticket);
  return change;
}

MemberChange SqliteRoomEngine::TempMute(int64_t room_id, const std::string& account,
                                        uint64_t seconds, int64_t now_ms) {
  MemberChange change;
  Room* room = Find(room_id);
  if (room == nullptr) {
    change.code = kEngineNotFound;
    return change;
  }
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> hold(room->lock);
    auto target = room->members.find(account);
    if (target == room->members.end()) {
      change.code = kEngineNotFound;
      return change;
    }
    target->second.temp_mute_until_ms =
        seconds == 0 ? 0 : now_ms + static_cast<int64_t>(seconds) * kMsPerSecond;
    ticket = PushMember(room, account, target->second);
    change.rest_seconds = seconds;
    change.member = Room::MemberInfo(target->second, now_ms);
  }
  Settle(room, ticket);
  return change;
}

StoreResult SqliteRoomEngine::StoreMessage(StoreRequest request) {
  StoreResult result;
  Room* room = Find(request.room_id);
  if (room == nullptr) return result;
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> hold(room->lock);
    auto sender = room->members.find(request.account);
    if (sender == room->members.end() || sender->second.link != request.link) return result;
    const std::string client_msg_id = request.msg.Get(msg_tag::kClientMsgId);
    auto known = request.resend && !client_msg_id.empty()
                     ? room->by_client_msg_id.find(client_msg_id)
                     : room->by_client_msg_id.end();
    if (known != room->by_client_msg_id.end()) {
      // Acknowledged again once the first copy is committed.
      const Room::Kept& kept = room->history[known->second - room->history.front().message->seq];
      result.status = StoreStatus::kDuplicate;
      result.message = kept.message;
      ticket = kept.ticket;
    } else {
      if (Room::IsMuted(sender->second, request.now_ms)) {
        result.status = StoreStatus::kMuted;
        return result;
      }
      auto message = std::make_shared<StoredMessage>();
      message->seq = ++room->last_seq;
      const uint64_t previous = room->history.empty() ? 0 : room->history.back().message->time_ms;
      message->time_ms = std::max(previous, static_cast<uint64_t>(request.now_ms));
      message->msg = std::move(request.msg);
      xbiz::Property& msg = message->msg;
      const xbiz::Property& from = sender->second.info;
      msg.Erase(msg_tag::kResendFlag);
      msg.Put(msg_tag::kFromNick, from.Get(member_tag::kNick));
      msg.Put(msg_tag::kFromAvator, from.Get(member_tag::kAvatar));
      msg.Put(msg_tag::kFromExt, from.Get(member_tag::kExt));
      msg.PutUint64(msg_tag::kTime, message->time_ms);

      MessageRow row;
      row.id = next_message_id_++;
      row.room_id = request.room_id;
      row.seq = message->seq;
      row.time_ms = message->time_ms;
      row.client_msg_id = client_msg_id;
      row.body = Packed(msg);
      const int64_t id = row.id;
      ticket = room->last_ticket = commits_->Push(std::move(row));
      room->history.push_back({message, id, ticket});
      if (!client_msg_id.empty()) room->by_client_msg_id[client_msg_id] = message->seq;
      while (room->history.size() > history_limit_) commits_->Prune(room->PopOldest());
      Room::Outgoing out;
      out.ticket = ticket;
      out.message = message;
      out.recipients.reserve(static_cast<size_t>(room->online));
      for (const auto& entry : room->members) {
        if (entry.second.link && entry.first != request.account) {
          out.recipients.push_back(entry.second.link);
        }
      }
      room->outbox.push_back(std::move(out));
      result.status = StoreStatus::kStored;
      result.message = std::move(message);
    }
  }
  Settle(room, ticket);
  return result;
}

bool SqliteRoomEngine::History(int64_t room_id, uint64_t before_ms, uint32_t limit,
                               std::vector<xbiz::Property>* messages) {
  messages->clear();
  Room* room = Find(room_id);
  if (room == nullptr) return false;
  const uint64_t committed = commits_->committed();
  std::lock_guard<std::mutex> hold(room->lock);
  for (auto it = room->history.rbegin(); it != room->history.rend(); ++it) {
    if (it->ticket > committed) continue;  // not in the file yet: not reported
    if (before_ms != 0 && it->message->time_ms >= before_ms) continue;
    if (limit != 0 && messages->size() >= limit) break;
    messages->push_back(it->message->msg);
  }
  return true;
}

}  // namespace link_server
