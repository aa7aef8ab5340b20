/*
 * Serves chat rooms from memory, backed by a database file that is read once, in Open, and from
 * then on only written. A changing call alters the room under its lock and pushes the new row to
 * the commit queue, which returns a ticket. With the lock released, Settle waits for that ticket
 * and then hands the listener whatever messages of the room are committed by then. So a message
 * reaches the listener only once it is in the file, and in the room's order. OpenRoom is the
 * exception that pushes without waiting; TakeOffline writes nothing but still waits for the room's
 * earlier changes.
 */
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

std::string Packed(const xbiz::Property& map) {
  xbase::Buffer buffer;
  xbase::Pack pack(buffer);
  map.marshal(pack);
  // Copied out because the buffer and the pack end with this call.
  return std::string(pack.data(), pack.size());
}

// False when the bytes do not parse; Restore then gives up the whole load, so what the map holds
// by then does not matter.
bool Unpacked(const std::string& bytes, xbiz::Property* map) {
  try {
    map->unmarshal(xbase::Unpack(bytes.data(), static_cast<uint32_t>(bytes.size())));
    return true;
  } catch (const xbase::NException&) {
    return false;
  }
}

}  // namespace

// A room's state plus what durability needs. Once the engine is running, these fields are read and
// changed under the room's lock.
struct SqliteRoomEngine::Room : RoomState {
  // A kept message, its row and the ticket of its commit (0: read from the
  // file).
  struct Kept {
    MessagePtr message;
    int64_t id = 0;
    // Compared with committed() to tell whether the message is in the file. 0 passes every such
    // test, and Wait(0) returns at once.
    uint64_t ticket = 0;
  };
  // A stored message waiting for its commit before it reaches the listener.
  struct Outgoing {
    uint64_t ticket = 0;
    MessagePtr message;
    std::vector<LinkRef> recipients;
  };

  std::deque<Kept> history;  // the last messages, oldest first
  uint64_t last_seq = 0;
  // Client message id -> sequence of the newest kept message with that id.
  std::unordered_map<std::string, uint64_t> by_client_msg_id;
  // Tickets rise from front to back, because each message is pushed and appended here under one
  // hold of the lock.
  std::deque<Outgoing> outbox;  // in the room's order
  uint64_t last_ticket = 0;     // the room's newest queued change

  // Forgets the oldest kept message; its row.
  int64_t PopOldest() {
    // The history must not be empty.
    const Kept& oldest = history.front();
    auto known = by_client_msg_id.find(oldest.message->msg.Get(msg_tag::kClientMsgId));
    // The same client id may have been stored again since. With id "a" at sequences 3 and 7 the
    // map says 7: dropping 3 leaves the entry, dropping 7 erases it. An entry therefore always
    // points at a kept message.
    if (known != by_client_msg_id.end() && known->second == oldest.message->seq) {
      by_client_msg_id.erase(known);
    }
    // Read before pop_front, which destroys what `oldest` refers to.
    const int64_t row = oldest.id;
    history.pop_front();
    return row;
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
  // Applied directly, while this thread still owns the database; after Start() only the writer
  // thread may use it.
  if (!prune.empty() && !database->Apply(prune, error)) return nullptr;
  engine->commits_ = std::make_unique<CommitQueue>(std::move(database));
  engine->commits_->Start();
  return engine;
}

SqliteRoomEngine::SqliteRoomEngine(uint32_t history) : history_limit_(history) {}

// Also runs when Open fails before the queue exists; the reset then does nothing.
SqliteRoomEngine::~SqliteRoomEngine() {
  // What is queued is committed before the rooms go.
  commits_.reset();
}

// Rebuilds the rooms from the loaded rows, before any other thread can see the engine, so no room
// lock is taken. Rooms go first because members and messages look theirs up. Rows beyond the
// history limit are only listed in `prune`; Open deletes them.
bool SqliteRoomEngine::Restore(const StoredRooms& stored, const std::string& path,
                               std::vector<WriteOp>* prune, std::string* error) {
  auto damaged = [&](const std::string& what) {
    *error = path + ": damaged: " + what;
    return false;
  };
  for (const RoomRow& row : stored.rooms) {
    Room* room = rooms_.Insert(row.id);
    room->id = row.id;
    room->closed = row.closed;
    if (!Unpacked(row.info, &room->info)) {
      return damaged("room " + std::to_string(row.id) + " does not read");
    }
  }
  for (const MemberRow& row : stored.members) {
    Room* room = rooms_.Find(row.room_id);
    if (room == nullptr) {
      return damaged("member " + row.account + " of unknown room " + std::to_string(row.room_id));
    }
    RoomState::Member& member = room->members[row.account];
    if (!Unpacked(row.info, &member.info)) {
      return damaged("member " + row.account + " of room " + std::to_string(row.room_id) +
                     " does not read");
    }
    // The columns win over the copies packed in the map.
    member.info.PutInt(member_tag::kType, row.type);
    member.info.PutInt(member_tag::kIsBlacklist, row.blacklisted ? 1 : 0);
    member.info.PutInt(member_tag::kIsMuted, row.muted ? 1 : 0);
    member.temp_mute_until_ms = row.mute_until_ms;
  }
  int64_t next_id = 1;
  for (const MessageRow& row : stored.messages) {
    Room* room = rooms_.Find(row.room_id);
    const std::string where = "message " + std::to_string(row.id) + " of room " +
                              std::to_string(row.room_id);
    if (room == nullptr) return damaged(where + ": no such room");
    // Sequences must rise within a room as ids rise, starting above 0.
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
    // One above the largest id in the file, counting messages just listed for pruning: ids 3 and 8
    // give 9, an empty file gives 1. Messages are written with a plain INSERT, so a reused id
    // would fail the commit.
    next_id = std::max(next_id, row.id + 1);
  }
  next_message_id_ = next_id;
  return true;
}

SqliteRoomEngine::Room* SqliteRoomEngine::Find(int64_t room_id) { return rooms_.Find(room_id); }

RoomState* SqliteRoomEngine::FindState(int64_t room_id) { return Find(room_id); }

// The room's row is pushed here, ahead of the member row that Enter pushes next: Restore refuses a
// file holding a member whose room has no row.
SqliteRoomEngine::Room* SqliteRoomEngine::FindOrCreate(int64_t room_id) {
  return rooms_.FindOrCreate(room_id, [this, room_id](Room* room) {
    std::lock_guard<std::mutex> hold_room(room->lock);
    room->InitNew(room_id);
    // Not waited for: the room's first change that is answered for (an
    // enter) commits after it.
    PushRoom(room);
  });
}

// Call with the room's lock held, so that tickets follow the order of the changes. The row is
// written whole, and the later of two pushes wins.
uint64_t SqliteRoomEngine::PushRoom(Room* room) {
  RoomRow row;
  row.id = room->id;
  row.closed = room->closed;
  row.info = Packed(room->info);
  return room->last_ticket = commits_->Push(std::move(row));
}

// Needs the room's lock, like PushRoom. The access attributes go both into their columns and into
// the packed map.
uint64_t SqliteRoomEngine::PushMember(Room* room, const std::string& account,
                                      const RoomState::Member& member) {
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
  // Waits without the room's lock, so that other callers can change the room meanwhile and share
  // the next commit.
  commits_->Wait(ticket);
  std::lock_guard<std::mutex> hold(room->lock);
  DeliverCommitted(room);
}

// Delivers from the front up to the first uncommitted message, whoever stored it. With tickets 7
// and 9 queued and 8 committed, 7 goes out and 9 stays for the thread waiting on it. The caller
// holds the room's lock.
void SqliteRoomEngine::DeliverCommitted(Room* room) {
  const uint64_t committed = commits_->committed();
  while (!room->outbox.empty() && room->outbox.front().ticket <= committed) {
    const Room::Outgoing& out = room->outbox.front();
    // Called under the room's lock, which keeps deliveries in order; a listener must not call back
    // into anything that locks this room. With no listener the message is just dropped from the
    // outbox.
    if (listener_ != nullptr) listener_->OnMessage(room->id, out.message, out.recipients);
    room->outbox.pop_front();
  }
}

void SqliteRoomEngine::OpenRoom(int64_t room_id) { FindOrCreate(room_id); }

std::vector<Presence> SqliteRoomEngine::CloseRoom(int64_t room_id) {
  std::vector<Presence> online;
  Room* room = Find(room_id);
  if (room == nullptr) return online;
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> hold(room->lock);
    online = room->Close();
    ticket = PushRoom(room);
  }
  // Every message stored before the close reaches the listener before the
  // caller kicks the members out.
  Settle(room, ticket);
  return online;
}

std::vector<RoomSummary> SqliteRoomEngine::Rooms() { return rooms_.Summaries(); }

EnterResult SqliteRoomEngine::Enter(const EnterRequest& request) {
  EnterResult result;
  Room* room = FindOrCreate(request.room_id);
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> hold(room->lock);
    bool made_creator = false;
    const RoomState::Member* member = room->Enter(request, &result, &made_creator);
    // Refused: nothing was pushed, so there is nothing to wait for.
    if (member == nullptr) return result;
    // Pushed before the member, so waiting for the member's ticket covers both.
    if (made_creator) PushRoom(room);
    ticket = PushMember(room, request.account, *member);
  }
  Settle(room, ticket);
  return result;
}

LinkRef SqliteRoomEngine::TakeOffline(int64_t room_id, const std::string& account) {
  Room* room = Find(room_id);
  if (room == nullptr) return LinkRef();
  LinkRef link;
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> hold(room->lock);
    if (!room->TakeOffline(account, &link)) return LinkRef();
    // Going offline writes no row, so the wait is for the room's newest change; if that is 0, it
    // returns at once.
    ticket = room->last_ticket;
  }
  // Messages stored before reach the listener before the caller's kick.
  Settle(room, ticket);
  return link;
}

// Shared path of the attribute and mute changes. `change_member` runs under the room's lock, gets
// `change` to fill in, and returns the member to write, or null when there is nothing to write.
template <typename Change>
MemberChange SqliteRoomEngine::ChangeMember(int64_t room_id, const std::string& account,
                                            Change change_member) {
  MemberChange change;
  change.code = kEngineNotFound;
  Room* room = Find(room_id);
  if (room == nullptr) return change;
  change.code = kEngineOk;
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> hold(room->lock);
    const RoomState::Member* member = change_member(room, &change);
    if (member == nullptr) return change;
    ticket = PushMember(room, account, *member);
  }
  Settle(room, ticket);
  return change;
}

MemberChange SqliteRoomEngine::SetAttribute(int64_t room_id, const std::string& account,
                                            int32_t attribute, bool on, int64_t now_ms) {
  return ChangeMember(room_id, account, [&](Room* room, MemberChange* change) {
    return room->SetAttribute(account, attribute, on, now_ms, change);
  });
}

MemberChange SqliteRoomEngine::TempMute(int64_t room_id, const std::string& account,
                                        uint64_t seconds, int64_t now_ms) {
  return ChangeMember(room_id, account, [&](Room* room, MemberChange* change) {
    return room->TempMute(account, seconds, now_ms, change);
  });
}

StoreResult SqliteRoomEngine::StoreMessage(StoreRequest request) {
  StoreResult result;
  Room* room = Find(request.room_id);
  if (room == nullptr) return result;
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> hold(room->lock);
    auto sender = room->members.find(request.account);
    // The account must be in the room on this very link; a request from another link of the same
    // account is turned away like one from a stranger.
    if (sender == room->members.end() || sender->second.link != request.link) return result;
    // Taken now because request.msg is moved from below.
    const std::string client_msg_id = request.msg.Get(msg_tag::kClientMsgId);
    auto known = request.resend && !client_msg_id.empty()
                     ? room->by_client_msg_id.find(client_msg_id)
                     : room->by_client_msg_id.end();
    // Sequences are handed out one by one and messages leave only from the front, so the distance
    // from the front's sequence is the index: front 5 and known 8 give history[3]. This comes
    // before the mute check, so a resend of a stored message is answered even if the sender was
    // muted since.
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
      // Numbered only after the checks, so a refused message leaves no gap in the sequence.
      message->seq = ++room->last_seq;
      const uint64_t previous = room->history.empty() ? 0 : room->history.back().message->time_ms;
      // Time never runs backwards in a room: after a message at 1000, one arriving at 990 is also
      // stamped 1000.
      message->time_ms = std::max(previous, static_cast<uint64_t>(request.now_ms));
      message->msg = std::move(request.msg);
      // Stamped before packing, so the file holds the same message that is delivered.
      RoomState::StampFrom(sender->second, message->time_ms, &message->msg);
      const xbiz::Property& msg = message->msg;

      MessageRow row;
      row.id = next_message_id_++;
      row.room_id = request.room_id;
      row.seq = message->seq;
      row.time_ms = message->time_ms;
      row.client_msg_id = client_msg_id;
      row.body = Packed(msg);
      const int64_t id = row.id;
      // Pushed under the room's lock, which keeps ticket order and sequence order the same.
      ticket = room->last_ticket = commits_->Push(std::move(row));
      room->history.push_back({message, id, ticket});
      if (!client_msg_id.empty()) room->by_client_msg_id[client_msg_id] = message->seq;
      while (room->history.size() > history_limit_) commits_->Prune(room->PopOldest());
      Room::Outgoing out;
      out.ticket = ticket;
      // The outbox has its own pointer, so delivery does not depend on the history still keeping
      // the message.
      out.message = message;
      // Fixed at the time of storing: someone who enters while the commit is pending is not added.
      out.recipients = room->OnlineExcept(request.account);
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
  // Read once, so the whole answer is judged against one point; a commit finishing during the loop
  // is not seen.
  const uint64_t committed = commits_->committed();
  std::lock_guard<std::mutex> hold(room->lock);
  // Newest first. 0 lifts either bound. With times 10, 20 and 30, before_ms 30 and limit 1 give
  // only the message at 20, since the bound itself is excluded and skipped messages do not count
  // towards the limit.
  for (auto it = room->history.rbegin(); it != room->history.rend(); ++it) {
    if (it->ticket > committed) continue;  // not in the file yet: not reported
    if (before_ms != 0 && it->message->time_ms >= before_ms) continue;
    if (limit != 0 && messages->size() >= limit) break;
    messages->push_back(it->message->msg);
  }
  return true;
}

}  // namespace link_server
