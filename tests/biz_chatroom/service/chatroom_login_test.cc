/*
 * Drives the chat room login from address parsing to the final event, first without a server, then
 * against a real LinkServer. A Room posts its work and the recorder collects the resulting events,
 * so tests wait for an event and call Sync before they count events or read state. A login walks
 * through a list that holds each address three times and drops the head on each failure, until
 * step 5 reports the server's answer or code 415 reports that no address is left. Other tests end
 * a session by kick or logout and check what that does to the login state and to later logins.
 */
#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

#include "base/callback/bind.h"
#include "biz_chatroom/core/ilink_service.h"
#include "biz_chatroom/protocol/protocol_ids.h"
#include "biz_chatroom/service/chatroom/login_request.h"
#include "biz_chatroom/service/service_fixture.h"

namespace svctest {
namespace {

using xbiz::ClientFacts;
using xbiz::LinkAddress;
namespace client_tag = xbiz::client_tag;

TEST(LinkAddressParse, SplitsHostAndPort) {
  struct Case {
    std::string text;
    bool ok;
    std::string host;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1:8080", true, "127.0.0.1", 8080},
      {"link.example:1", true, "link.example", 1},
      {"host::443", true, "host", 443},  // empty pieces are skipped
      {"127.0.0.1", false, "", 0},
      {":8080", false, "", 0},
      {"a:b:80", false, "", 0},
      {"host:http", false, "", 0},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},  // would wrap to another port
      {"host:-1", false, "", 0},
      {"", false, "", 0},
  };
  // Host and port are compared only on success, so the cases promise nothing about the output
  // after a failed parse.
  for (const Case& c : cases) {
    LinkAddress parsed;
    EXPECT_EQ(xbiz::ParseLinkAddress(c.text, &parsed), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(parsed.host, c.host) << c.text;
      EXPECT_EQ(parsed.port, c.port) << c.text;
    }
  }
}

TEST(ClientMap, FixedTagsAlwaysFactTagsWhenKnown) {
  struct Case {
    const char* name;
    // The initializers give system name, device id, MAC, session id and fingerprint, while the
    // expected strings below put the MAC before the device id. The middle two therefore appear
    // swapped in the first case.
    ClientFacts facts;
    // Expected values of the fact tags; empty: absent.
    std::string os, mac, device, fingerprint;
  } cases[] = {
      {"all known", {"Linux 6.1", "dev-1", "aa:bb", "0123abcd", "{\"mac\":1}\n"},
       "Linux 6.1", "aa:bb", "dev-1", "{\"mac\":1}\n"},
      {"nothing known", {"", "", "", "", ""}, "", "", "", ""},
      {"no mac: the device id stands in", {"Linux", "dev-2", "", "s", ""}, "Linux", "dev-2",
       "dev-2", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Property map = xbiz::BuildClientMap("alice", "extra", "first", c.facts);
    EXPECT_EQ(map.Get(client_tag::kLogin2), "alice");
    EXPECT_EQ(map.Get(client_tag::kEnter1000), "extra");
    EXPECT_EQ(map.Get(client_tag::kLogin1), "first");
    EXPECT_EQ(map.Get(client_tag::kClientType), "4");
    EXPECT_EQ(map.Get(client_tag::kProtocolVersion), "25");
    EXPECT_EQ(map.Get(client_tag::kEdition), "platinum");
    EXPECT_EQ(map.Get(client_tag::kConstant8), "1");
    EXPECT_EQ(map.Get(client_tag::kConstant9), "1");
    // The session id is put even when no GUID could be made.
    ASSERT_TRUE(map.Has(client_tag::kSessionId));
    EXPECT_EQ(map.Get(client_tag::kSessionId), c.facts.session_id);

    // Get returns an empty string both for an absent tag and for one stored empty, so Has is
    // compared too.
    const std::pair<uint32_t, std::string> facts[] = {{client_tag::kOsName, c.os},
                                                      {client_tag::kMacAddress, c.mac},
                                                      {client_tag::kDeviceId, c.device},
                                                      {client_tag::kFingerprint, c.fingerprint}};
    for (const auto& fact : facts) {
      EXPECT_EQ(map.Has(fact.first), !fact.second.empty()) << "tag " << fact.first;
      EXPECT_EQ(map.Get(fact.first), fact.second) << "tag " << fact.first;
    }
    // Nine tags are present in every case: the three arguments, five constants and the session id.
    // The case without a MAC has twelve, because the device id fills two tags.
    EXPECT_EQ(map.size(), 9u + (c.os.empty() ? 0 : 1) + (c.mac.empty() ? 0 : 1) +
                              (c.device.empty() ? 0 : 1) + (c.fingerprint.empty() ? 0 : 1));
  }
}

class ChatRoomLoginTest : public ServiceTest {};

TEST_F(ChatRoomLoginTest, InitListsTheAddressesThreeTimesAndDropsFromTheHead) {
  Room room(101);
  room.Init({"a:1", "b:2"}, "alice");
  // The whole list is repeated, not each address in turn, so a failure moves on to a different
  // address before the first one is tried again.
  EXPECT_EQ(room.chatroom()->links(),
            (std::list<std::string>{"a:1", "b:2", "a:1", "b:2", "a:1", "b:2"}));
  // Five of the six entries go, which leaves the last "b:2".
  for (int i = 0; i < 5; ++i) room.chatroom()->DropHeadLink();
  EXPECT_TRUE(room.chatroom()->HasLinks());
  EXPECT_EQ(room.chatroom()->links(), (std::list<std::string>{"b:2"}));
  room.chatroom()->DropHeadLink();
  room.chatroom()->DropHeadLink();  // nothing left to drop
  EXPECT_FALSE(room.chatroom()->HasLinks());
}

TEST_F(ChatRoomLoginTest, LoginWithoutAddressesReports415AtStep3) {
  LogCapture log(dir_.path());
  Room room(102);
  room.Init({}, "alice");
  room.chatroom()->PostLogin();
  ServiceEvent event;
  // PostLogin only queues the login, so the test waits for the event. Sync then lets queued work
  // finish before the events are counted; otherwise a second, late event could go unnoticed.
  ASSERT_TRUE(room.recorder().WaitFor(ServiceEvent::kEnter, nullptr, &event));
  room.Sync();
  EXPECT_EQ(event.code, 415);
  EXPECT_EQ(event.step, 3);
  EXPECT_EQ(event.room_id, 102);
  EXPECT_EQ(room.recorder().Events().size(), 1u);
  EXPECT_EQ(room.core()->GetLoginState(), xbiz::kLoginStateUnLogined);
  EXPECT_TRUE(log.Contains("Link server address empty! (102)"));
}

TEST_F(ChatRoomLoginTest, LoginByState) {
  // Kicked refuses with 415; Logined does nothing; the other states start
  // connecting (step 2).
  struct Case {
    int32_t state;
    bool reports;
    int32_t code;
    int32_t step;
    std::string log;
  } cases[] = {
      {xbiz::kLoginStateKicked, true, 415, 3, "Don't excuted login now because of Kicked. (103)"},
      {xbiz::kLoginStateLogined, false, 0, 0, ""},
      {xbiz::kLoginStateUnLogined, true, 200, 2, "Begin to Connect Link Server (103)"},
      {xbiz::kLoginStateKickedElsewhere, true, 200, 2, "Begin to Connect Link Server (103)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    LogCapture log(dir_.path());
    Room room(103);
    room.Init({"127.0.0.1:" + std::to_string(FreePort())}, "alice");
    // The state is forced after Init and before PostLogin, since the login decides by the state it
    // finds when it runs.
    room.core()->SetLoginState(c.state);
    room.chatroom()->PostLogin();
    room.Sync();
    // Only the first event is examined below: in the connecting cases, step 2 is reported before
    // the outcome of the connect is known, and further events may follow.
    std::vector<ServiceEvent> events = room.recorder().Of(ServiceEvent::kEnter);
    ASSERT_EQ(!events.empty(), c.reports);
    if (c.reports) {
      EXPECT_EQ(events[0].code, c.code);
      EXPECT_EQ(events[0].step, c.step);
      EXPECT_TRUE(log.Contains(c.log)) << c.log;
    }
  }
}

TEST_F(ChatRoomLoginTest, LoginWithoutALinkServiceFailsEachAttempt) {
  LogCapture log(dir_.path());
  // With no link service, an attempt fails before any connection is made. The single address gives
  // three attempts, hence three log lines before the 415.
  VelCore_Impl::SetLinkServiceFactory([]() -> xbiz::ILinkService* { return nullptr; });
  {
    // The inner block destroys the room before the log lines are counted.
    Room room(104);
    room.Init({"127.0.0.1:1"}, "alice");
    room.chatroom()->PostLogin();
    EXPECT_TRUE(room.recorder().WaitFor(ServiceEvent::kEnter,
                                        [](const ServiceEvent& e) { return e.code == 415; }));
  }
  EXPECT_EQ(log.Count("Link service missing (104)"), 3u);
}

// Each test gets its own server process and state, so frames recorded by one test don't enter
// another's counts.
class ChatRoomServerTest : public ServiceTest {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.Start(dir_.path())); }
  void TearDown() override { server_.Stop(); }

  LinkServer server_;
};

TEST_F(ChatRoomServerTest, FullLoginReportsSteps235WithTheServersMaps) {
  Room room(201);
  ASSERT_TRUE(room.Enter({server_.address()}, "alice", 42));
  std::vector<ServiceEvent> enters = room.recorder().Of(ServiceEvent::kEnter);
  // One event for each stage: 2 when connecting starts, 3 when the link is up, 5 when the server
  // has answered the login.
  ASSERT_EQ(enters.size(), 3u);
  EXPECT_EQ(enters[0].step, 2);
  EXPECT_EQ(enters[1].step, 3);
  EXPECT_EQ(enters[2].step, 5);
  for (const ServiceEvent& e : enters) {
    EXPECT_EQ(e.code, 200);
    EXPECT_EQ(e.room_id, 201);
  }
  // `first` carries the room's map and `second` the member's own map.
  EXPECT_EQ(enters[2].first.Get(xbiz::room_tag::kId), "42");
  EXPECT_EQ(enters[2].second.Get(xbiz::member_tag::kAccountId), "alice");
  EXPECT_EQ(room.core()->GetUid(), "alice");

  // What the server saw: the login map as given and the client map.
  std::vector<Json::Value> logins = server_.Frames("recv", 13, 2);
  ASSERT_EQ(logins.size(), 1u);
  const Json::Value& record = logins[0]["record"];
  EXPECT_EQ(record["type"].asInt(), 2);
  EXPECT_EQ(record["login"]["2"].asString(), "alice");
  EXPECT_EQ(record["login"]["5"].asString(), "42");
  const Json::Value& client = record["client"];
  const std::pair<const char*, const char*> fixed[] = {
      {"3", "4"}, {"6", "25"}, {"7", "platinum"}, {"8", "1"}, {"9", "1"},
      {"18", "login-1"}, {"19", "alice"}, {"1000", "extra-1000"}};
  for (const auto& tag : fixed) EXPECT_EQ(client[tag.first].asString(), tag.second) << tag.first;
  EXPECT_EQ(client["26"].asString().size(), 32u);
}

TEST_F(ChatRoomServerTest, ServerRefusalIsReportedAtStep5WithEmptyMaps) {
  // rfind with position 0 is a prefix test: the reply must begin with "ok". The refusal has to be
  // set up before Enter, which sends the login.
  ASSERT_EQ(server_.Control("refuse-login 403").rfind("ok", 0), 0u);
  Room room(202);
  EXPECT_FALSE(room.Enter({server_.address()}, "alice"));
  ServiceEvent answer;
  // The earlier steps also arrive as kEnter events, so the predicate waits for step 5 in
  // particular.
  ASSERT_TRUE(room.recorder().WaitFor(
      ServiceEvent::kEnter, [](const ServiceEvent& e) { return e.step == 5; }, &answer));
  EXPECT_EQ(answer.code, 403);
  EXPECT_TRUE(answer.first.empty());
  EXPECT_TRUE(answer.second.empty());
  // The uid is set by a successful login, so a refused one leaves it empty.
  EXPECT_EQ(room.core()->GetUid(), "");
}

// The login manager's part in a relogin, which lets the next link loss be
// reported again.
void StandInForRelogin(Room* room) {
  VelCore_Impl* core = room->core();
  // Clearing the flag after each loss makes the next failed connect count as a new one. The tests
  // install this before the login starts, because the first connect may already fail.
  core->SetDisconnectCallback(
      xbase::Bind([core](xbiz::IAsynCallbackParam*) { core->SetDisconnectHandled(false); }));
}

TEST_F(ChatRoomServerTest, OneAddressIsTriedThreeTimesBefore415) {
  LogCapture log(dir_.path());
  Room room(203);
  StandInForRelogin(&room);
  room.Init({"127.0.0.1:" + std::to_string(FreePort())}, "alice");
  room.chatroom()->PostLogin();
  ASSERT_TRUE(room.recorder().WaitFor(ServiceEvent::kEnter,
                                      [](const ServiceEvent& e) { return e.code == 415; }))
      << log.Text();
  room.Sync();
  std::vector<ServiceEvent> enters = room.recorder().Of(ServiceEvent::kEnter);
  // Three step 2 events, one for each round of the single address, and then the final 415 at step
  // 3 once the list is empty.
  ASSERT_EQ(enters.size(), 4u) << log.Text();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(enters[i].step, 2) << i;
  EXPECT_EQ(enters[3].step, 3);
  EXPECT_EQ(log.Count("Begin to Connect Link Server (203)"), 3u);
  EXPECT_EQ(log.Count("try next link server."), 3u);
  EXPECT_FALSE(room.chatroom()->HasLinks());
}

TEST_F(ChatRoomServerTest, MalformedAddressFailsOverToTheNext) {
  LogCapture log(dir_.path());
  Room room(204);
  StandInForRelogin(&room);
  ASSERT_TRUE(room.Enter({"no-port-here", server_.address()}, "alice")) << log.Text();
  EXPECT_TRUE(log.Contains("Parse Link Failed : no-port-here"));
  EXPECT_EQ(log.Count("try next link server."), 1u);
  // Dropping the malformed head put the server's address in front, and the successful login leaves
  // it there.
  EXPECT_EQ(room.chatroom()->links().front(), server_.address());
  // The login gives every round back, the address that worked first: the
  // failed connect before it does not count against the next outage.
  const std::list<std::string> full = {server_.address(), "no-port-here", server_.address(),
                                       "no-port-here", server_.address(), "no-port-here"};
  EXPECT_EQ(room.chatroom()->links(), full);
}

TEST_F(ChatRoomServerTest, KickForALoginElsewhereLeavesState4) {
  Room first(205);
  ASSERT_TRUE(first.Enter({server_.address()}, "alice"));
  // The same account enters from a second room object, which makes the server end the first
  // session with reason 3. The second session must see no exit of its own.
  Room second(206);
  ASSERT_TRUE(second.Enter({server_.address()}, "alice"));
  ServiceEvent exit;
  ASSERT_TRUE(first.recorder().WaitFor(ServiceEvent::kExit, nullptr, &exit));
  EXPECT_EQ(exit.code, 200);
  EXPECT_EQ(exit.reason, 3);
  EXPECT_EQ(first.core()->GetLoginState(), xbiz::kLoginStateKickedElsewhere);
  EXPECT_TRUE(second.recorder().Of(ServiceEvent::kExit).empty());
}

TEST_F(ChatRoomServerTest, KickByManagerLeavesKickedAndALaterLoginReports415) {
  Room room(207);
  ASSERT_TRUE(room.Enter({server_.address()}, "bob", 42));
  // The arguments are the room id, the account and the reason; the same 2 comes back in the exit
  // event.
  ASSERT_EQ(server_.Control("kick 42 bob 2").rfind("ok", 0), 0u);
  ServiceEvent exit;
  ASSERT_TRUE(room.recorder().WaitFor(ServiceEvent::kExit, nullptr, &exit));
  EXPECT_EQ(exit.code, 200);
  EXPECT_EQ(exit.reason, 2);
  room.Sync();
  EXPECT_EQ(room.core()->GetLoginState(), xbiz::kLoginStateKicked);

  // The Kicked state blocks the login before it reaches the link, so the server's count of login
  // frames stays at the one from Enter.
  room.chatroom()->PostLogin();
  ASSERT_TRUE(room.recorder().WaitFor(ServiceEvent::kEnter,
                                      [](const ServiceEvent& e) { return e.code == 415; }));
  room.Sync();
  EXPECT_EQ(server_.Frames("recv", 13, 2).size(), 1u);  // no second login was sent
}

TEST_F(ChatRoomServerTest, LogoutAnswerReportsExitReason0) {
  Room room(208);
  ASSERT_TRUE(room.Enter({server_.address()}, "alice"));
  room.chatroom()->Logout();
  ServiceEvent exit;
  ASSERT_TRUE(room.recorder().WaitFor(ServiceEvent::kExit, nullptr, &exit));
  EXPECT_EQ(exit.code, 200);
  EXPECT_EQ(exit.reason, 0);
  EXPECT_EQ(exit.room_id, 208);
  EXPECT_EQ(server_.Frames("recv", 13, 4).size(), 1u);
  // A logout answered by the server leaves automatic relogin on, whereas the logout before any
  // login, tested below, switches it off.
  EXPECT_TRUE(room.core()->GetAutoRelogin());
}

TEST_F(ChatRoomLoginTest, LogoutBeforeLoginSendsNothingAndStopsRelogin) {
  LogCapture log(dir_.path());
  Room room(209);
  room.Init({"127.0.0.1:1"}, "alice");
  // No login was posted, so the logout packet is dropped with a warning and no exit event follows.
  room.chatroom()->Logout();
  room.Sync();
  EXPECT_FALSE(room.core()->GetAutoRelogin());
  EXPECT_TRUE(room.recorder().Events().empty());
  EXPECT_TRUE(log.Contains("Warning: Packet Ignored SID 13 CID 4 Before Being Logined"));
}

}  // namespace
}  // namespace svctest
