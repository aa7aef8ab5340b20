// The reactor's side of the link protocol: the session-key request with
// the login inside, cutting and reading frames, messages and their
// acknowledgements, heartbeats.

#include <cinttypes>
#include <cstdio>
#include <exception>

#include "base/crypto/encrypt.h"
#include "base/crypto/hex.h"
#include "base/marshal/block_buffer.h"
#include "biz_chatroom/core/link_sender.h"
#include "biz_chatroom/core/rsa_config.h"
#include "biz_chatroom/protocol/frame_compression.h"
#include "biz_chatroom/protocol/link_packer.h"
#include "biz_chatroom/protocol/link_records.h"
#include "biz_chatroom/protocol/notify_frame.h"
#include "biz_chatroom/protocol/protocol_ids.h"
#include "load/delivery_stamp.h"
#include "load/load_reactor.h"

namespace vel_load {

namespace {

namespace cid = xbiz::chatroom_cid;

constexpr size_t kSessionKeyDigits = 16;
constexpr size_t kSessionIdBytes = 16;
// Bytes >= this are skipped so that every digit is equally likely.
constexpr uint8_t kUnbiasedDigitLimit = 250;
// A link that sent nothing for this long sends a heartbeat, as the
// library's links do when idle.
constexpr int64_t kHeartbeatIdleNs = int64_t{30} * 1000000000;
// Serials are 16 bits; a link never has more messages in flight than it
// could tell apart.
constexpr uint32_t kMaxInflightPerLink = 30000;
// A link whose socket has not taken this much yet sends no more messages.
constexpr size_t kMaxQueuedOutput = 1 << 20;

// Gives 16 decimal digits, or an empty string when the random source fails, which SendKeyRequest
// turns into a failed link. Byte values 0 to 249 give each digit 25 chances, and a round of 32
// bytes that leaves too few digits is followed by another.
std::string SessionKey() {
  std::string key;
  while (key.size() < kSessionKeyDigits) {
    uint8_t bytes[32];
    if (!xbase::RandomBytes(bytes, sizeof(bytes))) return std::string();
    for (uint8_t b : bytes) {
      if (b < kUnbiasedDigitLimit && key.size() < kSessionKeyDigits) {
        key.push_back(static_cast<char>('0' + b % 10));
      }
    }
  }
  return key;
}

// Length of the varint prefix at `data` and its value; 0 while incomplete.
uint32_t ReadPrefix(const char* data, size_t size, uint32_t* value) {
  *value = 0;
  // Low bits come first: the bytes AC 02 give 0x2C + (2 << 7) = 300 and a length of 2. The last
  // allowed byte ends the prefix even with its high bit set, so 0 tells CutFrames to wait for more
  // input.
  for (uint32_t i = 0; i < xbiz::kFramePrefixMaxBytes; ++i) {
    if (i >= size) return 0;
    const uint8_t byte = static_cast<uint8_t>(data[i]);
    *value |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
    if ((byte & 0x80) == 0 || i + 1 == xbiz::kFramePrefixMaxBytes) return i + 1;
  }
  return 0;
}

}  // namespace

// Packs the login as a complete frame, puts the new session key in front of it, encrypts both
// under the RSA modulus and queues the result inside a link-service frame. A step that fails ends
// in Fail with nothing queued.
void Reactor::SendKeyRequest(Link* link, int64_t now) {
  const std::string key = SessionKey();
  uint8_t session_id[kSessionIdBytes];
  if (key.empty() || !xbase::RandomBytes(session_id, sizeof(session_id))) {
    Fail(link, "no random source for the session key");
    return;
  }
  link->tx.SetKey(key);
  link->rx.SetKey(key);

  // With prefix load, 10 rooms and first room 1, link 23 logs in as load-23 to room 1 + 23 % 10 =
  // 4. LoginAnswered and Acknowledged index their per-room counts by the same remainder, so all
  // three must agree.
  const std::string account = options_.account_prefix + "-" + std::to_string(link->index);
  xbiz::ChatRoomAuthRequest login;
  login.login.Put(xbiz::login_tag::kEnter2, account);
  login.login.Put(xbiz::login_tag::kEnter3, options_.token);
  login.login.PutUint64(xbiz::login_tag::kEnter5,
                        options_.first_room + link->index % options_.rooms);
  namespace ct = xbiz::client_tag;
  login.client.Put(ct::kClientType, ct::kClientTypeValue);
  login.client.Put(ct::kProtocolVersion, ct::kProtocolVersionValue);
  login.client.Put(ct::kEdition, ct::kEditionValue);
  login.client.Put(ct::kConstant8, ct::kConstant8Value);
  login.client.Put(ct::kConstant9, ct::kConstant9Value);
  login.client.Put(ct::kLogin1, "");
  login.client.Put(ct::kLogin2, account);
  login.client.Put(ct::kSessionId, xbase::ToHex(session_id, sizeof(session_id)));
  login.client.Put(ct::kEnter1000, "");

  // Declared outside the try block because key_buffer and packer, which hold the packed parts, end
  // with it.
  std::string plain;
  std::string cipher;
  try {
    // The login travels inside the key request, under the server's key.
    xbase::Buffer key_buffer;
    xbase::Pack key_pack(key_buffer);
    key_pack.push_varstr(key);
    xbiz::LinkFrame first(xbiz::kServiceIdChatRoom, cid::kLogin, ++link->serial);
    xbiz::LinkPacker packer;
    xbiz::PackFrame(first, login, &packer);
    plain.assign(key_pack.data(), key_pack.size());
    plain.append(packer.data(), packer.size());
  } catch (const std::exception& e) {
    Fail(link, std::string("login not packed: ") + e.what());
    return;
  }
  if (!xbiz::RsaEncrypt(options_.rsa_modulus, plain, &cipher) || cipher.empty()) {
    Fail(link, "the session key could not be encrypted under --rsa-modulus");
    return;
  }
  xbiz::GetSessionKeyReqeust request;
  request.key_version = static_cast<uint32_t>(options_.rsa_version);
  request.encrypted = std::move(cipher);
  // Bypasses QueueFrame, which would encrypt the frame and move tx's key stream on; the stream has
  // to start with the first frame after this one.
  xbiz::LinkFrame frame(xbiz::kServiceIdLink, xbiz::link_cid::kSessionKey, 0, 0);
  if (!xbiz::LinkSender::PackForLink(frame, request, &frame_bytes_)) {
    Fail(link, "session-key request not packed");
    return;
  }
  // The one frame of a link that goes out in clear.
  link->output.append(frame_bytes_);
  link->last_send_ns = now;
  MarkDirty(link);
}

bool Reactor::QueueFrame(Link* link, xbiz::LinkFrame& frame, const xbase::Marshallable& body,
                         int64_t now) {
  if (!xbiz::LinkSender::PackForLink(frame, body, &frame_bytes_)) {
    Fail(link, "frame not packed");
    return false;
  }
  // RC4 is a stream cipher: each frame has to be encrypted once and in the order it is appended to
  // output. Packing comes first so that a frame that fails to pack uses up no key stream.
  link->tx.Apply(&frame_bytes_[0], frame_bytes_.size());
  link->output.append(frame_bytes_);
  link->last_send_ns = now;
  MarkDirty(link);
  return true;
}

// Hands each complete frame to HandleFrame and returns how many bytes were used; what follows them
// is an incomplete frame. SIZE_MAX means that the link failed on the way. HandleFrame can cause
// that too, so the loop looks at fd before each frame.
size_t Reactor::CutFrames(Link* link, const char* data, size_t size, int64_t now) {
  size_t pos = 0;
  while (link->fd >= 0) {
    uint32_t value = 0;
    const uint32_t prefix = ReadPrefix(data + pos, size - pos, &value);
    if (prefix == 0) break;
    // Checked before waiting for the body, so that an impossible length fails the link at once
    // instead of leaving it waiting for those bytes.
    if (value < xbiz::kFrameHeaderBytes || value > xbiz::kMaxFrameBytes) {
      Fail(link, "a frame length of " + std::to_string(value) + " bytes");
      return SIZE_MAX;
    }
    // The value does not count the prefix itself: a 2-byte prefix saying 300 needs 302 bytes.
    if (size - pos < static_cast<size_t>(prefix) + value) break;
    HandleFrame(link, data + pos, prefix + value, now);
    pos += prefix + value;
  }
  return link->fd >= 0 ? pos : SIZE_MAX;
}

void Reactor::HandleFrame(Link* link, const char* bytes, uint32_t size, int64_t now) {
  // The try block covers the handlers as well, so a body that throws while being read fails this
  // one link and not the reactor thread.
  try {
    xbase::Unpack up(bytes, size);
    xbiz::LinkFrame frame;
    frame.unmarshal(up);
    // The link service's answers (session key, heartbeat) carry nothing a
    // load needs; a key update would matter to later links of a library,
    // not to this run.
    if (frame.sid != xbiz::kServiceIdChatRoom && frame.sid != xbiz::kServiceIdNotify) return;
    // Declared at this level so that the inflated bytes outlive each use of body below.
    std::string inflated;
    xbase::Unpack body = up;
    if (frame.compressed()) {
      if (xbiz::InflateBody(up.data(), up.size(), &inflated) != xbiz::InflateResult::kOk) {
        Fail(link, "a frame that does not inflate");
        return;
      }
      body = xbase::Unpack(inflated.data(), static_cast<uint32_t>(inflated.size()));
    }
    if (frame.sid == xbiz::kServiceIdChatRoom) {
      HandleChatroom(link, frame, body, now);
      return;
    }
    // A notify frame wraps another frame. Its inner header goes to HandleChatroom, so the command
    // and result acted on are the inner ones.
    xbiz::NotifyFrame notify;
    notify.Unwrap(frame, body);
    if (notify.frame.sid == xbiz::kServiceIdChatRoom) HandleChatroom(link, notify.frame, body, now);
  } catch (const std::exception& e) {
    Fail(link, std::string("an unreadable frame: ") + e.what());
  }
}

// Headers are read, and of deliveries the attachment's stamp: counting and
// timing need nothing else from the bodies.
void Reactor::HandleChatroom(Link* link, const xbiz::LinkFrame& frame, const xbase::Unpack& body,
                             int64_t now) {
  switch (frame.cid) {
    case cid::kLogin:
      // The state check lets one answer through: a repeated one would lower pending_ and raise the
      // login counts a second time.
      if (link->state == LinkState::kLoggingIn) LoginAnswered(link, frame.res, now);
      return;
    case cid::kSendMsg:
      Acknowledged(link, frame, now);
      return;
    case cid::kReceiveMsg:
      if (frame.res == xbiz::kFrameResultOk) Delivered(link, body, now);
      return;
    case cid::kKicked:
      Fail(link, "kicked out by the server");
      return;
    default:
      return;
  }
}

void Reactor::LoginAnswered(Link* link, uint16_t res, int64_t now) {
  if (res != xbiz::kFrameResultOk) {
    Fail(link, "login refused with code " + std::to_string(res));
    return;
  }
  --pending_;
  link->state = LinkState::kLoggedIn;
  ++online_by_room_[link->index % options_.rooms];
  ++logged_in_by_server_[options_.ServerOf(link->index)];
  Bump(counters_.logged_in);
  counters_.last_login_ns.store(now, std::memory_order_relaxed);
}

// Matches an answer to its message by serial. A second answer with the same serial finds no entry
// and changes nothing, so inflight_ drops once per message, whether it was accepted or refused.
void Reactor::Acknowledged(Link* link, const xbiz::LinkFrame& frame, int64_t now) {
  int64_t sent_ns = 0;
  if (!link->inflight.Take(frame.ser, &sent_ns)) return;  // not a message of ours
  --inflight_;
  if (frame.res == xbiz::kFrameResultOk) {
    latency_.Add(static_cast<uint64_t>(now - sent_ns) / 1000);
    Bump(counters_.acked);
    // An accepted message raises the expected deliveries by its room's fanout; a refused one adds
    // none.
    Bump(counters_.expected, shared_->fanout[link->index % options_.rooms]);
  } else {
    Bump(counters_.refused);
    Note("link " + std::to_string(link->index) + ": message refused with code " +
         std::to_string(frame.res));
  }
  counters_.last_ack_ns.store(now, std::memory_order_relaxed);
  // Closed loop: the answer has just freed a place in the window, and one new message fills it.
  // With a rate, SendDue does the sending instead.
  if (sending_ && rate_ == 0 && CanSend(*link)) SendMessage(link, now);
}

void Reactor::Delivered(Link* link, const xbase::Unpack& body, int64_t now) {
  Bump(counters_.deliveries);
  counters_.last_delivery_ns.store(now, std::memory_order_relaxed);
  // The receiving link's server, compared below with the one in the stamp to choose between the
  // two delivery histograms.
  const uint32_t here = options_.ServerOf(link->index);
  ++deliveries_by_server_[here];
  const char* attach = nullptr;
  uint32_t size = 0;
  uint32_t from = 0;
  int64_t sent_ns = 0;
  // A message without a readable stamp is still a delivery, only untimed.
  if (!FindAttachment(body.data(), body.size(), &attach, &size) ||
      !ReadStamp(attach, size, &from, &sent_ns)) {
    return;
  }
  const uint64_t micros = static_cast<uint64_t>(StampAge(sent_ns, now)) / 1000;
  (from == here ? delivery_same_ : delivery_other_).Add(micros);
}

// With a rate, sets this reactor's share and leaves the sending to SendDue. Without one, fills
// each link's window here, after which Acknowledged keeps it full.
void Reactor::StartSending(int64_t now) {
  sending_ = true;
  const uint64_t mine = counters_.logged_in.load(std::memory_order_relaxed);
  if (options_.rate > 0) {
    // The share follows the logged-in links: at 1000 messages/s, a reactor with 25 of 100 links
    // gets 250.
    rate_ = shared_->total_logged_in == 0
                ? 0
                : options_.rate * static_cast<double>(mine) /
                      static_cast<double>(shared_->total_logged_in);
    // A share of 0 has to stop the sending, as Acknowledged reads rate_ == 0 as closed loop.
    if (rate_ == 0) StopSending();
    return;
  }
  // Each message sent adds to the link's in-flight count and, when limited, uses up budget, which
  // ends the inner loop.
  for (Link& link : links_) {
    while (CanSend(link)) SendMessage(&link, now);
  }
}

void Reactor::StopSending() {
  sending_ = false;
  // Release order: a thread that reads true with acquire also sees what this thread wrote before
  // it.
  counters_.done_sending.store(true, std::memory_order_release);
}

// A window of 0 lifts the window limit, but the fixed caps on messages in flight and on queued
// output still hold.
bool Reactor::CanSend(const Link& link) const {
  const uint32_t in_flight = link.inflight.size();
  return link.state == LinkState::kLoggedIn && link.index < options_.senders && budget_ > 0 &&
         (options_.window == 0 || in_flight < options_.window) &&
         in_flight < kMaxInflightPerLink && link.output.size() < kMaxQueuedOutput;
}

// One message_ serves all links of the reactor; the id and the stamp are set anew for each
// message. The id joins link index and message number, as in 23-0, so it differs between links.
void Reactor::SendMessage(Link* link, int64_t now) {
  char id[48];
  std::snprintf(id, sizeof(id), "%" PRIu32 "-%" PRIu64, link->index, link->next_message++);
  message_.msg.Put(xbiz::msg_tag::kClientMsgId, id);
  if (options_.size >= kStampBytes) {
    // The stamp overwrites the first kStampBytes in place, so the attachment must already have its
    // full size here.
    std::string& attach = message_.msg.props()[xbiz::msg_tag::kMsgAttach];
    WriteStamp(options_.ServerOf(link->index), now, &attach[0]);
  }
  xbiz::LinkFrame frame(xbiz::kServiceIdChatRoom, cid::kSendMsg, ++link->serial);
  if (!QueueFrame(link, frame, message_, now)) return;
  // Recorded once the frame is queued: an entry for a frame that failed to pack would wait for an
  // answer that cannot come.
  link->inflight.Push(frame.ser, now);
  ++inflight_;
  // UINT64_MAX stands for no message limit and is not counted down.
  if (budget_ != UINT64_MAX) --budget_;
  Bump(counters_.sent);
}

// Open loop: as many messages as the schedule says by now, one per link in
// turn; a link that cannot take one skips its turn.
void Reactor::SendDue(int64_t now) {
  // Counted from the start of sending, not from the last turn, so a late turn catches up and
  // fractions are not lost: at 250 messages/s, 0.1 s makes 25 due.
  const double elapsed = static_cast<double>(now - shared_->send_start_ns) / 1e9;
  const uint64_t due = static_cast<uint64_t>(elapsed * rate_);
  size_t skipped = 0;
  // Gives up after a full round in which no link could send; what is still due waits for a later
  // call. With no links the loop is not entered, which also keeps the remainder below from
  // dividing by zero.
  while (rate_sent_ < due && budget_ > 0 && skipped < links_.size()) {
    Link& link = links_[rate_cursor_];
    rate_cursor_ = (rate_cursor_ + 1) % links_.size();
    if (!CanSend(link)) {
      ++skipped;
      continue;
    }
    skipped = 0;
    SendMessage(&link, now);
    ++rate_sent_;
  }
}

// QueueFrame renews last_send_ns, so messages and heartbeats alike put off the next heartbeat by
// 30 seconds. Heartbeats take serials from the same counter as messages, but HandleFrame drops the
// link service's answers, so none reaches the in-flight queue.
void Reactor::Heartbeats(int64_t now) {
  for (Link& link : links_) {
    if (link.state != LinkState::kLoggedIn || now - link.last_send_ns < kHeartbeatIdleNs) continue;
    xbiz::LinkFrame frame(xbiz::kServiceIdLink, xbiz::link_cid::kHeartbeat, ++link.serial);
    QueueFrame(&link, frame, xbase::Voidmable(), now);
  }
}

}  // namespace vel_load
