// Frames on a client link: cutting the stream, the session key, dispatch
// and the sending side.

#include <zlib.h>

#include "base/crypto/encrypt.h"
#include "biz_chatroom/protocol/frame_compression.h"
#include "biz_chatroom/protocol/link_packer.h"
#include "biz_chatroom/protocol/link_records.h"
#include "biz_chatroom/protocol/notify_frame.h"
#include "biz_chatroom/protocol/protocol_ids.h"
#include "link_server/link_server.h"

namespace link_server {

namespace {

// Frames that pack to this many bytes (the 4 reserved prefix bytes
// included) travel with their body compressed.
constexpr uint32_t kCompressThreshold = 1024;

// Length of the varint prefix at `data`, and its value; 0 when incomplete.
uint32_t ReadPrefix(const char* data, size_t size, uint32_t* value) {
  *value = 0;
  for (uint32_t i = 0; i < xbiz::kFramePrefixMaxBytes; ++i) {
    if (i >= size) return 0;
    uint8_t byte = static_cast<uint8_t>(data[i]);
    *value |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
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
  if (prefix == 0 || finished.size() < prefix + header) return finished;
  size_t body = finished.size() - prefix - header;
  if (xbiz::kFramePrefixReserve + header + body < kCompressThreshold) return finished;
  xbiz::LinkPacker packer;
  if (!xbiz::PackCompressedFrame(frame, finished.data() + prefix + header,
                                 static_cast<uint32_t>(body), &packer)) {
    return finished;
  }
  return packer.ToString();
}

xbase::RefPtr<xbase::Encrypt_Impl> StreamCipher(const std::string& key, bool encrypt) {
  xbase::RefPtr<xbase::Encrypt_Impl> cipher(new xbase::Encrypt_Impl());
  if (!cipher->SetMethod(xbase::kEncryptRc4)) return nullptr;
  bool keyed = encrypt ? cipher->SetEncryptKey(key) : cipher->SetDecryptKey(key);
  return keyed ? cipher : nullptr;
}

}  // namespace

void LinkServer::CutFrames(Connection* c) {
  size_t pos = 0;
  while (!c->dead) {
    uint32_t value = 0;
    uint32_t prefix = ReadPrefix(c->input.data() + pos, c->input.size() - pos, &value);
    if (prefix == 0 || c->input.size() - pos < static_cast<size_t>(prefix) + value) break;
    std::string frame = c->input.substr(pos, prefix + value);
    pos += prefix + value;
    bool was_keyed = c->keyed;
    HandleFrame(c, frame.data(), static_cast<uint32_t>(frame.size()));
    if (!was_keyed && c->keyed && pos < c->input.size()) {
      // Whatever followed the clear first frame is already under the key.
      std::string rest = c->input.substr(pos);
      c->decryptor->Decrypt(&rest);
      c->input.replace(pos, std::string::npos, rest);
    }
  }
  if (!c->dead) c->input.erase(0, pos);
}

void LinkServer::HandleFrame(Connection* c, const char* bytes, uint32_t size) {
  ++c->frames_received;
  if (c->close_at != 0 && c->frames_received >= c->close_at) {
    Json::Value details(Json::objectValue);
    details["frame"] = c->frames_received;
    log_.Event(c->id, "fault-close", details);
    CloseConnection(c->id, "close fault");
    return;
  }
  xbiz::LinkFrame frame;
  try {
    xbase::Unpack up(bytes, size);
    frame.unmarshal(up);
    std::string inflated;
    xbase::Unpack body = up;
    if (frame.compressed()) {
      xbiz::InflateResult result = xbiz::InflateBody(up.data(), up.size(), &inflated);
      if (result != xbiz::InflateResult::kOk) {
        Json::Value details(Json::objectValue);
        details["sid"] = frame.sid;
        details["cid"] = frame.cid;
        details["error"] = xbiz::InflateResultName(result);
        log_.Event(c->id, "bad-frame", details);
        return;
      }
      body = xbase::Unpack(inflated.data(), static_cast<uint32_t>(inflated.size()));
    }
    if (!c->keyed) {
      if (frame.sid != xbiz::kServiceIdLink || frame.cid != xbiz::link_cid::kSessionKey) {
        LogRecv(c, frame, Json::Value(Json::objectValue));
        CloseConnection(c->id, "first frame is not a session-key request");
        return;
      }
      HandleSessionKey(c, frame, body);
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
    log_.Event(c->id, "bad-frame", details);
    if (!c->keyed) CloseConnection(c->id, "unreadable session-key request");
  }
}

bool LinkServer::HandleSessionKey(Connection* c, const xbiz::LinkFrame& frame,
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
  for (; key_index < keys_.size(); ++key_index) {
    std::string plain;
    if (!keys_[key_index]->Decrypt(request.encrypted, &plain)) continue;
    try {
      xbase::Unpack up(plain.data(), static_cast<uint32_t>(plain.size()));
      session_key = up.pop_varstr();
      inner.assign(up.data(), up.size());
    } catch (const xbase::NException&) {
      continue;
    }
    // A wrong key may still unpad to noise: the rest must be one whole frame.
    uint32_t value = 0;
    uint32_t prefix = ReadPrefix(inner.data(), inner.size(), &value);
    if (!session_key.empty() && prefix != 0 && inner.size() == static_cast<size_t>(prefix) + value) {
      break;
    }
  }
  if (key_index == keys_.size()) {
    log_.Event(c->id, "bad-session-key", Json::Value(Json::objectValue));
    CloseConnection(c->id, "session key not readable with any server key");
    return false;
  }
  c->encryptor = StreamCipher(session_key, true);
  c->decryptor = StreamCipher(session_key, false);
  if (!c->encryptor || !c->decryptor) {
    CloseConnection(c->id, "stream cipher set-up failed");
    return false;
  }
  c->keyed = true;
  Json::Value keyed(Json::objectValue);
  keyed["key_index"] = Json::UInt64(key_index);
  keyed["key_version"] = request.key_version;
  log_.Event(c->id, "keyed", keyed);

  if (options_.key_update_modulus.empty()) {
    SendAnswer(c, frame, xbiz::kFrameResultOk, xbase::Voidmable(), Json::Value(Json::objectValue));
  } else {
    xbiz::SessionKeyUpdate update;
    update.key_version = static_cast<uint32_t>(options_.key_update_version);
    update.modulus = xbase::FromHex(options_.key_update_modulus);
    update.crc = options_.key_update_crc_set
                     ? options_.key_update_crc
                     : static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(
                                                          update.modulus.data()),
                                                   static_cast<uInt>(update.modulus.size())));
    Json::Value answer(Json::objectValue);
    answer["key_version"] = update.key_version;
    answer["modulus"] = options_.key_update_modulus;
    answer["crc"] = update.crc;
    SendAnswer(c, frame, xbiz::kFrameResultKeyUpdate, update, answer);
  }
  // The first real request travelled inside the key request.
  HandleFrame(c, inner.data(), static_cast<uint32_t>(inner.size()));
  return true;
}

void LinkServer::Dispatch(Connection* c, const xbiz::LinkFrame& frame,
                          const xbase::Unpack& body) {
  namespace cid = xbiz::chatroom_cid;
  if (frame.sid == xbiz::kServiceIdLink) {
    LogRecv(c, frame, Json::Value(Json::objectValue));
    if (frame.cid == xbiz::link_cid::kHeartbeat) {
      if (faults_.no_heartbeat) {
        log_.Event(c->id, "heartbeat-ignored", Json::Value(Json::objectValue));
      } else {
        SendAnswer(c, frame, xbiz::kFrameResultOk, xbase::Voidmable(),
                   Json::Value(Json::objectValue));
      }
    }
    return;
  }
  if (frame.sid != xbiz::kServiceIdChatRoom) {
    LogRecv(c, frame, Json::Value(Json::objectValue));
    log_.Event(c->id, "unsupported", Json::Value(Json::objectValue));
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
      log_.Event(c->id, "unsupported", Json::Value(Json::objectValue));
      SendAnswer(c, frame, kResNotFound, xbase::Voidmable(), Json::Value(Json::objectValue));
      break;
  }
}

void LinkServer::LogRecv(Connection* c, const xbiz::LinkFrame& frame, const Json::Value& record) {
  log_.Frame(c->id, "recv", frame, record);
}

void LinkServer::SendFrame(Connection* c, xbiz::LinkFrame frame, const xbase::Marshallable& body,
                           const Json::Value& record) {
  frame.flags = xbiz::kFrameFlagHasResult;
  xbiz::LinkPacker packer;
  xbiz::PackFrame(frame, body, &packer);
  std::string bytes = CompressIfLarge(&frame, packer.ToString());
  log_.Frame(c->id, "send", frame, record);
  QueueBytes(c, std::move(bytes), false);
}

void LinkServer::SendAnswer(Connection* c, const xbiz::LinkFrame& request, uint16_t res,
                            const xbase::Marshallable& body, const Json::Value& record) {
  if (faults_.no_answer.count(CommandId(request.sid, request.cid)) != 0) {
    Json::Value details(Json::objectValue);
    details["sid"] = request.sid;
    details["cid"] = request.cid;
    details["ser"] = request.ser;
    log_.Event(c->id, "no-answer", details);
    return;
  }
  xbiz::LinkFrame frame(request.sid, request.cid, request.ser, xbiz::kFrameFlagHasResult);
  frame.res = res;
  xbiz::LinkPacker packer;
  xbiz::PackFrame(frame, body, &packer);
  std::string bytes = CompressIfLarge(&frame, packer.ToString());
  log_.Frame(c->id, "send", frame, record);
  if (faults_.delay_acks_ms != 0 && request.sid == xbiz::kServiceIdChatRoom &&
      request.cid == xbiz::chatroom_cid::kSendMsg && !c->dead) {
    c->held_acks.push_back({MonotonicNowMs() + faults_.delay_acks_ms, std::move(bytes)});
    return;
  }
  QueueBytes(c, std::move(bytes), true);
}

void LinkServer::SendPush(Connection* c, uint8_t command, const xbase::Marshallable& body,
                          const Json::Value& record, bool allow_notify) {
  xbiz::LinkFrame inner(xbiz::kServiceIdChatRoom, command, 0, xbiz::kFrameFlagHasResult);
  if (!allow_notify || options_.delivery != Delivery::kNotify) {
    SendFrame(c, inner, body, record);
    return;
  }
  xbiz::LinkFrame outer(xbiz::kServiceIdNotify, xbiz::notify_cid::kNotify, 0,
                        xbiz::kFrameFlagHasResult);
  uint64_t notify_id = next_notify_id_++;
  xbiz::LinkPacker packer;
  xbiz::WrapNotifyFrame(outer, notify_id, inner, body, &packer);
  std::string bytes = CompressIfLarge(&outer, packer.ToString());
  Json::Value wrapped(Json::objectValue);
  wrapped["notify_id"] = Json::UInt64(notify_id);
  wrapped["inner"]["sid"] = inner.sid;
  wrapped["inner"]["cid"] = inner.cid;
  wrapped["inner"]["res"] = inner.res;
  wrapped["inner"]["record"] = record;
  log_.Frame(c->id, "send", outer, wrapped);
  QueueBytes(c, std::move(bytes), false);
}

void LinkServer::SendGarbage(Connection* c, uint32_t count) {
  std::string bytes(count, '\0');
  std::uniform_int_distribution<int> byte(0, 255);
  for (char& b : bytes) b = static_cast<char>(byte(random_));
  Json::Value details(Json::objectValue);
  details["garbage"] = count;
  log_.Event(c->id, "fault", details);
  if (c->dead) return;
  c->output += bytes;
  FlushConnection(c);
}

void LinkServer::SendOversizedPrefix(Connection* c) {
  // 0x0FFFFFFF as a 4-byte prefix, then sid 13, cid 7, serial 0, no flags.
  static const char kPrefixAndHeader[] = {'\xFF', '\xFF', '\xFF', '\x7F', 13, 7, 0, 0, 0};
  Json::Value details(Json::objectValue);
  details["oversized_prefix"] = true;
  log_.Event(c->id, "fault", details);
  QueueBytes(c, std::string(kPrefixAndHeader, sizeof(kPrefixAndHeader)), false);
}

void LinkServer::SendMalformed(Connection* c) {
  // A message frame whose map announces five entries and holds none.
  static const char kTruncatedMap[] = {0x05};
  xbiz::LinkFrame frame(xbiz::kServiceIdChatRoom, xbiz::chatroom_cid::kReceiveMsg, 0,
                        xbiz::kFrameFlagHasResult);
  xbiz::LinkPacker packer;
  xbiz::PackFrame(frame, xbase::Rawmable(kTruncatedMap, sizeof(kTruncatedMap)), &packer);
  Json::Value record(Json::objectValue);
  record["malformed"] = true;
  log_.Frame(c->id, "send", frame, record);
  QueueBytes(c, packer.ToString(), false);
}

}  // namespace link_server
