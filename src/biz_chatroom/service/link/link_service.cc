/*
 * Connects a room's socket to the rest of the core. Outgoing frames go through Send to the socket,
 * and the socket's events come back through events_, which keeps the heartbeat and key request
 * events for the service and forwards the rest to the installed receiver. CreateSocket has to run
 * first: until then Send returns false and SetSocketCallback installs nothing. A due heartbeat
 * takes a detour through a task posted to the room's core, since SendPing checks for the core
 * thread.
 */
#include "biz_chatroom/service/link/link_service.h"

#include <zlib.h>

#include "base/crypto/hex.h"
#include "base/log/log.h"
#include "base/time/time.h"
#include "biz_chatroom/core/core_registry.h"
#include "biz_chatroom/core/ivel_core.h"
#include "biz_chatroom/core/link_socket.h"
#include "biz_chatroom/core/rsa_config.h"
#include "biz_chatroom/protocol/link_records.h"
#include "biz_chatroom/protocol/protocol_ids.h"
#include "biz_chatroom/service/link/ping_task.h"

namespace xbiz {

LinkService::LinkService() = default;

// Resetting here, not in member destruction, ends the socket while room_id_ and core_checker_
// still exist; both are declared after socket_ and would otherwise be destroyed before it.
LinkService::~LinkService() { socket_.reset(); }

bool LinkService::OnRegistered() { return true; }

void LinkService::OnUnregistered() {}

int32_t LinkService::OnPacket(LinkFrame& frame, xbase::Unpack& body) {
  // The heartbeat's answer, like every other command, needs nothing.
  if (frame.cid == link_cid::kSessionKey) HandleSessionKeyAnswer(frame, body);
  return 0;
}

void LinkService::HandleSessionKeyAnswer(const LinkFrame& frame, xbase::Unpack& body) {
  VEL_DCHECK_CALLED_ON(core_checker_);
  // Cleared before the result is looked at, so an answer without a new key also ends the
  // outstanding request.
  if (key_request_time_ != 0) key_request_time_ = 0;
  if (frame.res != kFrameResultKeyUpdate) return;
  // A short body raises out of here; the dispatch drops the frame.
  SessionKeyUpdate update;
  update.unmarshal(body);
  // The checksum covers the raw modulus bytes, before the hex conversion. On a mismatch
  // UpdateServerKey is not reached.
  const uint32_t computed = static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(update.modulus.data()),
            static_cast<uInt>(update.modulus.size())));
  if (computed != update.crc) {
    XLOG(xbase::kLogError, "CRC32 %u vs %u", update.crc, computed);
    return;
  }
  UpdateServerKey(xbase::ToHex(update.modulus), static_cast<int32_t>(update.key_version));
}

bool LinkService::OnWaitablePacket(LinkFrame& frame, xbase::Unpack& body, std::any& request) {
  return false;
}

void LinkService::Ping() {
  xbase::RefPtr<IVelCore> core = CoreRegistry::Find(room_id_);
  if (core) core->PostTask(new PingTask(room_id_));
}

void LinkService::SendPing() {
  VEL_DCHECK_CALLED_ON(core_checker_);
  LinkFrame frame(kServiceIdLink, link_cid::kHeartbeat, 0, 0);
  xbase::Voidmable body;
  Send(frame, body);
}

void LinkService::MarkKeyRequestSent() {
  VEL_DCHECK_CALLED_ON(core_checker_);
  // A monotonic clock keeps the time unaffected by changes to the wall clock.
  key_request_time_ = static_cast<uint64_t>(xbase::MonotonicTime::Now().InMicroseconds());
}

void LinkService::CreateSocket(int64_t room_id) {
  room_id_ = room_id;
  socket_.reset(new LinkSocket());
  socket_->Setup(room_id);
}

bool LinkService::Disconnect() {
  if (socket_) socket_->CloseSocket();
  return false;
}

// Returns true with or without a socket, so the result says nothing about the connection's
// outcome.
bool LinkService::Connect(const std::string& host, uint16_t port) {
  if (socket_) socket_->Connect(host.c_str(), port);
  return true;
}

void LinkService::Shutdown() {
  if (socket_) socket_->Shutdown();
}

bool LinkService::CloseLink() {
  if (socket_) socket_->CloseSocket();
  return true;
}

bool LinkService::Send(LinkFrame& frame, xbase::Marshallable& body) {
  if (!socket_) return false;
  // The socket decides, as it queues the frame, whether it opens the
  // connection (the session-key request) or follows it encrypted.
  return socket_->SendFrame(frame, body);
}

void LinkService::SetSocketCallback(ILinkSocketCallback* callback) {
  if (!socket_) return;
  // The target is set before the socket gets events_, so the first event already finds its
  // receiver.
  events_.set_target(callback);
  socket_->SetCallback(callback != nullptr ? &events_ : nullptr);
}

void LinkService::ClearSocketCallback() {
  if (!socket_) return;
  // The reverse order of installing: the socket lets go of events_ first, then the target is
  // cleared.
  socket_->ClearCallback();
  events_.set_target(nullptr);
}

ILinkSocketCallback* LinkService::GetSocketCallback() {
  // Gives back the receiver the caller installed, not the events_ wrapper the socket holds.
  return socket_ && socket_->GetCallback() != nullptr ? events_.target() : nullptr;
}

void LinkService::SocketEvents::OnConnected(int32_t code) {
  // Loaded once, so the null test and the call use the same pointer even if another thread changes
  // the target in between.
  ILinkSocketCallback* target = target_.load();
  if (target != nullptr) target->OnConnected(code);
}

void LinkService::SocketEvents::OnDisConnected(int32_t code) {
  ILinkSocketCallback* target = target_.load();
  if (target != nullptr) target->OnDisConnected(code);
}

void LinkService::SocketEvents::OnReceivePacket(const xbase::Unpack& packet) {
  ILinkSocketCallback* target = target_.load();
  if (target != nullptr) target->OnReceivePacket(packet);
}

void LinkService::SocketEvents::OnPacketError() {
  ILinkSocketCallback* target = target_.load();
  if (target != nullptr) target->OnPacketError();
}

InboundBacklog* LinkService::SocketEvents::inbound_backlog() {
  ILinkSocketCallback* target = target_.load();
  return target != nullptr ? target->inbound_backlog() : nullptr;
}

void LinkService::OnLinkConnected(bool ok) {
  xbase::RefPtr<IVelCore> core = CoreRegistry::Find(room_id_);
  if (!core) return;
  IService* chatroom = core->GetService(kServiceIdChatRoom);
  if (chatroom != nullptr) chatroom->OnLinkResult(ok);
}

}  // namespace xbiz
