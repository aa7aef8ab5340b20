// The flood control command: pushes a burst of messages into a room with no
// pause between them, for measuring how fast a client takes them in.

#include <string>

#include "biz_chatroom/protocol/chatroom_records.h"
#include "biz_chatroom/protocol/protocol_ids.h"
#include "link_server/link_server.h"

namespace link_server {

namespace {

// The sender named in flooded messages; never a member.
const char kFloodSender[] = "flood";

}  // namespace

std::string LinkServer::Flood(int64_t room_id, uint32_t count, uint32_t attach_bytes) {
  Room* room = rooms_.Find(room_id);
  if (room == nullptr) return "error: no room " + std::to_string(room_id) + "\n";
  std::vector<Connection*> peers;
  for (const auto& entry : room->members) {
    if (entry.second.connection == 0) continue;
    Connection* peer = FindConnection(entry.second.connection);
    if (peer != nullptr) peers.push_back(peer);
  }
  Json::Value details(Json::objectValue);
  details["room"] = Json::Int64(room_id);
  details["count"] = count;
  details["members"] = Json::UInt64(peers.size());
  log_.Event(0, "flood", details);

  xbiz::ChatRoomMsgResponse out;
  out.msg.PutInt(xbiz::msg_tag::kMsgType, 0);
  out.msg.Put(xbiz::msg_tag::kMsgAttach, std::string(attach_bytes, 'f'));
  out.msg.Put(xbiz::msg_tag::kFromId, kFloodSender);
  out.msg.PutUint64(xbiz::msg_tag::kRoomId, static_cast<uint64_t>(room_id));
  const Json::Value no_record(Json::objectValue);
  const int64_t now = NowMs();
  for (uint32_t i = 0; i < count; ++i) {
    // Distinct ids, so that no layer may take one for a repeat of another.
    out.msg.Put(xbiz::msg_tag::kClientMsgId, "flood-" + std::to_string(i));
    out.msg.PutUint64(xbiz::msg_tag::kTime, static_cast<uint64_t>(now + i));
    for (Connection* peer : peers) {
      SendPush(peer, xbiz::chatroom_cid::kReceiveMsg, out, no_record, true);
    }
  }
  return "ok " + std::to_string(peers.size()) + "\n";
}

}  // namespace link_server
