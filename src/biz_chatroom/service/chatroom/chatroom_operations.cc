// Messages and room operations of the chatroom service. Public calls post
// their step to the core thread, except a message, which is sent on the
// caller's thread; steps, answers and acknowledgements run on the core
// thread.

#include <utility>

#include "base/callback/bind.h"
#include "base/log/log.h"
#include "biz_chatroom/core/resend_queue.h"
#include "biz_chatroom/protocol/chatroom_records.h"
#include "biz_chatroom/protocol/frame_header.h"
#include "biz_chatroom/service/chatroom/chatroom_service.h"

namespace xbiz {

namespace {

// Room a message frame needs besides the message: the longest header and
// the resend flag its kept copy carries.
constexpr size_t kMessageFrameSlack = 32;

// The kept request record as its own type; null when the holder has none.
template <typename Record>
const Record* KeptRecord(const ChatRoomWaitable& kept) {
  return dynamic_cast<const Record*>(kept.request.get());
}

template <typename Record, typename Param>
void CopyCallback(const ChatRoomWaitable& kept, Param* param) {
  if (const Record* record = KeptRecord<Record>(kept)) param->callback = record->callback;
}

void RunHandler(const ChatRoomWaitable& kept, IAsynCallbackParam* param) {
  if (!kept.handler.is_null()) kept.handler.Run(param);
}

// Reads an answer body of a 200 answer. A body that cannot be read ends the
// request as if it had not been answered, so the caller still gets a result.
template <typename Response, typename Param>
bool ReadAnswer(const LinkFrame& frame, xbase::Unpack& body, Response* response, Param* param) {
  if (frame.res != kFrameResultOk) return false;
  try {
    response->unmarshal(body);
    return true;
  } catch (const xbase::NException& error) {
    XLOG(xbase::kLogError, "ChatRoom Service answer of command id %d unreadable: %s", frame.cid,
         error.what());
    param->error_code = kResultTimeout;
    return false;
  }
}

}  // namespace

// --- messages -----------------------------------------------------------------

void ChatRoomService::SendMessage(const Property& msg) {
  // A message no frame can carry fails at once, on the caller's thread,
  // before it is copied into the step: it would otherwise be packed, kept
  // for resending and reported as a time-out much later.
  if (msg.PackedSize() + kMessageFrameSlack > kMaxFrameBytes) {
    XLOG(xbase::kLogError, "ChatRoom Service message of %u bytes refused, larger than a frame (%u)",
         static_cast<unsigned>(msg.PackedSize()), kMaxFrameBytes);
    SendChatRoomMsgAckParam refused(room_id(), kResultUnusableMessage);
    refused.msg.Put(msg_tag::kClientMsgId, msg.Get(msg_tag::kClientMsgId));
    RunCallback(send_ack_callback_, &refused);
    return;
  }
  // Sent here, on the caller's thread, when it is the room's only message
  // in flight and the core thread is not the better sender
  // (IVelCore::PrefersCoreThreadSend): the message then goes out without
  // waking the core thread, and only its answer does. Behind unanswered
  // messages it goes through the core thread, which their answers keep at
  // work: messages close together then go out together, and the sending
  // work of many rooms is spread over their threads.
  xbase::RefPtr<IVelCore> core = FindCore();
  if (core && queued_sends_.load() == 0 && pending_message_count() == 0 &&
      !core->PrefersCoreThreadSend()) {
    SendWithCore(core.get(), msg);
    return;
  }
  queued_sends_.fetch_add(1);
  PostToCore(xbase::Bind(&ChatRoomService::SendQueuedMessage, weak_self_, msg));
}

void ChatRoomService::SendQueuedMessage(const Property& msg) {
  DoSendMessage(msg);
  queued_sends_.fetch_sub(1);
}

void ChatRoomService::DoSendMessage(const Property& msg) {
  xbase::RefPtr<IVelCore> core = FindCore();
  if (core) SendWithCore(core.get(), msg);
}

void ChatRoomService::SendWithCore(IVelCore* core, const Property& msg) {
  LinkFrame frame(kServiceIdChatRoom, chatroom_cid::kSendMsg);
  ChatRoomMsgRequest request;
  request.msg = msg;
  const int64_t room = room_id();
  // The message's records are made before its bytes go out: its answer,
  // handled on the core thread, may come before the send returns. Before
  // login the core drops the frame but still gives it a serial; the resend
  // queue then owns its fate.
  // SendNoted has given the frame its serial before it runs the note.
  core->SendNoted(frame, request, [&](uint16_t serial) {
    auto resend = std::make_unique<ChatRoomMsgRequest>();
    resend->msg = msg;
    resend->msg.PutInt(msg_tag::kResendFlag, 1);
    {
      xbase::AutoLock hold(pending_lock_);
      pending_msg_ids_[serial] = msg.Get(msg_tag::kClientMsgId);
    }
    core->AddResendable(new ResendableRequest(frame, std::move(resend), room));
  });
}

int32_t ChatRoomService::OnMessageAck(LinkFrame& frame, xbase::Unpack& body) {
  // The core already dropped the resend entry of this serial, so a refusal
  // is the message's last word: report it with the server's code, or the
  // application would wait for it forever.
  if (frame.res != kFrameResultOk) {
    SendChatRoomMsgAckParam refused(room_id(), frame.res);
    refused.ser = frame.ser;
    ReportAck(&refused);
    return kOnPacketLinkFrameError;
  }
  ChatRoomMsgResponse response;
  response.unmarshal(body);
  SendChatRoomMsgAckParam param(room_id(), kFrameResultOk);
  param.msg = response.msg;
  param.ser = frame.ser;
  ReportAck(&param);
  return kOnPacketSuccess;
}

void ChatRoomService::OnResendGiveUp(const std::vector<uint16_t>& serials) {
  VEL_DCHECK_CALLED_ON(core_checker_);
  const int64_t room = room_id();
  for (uint16_t serial : serials) {
    SendChatRoomMsgAckParam param(room, kResultTimeout);
    param.ser = serial;
    ReportAck(&param);
  }
}

void ChatRoomService::FailUnansweredMessages(int32_t code) {
  std::vector<uint16_t> serials;
  {
    xbase::AutoLock hold(pending_lock_);
    for (const auto& entry : pending_msg_ids_) serials.push_back(entry.first);
  }
  xbase::RefPtr<IVelCore> core = FindCore();
  const int64_t room = room_id();
  for (uint16_t serial : serials) {
    if (core) core->RemoveResendable(serial);
    SendChatRoomMsgAckParam param(room, code);
    param.ser = serial;
    ReportAck(&param);
  }
}

void ChatRoomService::ReportAck(SendChatRoomMsgAckParam* param) {
  {
    xbase::AutoLock hold(pending_lock_);
    auto it = pending_msg_ids_.find(param->ser);
    if (it == pending_msg_ids_.end()) {
      // The message already had its last word: an answer after the give-up,
      // or the second answer when a resent copy crossed the first answer.
      XLOG(xbase::kLogWarning, "ChatRoom Service late answer %d for message %d dropped",
           param->error_code, param->ser);
      return;
    }
    // The application learns which message failed by its own id.
    if (param->error_code != kFrameResultOk) param->msg.Put(msg_tag::kClientMsgId, it->second);
    pending_msg_ids_.erase(it);
  }
  RunCallback(send_ack_callback_, param);
}

int32_t ChatRoomService::OnReceiveMessage(LinkFrame& frame, xbase::Unpack& body) {
  if (frame.res != kFrameResultOk) return kOnPacketLinkFrameError;
  ChatRoomMsgResponse message;
  message.unmarshal(body);
  ReceiveChatRoomMsgParam param(room_id(), 0);
  param.msg = message.msg;
  RunCallback(receive_callback_, &param);
  return kOnPacketSuccess;
}

// --- request steps ------------------------------------------------------------

void ChatRoomService::SendRequest(uint8_t cid, std::shared_ptr<xbase::Marshallable> record,
                                  const AsynCallback& handler) {
  xbase::RefPtr<IVelCore> core = FindCore();
  if (!core) return;
  LinkFrame frame(kServiceIdChatRoom, cid);
  xbase::Marshallable& body = *record;
  ChatRoomWaitable kept{std::move(record), handler};
  // Not sendable: the core answers at once with 408 through OnWaitablePacket.
  core->SendWaitable(frame, body, std::any(std::move(kept)), kOperationTimeoutSeconds);
}

void ChatRoomService::GetMembers(const ChatRoomGetMembersParameters& parameters,
                                 const AsynCallback& handler,
                                 const ChatRoomResultCallback& callback) {
  PostToCore(
      xbase::Bind(&ChatRoomService::DoGetMembers, weak_self_, parameters, handler, callback));
}

void ChatRoomService::DoGetMembers(const ChatRoomGetMembersParameters& parameters,
                                   const AsynCallback& handler,
                                   const ChatRoomResultCallback& callback) {
  VEL_DCHECK_CALLED_ON(core_checker_);
  auto record = std::make_shared<ChatRoomGetMembersRequest>();
  record->type = static_cast<uint8_t>(parameters.type);
  record->offset = static_cast<uint64_t>(parameters.offset);
  record->limit = static_cast<uint32_t>(parameters.limit);
  record->callback = callback;
  SendRequest(chatroom_cid::kGetMembers, std::move(record), handler);
}

void ChatRoomService::GetMsgHistory(uint64_t start, int32_t limit, const AsynCallback& handler,
                                    const ChatRoomResultCallback& callback) {
  PostToCore(
      xbase::Bind(&ChatRoomService::DoGetMsgHistory, weak_self_, start, limit, handler, callback));
}

void ChatRoomService::DoGetMsgHistory(uint64_t start, int32_t limit, const AsynCallback& handler,
                                      const ChatRoomResultCallback& callback) {
  VEL_DCHECK_CALLED_ON(core_checker_);
  auto record = std::make_shared<ChatRoomGetMsgHistoryRequest>();
  record->start = start;
  record->limit = static_cast<uint32_t>(limit);
  record->callback = callback;
  SendRequest(chatroom_cid::kGetMsgHistory, std::move(record), handler);
}

void ChatRoomService::SetMemberAttribute(const ChatRoomSetMemberAttributeParameters& parameters,
                                         const AsynCallback& handler,
                                         const ChatRoomResultCallback& callback) {
  PostToCore(xbase::Bind(&ChatRoomService::DoSetMemberAttribute, weak_self_, parameters, handler,
                         callback));
}

void ChatRoomService::DoSetMemberAttribute(const ChatRoomSetMemberAttributeParameters& parameters,
                                           const AsynCallback& handler,
                                           const ChatRoomResultCallback& callback) {
  VEL_DCHECK_CALLED_ON(core_checker_);
  auto record = std::make_shared<ChatRoomSetMemberAttributeRequest>();
  record->account_id = parameters.account_id;
  record->attribute = static_cast<uint32_t>(parameters.attribute);
  record->opt = parameters.opt ? 1 : 0;
  record->reserved = 0;
  record->notify_ext = parameters.notify_ext;
  record->callback = callback;
  SendRequest(chatroom_cid::kSetMemberAttribute, std::move(record), handler);
}

void ChatRoomService::CloseRoom(const std::string& text, const AsynCallback& handler,
                                const ChatRoomSingleResultCallback& callback) {
  PostToCore(xbase::Bind(&ChatRoomService::DoCloseRoom, weak_self_, text, handler, callback));
}

void ChatRoomService::DoCloseRoom(const std::string& text, const AsynCallback& handler,
                                  const ChatRoomSingleResultCallback& callback) {
  VEL_DCHECK_CALLED_ON(core_checker_);
  auto record = std::make_shared<ChatRoomCloseRequest>();
  record->text = text;
  record->callback = callback;
  SendRequest(chatroom_cid::kCloseRoom, std::move(record), handler);
}

void ChatRoomService::GetRoomInfo(const AsynCallback& handler,
                                  const ChatRoomResultCallback& callback) {
  PostToCore(xbase::Bind(&ChatRoomService::DoGetRoomInfo, weak_self_, handler, callback));
}

void ChatRoomService::DoGetRoomInfo(const AsynCallback& handler,
                                    const ChatRoomResultCallback& callback) {
  VEL_DCHECK_CALLED_ON(core_checker_);
  auto record = std::make_shared<ChatRoomGetInfoRequest>();
  record->callback = callback;
  SendRequest(chatroom_cid::kGetRoomInfo, std::move(record), handler);
}

void ChatRoomService::GetMembersByIds(const std::list<std::string>& ids,
                                      const AsynCallback& handler,
                                      const ChatRoomResultCallback& callback) {
  PostToCore(xbase::Bind(&ChatRoomService::DoGetMembersByIds, weak_self_, ids, handler, callback));
}

void ChatRoomService::DoGetMembersByIds(const std::list<std::string>& ids,
                                        const AsynCallback& handler,
                                        const ChatRoomResultCallback& callback) {
  VEL_DCHECK_CALLED_ON(core_checker_);
  auto record = std::make_shared<ChatRoomGetTheMembersRequest>();
  record->ids.assign(ids.begin(), ids.end());
  record->callback = callback;
  SendRequest(chatroom_cid::kGetMembersByIds, std::move(record), handler);
}

void ChatRoomService::KickMember(const std::string& account_id, const std::string& notify_ext,
                                 const AsynCallback& handler,
                                 const ChatRoomSingleResultCallback& callback) {
  PostToCore(xbase::Bind(&ChatRoomService::DoKickMember, weak_self_, account_id, notify_ext,
                         handler, callback));
}

void ChatRoomService::DoKickMember(const std::string& account_id, const std::string& notify_ext,
                                   const AsynCallback& handler,
                                   const ChatRoomSingleResultCallback& callback) {
  VEL_DCHECK_CALLED_ON(core_checker_);
  auto record = std::make_shared<ChatRoomKickMemberRequest>();
  record->account_id = account_id;
  record->notify_ext = notify_ext;
  record->callback = callback;
  SendRequest(chatroom_cid::kKickMember, std::move(record), handler);
}

void ChatRoomService::TempMuteMember(const std::string& account_id, uint64_t duration,
                                     bool need_notify, const std::string& notify_ext,
                                     const AsynCallback& handler,
                                     const ChatRoomResultCallback& callback) {
  PostToCore(xbase::Bind(&ChatRoomService::DoTempMuteMember, weak_self_, account_id, duration,
                         need_notify, notify_ext, handler, callback));
}

void ChatRoomService::DoTempMuteMember(const std::string& account_id, uint64_t duration,
                                       bool need_notify, const std::string& notify_ext,
                                       const AsynCallback& handler,
                                       const ChatRoomResultCallback& callback) {
  VEL_DCHECK_CALLED_ON(core_checker_);
  auto record = std::make_shared<ChatRoomTempMuteRequest>();
  record->account_id = account_id;
  record->duration = duration;
  record->need_notify = need_notify ? 1 : 0;
  record->notify_ext = notify_ext;
  record->callback = callback;
  SendRequest(chatroom_cid::kTempMute, std::move(record), handler);
}

// --- answers ------------------------------------------------------------------

void ChatRoomService::OnMembersAnswer(LinkFrame& frame, xbase::Unpack& body,
                                      const ChatRoomWaitable& kept) {
  GetMembersParam param(room_id(), frame.res);
  if (frame.cid == chatroom_cid::kGetMembersByIds) {
    CopyCallback<ChatRoomGetTheMembersRequest>(kept, &param);
  } else {
    CopyCallback<ChatRoomGetMembersRequest>(kept, &param);
  }
  ChatRoomGetMembersResponse response;
  if (ReadAnswer(frame, body, &response, &param)) {
    param.members.insert(param.members.end(), response.members.begin(), response.members.end());
  }
  RunHandler(kept, &param);
}

void ChatRoomService::OnMsgHistoryAnswer(LinkFrame& frame, xbase::Unpack& body,
                                         const ChatRoomWaitable& kept) {
  GetMsgHistoryParam param(room_id(), frame.res);
  CopyCallback<ChatRoomGetMsgHistoryRequest>(kept, &param);
  ChatRoomGetMsgHistoryResponse response;
  if (ReadAnswer(frame, body, &response, &param)) param.msgs = std::move(response.msgs);
  RunHandler(kept, &param);
}

void ChatRoomService::OnSetMemberAttributeAnswer(LinkFrame& frame, xbase::Unpack& body,
                                                 const ChatRoomWaitable& kept) {
  SetMemberAttributeParam param(room_id(), frame.res);
  CopyCallback<ChatRoomSetMemberAttributeRequest>(kept, &param);
  ChatRoomSetMemberAttributeResponse response;
  if (ReadAnswer(frame, body, &response, &param)) param.member = response.member;
  RunHandler(kept, &param);
}

void ChatRoomService::OnCloseRoomAnswer(LinkFrame& frame, const ChatRoomWaitable& kept) {
  CloseChatRoomParam param(room_id(), frame.res);
  CopyCallback<ChatRoomCloseRequest>(kept, &param);
  RunHandler(kept, &param);
}

void ChatRoomService::OnRoomInfoAnswer(LinkFrame& frame, xbase::Unpack& body,
                                       const ChatRoomWaitable& kept) {
  GetChatRoomInfoParam param(room_id(), frame.res);
  CopyCallback<ChatRoomGetInfoRequest>(kept, &param);
  ChatRoomGetInfoResponse response;
  if (ReadAnswer(frame, body, &response, &param)) param.room_info = response.room_info;
  RunHandler(kept, &param);
}

void ChatRoomService::OnKickMemberAnswer(LinkFrame& frame, const ChatRoomWaitable& kept) {
  KickChatRoomMemberParam param(room_id(), frame.res);
  CopyCallback<ChatRoomKickMemberRequest>(kept, &param);
  RunHandler(kept, &param);
}

void ChatRoomService::OnTempMuteAnswer(LinkFrame& frame, xbase::Unpack& body,
                                       const ChatRoomWaitable& kept) {
  TempMuteParam param(room_id(), frame.res);
  // The request's values whatever the answer; a 200 answer gives the
  // remaining duration instead of the requested one.
  if (const auto* request = KeptRecord<ChatRoomTempMuteRequest>(kept)) {
    param.callback = request->callback;
    param.account_id = request->account_id;
    param.duration = static_cast<int64_t>(request->duration);
    param.need_notify = request->need_notify == 1;
    param.notify_ext = request->notify_ext;
  }
  ChatRoomTempMuteResponse response;
  if (ReadAnswer(frame, body, &response, &param)) {
    param.duration = static_cast<int64_t>(response.rest_duration);
  }
  RunHandler(kept, &param);
}

}  // namespace xbiz
