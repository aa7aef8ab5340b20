#ifndef LINK_SERVER_ENGINE_REDIS_REDIS_SCRIPTS_H_
#define LINK_SERVER_ENGINE_REDIS_REDIS_SCRIPTS_H_

#include <string>

namespace link_server {

// The Lua scripts that change or read one room atomically inside Redis.
// Every script takes KEYS[1] = the room's hash ("vel:{ROOM}:room") and
// ARGV[1] = the room's key prefix ("vel:{ROOM}:"); all the keys it touches
// start with that prefix, so that a room's keys share one hash slot.
//
// A room's keys: "room" (hash: made, creator, closed, seq, time, enters),
// "m:ACCOUNT" (a member: its map's tags as fields, "mu" its temporary
// mute's end), "accounts" (set), "nodes" (set of node ids with presence),
// "on:NODE" (hash: "_" marker, ACCOUNT -> "ENTERSEQ:LINK"; expires unless
// its node refreshes it, and is checked whole when made anew), "log" (stream, id "TIME-SEQ", the message map's
// tags as fields), "c:CLIENTMSGID" (the stored message's id, expiring) and
// the pub/sub channel "ch".
//
// Events on "ch" are MessagePack arrays of strings: "m" ID TAG VALUE... for
// a stored message; "k" ISSUER NODE LINK ACCOUNT REASON for a link taken
// offline; "x" ISSUER then NODE LINK ACCOUNT for each link a close took
// offline.
enum class RoomScript {
  kEnter,
  kStore,
  kLeave,
  kTakeOffline,
  kSetAttribute,
  kTempMute,
  kClose,
  kRoomInfo,
  kOnline,
  kMembers,
  kHistory,
  kPresent,
  kSummary,
  kRefresh,
  kCount
};

// The script's text, the protocol's tag numbers filled in.
std::string RoomScriptText(RoomScript script);
const char* RoomScriptName(RoomScript script);

}  // namespace link_server

#endif  // LINK_SERVER_ENGINE_REDIS_REDIS_SCRIPTS_H_
