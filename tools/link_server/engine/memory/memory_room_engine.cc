/*
 * Keeps rooms in a table and, for each, the member state plus a bounded message history with an
 * index by client message id. Operations first look the room up, or create it for OpenRoom and
 * Enter, and then work on that room. Storing a message checks the sender, numbers and stamps the
 * message, trims the history and tells the listener, all under one hold of the room's lock. That
 * single hold keeps history, index and delivery order in step.
 */
#include "link_server/engine/memory/memory_room_engine.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <unordered_map>

#include "biz_chatroom/protocol/protocol_ids.h"

namespace link_server {

namespace {

namespace msg_tag = xbiz::msg_tag;

}  // namespace

// Sequences in `history` are consecutive: each stored message takes the next number and removal
// happens only at the front. StoreMessage relies on this to turn a sequence into a position.
struct MemoryRoomEngine::Room : RoomState {
  std::deque<MessagePtr> history;  // the last messages, oldest first
  uint64_t last_seq = 0;
  // Client message id -> sequence of the newest kept message with that id.
  std::unordered_map<std::string, uint64_t> by_client_msg_id;
};

MemoryRoomEngine::MemoryRoomEngine(uint32_t history) : history_limit_(history) {}
MemoryRoomEngine::~MemoryRoomEngine() = default;

MemoryRoomEngine::Room* MemoryRoomEngine::Find(int64_t room_id) { return rooms_.Find(room_id); }

RoomState* MemoryRoomEngine::FindState(int64_t room_id) { return Find(room_id); }

MemoryRoomEngine::Room* MemoryRoomEngine::FindOrCreate(int64_t room_id) {
  return rooms_.FindOrCreate(room_id, [room_id](Room* room) { room->InitNew(room_id); });
}

void MemoryRoomEngine::OpenRoom(int64_t room_id) { FindOrCreate(room_id); }

std::vector<Presence> MemoryRoomEngine::CloseRoom(int64_t room_id) {
  return rooms_.Update(room_id, std::vector<Presence>(), [](Room* room) { return room->Close(); });
}

std::vector<RoomSummary> MemoryRoomEngine::Rooms() { return rooms_.Summaries(); }

EnterResult MemoryRoomEngine::Enter(const EnterRequest& request) {
  EnterResult result;
  Room* room = FindOrCreate(request.room_id);
  std::lock_guard<std::mutex> hold(room->lock);
  // RoomState::Enter reports through this flag, but nothing here depends on it, so it is dropped.
  bool made_creator = false;
  room->Enter(request, &result, &made_creator);
  return result;
}

LinkRef MemoryRoomEngine::TakeOffline(int64_t room_id, const std::string& account) {
  return rooms_.Update(room_id, LinkRef(), [&](Room* room) {
    LinkRef link;
    room->TakeOffline(account, &link);
    return link;
  });
}

MemberChange MemoryRoomEngine::SetAttribute(int64_t room_id, const std::string& account,
                                            int32_t attribute, bool on, int64_t now_ms) {
  MemberChange change;
  // This value, still carrying kEngineNotFound, is the answer for a room that is not in the table.
  // The lambda sets kEngineOk before it applies the change, so that a later code can only come
  // from the room itself.
  change.code = kEngineNotFound;
  return rooms_.Update(room_id, change, [&](Room* room) {
    change.code = kEngineOk;
    room->SetAttribute(account, attribute, on, now_ms, &change);
    return change;
  });
}

MemberChange MemoryRoomEngine::TempMute(int64_t room_id, const std::string& account,
                                        uint64_t seconds, int64_t now_ms) {
  MemberChange change;
  change.code = kEngineNotFound;
  return rooms_.Update(room_id, change, [&](Room* room) {
    change.code = kEngineOk;
    room->TempMute(account, seconds, now_ms, &change);
    return change;
  });
}

StoreResult MemoryRoomEngine::StoreMessage(StoreRequest request) {
  StoreResult result;
  Room* room = Find(request.room_id);
  if (room == nullptr) return result;
  std::lock_guard<std::mutex> hold(room->lock);
  auto sender = room->members.find(request.account);
  // The link must match as well as the account, so a message from a link that is no longer the
  // member's current one is not stored. The result goes back with its initial status.
  if (sender == room->members.end() || sender->second.link != request.link) return result;
  // Copied out now because request.msg is moved into the stored message before the id is needed
  // again for the index.
  const std::string client_msg_id = request.msg.Get(msg_tag::kClientMsgId);
  // Only a request marked as a resend is matched against the index. Without the mark, or without
  // an id, the message is stored as a new one.
  if (request.resend && !client_msg_id.empty()) {
    auto stored = room->by_client_msg_id.find(client_msg_id);
    if (stored != room->by_client_msg_id.end()) {
      result.status = StoreStatus::kDuplicate;
      // With sequences 5 to 9 kept and 7 found, the position is 7 - 5 = 2. The lookup stays in
      // range because trimming erases the index entry of a message that leaves.
      result.message = room->history[stored->second - room->history.front()->seq];
      return result;
    }
  }
  // Comes after the duplicate check, so a member muted since the first send still learns that the
  // message was stored.
  if (Room::IsMuted(sender->second, request.now_ms)) {
    result.status = StoreStatus::kMuted;
    return result;
  }
  auto message = std::make_shared<StoredMessage>();
  message->seq = ++room->last_seq;
  const uint64_t previous = room->history.empty() ? 0 : room->history.back()->time_ms;
  // Times never go backwards within the kept history: after a message at 1000, a clock reading of
  // 990 is stored as 1000.
  message->time_ms = std::max(previous, static_cast<uint64_t>(request.now_ms));
  message->msg = std::move(request.msg);
  RoomState::StampFrom(sender->second, message->time_ms, &message->msg);
  room->history.push_back(message);
  if (!client_msg_id.empty()) room->by_client_msg_id[client_msg_id] = message->seq;
  // With a limit of 3 and sequences 4 to 7 kept, 4 is removed. A limit of 0 removes even the new
  // message, which `message` keeps alive for the result and the listener.
  while (room->history.size() > history_limit_) {
    const MessagePtr& oldest = room->history.front();
    auto id = room->by_client_msg_id.find(oldest->msg.Get(msg_tag::kClientMsgId));
    // A newer message may have reused the id, and then the entry points to that one and must stay.
    if (id != room->by_client_msg_id.end() && id->second == oldest->seq) {
      room->by_client_msg_id.erase(id);
    }
    room->history.pop_front();
  }
  result.status = StoreStatus::kStored;
  result.message = message;
  if (listener_ != nullptr) {
    const std::vector<LinkRef> recipients = room->OnlineExcept(request.account);
    // Under the room's lock: the room's order is the order of these calls.
    listener_->OnMessage(request.room_id, message, recipients);
  }
  return result;
}

bool MemoryRoomEngine::History(int64_t room_id, uint64_t before_ms, uint32_t limit,
                               std::vector<xbiz::Property>* messages) {
  // Cleared before the lookup, so an unknown room leaves no old entries in the caller's list.
  messages->clear();
  Room* room = Find(room_id);
  if (room == nullptr) return false;
  std::lock_guard<std::mutex> hold(room->lock);
  // Walks from newest to oldest. Zero means no bound for both before_ms and limit, and before_ms
  // itself is excluded: times 100, 200, 300 with before_ms 300 and limit 1 give only 200.
  for (auto it = room->history.rbegin(); it != room->history.rend(); ++it) {
    if (before_ms != 0 && (*it)->time_ms >= before_ms) continue;
    if (limit != 0 && messages->size() >= limit) break;
    messages->push_back((*it)->msg);
  }
  return true;
}

}  // namespace link_server
