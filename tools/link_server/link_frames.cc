// Frames on a client link: cutting the stream, the session key, dispatch
// and the sending side.

#include <zlib.h>

#include "base/crypto/hex.h"
#include "biz_chatroom/protocol/chatroom_records.h"
#include "biz_chatroom/protocol/frame_compression.h"
#include "biz_chatroom/protocol/link_packer.h"
#include "biz_chatroom/protocol/link_records.h"
#include "biz_chatroom/protocol/notify_frame.h"
#include "biz_chatroom/protocol/protocol_ids.h"
#include "link_server/link_server.h"
#include "link_server/worker.h"

namespace link_server {

namespace {

// Frames that pack to this many bytes (the 4 reserved prefix bytes
// included) travel with their body compressed.
constexpr uint32_t kCompressThreshold = 1024;

// Length of the varint prefix at `data`, and its value; 0 when incomplete.
uint32_t ReadPrefix(const char* data, size_t size, uint32_t* value) {
  *value = 0;
  // Seven bits a byte, lowest group first: 0xAC 0x02 gives 0x2C + (2 << 7) = 44 + 256 = 300, with
  // a length of 2.
  for (uint32_t i = 0; i < xbiz::kFramePrefixMaxBytes; ++i) {
    if (i >= size) return 0;
    uint8_t byte = static_cast<uint8_t>(data[i]);
    *value |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
    // The last byte a prefix may have ends it even with its high bit set, so a run of such bytes
    // cannot keep the reader waiting for more.
    if ((byte & 0x80) == 0 || i + 1 == xbiz::kFramePrefixMaxBytes) return i + 1;
  }
  return 0;
}

// `finished` is a finished frame under `frame`; returns it with its body
// compressed when it is big enough (and compression works).
std::string CompressIfLarge(xbiz::LinkFrame* frame, std::string finished) {
  uint32_t value = 0;
  uint32_t prefix = ReadPrefix(finished.data(), finished.size(), &value);
  uint32_t header = frame->HeaderSize();
  // A frame that does not parse back into prefix and header goes out as it was packed.
  if (prefix == 0 || finished.size() < prefix + header) return finished;
  size_t body = finished.size() - prefix - header;
  // Measured as if the prefix took its full reserve, whatever its real length: with 4 reserved
  // bytes, header and body of 1019 bytes stay plain and 1020 are compressed.
  if (xbiz::kFramePrefixReserve + header + body < kCompressThreshold) return finished;
  xbiz::LinkPacker packer;
  if (!xbiz::PackCompressedFrame(frame, finished.data() + prefix + header,
                                 static_cast<uint32_t>(body), &packer)) {
    return finished;
  }
  return packer.ToString();
}

}  // namespace

// Takes every whole frame off the front of the input and leaves a partial one for the next call.
// `pos` marks what is consumed, and the buffer is erased once at the end rather than shifted for
// each frame. Handling a frame can close the link, hence the test of `dead` on every turn.
void Worker::CutFrames(Connection* c) {
  size_t pos = 0;
  while (!c->dead) {
    uint32_t value = 0;
    uint32_t prefix = ReadPrefix(c->input.data() + pos, c->input.size() - pos, &value);
    // The prefix itself is still incomplete; its bytes stay in the buffer until more arrive.
    if (prefix == 0) break;
    // Refused as soon as the prefix names it: nothing of it is buffered.
    if (static_cast<size_t>(prefix) + value + c->held_bytes > InputLimit(c)) {
      CloseForLimit(c, LimitKind::kMaxInputBytes, [&] {
        return "a frame of " + std::to_string(value) + " bytes" +
               (c->held_bytes != 0
                    ? " behind " + std::to_string(c->held_bytes) + " bytes held for a login"
                    : std::string()) +
               ", more than the " + std::to_string(InputLimit(c)) + " it may buffer";
      });
      return;
    }
    // The size is acceptable but the body has not all arrived. A one-byte prefix saying 20 needs
    // 21 bytes from `pos` on.
    if (c->input.size() - pos < static_cast<size_t>(prefix) + value) break;
    std::string frame = c->input.substr(pos, prefix + value);
    pos += prefix + value;
    // Noted before the call because handling the session-key request sets `keyed`. Only that
    // change triggers the decryption below, so the bytes left in the buffer go through the cipher
    // once and not again with each later frame.
    bool was_keyed = c->keyed;
    HandleFrame(c, frame.data(), static_cast<uint32_t>(frame.size()));
    if (!was_keyed && c->keyed && pos < c->input.size()) {
      // Whatever followed the clear first frame is already under the key.
      c->decryptor.Apply(&c->input[pos], c->input.size() - pos);
    }
  }
  // A closed link's input is left alone; there is nothing more to cut from it.
  if (c->dead) return;
  c->input.erase(0, pos);
  // Nothing left of a frame: free the buffer rather than keep its capacity.
  if (c->input.empty()) std::string().swap(c->input);
}

// Handles one whole frame, prefix included. `held` marks a frame played back by ReleaseHeldFrames,
// which was counted when it first came and must not move the close fault forward a second time.
// The request inside a session-key request also comes through here and counts as a frame of its
// own.
void Worker::HandleFrame(Connection* c, const char* bytes, uint32_t size, bool held) {
  if (!held) ++c->frames_received;
  // The frame that reaches the count is not handled. With close_at 2, the session-key request is
  // answered and the request carried inside it closes the link.
  if (!held && c->close_at != 0 && c->frames_received >= c->close_at) {
    Json::Value details(Json::objectValue);
    details["frame"] = c->frames_received;
    server_->log().Event(c->id, "fault-close", details);
    CloseLink(c->id, "close fault");
    return;
  }
  // Declared outside the try so that the handler below can name the frame whose body failed.
  xbiz::LinkFrame frame;
  try {
    xbase::Unpack up(bytes, size);
    frame.unmarshal(up);
    // Judged before anything is inflated for it.
    if (!c->keyed &&
        (frame.sid != xbiz::kServiceIdLink || frame.cid != xbiz::link_cid::kSessionKey)) {
      LogRecv(c, frame, Json::Value(Json::objectValue));
      CloseLink(c->id, "first frame is not a session-key request");
      return;
    }
    // Declared at this level, not in the branch, so that the inflated bytes last as long as `body`
    // is read.
    std::string inflated;
    // unmarshal has read the header, so `up` now stands at the body.
    xbase::Unpack body = up;
    if (frame.compressed()) {
      xbiz::InflateResult result = xbiz::InflateBody(up.data(), up.size(), &inflated);
      if (result != xbiz::InflateResult::kOk) {
        Json::Value details(Json::objectValue);
        details["sid"] = frame.sid;
        details["cid"] = frame.cid;
        details["error"] = xbiz::InflateResultName(result);
        server_->log().Event(c->id, "bad-frame", details);
        // Without a session key nothing after it can be read: the link
        // ends, as for any unreadable session-key request.
        if (!c->keyed) CloseLink(c->id, "unreadable session-key request");
        return;
      }
      body = xbase::Unpack(inflated.data(), static_cast<uint32_t>(inflated.size()));
    }
    if (!c->keyed) {
      HandleSessionKey(c, frame, body);
      return;
    }
    // While a login is pending, later room requests wait their turn behind it; frames of the link
    // service, such as heartbeats, still pass. The bytes are kept as received, so that playing the
    // frame back parses and inflates it afresh.
    if (c->awaiting_login && frame.sid == xbiz::kServiceIdChatRoom) {
      // Counted against the input limit, which CutFrames checks.
      c->held_frames.emplace_back(bytes, size);
      c->held_bytes += size;
      return;
    }
    Dispatch(c, frame, body);
  } catch (const std::exception& e) {
    // A body that cannot be read (NException) ends this frame only.
    Json::Value details(Json::objectValue);
    details["sid"] = frame.sid;
    details["cid"] = frame.cid;
    details["ser"] = frame.ser;
    details["error"] = e.what();
    server_->log().Event(c->id, "bad-frame", details);
    // Before the key is set there is no way to read on. The request inside a session-key request
    // runs with `keyed` already true, so an unreadable one costs only itself.
    if (!c->keyed) CloseLink(c->id, "unreadable session-key request");
  }
}

// Plays back, in order of arrival, the frames kept while a login was pending. The conditions are
// tested again for each frame, since handling one may close the link or leave it awaiting a login
// again; the rest then stay queued.
void Worker::ReleaseHeldFrames(Connection* c) {
  while (!c->dead && !c->awaiting_login && !c->held_frames.empty()) {
    const std::string frame = std::move(c->held_frames.front());
    c->held_frames.pop_front();
    // The frame leaves the queue and the byte count before it is handled, so both are right for
    // whatever the handler does.
    c->held_bytes -= frame.size();
    HandleFrame(c, frame.data(), static_cast<uint32_t>(frame.size()), true);
  }
}

// Finds the server key that opens the request, sets the session key for both directions, answers,
// then handles the request carried inside. Returns false when no key fits, with the link closed.
// The key version the client names is only logged and does not choose the key.
bool Worker::HandleSessionKey(Connection* c, const xbiz::LinkFrame& frame,
                                  const xbase::Unpack& body) {
  xbiz::GetSessionKeyReqeust request;
  request.unmarshal(body);
  Json::Value record(Json::objectValue);
  record["key_version"] = request.key_version;
  record["encrypted_bytes"] = Json::UInt64(request.encrypted.size());
  LogRecv(c, frame, record);

  std::string session_key;
  std::string inner;
  size_t key_index = 0;
  // The index outlives the loop because it is the result: equal to the number of keys, it means
  // that none fitted. A failed try may leave something in `session_key` and `inner`, but the next
  // try overwrites it and the failure path below never uses it.
  for (; key_index < server_->keys().size(); ++key_index) {
    std::string plain;
    if (!server_->keys()[key_index]->Decrypt(request.encrypted, &plain)) continue;
    try {
      xbase::Unpack up(plain.data(), static_cast<uint32_t>(plain.size()));
      session_key = up.pop_varstr();
      inner.assign(up.data(), up.size());
    } catch (const xbase::NException&) {
      // Decrypted, but not into a readable string followed by a rest: on to the next key.
      continue;
    }
    // A wrong key may still unpad to noise: the rest must be one whole frame.
    uint32_t value = 0;
    uint32_t prefix = ReadPrefix(inner.data(), inner.size(), &value);
    // The lengths must match exactly: a rest whose one-byte prefix says 20 has to be 21 bytes
    // long, neither more nor fewer.
    if (!session_key.empty() && prefix != 0 && inner.size() == static_cast<size_t>(prefix) + value) {
      break;
    }
  }
  if (key_index == server_->keys().size()) {
    server_->log().Event(c->id, "bad-session-key", Json::Value(Json::objectValue));
    CloseLink(c->id, "session key not readable with any server key");
    return false;
  }
  c->encryptor.SetKey(session_key);
  c->decryptor.SetKey(session_key);
  // Must be set before the inner request is handled, or HandleFrame would refuse that request for
  // not being a session-key request.
  c->keyed = true;
  Json::Value keyed(Json::objectValue);
  keyed["key_index"] = Json::UInt64(key_index);
  keyed["key_version"] = request.key_version;
  server_->log().Event(c->id, "keyed", keyed);

  // Without a modulus in the options the client gets a plain OK; with one, the answer has a result
  // code of its own and carries the new key. Either way it is sent before the inner request is
  // handled, so it comes ahead of that request's answer.
  if (server_->options().key_update_modulus.empty()) {
    SendAnswer(c, frame, xbiz::kFrameResultOk, xbase::Voidmable(), Json::Value(Json::objectValue));
  } else {
    xbiz::SessionKeyUpdate update;
    update.key_version = static_cast<uint32_t>(server_->options().key_update_version);
    update.modulus = xbase::FromHex(server_->options().key_update_modulus);
    // A checksum set in the options is sent as given, whether or not it matches the modulus.
    // Otherwise it is taken over the decoded bytes, not over their hex text.
    update.crc = server_->options().key_update_crc_set
                     ? server_->options().key_update_crc
                     : static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(
                                                          update.modulus.data()),
                                                   static_cast<uInt>(update.modulus.size())));
    Json::Value answer(Json::objectValue);
    answer["key_version"] = update.key_version;
    answer["modulus"] = server_->options().key_update_modulus;
    answer["crc"] = update.crc;
    SendAnswer(c, frame, xbiz::kFrameResultKeyUpdate, update, answer);
  }
  // The first real request travelled inside the key request.
  HandleFrame(c, inner.data(), static_cast<uint32_t>(inner.size()));
  return true;
}

// Routes a readable frame on a keyed link. Frames that end here are logged here with an empty
// record; those of the known room commands are passed on unlogged, with the body still unread.
void Worker::Dispatch(Connection* c, const xbiz::LinkFrame& frame,
                          const xbase::Unpack& body) {
  namespace cid = xbiz::chatroom_cid;
  if (frame.sid == xbiz::kServiceIdLink) {
    LogRecv(c, frame, Json::Value(Json::objectValue));
    // Other link commands, a second session-key request among them, are logged and get no answer.
    if (frame.cid == xbiz::link_cid::kHeartbeat) {
      if (server_->faults().no_heartbeat) {
        server_->log().Event(c->id, "heartbeat-ignored", Json::Value(Json::objectValue));
      } else {
        SendAnswer(c, frame, xbiz::kFrameResultOk, xbase::Voidmable(),
                   Json::Value(Json::objectValue));
      }
    }
    return;
  }
  // An unknown service gets no answer, while an unknown command of the room service is answered
  // with kResNotFound below.
  if (frame.sid != xbiz::kServiceIdChatRoom) {
    LogRecv(c, frame, Json::Value(Json::objectValue));
    server_->log().Event(c->id, "unsupported", Json::Value(Json::objectValue));
    return;
  }
  switch (frame.cid) {
    case cid::kLogin:
      OnLogin(c, frame, body);
      break;
    case cid::kLogout:
      OnLogout(c, frame, body);
      break;
    case cid::kSendMsg:
      OnSendMessage(c, frame, body);
      break;
    case cid::kGetMembers:
      OnGetMembers(c, frame, body);
      break;
    case cid::kGetMsgHistory:
      OnGetHistory(c, frame, body);
      break;
    case cid::kSetMemberAttribute:
      OnSetMemberAttribute(c, frame, body);
      break;
    case cid::kCloseRoom:
      OnCloseRoom(c, frame, body);
      break;
    case cid::kGetRoomInfo:
      OnGetRoomInfo(c, frame, body);
      break;
    case cid::kGetMembersByIds:
      OnGetMembersByIds(c, frame, body);
      break;
    case cid::kKickMember:
      OnKickMember(c, frame, body);
      break;
    case cid::kTempMute:
      OnTempMute(c, frame, body);
      break;
    default:
      LogRecv(c, frame, Json::Value(Json::objectValue));
      server_->log().Event(c->id, "unsupported", Json::Value(Json::objectValue));
      SendAnswer(c, frame, kResNotFound, xbase::Voidmable(), Json::Value(Json::objectValue));
      break;
  }
}

void Worker::LogRecv(Connection* c, const xbiz::LinkFrame& frame, const Json::Value& record) {
  server_->log().Frame(c->id, "recv", frame, record);
}

void Worker::SendFrame(Connection* c, xbiz::LinkFrame frame, const xbase::Marshallable& body,
                           const Json::Value& record) {
  // `frame` is this method's own copy, so the caller's flags stay as they were.
  frame.flags = xbiz::kFrameFlagHasResult;
  xbiz::LinkPacker packer;
  xbiz::PackFrame(frame, body, &packer);
  std::string bytes = CompressIfLarge(&frame, packer.ToString());
  server_->log().Frame(c->id, "send", frame, record);
  QueueBytes(c, std::move(bytes), false);
}

// Answers a request by repeating its service, command and serial, which tie the answer to it. The
// fault that suppresses answers is tested first, so a suppressed answer is logged as such and
// never as sent.
void Worker::SendAnswer(Connection* c, const xbiz::LinkFrame& request, uint16_t res,
                            const xbase::Marshallable& body, const Json::Value& record) {
  if (server_->faults().NoAnswer(CommandId(request.sid, request.cid))) {
    Json::Value details(Json::objectValue);
    details["sid"] = request.sid;
    details["cid"] = request.cid;
    details["ser"] = request.ser;
    server_->log().Event(c->id, "no-answer", details);
    return;
  }
  xbiz::LinkFrame frame(request.sid, request.cid, request.ser, xbiz::kFrameFlagHasResult);
  frame.res = res;
  xbiz::LinkPacker packer;
  xbiz::PackFrame(frame, body, &packer);
  std::string bytes = CompressIfLarge(&frame, packer.ToString());
  server_->log().Frame(c->id, "send", frame, record);
  const uint32_t delay_acks = server_->faults().delay_acks_ms;
  // Only answers to sent messages are held back, so answers to later requests can overtake them.
  // The log shows the answer as sent now, although its bytes go out only once they are due: with a
  // delay of 500, no earlier than 500 ms from here.
  if (delay_acks != 0 && request.sid == xbiz::kServiceIdChatRoom &&
      request.cid == xbiz::chatroom_cid::kSendMsg && !c->dead) {
    c->held_acks.push_back({MonotonicNowMs() + delay_acks, std::move(bytes)});
    // Registers the link as one with answers waiting; being a set, it takes the same link again
    // without harm.
    delaying_.insert(c);
    return;
  }
  QueueBytes(c, std::move(bytes), true);
}

// Sends something the client did not ask for, hence the serial 0. With notify delivery the frame
// is wrapped in an outer notify frame, unless the caller forbids it as Kick does.
void Worker::SendPush(Connection* c, uint8_t command, const xbase::Marshallable& body,
                          const Json::Value& record, bool allow_notify) {
  xbiz::LinkFrame inner(xbiz::kServiceIdChatRoom, command, 0, xbiz::kFrameFlagHasResult);
  if (!allow_notify || server_->options().delivery != Delivery::kNotify) {
    SendFrame(c, inner, body, record);
    return;
  }
  xbiz::LinkFrame outer(xbiz::kServiceIdNotify, xbiz::notify_cid::kNotify, 0,
                        xbiz::kFrameFlagHasResult);
  // Each wrapped push takes a new id, so its bytes differ from link to link and cannot be packed
  // once for all.
  uint64_t notify_id = server_->NextNotifyId();
  xbiz::LinkPacker packer;
  xbiz::WrapNotifyFrame(outer, notify_id, inner, body, &packer);
  // The size that decides on compression is that of the outer frame, wrapper included.
  std::string bytes = CompressIfLarge(&outer, packer.ToString());
  Json::Value wrapped(Json::objectValue);
  wrapped["notify_id"] = Json::UInt64(notify_id);
  wrapped["inner"]["sid"] = inner.sid;
  wrapped["inner"]["cid"] = inner.cid;
  wrapped["inner"]["res"] = inner.res;
  wrapped["inner"]["record"] = record;
  server_->log().Frame(c->id, "send", outer, wrapped);
  QueueBytes(c, std::move(bytes), false);
}

void Worker::SendGarbage(Connection* c, uint32_t count) {
  std::string bytes(count, '\0');
  server_->faults().Fill(&bytes);
  Json::Value details(Json::objectValue);
  details["garbage"] = count;
  server_->log().Event(c->id, "fault", details);
  // These bytes form no frame, so they go through AppendOutput and not through QueueBytes, which
  // the framed sends use.
  AppendOutput(c, bytes);
}

// Sends a prefix that announces 268435455 bytes with only five bytes of header behind it, to show
// what a client does with a length it should not wait for.
void Worker::SendOversizedPrefix(Connection* c) {
  // 0x0FFFFFFF as a 4-byte prefix, then sid 13, cid 7, serial 0, no flags.
  static const char kPrefixAndHeader[] = {'\xFF', '\xFF', '\xFF', '\x7F', 13, 7, 0, 0, 0};
  Json::Value details(Json::objectValue);
  details["oversized_prefix"] = true;
  server_->log().Event(c->id, "fault", details);
  // The length is given explicitly because the array holds zero bytes and has no terminator.
  QueueBytes(c, std::string(kPrefixAndHeader, sizeof(kPrefixAndHeader)), false);
}

// The counterpart of the oversized prefix: here the frame's length is right, so a client cuts it
// cleanly and fails only when it reads the body.
void Worker::SendMalformed(Connection* c) {
  // A message frame whose map announces five entries and holds none.
  static const char kTruncatedMap[] = {0x05};
  xbiz::LinkFrame frame(xbiz::kServiceIdChatRoom, xbiz::chatroom_cid::kReceiveMsg, 0,
                        xbiz::kFrameFlagHasResult);
  xbiz::LinkPacker packer;
  xbiz::PackFrame(frame, xbase::Rawmable(kTruncatedMap, sizeof(kTruncatedMap)), &packer);
  Json::Value record(Json::objectValue);
  record["malformed"] = true;
  server_->log().Frame(c->id, "send", frame, record);
  QueueBytes(c, packer.ToString(), false);
}

// For bytes packed once and sent to several links: the packing is shared, but each link still gets
// its own log entry.
void Worker::SendPacked(Connection* c, const xbiz::LinkFrame& frame, const std::string& packed,
                        const Json::Value& record) {
  server_->log().Frame(c->id, "send", frame, record);
  QueueBytes(c, packed, false);
}

// Pushes a stored message to those of `links` that are still in the room.
void Worker::Deliver(int64_t room_id, const MessagePtr& message,
                     const std::vector<uint64_t>& links) {
  const bool logging = server_->log().is_open();
  Json::Value record(Json::objectValue);
  // Turning the message into JSON is worth its cost only when a log is open; otherwise the record
  // stays empty.
  if (logging) record["msg"] = PropertyJson(message->msg);
  const bool direct = server_->options().delivery != Delivery::kNotify;
  // Direct pushes are the same bytes for every member: packed once.
  xbiz::LinkFrame frame(xbiz::kServiceIdChatRoom, xbiz::chatroom_cid::kReceiveMsg, 0,
                        xbiz::kFrameFlagHasResult);
  std::string packed;
  for (uint64_t id : links) {
    Connection* c = Find(id);
    // Gone, or left the room after the message was stored.
    if (c == nullptr || !c->logged_in || c->room_id != room_id) continue;
    // Counted after the check above, so links that are gone or have left do not add to the figure.
    stats_.deliveries.Add();
    if (!direct) {
      SendPush(c, xbiz::chatroom_cid::kReceiveMsg, message->msg, record, true);
      continue;
    }
    // Packed when the first link that qualifies comes up, so a list with none costs no packing.
    // `frame` lives outside the loop with the bytes, so every log entry shows the frame as it was
    // packed.
    if (packed.empty()) {
      xbiz::LinkPacker packer;
      xbiz::PackFrame(frame, message->msg, &packer);
      packed = CompressIfLarge(&frame, packer.ToString());
    }
    SendPacked(c, frame, packed, record);
  }
}

// Tells a member it was removed and why. Link, room and account must all still match, so a kick
// that arrives after the link closed or moved on does nothing.
void Worker::Kick(uint64_t link, int64_t room, const std::string& account, uint32_t reason) {
  Connection* c = Find(link);
  if (c == nullptr || !c->logged_in || c->room_id != room || c->account != account) return;
  xbiz::ChatRoomKickResponse kick;
  kick.reason = reason;
  Json::Value record(Json::objectValue);
  record["reason"] = reason;
  // Sent as a direct frame in either delivery mode.
  SendPush(c, xbiz::chatroom_cid::kKicked, kick, record, false);
  // Ends the login but not the link. From here on Deliver passes this link over, and a second kick
  // stops at the check above.
  c->logged_in = false;
}

// Sends `count` generated messages, all of the first to every link before any of the second.
// Returns how many of the links were found, not how many messages were sent.
size_t Worker::Flood(const std::vector<uint64_t>& links, const xbiz::Property& base,
                     uint32_t count, int64_t now_ms) {
  std::vector<Connection*> peers;
  for (uint64_t id : links) {
    if (Connection* c = Find(id)) peers.push_back(c);
  }
  // The log entries carry no message content, which spares building JSON for every message and
  // link.
  const Json::Value no_record(Json::objectValue);
  const bool direct = server_->options().delivery != Delivery::kNotify;
  xbiz::Property msg = base;
  // Without a single link found the loop does not start, so nothing is packed for nobody.
  for (uint32_t i = 0; i < count && !peers.empty(); ++i) {
    // Distinct ids, so that no layer may take one for a repeat of another.
    msg.Put(xbiz::msg_tag::kClientMsgId, "flood-" + std::to_string(i));
    // One millisecond apart, so the times rise with the index: from 1000, three messages carry
    // 1000, 1001 and 1002.
    msg.PutUint64(xbiz::msg_tag::kTime, static_cast<uint64_t>(now_ms + i));
    xbiz::LinkFrame frame(xbiz::kServiceIdChatRoom, xbiz::chatroom_cid::kReceiveMsg, 0,
                          xbiz::kFrameFlagHasResult);
    std::string packed;
    // Id and time change with every message, so the bytes can be shared between links but not
    // between messages. Notify delivery packs per link in SendPush instead.
    if (direct) {
      xbiz::LinkPacker packer;
      xbiz::PackFrame(frame, msg, &packer);
      packed = CompressIfLarge(&frame, packer.ToString());
    }
    for (Connection* c : peers) {
      if (direct) {
        SendPacked(c, frame, packed, no_record);
      } else {
        SendPush(c, xbiz::chatroom_cid::kReceiveMsg, msg, no_record, true);
      }
    }
  }
  return peers.size();
}

}  // namespace link_server
