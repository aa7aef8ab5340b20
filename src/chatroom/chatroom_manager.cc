/*
 * Carries the application's calls to the core of each room and brings the results back as
 * callbacks. PrepareEnter decrypts the request, starts the machinery shared by all rooms and fills
 * the room's core; StartEnter then posts the login, whose progress comes back to OnEnterResult.
 * Other requests look the room up with RoomStatus first, and a query's answer returns through a
 * handler bound to weak_self_, which turns it into JSON for the per-call callback. Leaving takes
 * two steps: the core is retired at once and destroyed later on the global thread. rooms_lock_
 * guards the per-room maps and global_thread_lock_ the thread pointer.
 */
#include "chatroom/chatroom_manager.h"

#include <list>

#include "base/at_exit.h"
#include "base/callback/bind.h"
#include "base/lazy_singleton.h"
#include "base/log/log.h"
#include "base/platform/system_facts.h"
#include "base/text/split.h"
#include "base/threading/thread_manager.h"
#include "biz/network/tnet_transport.h"
#include "biz_chatroom/core/core_registry.h"
#include "biz_chatroom/core/ivel_core.h"
#include "biz_chatroom/core/rsa_config.h"
#include "biz_chatroom/core/vel_core_impl.h"
#include "biz_chatroom/protocol/callback_params.h"
#include "biz_chatroom/protocol/protocol_ids.h"
#include "biz_chatroom/service/chatroom/chatroom_service.h"
#include "biz_chatroom/service/link/link_service.h"
#include "biz_chatroom/service/notify/notify_service.h"
#include "chatroom/api_json.h"
#include "chatroom/core_manager.h"
#include "chatroom/enter_request.h"
#include "chatroom/environment.h"
#include "chatroom/global_thread.h"
#include "chatroom/library.h"
#include "chatroom/login_manager.h"
#include "chatroom/result_codes.h"

namespace vel_chatroom {

struct ChatRoomManagerTraits {
  static ChatRoomManager* New() { return new ChatRoomManager(); }
  static void Delete(ChatRoomManager* manager) { delete manager; }
};

namespace {

using ManagerSingleton = xbase::LazySingleton<ChatRoomManager, ChatRoomManagerTraits>;
using xbiz::IAsynCallbackParam;

constexpr char kBanner[] = "------------------------------------------";
// Consecutive 408 answers after which the link server in use is dropped.
constexpr int32_t kEnterTimeoutsBeforeDrop = 3;

// Link condition values.
constexpr int kLinkConnected = 0;
// Waiting goes with a login that will be tried again, with the room watched and automatic login
// on; failed goes with one that has been given up.
constexpr int kLinkWaiting = 1;
constexpr int kLinkFailed = 2;

// Login refusals after which the next link server is tried.
bool IsRetriedEnterCode(int code) {
  // The timeout code is not among these: OnEnterResult counts timeouts and keeps the link server
  // for a while, whereas these refusals drop it at once.
  return code == kRefusalNotFound || code == kRefusalServerError || code == kRefusalChatRoomService;
}

bool IsLoopbackAddress(const std::string& address) {
  std::vector<std::string> pieces = xbase::SplitString(address);
  if (pieces.empty()) return false;
  const std::string& host = pieces.front();
  return host.compare(0, 4, "127.") == 0 || host == "localhost";
}

// The service handlers reach the manager through the singleton, so a
// result that arrives after clean-up finds none and is dropped.
template <void (ChatRoomManager::*kHandler)(IAsynCallbackParam*)>
void ToManager(IAsynCallbackParam* param) {
  // The handler is a template argument, so each one gets a plain function of its own that can be
  // bound without holding a manager pointer.
  if (ChatRoomManager* manager = ChatRoomManager::GetIfExists()) (manager->*kHandler)(param);
}

// Cores, and so their lost-link reports, exist only between init and
// clean-up, while the login manager may be made.
void OnLinkLost(IAsynCallbackParam* param) {
  // The cast holds because InitCore installs this function only as a core's disconnect callback.
  auto* condition = static_cast<xbiz::LinkConditionParam*>(param);
  LoginManager::Get()->OnLinkLost(condition->room_id);
}

// Per-call results reach the application through these two. Nothing is
// reported once the process is ending.
void RunResult(ApiCallback callback, int64_t room_id, int32_t code,
               const std::unique_ptr<std::string>& result,
               const std::unique_ptr<std::string>& extra) {
  if (xbase::ProcessEnding()) return;
  RunApiCallback(callback, room_id, code, result ? *result : std::string(),
                 extra ? *extra : std::string());
}

// Requests without a result text still go through the same ApiCallback, with an empty string in
// the result's place.
void RunSingleResult(ApiCallback callback, int64_t room_id, int32_t code,
                     const std::unique_ptr<std::string>& extra) {
  if (xbase::ProcessEnding()) return;
  RunApiCallback(callback, room_id, code, std::string(), extra ? *extra : std::string());
}

// Only the callback is bound here; room, code and both texts are supplied when the service's
// answer is delivered. The bound copy lets the request outlive the caller's ApiCallback.
xbiz::ChatRoomResultCallback ToResultCallback(const ApiCallback& callback) {
  return xbase::Bind(&RunResult, callback);
}

xbiz::ChatRoomSingleResultCallback ToSingleResultCallback(const ApiCallback& callback) {
  return xbase::Bind(&RunSingleResult, callback);
}

// Hands a result text to a per-call callback travelling with a request.
void Deliver(const xbiz::ChatRoomResultCallback& callback, int64_t room_id, int32_t code,
             const Json::Value& result) {
  // JSON null is delivered as the text "null\n", not as an empty string, so the application can
  // tell an answer without records from a refused request, which passes empty texts.
  if (callback.is_null()) return;
  callback.Run(room_id, code, std::make_unique<std::string>(StyledJson(result)),
               std::make_unique<std::string>());
}

// The first append turns the null value into an array, so two records give a two-element array in
// the order of the list, and no records give null, not an empty array.
template <typename Convert>
Json::Value ListToJson(const xbiz::PropertyList& records, Convert convert) {
  Json::Value array;  // null when there are no records
  for (const xbiz::Property& record : records) array.append(convert(record));
  return array;
}

}  // namespace

ChatRoomManager* ChatRoomManager::Get() { return ManagerSingleton::Get(); }

ChatRoomManager* ChatRoomManager::GetIfExists() { return ManagerSingleton::GetIfExists(); }

// Taken once and copied into each bound handler, so the handlers do not keep the manager alive.
ChatRoomManager::ChatRoomManager() : weak_self_(AsWeakPtr()) {}

// Cuts off the handlers and clean-up tasks still bound to weak_self_ before the members they would
// use are destroyed.
ChatRoomManager::~ChatRoomManager() { InvalidateWeakPtrs(); }

// ---- Entering ----

bool ChatRoomManager::PrepareEnter(int64_t room_id, const std::string& request_enter_data,
                                   const std::string& enter_info) {
  std::string plaintext;
  EnterRequest request;
  // The order matters: the parser reads the text that decryption has just filled in. On either
  // failure no core has been made and no machinery started, so there is nothing to undo.
  if (!DecryptEnterRequest(request_enter_data, &plaintext) ||
      !ParseEnterRequest(plaintext, &request)) {
    ReportEnter(room_id, kEnterStepPrepare, kResultNoRoom, nullptr);
    return false;
  }
  // A differing version is reported but does not end the enter, so the application may hear this
  // code first and the login's own reports afterwards.
  if (request.version_flag != kEnterRequestVersion) {
    ReportEnter(room_id, kEnterStepPrepare, kResultBadRequestVersion, nullptr);
  }
  // Works on the parsed request, so it has to follow ParseEnterRequest and come before the login
  // tags are copied into the service below.
  ApplyEnterInfo(enter_info, &request);
  // RSAConfig is shared by the whole process, so the key is not kept per room. A request without a
  // key leaves the configuration alone.
  if (request.has_rsa_key) {
    xbiz::RSAConfig::GetInstance()->SetEnterKey(request.rsa_module, request.rsa_version);
  }
  // Only an enter that finds no global thread starts the shared parts. While that thread runs, the
  // folder name and log level of later requests have no effect.
  if (!HasGlobalThread()) StartSharedMachinery(request.app_data_name, request.log_level);

  XLOG(xbase::kLogProgress, "Chatroom init begin (%lld)", static_cast<long long>(room_id));
  // The core must be made first: InitCore finds it through the registry and returns silently when
  // there is none. The lookup further down is what notices that case.
  CoreManager::CreateCore(room_id);
  InitCore(room_id);
  XLOG(xbase::kLogProgress, "%s file version: %s", xbase::platform::CLibraryName().c_str(),
       NtdllVersion().c_str());
  XLOG(xbase::kLogProgress, "vel chatroom sdk dll file version: %d", 1);
  XLOG(xbase::kLogProgress, "Room(%lld) init, link server : %s", static_cast<long long>(room_id),
       request.link_text.c_str());

  // The reference is held to the end of the function, so the services taken from the core stay
  // usable even if the room is retired meanwhile. A missing core is told to the application only
  // by the false return.
  xbase::RefPtr<xbiz::IVelCore> core = xbiz::CoreRegistry::Find(room_id);
  if (!core) {
    XLOG(xbase::kLogProgress, "Chatroom init service error (%lld)",
         static_cast<long long>(room_id));
    return false;
  }
  // One outside address is enough to make the room not local: "localhost" alone gives true,
  // "localhost" with a public host gives false. An empty list counts as not local, since it would
  // otherwise pass the loop untested.
  bool all_local = !request.links.empty();
  for (const std::string& link : request.links) all_local = all_local && IsLoopbackAddress(link);
  {
    // The lock covers just the map entry and is released before the services are called.
    std::lock_guard<std::mutex> hold(rooms_lock_);
    local_rooms_[room_id] = all_local;
  }
  if (auto* chatroom =
          dynamic_cast<xbiz::IChatRoomService*>(core->GetService(xbiz::kServiceIdChatRoom))) {
    xbiz::Property login;
    for (const auto& tag : request.login_tags) login.Put(tag.first, tag.second);
    std::list<std::string> links(request.links.begin(), request.links.end());
    // PostLogin takes no arguments, so the room, the login record and the link servers have to be
    // in the service before StartEnter runs.
    chatroom->Init(room_id, core->GetCoreId(), login, links, request.login_extra);
  }
  if (auto* notify =
          dynamic_cast<xbiz::INotifyService*>(core->GetService(xbiz::kServiceIdNotify))) {
    notify->Init(room_id);
  }
  XLOG(xbase::kLogProgress, "Chatroom init end (%lld)", static_cast<long long>(room_id));
  return true;
}

void ChatRoomManager::InitCore(int64_t room_id) {
  xbase::RefPtr<xbiz::IVelCore> core = xbiz::CoreRegistry::Find(room_id);
  if (!core) return;
  // Set again on each enter. The callback is a plain function that reads the room id from its
  // parameter, so it holds no reference to the core.
  core->SetDisconnectCallback(xbase::Bind(&OnLinkLost));
  std::string directory = AppDataDirectory();
  // A missing directory is only logged; the enter goes on without one.
  if (!directory.empty()) {
    core->SetAppDataDirectory(directory);
  } else {
    XLOG(xbase::kLogError, "Load Vel Load Chatroom(%lld): Can't get app data directory!!!",
         static_cast<long long>(room_id));
  }
  core->RegisterService(new xbiz::ChatRoomService());
  core->RegisterService(new xbiz::NotifyService());
  // A core entered again keeps its registered services; the handlers go to
  // the one in place.
  auto* chatroom =
      dynamic_cast<xbiz::IChatRoomService*>(core->GetService(xbiz::kServiceIdChatRoom));
  if (chatroom == nullptr) return;
  // These handlers go through ToManager and not weak_self_, so the service can keep them for as
  // long as the core lives, whatever happens to the manager.
  chatroom->SetExitCallback(xbase::Bind(&ToManager<&ChatRoomManager::OnExitResult>));
  chatroom->SetEnterCallback(xbase::Bind(&ToManager<&ChatRoomManager::OnEnterResult>));
  chatroom->SetSendAckCallback(xbase::Bind(&ToManager<&ChatRoomManager::OnSendAck>));
  chatroom->SetReceiveCallback(xbase::Bind(&ToManager<&ChatRoomManager::OnReceiveMessage>));
}

// "Not logged in" is the wanted state here: core and service exist and the login can be posted.
// Anything else is reported at once, so entering a room that is already logged in gives success
// without a second login.
void ChatRoomManager::StartEnter(int64_t room_id) {
  RoomState state = RoomStatus(room_id);
  if (state.status == kResultNotLogined) {
    state.service->PostLogin();
    return;
  }
  ReportEnter(room_id, xbiz::kEnterStepLinkConnecting, state.status, nullptr);
}

// Gives kResultNoRoom when the core or its chatroom service is missing, kResultNotLogined when
// both exist without a login, and kResultSuccess after one. The service pointer may therefore be
// used without a test under the last two codes only. The reference in state.core keeps the core
// alive while the caller uses that pointer.
ChatRoomManager::RoomState ChatRoomManager::RoomStatus(int64_t room_id) {
  RoomState state;
  state.status = kResultNoRoom;
  state.core = xbiz::CoreRegistry::Find(room_id);
  if (!state.core) return state;
  state.service =
      dynamic_cast<xbiz::IChatRoomService*>(state.core->GetService(xbiz::kServiceIdChatRoom));
  if (state.service == nullptr) return state;
  state.status = state.core->GetLoginState() == xbiz::kLoginStateLogined ? kResultSuccess
                                                                         : kResultNotLogined;
  return state;
}

// Handles the link and login steps of an enter; a report of another step is passed on unchanged.
// Each failure sets three things together: whether the room is watched for reconnecting, whether
// the core logs in again by itself, and which link condition the application hears.
void ChatRoomManager::OnEnterResult(IAsynCallbackParam* base) {
  auto* param = static_cast<xbiz::EnterChatRoomParam*>(base);
  int64_t room_id = param->room_id;
  xbase::RefPtr<xbiz::IVelCore> core = xbiz::CoreRegistry::Find(room_id);
  if (!core) return;
  int code = param->error_code;
  // Stays null unless the login succeeds, so the other reports carry the text "null\n".
  Json::Value result;
  ReconnectWatch* watch = ReconnectWatch::GetInstance();
  if (param->step == xbiz::kEnterStepLinkConnected) {
    if (code == kResultSuccess) {
      ReportLinkCondition(room_id, kLinkConnected);
    } else {
      XLOG(xbase::kLogProgress, "Room(%lld) enter failed, error code:%d, step:%d",
           static_cast<long long>(room_id), code, param->step);
      // A failed link is final: the watch and automatic login are both ended, so nothing retries
      // behind a reported failure. The service's own code is only in the log, as the application
      // gets kResultLinkFailed.
      watch->Remove(room_id);
      core->SetAutoRelogin(false);
      core->SetLoginState(xbiz::kLoginStateUnLogined);
      ReportLinkCondition(room_id, kLinkFailed);
      code = kResultLinkFailed;
    }
  } else if (param->step == xbiz::kEnterStepLoginAnswered) {
    if (code == kResultSuccess) {
      core->SetLoginState(xbiz::kLoginStateLogined);
      XLOG(xbase::kLogProgress, "%s", kBanner);
      XLOG(xbase::kLogProgress, "vel chatroom(%lld): entered",
           static_cast<long long>(core->GetRoomId()));
      XLOG(xbase::kLogProgress, "%s", kBanner);
      // The login has arrived, so the watch has nothing left to do; automatic login is turned on
      // to cover a link lost later.
      watch->Remove(room_id);
      core->SetAutoRelogin(true);
      result["room_info"] = RoomInfoToJson(param->room_info);
      result["my_info"] = MemberToJson(param->my_info);
      // Clearing the count on success is what makes it a count of consecutive timeouts.
      ResetEnterTimeouts(room_id);
    } else {
      core->SetLoginState(xbiz::kLoginStateUnLogined);
      XLOG(xbase::kLogProgress, "Room(%lld) enter failed, error code:%d, step:%d",
           static_cast<long long>(room_id), code, param->step);
      // Waiting is the default because the timeout and retried refusals both lead to another try;
      // only the last branch changes it to failed.
      int condition = kLinkWaiting;
      auto* service =
          dynamic_cast<xbiz::IChatRoomService*>(core->GetService(xbiz::kServiceIdChatRoom));
      if (code == kResultTimeout) {
        // The count is read before this timeout is added. From zero, the first three timeouts read
        // 0, 1 and 2 and keep the server; the fourth reads 3, drops it, resets the count and is
        // then counted itself, leaving 1.
        if (CountEnterTimeout(room_id, false) >= kEnterTimeoutsBeforeDrop) {
          // Automatic login is off and the room unwatched while the head link is dropped; both are
          // turned on again just below.
          core->SetAutoRelogin(false);
          watch->Remove(room_id);
          if (service != nullptr) service->DropHeadLink();
          ResetEnterTimeouts(room_id);
        }
        core->SetAutoRelogin(true);
        watch->Add(room_id);
        CountEnterTimeout(room_id, true);
      } else if (IsRetriedEnterCode(code)) {
        // These refusals change server at once and leave the timeout count as it is.
        if (service != nullptr) service->DropHeadLink();
        core->SetAutoRelogin(true);
        watch->Add(room_id);
      } else {
        watch->Remove(room_id);
        core->SetAutoRelogin(false);
        condition = kLinkFailed;
        // One refusal code reaches the application unchanged; the other final refusals are merged
        // into kResultLinkFailed, and the exact code remains in the log line above.
        code = code == kRefusalKeptAsIs ? kRefusalKeptAsIs : kResultLinkFailed;
      }
      ReportLinkCondition(room_id, condition);
    }
  }
  // The enter report comes after the link condition. The text is a temporary that lives only until
  // this call ends, so a callback that needs it longer must copy it.
  ReportEnter(room_id, param->step, code, StyledJson(result).c_str());
}

// With add_one false this only reads the count; a room not seen before gets an entry of 0. It
// returns the value after any increase.
int32_t ChatRoomManager::CountEnterTimeout(int64_t room_id, bool add_one) {
  std::lock_guard<std::mutex> hold(rooms_lock_);
  int32_t& count = enter_timeouts_[room_id];
  if (add_one) ++count;
  return count;
}

void ChatRoomManager::ResetEnterTimeouts(int64_t room_id) {
  std::lock_guard<std::mutex> hold(rooms_lock_);
  enter_timeouts_[room_id] = 0;
}

// A room that was never prepared counts as not local.
bool ChatRoomManager::AllLinksLocal(int64_t room_id) {
  std::lock_guard<std::mutex> hold(rooms_lock_);
  auto found = local_rooms_.find(room_id);
  return found != local_rooms_.end() && found->second;
}

// ---- Leaving ----

void ChatRoomManager::Exit(int64_t room_id) {
  // The watch and automatic login are ended first, so that no new login starts for a room being
  // left.
  ReconnectWatch::GetInstance()->Remove(room_id);
  RoomState state = RoomStatus(room_id);
  if (state.core) state.core->SetAutoRelogin(false);
  if (state.status == kResultSuccess) {
    // No exit is reported here: the logout's result comes to OnExitResult, which retires the core
    // and calls the application.
    state.service->Logout();
    return;
  }
  if (state.core) state.core->SetLoginState(xbiz::kLoginStateLeaving);
  // Left while it waits to log in again: its messages would never be
  // answered, so each is answered now, before the exit.
  if (state.service != nullptr) state.service->FailUnansweredMessages(kResultTimeout);
  // Retire runs as an argument, so the core is already retired when the exit callback below runs,
  // and an enter made from that callback gets a fresh core. The callback receives the room's
  // status as its code: no such room, or not logged in.
  PostExitCleanup(room_id, CoreManager::Retire(room_id));
  callbacks_.exit.Invoke(room_id, state.status, static_cast<int>(xbiz::kExitReasonNormal),
                         static_cast<const char*>(nullptr));
}

void ChatRoomManager::OnExitResult(IAsynCallbackParam* base) {
  auto* param = static_cast<xbiz::ExitChatRoomParam*>(base);
  int64_t room_id = param->room_id;
  // The login manager hears of the exit and its reason before the core is retired and before the
  // application is called.
  LoginManager::Get()->OnExit(room_id, param->exit_reason);
  if (xbase::RefPtr<xbiz::IVelCore> core = xbiz::CoreRegistry::Find(room_id)) {
    core->SetLoginState(xbiz::kLoginStateLeaving);
  }
  // The left room's core goes before the application hears of the exit, so
  // that an enter from the exit callback makes a fresh core rather than
  // reuse this one, which its pending tear-down would end.
  const int32_t core_id = CoreManager::Retire(room_id);
  callbacks_.exit.Invoke(room_id, static_cast<int>(param->error_code),
                         static_cast<int>(param->exit_reason), static_cast<const char*>(nullptr));
  XLOG(xbase::kLogProgress, "chatroom(%lld) exit, error : %d, reason : %s",
       static_cast<long long>(room_id), param->error_code, xbiz::ChatRoomExitReasonName(param->exit_reason));
  // The tear-down goes by core id, not room id: the exit callback may already have entered the
  // room again, and the new core must not be touched.
  PostExitCleanup(room_id, core_id);
}

void ChatRoomManager::PostExitCleanup(int64_t room_id, int32_t core_id) {
  // An id of 0 means that no core was retired, so there is nothing to destroy.
  if (core_id == 0) return;
  // Dropped when there is no global thread; the library's clean-up then
  // ends the retired core.
  xbase::ThreadManager::PostTask(
      xbase::kGlobalThreadIdentifier,
      xbase::Bind(&ChatRoomManager::OnExitCleanup, weak_self_, room_id, core_id));
}

// Runs as a task on the global thread, after the calls that retired the core have posted it, so
// the core is not destroyed by the service callback that reported the exit.
void ChatRoomManager::OnExitCleanup(int64_t room_id, int32_t core_id) {
  CoreManager::DestroyRetired(core_id);
  XLOG(xbase::kLogProgress, "%s", kBanner);
  XLOG(xbase::kLogProgress, "vel ChatRoom(%lld): exit", static_cast<long long>(room_id));
  XLOG(xbase::kLogProgress, "%s", kBanner);
}

// ---- Messages ----

void ChatRoomManager::SendMessage(int64_t room_id, const std::string& text) {
  RoomState state = RoomStatus(room_id);
  if (state.status != kResultSuccess) {
    // Refused before the text is parsed, so the acknowledgement has no message to give back and
    // passes null in its place.
    callbacks_.send_msg_ack.Invoke(room_id, state.status, static_cast<const char*>(nullptr),
                                   static_cast<const char*>(nullptr));
    return;
  }
  xbiz::Property message;
  // The text was not an object or held a value of a wrong type or range. Nothing is sent, and
  // again the acknowledgement carries no message text.
  if (!JsonToMessage(text, &message)) {
    callbacks_.send_msg_ack.Invoke(room_id, kResultUnusableMessage,
                                   static_cast<const char*>(nullptr),
                                   static_cast<const char*>(nullptr));
    return;
  }
  state.service->SendMessage(message);
}

void ChatRoomManager::OnSendAck(IAsynCallbackParam* base) {
  auto* param = static_cast<xbiz::SendChatRoomMsgAckParam*>(base);
  std::string text = MessageToStyledJson(param->msg);
  // The text belongs to this function, so the pointer is good only during the callback.
  callbacks_.send_msg_ack.Invoke(param->room_id, static_cast<int>(param->error_code),
                                 text.c_str(), static_cast<const char*>(nullptr));
}

void ChatRoomManager::OnReceiveMessage(IAsynCallbackParam* base) {
  auto* param = static_cast<xbiz::ReceiveChatRoomMsgParam*>(base);
  constexpr int kNotificationMessageType = 5;
  // Has is asked first so that a message without a type is never read as one. The type is stored
  // as text: "5" converts to 5 and matches.
  if (param->msg.Has(xbiz::msg_tag::kMsgType) &&
      TextToInt(param->msg.Get(xbiz::msg_tag::kMsgType)) == kNotificationMessageType) {
    const std::string attach = param->msg.Get(xbiz::msg_tag::kMsgAttach);
    // A notification is reported twice: its attachment here, then the whole message through
    // receive_msg below, as for any other message.
    callbacks_.receive_notification.Invoke(param->room_id, attach.c_str(),
                                           static_cast<const char*>(nullptr));
  }
  std::string text = MessageToStyledJson(param->msg);
  callbacks_.receive_msg.Invoke(param->room_id, text.c_str(), static_cast<const char*>(nullptr));
}

// ---- Queries ----

bool ChatRoomManager::RefuseUnlessLogined(const RoomState& state, int64_t room_id,
                                          const ApiCallback& callback) {
  // True means the callback has already run with the room's status, so the caller must return
  // without sending anything; otherwise the request would be answered twice.
  if (state.status == kResultSuccess) return false;
  RunApiCallback(callback, room_id, state.status, std::string(), std::string());
  return true;
}

void ChatRoomManager::GetMembers(int64_t room_id, const std::string& parameters,
                                 const ApiCallback& callback) {
  // The queries share this order: room state, then parameters, then request. Bad parameters for a
  // room that is not logged in are therefore answered with the room's status, not with
  // kResultBadParameters.
  RoomState state = RoomStatus(room_id);
  if (RefuseUnlessLogined(state, room_id, callback)) return;
  MembersQuery query;
  if (!ParseMembersQuery(parameters, &query)) {
    RunApiCallback(callback, room_id, kResultBadParameters, std::string(), std::string());
    return;
  }
  xbiz::ChatRoomGetMembersParameters request;
  request.type = query.type;
  request.offset = query.offset;
  request.limit = query.limit;
  // Two callbacks travel with the request: the handler that converts the answer, and the
  // application's own, which comes back inside the answer as param->callback.
  state.service->GetMembers(request, xbase::Bind(&ChatRoomManager::OnMembersResult, weak_self_),
                            ToResultCallback(callback));
}

void ChatRoomManager::GetMsgHistory(int64_t room_id, const std::string& parameters,
                                    const ApiCallback& callback) {
  RoomState state = RoomStatus(room_id);
  if (RefuseUnlessLogined(state, room_id, callback)) return;
  HistoryQuery query;
  if (!ParseHistoryQuery(parameters, &query)) {
    RunApiCallback(callback, room_id, kResultBadParameters, std::string(), std::string());
    return;
  }
  state.service->GetMsgHistory(query.start, query.limit,
                               xbase::Bind(&ChatRoomManager::OnHistoryResult, weak_self_),
                               ToResultCallback(callback));
}

void ChatRoomManager::SetMemberAttribute(int64_t room_id, const std::string& parameters,
                                         const ApiCallback& callback) {
  RoomState state = RoomStatus(room_id);
  if (RefuseUnlessLogined(state, room_id, callback)) return;
  MemberAttributeQuery query;
  if (!ParseMemberAttributeQuery(parameters, &query)) {
    RunApiCallback(callback, room_id, kResultBadParameters, std::string(), std::string());
    return;
  }
  xbiz::ChatRoomSetMemberAttributeParameters request;
  request.account_id = query.account_id;
  request.attribute = query.attribute;
  request.opt = query.opt;
  request.notify_ext = query.notify_ext;
  state.service->SetMemberAttribute(request,
                                    xbase::Bind(&ChatRoomManager::OnMemberResult, weak_self_),
                                    ToResultCallback(callback));
}

void ChatRoomManager::GetMembersByIds(int64_t room_id, const std::string& ids,
                                      const ApiCallback& callback) {
  RoomState state = RoomStatus(room_id);
  if (RefuseUnlessLogined(state, room_id, callback)) return;
  std::vector<std::string> list;
  // An empty list is refused as bad parameters, so the service is never asked for nobody.
  if (!ParseIdList(ids, &list)) {
    RunApiCallback(callback, room_id, kResultBadParameters, std::string(), std::string());
    return;
  }
  state.service->GetMembersByIds(std::list<std::string>(list.begin(), list.end()),
                                 xbase::Bind(&ChatRoomManager::OnMembersResult, weak_self_),
                                 ToResultCallback(callback));
}

void ChatRoomManager::GetRoomInfo(int64_t room_id, const ApiCallback& callback) {
  RoomState state = RoomStatus(room_id);
  if (RefuseUnlessLogined(state, room_id, callback)) return;
  state.service->GetRoomInfo(xbase::Bind(&ChatRoomManager::OnRoomInfoResult, weak_self_),
                             ToResultCallback(callback));
}

void ChatRoomManager::KickMember(int64_t room_id, const std::string& account_id,
                                 const std::string& notify_ext, const ApiCallback& callback) {
  RoomState state = RoomStatus(room_id);
  if (RefuseUnlessLogined(state, room_id, callback)) return;
  // Uses the single-result form, because the answer to a kick holds a code but no record to
  // convert.
  state.service->KickMember(account_id, notify_ext,
                            xbase::Bind(&ChatRoomManager::OnKickResult, weak_self_),
                            ToSingleResultCallback(callback));
}

void ChatRoomManager::TempMuteMember(int64_t room_id, const std::string& account_id,
                                     int64_t duration, bool need_notify,
                                     const std::string& notify_ext,
                                     const ApiCallback& callback) {
  RoomState state = RoomStatus(room_id);
  if (RefuseUnlessLogined(state, room_id, callback)) return;
  state.service->TempMuteMember(account_id, static_cast<uint64_t>(duration), need_notify,
                                notify_ext,
                                xbase::Bind(&ChatRoomManager::OnTempMuteResult, weak_self_),
                                ToResultCallback(callback));
}

// Serves GetMembers and GetMembersByIds alike, since both answers are a list of member records.
void ChatRoomManager::OnMembersResult(IAsynCallbackParam* base) {
  auto* param = static_cast<xbiz::GetMembersParam*>(base);
  Deliver(param->callback, param->room_id, param->error_code,
          ListToJson(param->members, &MemberToJson));
}

void ChatRoomManager::OnHistoryResult(IAsynCallbackParam* base) {
  auto* param = static_cast<xbiz::GetMsgHistoryParam*>(base);
  Deliver(param->callback, param->room_id, param->error_code,
          ListToJson(param->msgs, &MessageToJson));
}

void ChatRoomManager::OnMemberResult(IAsynCallbackParam* base) {
  auto* param = static_cast<xbiz::SetMemberAttributeParam*>(base);
  // A record left empty, as a failed request may leave it, converts to JSON null.
  Deliver(param->callback, param->room_id, param->error_code, MemberToJson(param->member));
}

void ChatRoomManager::OnRoomInfoResult(IAsynCallbackParam* base) {
  auto* param = static_cast<xbiz::GetChatRoomInfoParam*>(base);
  // Unlike the handlers above, this one looks at the code first and gives null for a failed
  // request, whatever the record holds.
  Deliver(param->callback, param->room_id, param->error_code,
          param->error_code == kResultSuccess ? RoomInfoToJson(param->room_info) : Json::Value());
}

void ChatRoomManager::OnKickResult(IAsynCallbackParam* base) {
  auto* param = static_cast<xbiz::KickChatRoomMemberParam*>(base);
  if (param->callback.is_null()) return;
  // The one text passed here is the extra one; RunSingleResult adds the empty result text itself.
  param->callback.Run(param->room_id, param->error_code, std::make_unique<std::string>());
}

void ChatRoomManager::OnTempMuteResult(IAsynCallbackParam* base) {
  auto* param = static_cast<xbiz::TempMuteParam*>(base);
  // The result names the room, account and duration whatever the code is, so the application can
  // match a failed mute to its request.
  Deliver(param->callback, param->room_id, param->error_code,
          TempMuteToJson(param->room_id, param->account_id, param->duration));
}

// ---- Reports ----

void ChatRoomManager::ReportEnter(int64_t room_id, int step, int code, const char* result) {
  // The result is null for reports made before a login was posted, while OnEnterResult passes JSON
  // text. Callbacks must accept both.
  callbacks_.enter.Invoke(room_id, step, code, result, static_cast<const char*>(nullptr));
}

void ChatRoomManager::ReportLinkCondition(int64_t room_id, int condition) {
  callbacks_.link_condition.Invoke(room_id, condition, static_cast<const char*>(nullptr));
}

// ---- Start-up and clean-up ----

void ChatRoomManager::DestroyAllCores() { CoreManager::DestroyAllCores(); }

// Empties the six slots, after which Invoke finds no function and reports nothing. A report that
// had already copied its function out of the slot may still be calling it when this returns.
// Per-call callbacks are not held here and are not affected.
void ChatRoomManager::Silence() {
  callbacks_.enter.Set(nullptr, nullptr);
  callbacks_.exit.Set(nullptr, nullptr);
  callbacks_.link_condition.Set(nullptr, nullptr);
  callbacks_.send_msg_ack.Set(nullptr, nullptr);
  callbacks_.receive_msg.Set(nullptr, nullptr);
  callbacks_.receive_notification.Set(nullptr, nullptr);
}

void ChatRoomManager::CleanupTransport() {
  // The exchange lets just one caller see true, so each successful start-up is matched by one
  // clean-up, and none follows a start-up that failed.
  if (transport_started_.exchange(false)) xbiz::tinynet::tnet_cleanup();
}

bool ChatRoomManager::HasGlobalThread() {
  std::lock_guard<std::mutex> hold(global_thread_lock_);
  return global_thread_ != nullptr;
}

void ChatRoomManager::StartSharedMachinery(const std::string& data_folder, uint32_t log_level) {
  // Threads start here, also for an application that never called init.
  WatchProcessEnd();
  // Comes before anything that reads AppDataDirectory, such as the folders given to RSAConfig
  // below and InitCore later on.
  ConfigureDataLocation(data_folder);
  SetupLog(log_level);
  // The parts below learn from this layer where the files lie and which
  // link service a room's core makes.
  xbiz::RSAConfig::GetInstance()->SetFolders(AppDataDirectory(),
                                             DataLocationConf::GetInstance()->module_directory());
  // Installed before the first room's core is made, as PrepareEnter calls this function ahead of
  // CreateCore.
  xbiz::VelCore_Impl::SetLinkServiceFactory([] { return new xbiz::LinkService(); });
  if (!transport_started_.load()) {
    if (xbiz::tinynet::tnet_startup() == 0) {
      // Set only after success, so CleanupTransport does not end a transport that never started,
      // and the next run of this function tries again.
      transport_started_ = true;
    } else {
      XLOG(xbase::kLogError, "tinyNET startup failed!!!");
    }
  }
  SetProcessLocale();
  // A failure does not stop the enter that called this. With no thread stored, the next enter runs
  // the whole start-up again.
  if (!EnsureGlobalThread()) {
    XLOG(xbase::kLogError, "chatroom global thread did not start");
    return;
  }
  // The trimming is given a way to post tasks by thread identifier, not a thread pointer, so it
  // holds nothing that StopGlobalThread would leave dangling.
  TrimLogPeriodically([](std::function<void()> task, xbase::Duration delay) {
    xbase::ThreadManager::PostDelayedTask(xbase::kGlobalThreadIdentifier,
                                          xbase::Bind([task] { task(); }), delay);
  });
}

void ChatRoomManager::StopGlobalThread() {
  std::unique_ptr<GlobalThread> thread;
  {
    std::lock_guard<std::mutex> hold(global_thread_lock_);
    // Moving the pointer out makes HasGlobalThread false at once, and lets a second caller find
    // nothing to stop. A later enter can then start a new thread.
    thread = std::move(global_thread_);
  }
  // Stopped outside the lock: its last tasks may ask for the manager.
  if (thread) thread->Stop();
}

bool ChatRoomManager::EnsureGlobalThread() {
  std::lock_guard<std::mutex> hold(global_thread_lock_);
  // Tested again under the lock, because two enters may both have seen no thread before either got
  // here; the second then uses the first one's.
  if (global_thread_) return true;
  auto thread = std::make_unique<GlobalThread>();
  // The thread is stored only once it has started, so a non-null global_thread_ means a started
  // thread; one that failed is destroyed on return.
  if (!thread->StartWithLoop(xbase::kLoopTypeDefault)) return false;
  global_thread_ = std::move(thread);
  return true;
}

}  // namespace vel_chatroom
