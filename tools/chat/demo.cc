/*
 * Plays a fixed script against a local server and turns the outcome into an exit status. The steps
 * run on the calling thread and are chained with &&, so the first failure skips the rest, while
 * the clean-up still runs. A typical step notes the transcript's last sequence number, triggers
 * something through a RoomClient or the server's control line, then waits for a matching event
 * recorded by the library's callbacks. The server must be up before the requests are minted, and
 * the callbacks must be registered before anyone enters.
 */
#include "chat/demo.h"

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <json/json.h>

#include "chat/child_process.h"
#include "chat/helpers.h"
#include "chat/render.h"
#include "chat/room_client.h"
#include "chat/transcript.h"

namespace chat {

namespace {

// Both members meet in this room of the server; the library knows them as
// two local rooms.
constexpr uint64_t kServerRoom = 4242;
// Events carry a local room id, so these two values tell the members apart although they share one
// server room.
constexpr int64_t kAliceRoom = 1;
constexpr int64_t kBobRoom = 2;
constexpr char kDataFolder[] = "vel_chat_demo";
constexpr int kStepWaitMs = 15000;
// The relogin waits for the network check (15 s) and 2 s more, on the
// library's clock.
constexpr double kReloginLibrarySeconds = 17.0;
// Added after the library time is divided by the clock scale, so a faster clock does not shrink
// it.
constexpr int kReloginMarginMs = 20000;
constexpr int kAttributeManager = 1;
constexpr int kCodeOk = 200;
constexpr int kCodeNoRoom = 20000;
// Must differ from the two rooms above and must never be entered, because Queries expects
// kCodeNoRoom for it.
constexpr int64_t kNeverEnteredRoom = 3;

Json::Value EnterInfo(const std::string& nick) {
  Json::Value info(Json::objectValue);
  info["nick"] = nick;
  return info;
}

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

class Demo {
 public:
  explicit Demo(const Options& options)
      : options_(options),
        transcript_(stdout),
        server_(ProgramFolder()),
        alice_(&transcript_, kAliceRoom),
        bob_(&transcript_, kBobRoom),
        stranger_(&transcript_, kNeverEnteredRoom) {}

  int Run() {
    std::printf(
        "vel_chat demo: two members, alice (local room %lld) and bob (local room %lld),\n"
        "meet in server room %llu of a local reference link server.\n"
        "Columns: seconds since start, the thread that ran the callback (name/id), the event.\n\n",
        static_cast<long long>(kAliceRoom), static_cast<long long>(kBobRoom),
        static_cast<unsigned long long>(kServerRoom));
    MarkMainThread();
    // The requests contain the server's address, and its port is known only once StartServer has
    // succeeded.
    bool ok = StartServer() && MintRequests();
    if (ok) {
      vel_chatroom_init();
      // Recorded so that Finish pairs the cleanup with an init that really took place.
      library_started_ = true;
      // Registered before Enter, since the later steps learn what happened from the events these
      // callbacks record.
      transcript_.RegisterCallbacks();
      transcript_.set_raw_json(options_.raw_json);
      transcript_.SetRoomLabel(kAliceRoom, "alice");
      transcript_.SetRoomLabel(kBobRoom, "bob");
      transcript_.SetRoomLabel(kNeverEnteredRoom, "never entered");
      ok = Enter() && Converse() && Queries() && LinkLoss() && Leave();
    }
    Finish(ok);
    // failures_ is tested again because Finish can raise it after ok was settled, when the server
    // ends with a nonzero status.
    return ok && failures_ == 0 ? 0 : 1;
  }

 private:
  // Returns false so that a step can report and stop in one statement, which also ends the &&
  // chain in Run.
  bool Fail(const std::string& what) {
    ++failures_;
    transcript_.Say("demo step failed: " + what);
    return false;
  }

  void Section(const std::string& title) {
    std::fflush(stdout);
    transcript_.Say("");
    transcript_.Say("== " + title);
  }

  bool StartServer() {
    std::string error;
    if (!server_.Start(options_.wire_log, &error)) return Fail("starting the server: " + error);
    transcript_.Say("reference link server listening on " + server_.address());
    return true;
  }

  bool MintRequests() {
    EnterFields fields;
    fields.links = {server_.address()};
    fields.token = "demo";
    fields.server_room = kServerRoom;
    fields.data_folder = kDataFolder;
    fields.log_level = options_.log_level;
    // The reference server holds the project's test key pair.
    fields.rsa_modulus = ReferenceServerModulus();
    std::string error;
    fields.account = "alice";
    if (!MintEnterRequest(ProgramFolder(), fields, &alice_request_, &error)) {
      return Fail("minting alice's enter request: " + error);
    }
    fields.account = "bob";
    if (!MintEnterRequest(ProgramFolder(), fields, &bob_request_, &error)) {
      return Fail("minting bob's enter request: " + error);
    }
    transcript_.Say("minted two enter requests (vel_enter_token): accounts alice and bob, room " +
                    std::to_string(kServerRoom));
    return true;
  }

  bool Enter() {
    Section("entering: enter steps 2, 3 and 5, link condition 0");
    std::string why;
    transcript_.Say("vel_chatroom_enter(1, <alice's request>, {\"nick\":\"Alice\"})");
    if (!alice_.Enter(alice_request_, Compact(EnterInfo("Alice")), kStepWaitMs, &why)) {
      return Fail("alice enters: " + why);
    }
    transcript_.Say("vel_chatroom_enter(2, <bob's request>, {\"nick\":\"Bob\"})");
    if (!bob_.Enter(bob_request_, Compact(EnterInfo("Bob")), kStepWaitMs, &why)) {
      return Fail("bob enters: " + why);
    }
    return true;
  }

  // Sends from one member and waits for the other to receive it and the
  // sender's acknowledgement.
  bool Say(RoomClient& from, RoomClient& to, const std::string& text, bool notification) {
    // Taken before sending: callbacks may run on other threads, so the message or the
    // acknowledgement can be recorded before the wait begins. Both waits start from this number,
    // so it does not matter which of the two comes first.
    const int64_t before = transcript_.last_seq();
    if (notification) {
      from.SendNotification(text);
    } else {
      from.SendText(text);
    }
    const int64_t to_room = to.room();
    const EventKind kind = notification ? EventKind::kNotification : EventKind::kMessage;
    bool received = transcript_.WaitFor(before, kStepWaitMs, [&](const Event& e) {
      if (e.room != to_room || e.kind != kind) return false;
      // A notification event holds the bare text, while a message event holds JSON with the text
      // in msg_attach.
      if (notification) return e.result == text;
      Json::Value msg;
      return ParseJson(e.result, &msg) && msg["msg_attach"].asString() == text;
    }, nullptr);
    if (!received) return Fail("\"" + text + "\" did not arrive");
    const int64_t from_room = from.room();
    Event ack;
    // The acknowledgement is matched by room and kind, not by text. That is enough because Say
    // returns success only after its one acknowledgement arrived, so successive calls do not
    // overlap.
    if (!transcript_.WaitFor(before, kStepWaitMs, [&](const Event& e) {
          return e.room == from_room && e.kind == EventKind::kSendAck;
        }, &ack)) {
      return Fail("no acknowledgement for \"" + text + "\"");
    }
    if (ack.code != kCodeOk) return Fail("\"" + text + "\" acknowledged with an error");
    return true;
  }

  bool Converse() {
    Section("a short conversation: vel_chatroom_send_msg, acknowledgements, received messages");
    return Say(alice_, bob_, "Hi Bob, welcome to the room.", false) &&
           Say(bob_, alice_, "Hello Alice! Glad to be here.", false) &&
           Say(alice_, bob_, "Everything we say is acknowledged by the server.", false) &&
           Say(alice_, bob_, "Alice pinned a topic: library tour", true);
  }

  bool Query(const std::string& call, const char* name, RoomClient& room,
             const std::function<void()>& ask, int expected = kCodeOk) {
    transcript_.Say(call);
    // Must come before ask(): the query for room 3 is answered on the calling thread, so its event
    // is already recorded when ask() returns.
    const int64_t before = transcript_.last_seq();
    ask();
    Event e;
    const int64_t id = room.room();
    if (!transcript_.WaitFor(before, kStepWaitMs, [&](const Event& ev) {
          return ev.room == id && ev.kind == EventKind::kQuery && ev.query == name;
        }, &e)) {
      return Fail(call + ": no answer");
    }
    // A query may be meant to fail: expected is 200 by default and 20000 for the room never
    // entered.
    if (e.code != expected) return Fail(call + ": answered " + std::to_string(e.code));
    return true;
  }

  // Each query is answered before the next is sent. The two info queries share a name and are told
  // apart by their room ids, 1 and 3.
  bool Queries() {
    Section("queries: each result arrives on its own callback");
    return Query("alice: vel_chatroom_get_info_async", kQueryInfo, alice_,
                 [this] { alice_.Info(); }) &&
           Query("bob: vel_chatroom_get_members_online_async {type 0, offset 0, limit 10}",
                 kQueryMembers, bob_, [this] { bob_.Members(0, 0, 10); }) &&
           Query("alice: vel_chatroom_get_msg_history_online_async {start 0, limit 10}",
                 kQueryHistory, alice_, [this] { alice_.History(0, 10); }) &&
           Query("alice: vel_chatroom_get_members_by_ids_online_async [\"bob\"]", kQueryByIds,
                 alice_, [this] { alice_.MembersByIds({"bob"}); }) &&
           Query("alice: vel_chatroom_set_member_attribute_async bob manager on",
                 kQueryAttribute, alice_,
                 [this] { alice_.SetAttribute("bob", kAttributeManager, true, ""); }) &&
           Query("vel_chatroom_get_info_async for room 3, never entered: answered at once, "
                 "on the calling thread",
                 kQueryInfo, stranger_, [this] { stranger_.Info(); }, kCodeNoRoom);
  }

  bool LinkLoss() {
    Section("link loss: the server drops bob's link; the library logs in again by itself");
    // Serves both waits below. It also keeps the relogin wait from matching bob's first login,
    // which was a step 5 with code 200 as well.
    const int64_t before = transcript_.last_seq();
    std::string reply;
    transcript_.Say("server control: close bob");
    // rfind with position 0 can match only at the start, so this tests that the reply begins with
    // "ok".
    if (!server_.Control("close bob", &reply) || reply.rfind("ok", 0) != 0) {
      return Fail("the server did not close bob's link: " + reply);
    }
    if (!transcript_.WaitFor(before, kStepWaitMs, [](const Event& e) {
          return e.room == kBobRoom && e.kind == EventKind::kLinkCondition && e.condition == 1;
        }, nullptr)) {
      return Fail("no link condition 1 for bob");
    }
    const double scale = ClockScale();
    char wait[128];
    std::snprintf(wait, sizeof(wait),
                  "the library checks the network after 15 s and logs in 2 s later "
                  "(clock x%g: about %.1f s)", scale, kReloginLibrarySeconds / scale);
    transcript_.Say(wait);
    // At scale 1 this gives 17000 + 20000 = 37000 ms, at scale 10 it gives 1700 + 20000 = 21700
    // ms. ClockScale returns only positive values, so the division is defined.
    const int relogin_ms = static_cast<int>(kReloginLibrarySeconds * 1000 / scale) + kReloginMarginMs;
    if (!transcript_.WaitFor(before, relogin_ms, [](const Event& e) {
          return e.room == kBobRoom && e.kind == EventKind::kEnter && e.step == 5 &&
                 e.code == kCodeOk;
        }, nullptr)) {
      return Fail("bob was not logged in again");
    }
    return Say(bob_, alice_, "I'm back: the link was lost and restored.", false);
  }

  bool Leave() {
    Section("leaving: vel_chatroom_exit, exit reason 0");
    transcript_.Say("vel_chatroom_exit(2)");
    if (!bob_.Exit(kStepWaitMs)) return Fail("bob's exit was not reported");
    transcript_.Say("vel_chatroom_exit(1)");
    if (!alice_.Exit(kStepWaitMs)) return Fail("alice's exit was not reported");
    return true;
  }

  void Finish(bool ok) {
    Section("clean-up");
    if (library_started_) {
      transcript_.Say("vel_chatroom_cleanup()");
      vel_chatroom_cleanup();
    }
    // Stop gives -1 for a server that is not running, so one that died early fails the demo even
    // if every step passed.
    int status = server_.Stop();
    transcript_.Say("reference link server stopped (status " + std::to_string(status) + ")");
    if (status != 0) ++failures_;
    std::printf("\nThreads that ran callbacks:\n%s", transcript_.ThreadSummary().c_str());
    std::printf("\n%s\n", ok && failures_ == 0 ? "demo complete" : "demo FAILED");
    std::fflush(stdout);
  }

  const Options& options_;
  // Declared before the clients, which receive its address, so it is destroyed after them.
  Transcript transcript_;
  LocalServer server_;
  RoomClient alice_;
  RoomClient bob_;
  RoomClient stranger_;
  std::string alice_request_;
  std::string bob_request_;
  bool library_started_ = false;
  int failures_ = 0;
};

}  // namespace

int RunDemo(const Options& options) { return Demo(options).Run(); }

}  // namespace chat
