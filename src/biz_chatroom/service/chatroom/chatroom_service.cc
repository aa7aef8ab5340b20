/*
 * Takes a chat room from enter data to a logged-in state and back out, and sorts incoming frames
 * to their handlers. Login, on the core thread, connects to the head of links_; OnLinkResult then
 * either posts SendLoginRequest or drops that address and posts Login again, until an address
 * works or the list runs out. The login answer comes back through OnWaitablePacket and refills the
 * list, while kicks, logout answers and messages come through OnPacket. Init has to run first,
 * because the room id and core id it stores are what find the core and its thread. Results leave
 * through the callbacks, which have their own lock apart from lock_.
 */
#include "biz_chatroom/service/chatroom/chatroom_service.h"

#include <utility>

#include "base/callback/bind.h"
#include "base/log/log.h"
#include "base/threading/thread_manager.h"
#include "base/time/time.h"
#include "biz_chatroom/core/core_registry.h"
#include "biz_chatroom/core/ilink_service.h"
#include "biz_chatroom/core/resend_queue.h"
#include "biz_chatroom/protocol/chatroom_records.h"
#include "biz_chatroom/service/chatroom/login_request.h"

namespace xbiz {

namespace {

// The core's resend give-up handler: finds the room's chatroom service and
// tells it which messages ran out of resends.
void OnResendTimeout(IAsynCallbackParam* param) {
  // On a pointer, dynamic_cast gives null both for a null param and for a record of another type,
  // so one test covers both.
  auto* timeout = dynamic_cast<ResendTimeoutParam*>(param);
  if (timeout == nullptr) return;
  xbase::RefPtr<IVelCore> core = CoreRegistry::Find(timeout->room_id);
  if (!core) return;
  auto* service = dynamic_cast<IChatRoomService*>(core->GetService(kServiceIdChatRoom));
  if (service != nullptr) service->OnResendGiveUp(timeout->serials);
}

}  // namespace

const char* ChatRoomExitReasonName(int32_t reason) {
  switch (reason) {
    case kExitReasonNormal:
      return "normal exit";
    case kExitReasonRoomInvalid:
      return "room invalid";
    case kExitReasonKickedByManager:
      return "kicked by manager";
    case kExitReasonMultiSpotLogin:
      return "multisopt login";
    case kExitReasonLinkError:
      return "link error";
    case kExitReasonInBlacklist:
      return "in blacklist";
    case kExitReasonRetry:
      return "retry";
  }
  return "undefined";
}

ChatRoomService::ChatRoomService() : weak_self_(AsWeakPtr()) {}

ChatRoomService::~ChatRoomService() = default;

// --- set-up and state ------------------------------------------------------

void ChatRoomService::Init(int64_t room_id, int32_t core_id, const Property& login,
                           const std::list<std::string>& links, const std::string& key_1000) {
  {
    xbase::AutoLock hold(lock_);
    room_id_ = room_id;
    core_id_ = core_id;
    login_ = login;
    // Appends the whole list round by round instead of repeating an address in place: A, B goes in
    // as A B A B A B, so a dead A costs one attempt before B is tried.
    for (int round = 0; round < kLinkListRounds; ++round) {
      links_.insert(links_.end(), links.begin(), links.end());
    }
    configured_links_ = links;
    // Besides going into the login request, this text becomes the core's uid once the login is
    // answered with success.
    login_tag2_ = login.Get(login_tag::kEnter2);
    key_1000_ = key_1000;
    login_tag1_ = login.Get(login_tag::kEnter1);
  }
  // The registry and the core are called after lock_ is released. The handler is a free function
  // with no service bound to it; it finds the service again by the room id in its parameter. If
  // the core is not registered yet, no handler is set here.
  xbase::RefPtr<IVelCore> core = CoreRegistry::Find(room_id);
  if (core) core->SetResendTimeoutCallback(xbase::Bind(&OnResendTimeout));
}

int64_t ChatRoomService::room_id() {
  xbase::AutoLock hold(lock_);
  return room_id_;
}

int32_t ChatRoomService::core_id() {
  xbase::AutoLock hold(lock_);
  return core_id_;
}

void ChatRoomService::RefillLinks() {
  xbase::AutoLock hold(lock_);
  // front() below needs a non-empty links_, and an empty configured list would leave the room with
  // no address at all after the clear.
  if (links_.empty() || configured_links_.empty()) return;
  // The address that just worked stays first; the others follow it in
  // their order, all of them for every round.
  std::vector<std::string> order(configured_links_.begin(), configured_links_.end());
  // Finds the working address in the configured order and starts the rotation there. With A B C
  // configured and B at the head, each round becomes B C A, nine entries in total.
  size_t start = 0;
  while (start < order.size() && order[start] != links_.front()) ++start;
  if (start == order.size()) start = 0;
  links_.clear();
  for (int round = 0; round < kLinkListRounds; ++round) {
    for (size_t k = 0; k < order.size(); ++k) links_.push_back(order[(start + k) % order.size()]);
  }
}

void ChatRoomService::DropHeadLink() {
  xbase::AutoLock hold(lock_);
  if (!links_.empty()) links_.pop_front();
}

bool ChatRoomService::HasLinks() {
  xbase::AutoLock hold(lock_);
  return !links_.empty();
}

std::list<std::string> ChatRoomService::links() {
  xbase::AutoLock hold(lock_);
  return links_;
}

// Null when the registry has no core for the room, so callers test the result. room_id() takes
// lock_ itself; call this without holding it.
xbase::RefPtr<IVelCore> ChatRoomService::FindCore() { return CoreRegistry::Find(room_id()); }

void ChatRoomService::PostToCore(xbase::Closure closure, int64_t delay_ms) {
  // With the base of 10000 named in IChatRoomService, core id 3 gives thread 10003.
  const int32_t thread = xbase::kCoreThreadIdentifierBase + core_id();
  if (delay_ms > 0) {
    xbase::ThreadManager::PostDelayedTask(thread, std::move(closure),
                                          xbase::Duration::FromMilliseconds(delay_ms));
  } else {
    xbase::ThreadManager::PostTask(thread, std::move(closure));
  }
}

// --- callbacks ---------------------------------------------------------------

void ChatRoomService::SetSendAckCallback(const AsynCallback& callback) {
  xbase::AutoLock hold(callback_lock_);
  send_ack_callback_ = callback;
}

void ChatRoomService::SetReceiveCallback(const AsynCallback& callback) {
  xbase::AutoLock hold(callback_lock_);
  receive_callback_ = callback;
}

void ChatRoomService::SetEnterCallback(const AsynCallback& callback) {
  xbase::AutoLock hold(callback_lock_);
  enter_callback_ = callback;
}

void ChatRoomService::SetExitCallback(const AsynCallback& callback) {
  xbase::AutoLock hold(callback_lock_);
  exit_callback_ = callback;
}

// `slot` is a reference to the member, so the read that needs the lock is the copy below, not the
// call. Running outside the lock lets a handler set a callback again without blocking on
// callback_lock_. ReportExit and the two-argument ReportEnter pass a record on their own stack, so
// a handler must not keep the pointer.
void ChatRoomService::RunCallback(const AsynCallback& slot, IAsynCallbackParam* param) {
  AsynCallback callback;
  {
    xbase::AutoLock hold(callback_lock_);
    callback = slot;
  }
  if (!callback.is_null()) callback.Run(param);
}

void ChatRoomService::ReportEnter(int32_t error_code, int32_t step) {
  EnterChatRoomParam param(room_id(), error_code);
  param.step = step;
  ReportEnter(&param);
}

void ChatRoomService::ReportEnter(EnterChatRoomParam* param) { RunCallback(enter_callback_, param); }

void ChatRoomService::ReportExit(int32_t error_code, int32_t reason) {
  ExitChatRoomParam param(room_id(), error_code);
  param.exit_reason = reason;
  RunCallback(exit_callback_, &param);
}

// --- login -------------------------------------------------------------------

void ChatRoomService::PostLogin() {
  PostToCore(xbase::Bind(&ChatRoomService::Login, weak_self_));
}

void ChatRoomService::Login() {
  VEL_DCHECK_CALLED_ON(core_checker_);
  xbase::RefPtr<IVelCore> core = FindCore();
  if (!core) return;
  const int64_t room = room_id();
  const int32_t state = core->GetLoginState();
  // A kicked room gets a failure report, a logged-in one returns without any report, and a leaving
  // one looks again after 2000 ms, repeating the whole check as long as that state lasts.
  switch (state) {
    case kLoginStateKicked:
      XLOG(xbase::kLogProgress, "Don't excuted login now because of %s. (%lld)",
           LoginStateName(state), static_cast<long long>(room));
      ReportEnter(kResultLoginNotStarted, kEnterStepLinkConnected);
      return;
    case kLoginStateLogined:
      return;
    case kLoginStateLeaving:
      PostToCore(xbase::Bind(&ChatRoomService::Login, weak_self_), kPostponedLoginRetryMs);
      return;
    default:
      break;
  }

  std::string head;
  bool has_links = false;
  {
    // Only the copy of the head is made under lock_: the reports below take the same lock through
    // room_id().
    xbase::AutoLock hold(lock_);
    has_links = !links_.empty();
    if (has_links) head = links_.front();
  }
  // This is where a run of failed connects ends. Two configured addresses make six entries; six
  // failures drop them all, and the seventh Login reports 415 here.
  if (!has_links) {
    XLOG(xbase::kLogProgress, "Link server address empty! (%lld)", static_cast<long long>(room));
    // The step is the same one a successful connect reports; the error code tells the two apart.
    ReportEnter(kResultLoginNotStarted, kEnterStepLinkConnected);
    return;
  }

  // The state is set before Connect because the outcome may arrive on another thread, and a
  // failure sets it back. The link service has to be created before GetService looks it up below.
  core->SetLoginState(kLoginStateLogining);
  core->CreateLinkService();
  XLOG(xbase::kLogProgress, "Begin to Connect Link Server (%lld)", static_cast<long long>(room));
  ReportEnter(kFrameResultOk, kEnterStepLinkConnecting);

  LinkAddress address;
  // An unreadable address does not end the attempt here. A default LinkAddress replaces whatever
  // the parser left, and moving on to the next entry remains the work of OnLinkResult.
  if (!ParseLinkAddress(head, &address)) {
    XLOG(xbase::kLogError, "Parse Link Failed : %s", head.c_str());
    address = LinkAddress();
  }
  auto* link = dynamic_cast<ILinkService*>(core->GetService(kServiceIdLink));
  if (link == nullptr) {
    // Without a link nothing would ever report back: fail this attempt.
    XLOG(xbase::kLogError, "Link service missing (%lld)", static_cast<long long>(room));
    OnLinkResult(false);
    return;
  }
  link->Connect(address.host, address.port);
}

void ChatRoomService::OnLinkResult(bool connected) {
  if (connected) {
    ReportEnter(kFrameResultOk, kEnterStepLinkConnected);
    // A successful connect is reported on the link's I/O thread, while SendLoginRequest checks for
    // the core thread, hence the post.
    PostToCore(xbase::Bind(&ChatRoomService::SendLoginRequest, weak_self_));
    return;
  }
  XLOG(xbase::kLogProgress, "try next link server.");
  xbase::RefPtr<IVelCore> core = FindCore();
  if (core) core->SetLoginState(kLoginStateUnLogined);
  // The drop must come before PostLogin, or the next Login could pick the address that has just
  // failed. Posting instead of calling Login directly keeps a series of failures from nesting on
  // the stack.
  DropHeadLink();
  PostLogin();
}

void ChatRoomService::SendLoginRequest() {
  VEL_DCHECK_CALLED_ON(core_checker_);
  xbase::RefPtr<IVelCore> core = FindCore();
  if (!core) return;
  ChatRoomAuthRequest request;
  std::string tag2, extra, tag1;
  {
    // All four values are copied in one hold, so an Init running meanwhile cannot mix the login
    // map of one entry with the texts of another.
    xbase::AutoLock hold(lock_);
    request.login = login_;
    tag2 = login_tag2_;
    extra = key_1000_;
    tag1 = login_tag1_;
  }
  request.type = kAuthRequestType;
  request.client = BuildClientMap(tag2, extra, tag1, CollectClientFacts());
  LinkFrame frame(kServiceIdChatRoom, chatroom_cid::kLogin);
  // The holder is empty because the result of a login goes to the enter callback, not to a handler
  // kept with the request.
  core->SendWaitable(frame, request, std::any(ChatRoomWaitable()), kLoginTimeoutSeconds);
}

void ChatRoomService::OnLoginAnswer(LinkFrame& frame, xbase::Unpack& body) {
  EnterChatRoomParam param(room_id(), frame.res);
  param.step = kEnterStepLoginAnswered;
  // A refused login skips this block: the uid and the address list stay as they were, and the
  // report carries the frame's own code without room data.
  if (frame.res == kFrameResultOk) {
    std::string uid;
    {
      xbase::AutoLock hold(lock_);
      uid = login_tag2_;
    }
    xbase::RefPtr<IVelCore> core = FindCore();
    if (core) core->SetUid(uid);
    // Runs before the body is read, so the room has its full rounds back even if the answer turns
    // out to be unreadable.
    RefillLinks();
    ChatRoomAuthResponse response;
    try {
      // unmarshal may throw partway. The parameter is filled only after it returns, so a failed
      // read reports kResultTimeout with no half-read room or member data.
      response.unmarshal(body);
      param.room_info = response.room_info;
      param.my_info = response.my_info;
    } catch (const xbase::NException& error) {
      // The request is over either way: report it as not answered.
      XLOG(xbase::kLogError, "ChatRoom Service login answer unreadable: %s", error.what());
      param.error_code = kResultTimeout;
    }
  }
  ReportEnter(&param);
}

// --- logout and exit ----------------------------------------------------------

void ChatRoomService::Logout() { PostToCore(xbase::Bind(&ChatRoomService::DoLogout, weak_self_)); }

void ChatRoomService::DoLogout() {
  VEL_DCHECK_CALLED_ON(core_checker_);
  xbase::RefPtr<IVelCore> core = FindCore();
  if (!core) return;
  // Auto relogin is switched off only for a room that is not logged in at this moment; the logout
  // frame is sent in both cases.
  if (core->GetLoginState() != kLoginStateLogined) core->SetAutoRelogin(false);
  LinkFrame frame(kServiceIdChatRoom, chatroom_cid::kLogout);
  xbase::Voidmable body;
  core->Send(frame, body);
}

int32_t ChatRoomService::OnKicked(LinkFrame& frame, xbase::Unpack& body) {
  // A kick frame with an error code changes no login state and reports no exit.
  if (frame.res != kFrameResultOk) return kOnPacketLinkFrameError;
  ChatRoomKickResponse kick;
  kick.unmarshal(body);
  xbase::RefPtr<IVelCore> core = FindCore();
  if (core) {
    // The two states differ at the next Login: kLoginStateKicked refuses it, while
    // kLoginStateKickedElsewhere is not among its special cases and goes on to connect. Reason 3
    // gives the latter, reason 2 the former.
    core->SetLoginState(kick.reason == kExitReasonMultiSpotLogin ? kLoginStateKickedElsewhere
                                                                 : kLoginStateKicked);
  }
  ReportExit(kFrameResultOk, static_cast<int32_t>(kick.reason));
  return kOnPacketSuccess;
}

int32_t ChatRoomService::OnLogoutAnswer(LinkFrame& frame) {
  // The exit is reported even when the server answers with an error; the code travels in the
  // record, and the reason stays normal.
  ReportExit(frame.res, kExitReasonNormal);
  return frame.res;
}

// --- dispatch ------------------------------------------------------------------

int32_t ChatRoomService::OnPacket(LinkFrame& frame, xbase::Unpack& body) {
  VEL_DCHECK_CALLED_ON(core_checker_);
  // An error is logged but does not stop the dispatch, since the handlers decide what a failed
  // frame means for their command.
  if (frame.res != kFrameResultOk) {
    XLOG(xbase::kLogWarning, "ChatRoom Service OnPacket command id %d res error: %d", frame.cid,
         frame.res);
  }
  switch (frame.cid) {
    case chatroom_cid::kKicked:
      return OnKicked(frame, body);
    case chatroom_cid::kLogout:
      return OnLogoutAnswer(frame);
    case chatroom_cid::kSendMsg:
      return OnMessageAck(frame, body);
    case chatroom_cid::kReceiveMsg:
      return OnReceiveMessage(frame, body);
    default:
      XLOG(xbase::kLogProgress, "ChatRoom Service OnPacket command id %d is not support: ",
           frame.cid);
      return kOnPacketCommandNotSupport;
  }
}

// Returns true when the command has a handler, whatever the answer's result code, and false for an
// unknown command.
bool ChatRoomService::OnWaitablePacket(LinkFrame& frame, xbase::Unpack& body, std::any& request) {
  VEL_DCHECK_CALLED_ON(core_checker_);
  if (frame.res != kFrameResultOk) {
    XLOG(xbase::kLogWarning, "ChatRoom Service OnWaitablePacket command id %d res error: %d",
         frame.cid, frame.res);
  }
  // A holder of another kind (or none) leaves only the record's data to report.
  ChatRoomWaitable kept;
  // Given a pointer, any_cast returns null on a type mismatch instead of throwing. The copy shares
  // ownership of the request record, which therefore lives at least until the handler below
  // returns.
  if (const auto* holder = std::any_cast<ChatRoomWaitable>(&request)) kept = *holder;
  switch (frame.cid) {
    case chatroom_cid::kLogin:
      OnLoginAnswer(frame, body);
      return true;
    case chatroom_cid::kGetMembers:
    case chatroom_cid::kGetMembersByIds:
      OnMembersAnswer(frame, body, kept);
      return true;
    case chatroom_cid::kGetMsgHistory:
      OnMsgHistoryAnswer(frame, body, kept);
      return true;
    case chatroom_cid::kSetMemberAttribute:
      OnSetMemberAttributeAnswer(frame, body, kept);
      return true;
    case chatroom_cid::kCloseRoom:
      // Closing and kicking are answered from the frame and the kept request alone; their body is
      // not passed on.
      OnCloseRoomAnswer(frame, kept);
      return true;
    case chatroom_cid::kGetRoomInfo:
      OnRoomInfoAnswer(frame, body, kept);
      return true;
    case chatroom_cid::kKickMember:
      OnKickMemberAnswer(frame, kept);
      return true;
    case chatroom_cid::kTempMute:
      OnTempMuteAnswer(frame, body, kept);
      return true;
    default:
      XLOG(xbase::kLogProgress, "ChatRoom Service OnWaitablePacket command id %d is not support",
           frame.cid);
      return false;
  }
}

}  // namespace xbiz
