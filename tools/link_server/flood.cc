// The flood control command: pushes a burst of messages into a room with no
// pause between them, for measuring how fast a client takes them in.

#include <string>
#include <vector>

#include "biz_chatroom/protocol/protocol_ids.h"
#include "link_server/link_server.h"
#include "link_server/worker.h"

namespace link_server {

namespace {

// The sender named in flooded messages; never a member.
const char kFloodSender[] = "flood";

}  // namespace

std::string LinkServer::Flood(int64_t room_id, uint32_t count, uint32_t attach_bytes) {
  if (!RoomKnown(room_id)) return "error: no room " + std::to_string(room_id) + "\n";
  const LinksResult online_links = AwaitEngine<LinksResult>(
      [&](AsyncRoomEngine::Done<LinksResult> done) {
        engine_->OnlineLinks(room_id, std::move(done));
      });
  std::vector<std::vector<uint64_t>> by_worker(workers_.size());
  size_t online = 0;
  for (const LinkRef& link : online_links.links) {
    if (link.node != node_) continue;
    by_worker[(link.link - 1) % workers_.size()].push_back(link.link);
    ++online;
  }
  Json::Value details(Json::objectValue);
  details["room"] = Json::Int64(room_id);
  details["count"] = count;
  details["members"] = Json::UInt64(online);
  log_.Event(0, "flood", details);

  xbiz::Property msg;
  msg.PutInt(xbiz::msg_tag::kMsgType, 0);
  msg.Put(xbiz::msg_tag::kMsgAttach, std::string(attach_bytes, 'f'));
  msg.Put(xbiz::msg_tag::kFromId, kFloodSender);
  msg.PutUint64(xbiz::msg_tag::kRoomId, static_cast<uint64_t>(room_id));
  const int64_t now = NowMs();
  size_t peers = 0;
  for (size_t i = 0; i < workers_.size(); ++i) {
    if (by_worker[i].empty()) continue;
    Worker* w = workers_[i].get();
    const std::vector<uint64_t>& links = by_worker[i];
    w->reactor().RunSync([&] { peers += w->Flood(links, msg, count, now); });
  }
  return "ok " + std::to_string(peers) + "\n";
}

}  // namespace link_server
