#ifndef LINK_SERVER_ENGINE_ROOM_ENGINE_H_
#define LINK_SERVER_ENGINE_ROOM_ENGINE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "biz_chatroom/protocol/property.h"

namespace link_server {

// Member types the server hands out (member tag 3).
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

// Result codes of engine operations (the answer's res).
constexpr uint16_t kEngineOk = 200;
constexpr uint16_t kEngineBadRequest = 400;
constexpr uint16_t kEngineForbidden = 403;
constexpr uint16_t kEngineNotFound = 404;
// The engine's store cannot be reached: nothing was changed, or nothing is
// known to have been.
constexpr uint16_t kEngineUnavailable = 500;

// Exit reasons of the kick-out push (cid 3) a change may cause.
constexpr uint32_t kExitRoomInvalid = 1;
constexpr uint32_t kExitKickedByManager = 2;
constexpr uint32_t kExitMultiSpotLogin = 3;
constexpr uint32_t kExitInBlacklist = 5;

// A client link as room state knows it: the server node holding it and its
// id there. Presence is stored per node, so that engines shared by several
// nodes can tell whose links they are.
struct LinkRef {
  uint32_t node = 0;
  uint64_t link = 0;  // 0: no link
  explicit operator bool() const { return link != 0; }
  bool operator==(const LinkRef& other) const {
    return node == other.node && link == other.link;
  }
  bool operator!=(const LinkRef& other) const { return !(*this == other); }
};

// An online member: its account and its link.
struct Presence {
  std::string account;
  LinkRef link;
};

// A stored message as every member receives it (its map), and its place in
// the room's order.
struct StoredMessage {
  uint64_t seq = 0;      // 1, 2, ... per room
  uint64_t time_ms = 0;  // its time (message tag), never before the one ahead of it
  xbiz::Property msg;
};
using MessagePtr = std::shared_ptr<const StoredMessage>;

struct EnterRequest {
  int64_t room_id = 0;
  std::string account;
  LinkRef link;
  // Member tags and values the login brings (nick, avatar, ext); tags not
  // given keep what the member has.
  std::vector<std::pair<uint32_t, std::string>> display;
  int64_t now_ms = 0;
};

struct EnterResult {
  uint16_t code = kEngineOk;
  std::string why;  // for a refusal
  xbiz::Property room_info;
  xbiz::Property my_info;
  // The account's previous link, logged out by this enter (multi-spot).
  LinkRef replaced;
};

struct StoreRequest {
  int64_t room_id = 0;
  std::string account;
  LinkRef link;
  // The sender's map with the server's fields set (sender id, room id,
  // client type); the engine adds the time and the sender's display fields.
  xbiz::Property msg;
  bool resend = false;  // resend flag 1: may repeat a stored message
  int64_t now_ms = 0;
};

enum class StoreStatus {
  kStored,     // new: stored and published to the members
  kDuplicate,  // a retransmission of a stored message: nothing changed
  kMuted,      // the sender may not speak
  kNotInRoom,  // the link is not the account's presence in the room
  kUnavailable,  // the store cannot be reached: not stored (or not known to be)
};

struct StoreResult {
  StoreStatus status = StoreStatus::kNotInRoom;
  MessagePtr message;  // kStored, kDuplicate: the stored message
};

// A change to one member (attribute, temporary mute).
struct MemberChange {
  uint16_t code = kEngineOk;
  xbiz::Property member;  // the member map after the change
  uint64_t rest_seconds = 0;  // temporary mute: what is left
  LinkRef taken_offline;  // blacklisted while online: the link to kick
};

struct RoomSummary {
  int64_t id = 0;
  int32_t online = 0;
  uint64_t members = 0;
  uint64_t messages = 0;
  bool closed = false;
};

// Where an engine delivers the messages it stores, in each room's order:
// for a room, calls come one at a time and in the order of the room's
// sequence. Engines in this process call from inside the room's critical
// section, on the thread of a call into the engine; an engine shared by
// several nodes calls from a thread of its own, which flushes deferred
// wake-ups after each turn. Either way an implementation only queues (no
// blocking, no system calls, no calls back into the engine).
class RoomListener {
 public:
  virtual ~RoomListener() = default;
  // `recipients`: the room's online links at that moment, the sender's own
  // excepted.
  virtual void OnMessage(int64_t room_id, const MessagePtr& message,
                         const std::vector<LinkRef>& recipients) = 0;
  // A change made through another node took `link` (this node's) offline.
  virtual void OnKick(int64_t room_id, const LinkRef& link, const std::string& account,
                      uint32_t reason) {}
  // The shared state lost `link`'s presence and cannot restore it: the
  // link is closed, so that its client logs in again.
  virtual void OnDropLink(const LinkRef& link, const char* why) {}
  // The engine's store became unreachable (`down`) or reachable again;
  // called once per change, with a line for the operator.
  virtual void OnEngineOutage(bool down, const std::string& text) {}
  // Something the operator should know that is no outage (an error reply,
  // a dropped subscription), at most once per cause in a row.
  virtual void OnEngineNote(const std::string& text) {}
};

// All room state behind one interface: rooms, members and their attributes,
// mutes and the blacklist, presence, history, and the recognition of
// retransmitted messages. Every operation is thread-safe and atomic for its
// room; none blocks on a client. Rooms come into being on first use.
//
// A durable engine keeps everything but presence: after a restart the rooms,
// members, mutes, blacklist and history are back and nobody is online. A
// change it answers for (a stored message, an enter, an attribute, a mute, a
// close) is durable when the call returns, so a call may wait for its commit.
class RoomEngine {
 public:
  virtual ~RoomEngine() = default;

  // The listener is set once, before any message is stored.
  virtual void SetListener(RoomListener* listener) = 0;
  // Makes everything stored so far durable. Called once at a clean stop,
  // after the last link closed; engines that keep nothing need not act.
  virtual void Flush() {}

  // Rooms.
  virtual void OpenRoom(int64_t room_id) = 0;
  // The room map (online count, valid flag); false for an unknown room.
  virtual bool RoomInfo(int64_t room_id, xbiz::Property* info) = 0;
  // Closes the room; who was online, now offline (by account).
  virtual std::vector<Presence> CloseRoom(int64_t room_id) = 0;
  virtual std::vector<RoomSummary> Rooms() = 0;

  // Members and presence. Enter refuses a closed room and a blacklisted
  // account (403); else it creates the member (the room's first is its
  // creator), updates its display fields and makes `link` its presence.
  virtual EnterResult Enter(const EnterRequest& request) = 0;
  // Takes the account offline if `link` is its presence.
  virtual void Leave(int64_t room_id, const std::string& account, const LinkRef& link) = 0;
  // Takes the account offline whatever its link; the link it had, if any.
  virtual LinkRef TakeOffline(int64_t room_id, const std::string& account) = 0;
  // Online members of the query type in enter order, after `offset`, at
  // most `limit` (0: no limit).
  virtual std::vector<xbiz::Property> OnlineMembers(int64_t room_id, uint32_t type,
                                                    uint64_t offset, uint32_t limit,
                                                    int64_t now_ms) = 0;
  // The members among `ids` that the room knows, in the order asked.
  virtual std::vector<xbiz::Property> Members(int64_t room_id,
                                              const std::vector<std::string>& ids,
                                              int64_t now_ms) = 0;
  virtual std::vector<LinkRef> OnlineLinks(int64_t room_id) = 0;
  // 404 for an unknown member, 400 for an unknown attribute.
  virtual MemberChange SetAttribute(int64_t room_id, const std::string& account,
                                    int32_t attribute, bool on, int64_t now_ms) = 0;
  // Seconds from now (0 lifts the mute). 404 for an unknown member.
  virtual MemberChange TempMute(int64_t room_id, const std::string& account, uint64_t seconds,
                                int64_t now_ms) = 0;

  // Messages. A new message gets the room's next sequence and a time no
  // earlier than the one before it, and goes to the listener before this
  // returns. A room keeps its last messages up to the engine's bound; a
  // retransmission is recognised while its message is among them.
  virtual StoreResult StoreMessage(StoreRequest request) = 0;
  // Kept messages older than `before_ms` (0: from the newest), newest
  // first, at most `limit` (0: all). False for an unknown room.
  virtual bool History(int64_t room_id, uint64_t before_ms, uint32_t limit,
                       std::vector<xbiz::Property>* messages) = 0;
};

}  // namespace link_server

#endif  // LINK_SERVER_ENGINE_ROOM_ENGINE_H_
