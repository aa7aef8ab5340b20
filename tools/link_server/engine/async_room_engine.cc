/*
 * Each call runs the wrapped engine to the end and invokes `done` before it returns, so `done`
 * still runs under whatever locks the caller holds. Answers that the engine gives as a bare value
 * or a bool are packed into a result struct whose code starts as kEngineOk. Answers that already
 * have a type of their own pass through unchanged. The wrapper keeps no state besides the engine,
 * so calls from several threads meet directly in it.
 */
#include "link_server/engine/async_room_engine.h"

#include <utility>

namespace link_server {

void InlineRoomEngine::Enter(EnterRequest request, Done<EnterResult> done) {
  done(engine_->Enter(request));
}

void InlineRoomEngine::Leave(int64_t room_id, const std::string& account, const LinkRef& link) {
  engine_->Leave(room_id, account, link);
}

// The reason is left unnamed because the wrapped call takes only the room and the account. An
// account that was offline yields an empty link with the code still kEngineOk, so callers tell the
// cases apart by the link.
void InlineRoomEngine::TakeOffline(int64_t room_id, const std::string& account, uint32_t,
                                   Done<OfflineResult> done) {
  OfflineResult result;
  result.link = engine_->TakeOffline(room_id, account);
  done(std::move(result));
}

void InlineRoomEngine::RoomInfo(int64_t room_id, Done<RoomInfoResult> done) {
  RoomInfoResult result;
  // False from the engine becomes the 404 code, and `done` still runs, so the caller gets an
  // answer for an unknown room too.
  if (!engine_->RoomInfo(room_id, &result.info)) result.code = kEngineNotFound;
  done(std::move(result));
}

void InlineRoomEngine::CloseRoom(int64_t room_id, Done<CloseResult> done) {
  CloseResult result;
  result.was_online = engine_->CloseRoom(room_id);
  done(std::move(result));
}

void InlineRoomEngine::Rooms(Done<RoomsResult> done) {
  RoomsResult result;
  result.rooms = engine_->Rooms();
  done(std::move(result));
}

void InlineRoomEngine::OnlineMembers(int64_t room_id, uint32_t type, uint64_t offset,
                                     uint32_t limit, int64_t now_ms, Done<MembersResult> done) {
  MembersResult result;
  result.members = engine_->OnlineMembers(room_id, type, offset, limit, now_ms);
  done(std::move(result));
}

void InlineRoomEngine::Members(int64_t room_id, std::vector<std::string> ids, int64_t now_ms,
                               Done<MembersResult> done) {
  MembersResult result;
  result.members = engine_->Members(room_id, ids, now_ms);
  done(std::move(result));
}

void InlineRoomEngine::OnlineLinks(int64_t room_id, Done<LinksResult> done) {
  LinksResult result;
  result.links = engine_->OnlineLinks(room_id);
  done(std::move(result));
}

void InlineRoomEngine::SetAttribute(int64_t room_id, const std::string& account,
                                    int32_t attribute, bool on, int64_t now_ms,
                                    Done<MemberChange> done) {
  done(engine_->SetAttribute(room_id, account, attribute, on, now_ms));
}

void InlineRoomEngine::TempMute(int64_t room_id, const std::string& account, uint64_t seconds,
                                int64_t now_ms, Done<MemberChange> done) {
  done(engine_->TempMute(room_id, account, seconds, now_ms));
}

void InlineRoomEngine::StoreMessage(StoreRequest request, Done<StoreResult> done) {
  done(engine_->StoreMessage(std::move(request)));
}

void InlineRoomEngine::History(int64_t room_id, uint64_t before_ms, uint32_t limit,
                               Done<MembersResult> done) {
  MembersResult result;
  // The return value is the only sign of an unknown room: a known room without matching messages
  // gives an empty list with kEngineOk.
  if (!engine_->History(room_id, before_ms, limit, &result.members)) {
    result.code = kEngineNotFound;
  }
  done(std::move(result));
}

}  // namespace link_server
