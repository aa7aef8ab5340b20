/*
 * Drives the C interface with no server and no entered room, so the answers are the library's own,
 * mostly the code 20000. The address of a Report goes in as user data, the callbacks fill it
 * through Keep, and the test reads it straight after the call. That needs no lock or wait because
 * these reports arrive before the call returns; the test with a second reporting thread counts in
 * atomic tallies instead. CApiTest wraps each test in init and cleanup, while the lifetime tests
 * call these themselves to watch managers and slots disappear. The proxy test reads its result
 * back from the shared ProxyConf.
 */
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "chatroom/chatroom_manager.h"
#include "chatroom/library.h"
#include "chatroom/login_manager.h"
#include "vel_chatroom/vel_chatroom.h"

namespace {

constexpr int64_t kRoom = 4242;

// What one callback saw.
struct Report {
  // Counts up over all reports, while the other fields hold just the latest one.
  int calls = 0;
  int64_t room_id = 0;
  int code = 0;
  int detail = 0;  // step or exit reason
  // Kept apart from result because Keep turns null into an empty string, and the tests must tell
  // the two apart: a refused query gives "", a refused send gives null.
  bool result_null = false;
  std::string result;
  bool extra_null = false;
  std::string extra;
  const void* user_data = nullptr;
};

// The interface hands user data back as a pointer to const. Casting that away is allowed because
// the Reports passed in are not const objects.
Report* AsReport(const void* user_data) {
  return static_cast<Report*>(const_cast<void*>(user_data));
}

// Copies the strings, so the test can read them after the callback has returned. The plain
// increment makes this fit only for reports that do not race with the test's reads.
void Keep(Report* r, int64_t room_id, int code, const char* result, const char* extra,
          const void* user_data) {
  r->calls++;
  r->room_id = room_id;
  r->code = code;
  r->result_null = result == nullptr;
  r->result = result ? result : "";
  r->extra_null = extra == nullptr;
  r->extra = extra ? extra : "";
  r->user_data = user_data;
}

void OnQuery(int64_t room_id, int code, const char* result, const char* extra,
             const void* user_data) {
  Keep(AsReport(user_data), room_id, code, result, extra, user_data);
}

// This callback has no result, so the "" given to Keep is a filler and result_null is set
// afterwards to show that nothing was delivered.
void OnAck(int64_t room_id, int code, const char* extra, const void* user_data) {
  Keep(AsReport(user_data), room_id, code, "", extra, user_data);
  AsReport(user_data)->result_null = true;
}

void OnEnter(int64_t room_id, int step, int code, const char* result, const char* extra,
             const void* user_data) {
  Keep(AsReport(user_data), room_id, code, result, extra, user_data);
  AsReport(user_data)->detail = step;
}

// Like OnAck this passes a filler result but leaves result_null false, so that field means nothing
// for an exit; detail carries the reason.
void OnExit(int64_t room_id, int code, int reason, const char* extra, const void* user_data) {
  Keep(AsReport(user_data), room_id, code, "", extra, user_data);
  AsReport(user_data)->detail = reason;
}

void OnSendAck(int64_t room_id, int code, const char* result, const char* extra,
               const void* user_data) {
  Keep(AsReport(user_data), room_id, code, result, extra, user_data);
}

// Cleanup after each test drops the registered slots, so a pointer to one test's local Report does
// not reach the next test.
class CApiTest : public ::testing::Test {
 protected:
  void SetUp() override { vel_chatroom_init(); }
  void TearDown() override { vel_chatroom_cleanup(); }
};

TEST_F(CApiTest, QueriesOnARoomNeverEnteredReport20000BeforeReturning) {
  using Query = void (*)(Report*);
  // A plain function pointer is enough because the lambdas capture nothing; the Report comes in as
  // their argument.
  struct Case {
    const char* name;
    Query run;
  };
  const Case cases[] = {
      {"members", [](Report* r) {
         // The parameters in this table differ in quality, from an empty object to null and "x",
         // yet each case expects 20000: an unknown room is reported ahead of bad parameters.
         vel_chatroom_get_members_online_async(kRoom, "{}", nullptr, OnQuery, r);
       }},
      {"history", [](Report* r) {
         vel_chatroom_get_msg_history_online_async(kRoom, nullptr, "", OnQuery, r);
       }},
      {"attribute", [](Report* r) {
         vel_chatroom_set_member_attribute_async(kRoom, "x", nullptr, OnQuery, r);
       }},
      {"info", [](Report* r) { vel_chatroom_get_info_async(kRoom, nullptr, OnQuery, r); }},
      {"by ids", [](Report* r) {
         vel_chatroom_get_members_by_ids_online_async(kRoom, "[\"a\"]", nullptr, OnQuery, r);
       }},
      {"mute", [](Report* r) {
         vel_chatroom_temp_mute_member_async(kRoom, "a", 10, true, nullptr, nullptr, OnQuery, r);
       }},
  };
  for (const Case& c : cases) {
    Report r;
    c.run(&r);
    // There is no wait, so a report that came after the call returned would leave this at 0, and
    // its user data would point to a Report that ends with this round.
    EXPECT_EQ(r.calls, 1) << c.name;
    EXPECT_EQ(r.room_id, kRoom) << c.name;
    EXPECT_EQ(r.code, 20000) << c.name;
    EXPECT_FALSE(r.result_null) << c.name;
    EXPECT_EQ(r.result, "") << c.name;
    // A null extra reaches a query callback as an empty string. Callbacks registered in a slot get
    // null instead, as the exit test below shows.
    EXPECT_FALSE(r.extra_null) << c.name;
    EXPECT_EQ(r.extra, "") << c.name;
    EXPECT_EQ(r.user_data, &r) << c.name;
  }

  Report kick;
  vel_chatroom_kick_member_async(kRoom, "a", nullptr, nullptr, OnAck, &kick);
  EXPECT_EQ(kick.calls, 1);
  EXPECT_EQ(kick.code, 20000);
  EXPECT_FALSE(kick.extra_null);
  EXPECT_EQ(kick.user_data, &kick);
}

TEST_F(CApiTest, QueriesWithoutACallbackDoNothing) {
  // A query with no callback of its own must not fall back on a registered
  // slot, nor leave a report behind for the next query.
  Report slots;
  vel_chatroom_reg_enter_cb(nullptr, OnEnter, &slots);
  vel_chatroom_reg_exit_cb(nullptr, OnExit, &slots);
  vel_chatroom_reg_send_msg_arc_cb(nullptr, OnSendAck, &slots);
  // The callbacks for link condition, messages and notifications have other signatures than Keep
  // serves, so these lambdas just count. All six slots share one Report, and a call through any of
  // them shows.
  vel_chatroom_reg_link_condition_cb(
      nullptr, [](int64_t, int, const char*, const void* data) { AsReport(data)->calls++; },
      &slots);
  vel_chatroom_reg_receive_msg_cb(
      nullptr, [](int64_t, const char*, const char*, const void* data) { AsReport(data)->calls++; },
      &slots);
  vel_chatroom_reg_receive_notification_cb(
      nullptr, [](int64_t, const char*, const char*, const void* data) { AsReport(data)->calls++; },
      &slots);
  Report unused;
  vel_chatroom_get_info_async(kRoom, nullptr, nullptr, &unused);
  vel_chatroom_get_members_online_async(kRoom, nullptr, nullptr, nullptr, &unused);
  vel_chatroom_kick_member_async(kRoom, nullptr, nullptr, nullptr, nullptr, &unused);
  // A fallback to a slot could pass either the slot's user data or the query's own, so both
  // Reports have to stay at zero.
  EXPECT_EQ(slots.calls, 0);
  EXPECT_EQ(unused.calls, 0);

  Report info;
  vel_chatroom_get_info_async(kRoom, nullptr, OnQuery, &info);
  // Exactly one call: nothing left over from the three silent queries is delivered along with this
  // one.
  EXPECT_EQ(info.calls, 1);
  EXPECT_EQ(info.code, 20000);
  EXPECT_EQ(slots.calls, 0);
  EXPECT_EQ(unused.calls, 0);
}

TEST_F(CApiTest, ExitSendAndEnterReportThroughTheRegisteredCallbacks) {
  Report exit, ack, enter;
  vel_chatroom_reg_exit_cb(nullptr, OnExit, &exit);
  vel_chatroom_reg_send_msg_arc_cb(nullptr, OnSendAck, &ack);
  vel_chatroom_reg_enter_cb(nullptr, OnEnter, &enter);

  vel_chatroom_exit(kRoom);
  EXPECT_EQ(exit.calls, 1);
  EXPECT_EQ(exit.code, 20000);
  EXPECT_EQ(exit.detail, 0);
  EXPECT_TRUE(exit.extra_null);

  vel_chatroom_send_msg(kRoom, "{\"msg_type\":0}");
  EXPECT_EQ(ack.calls, 1);
  EXPECT_EQ(ack.code, 20000);
  EXPECT_TRUE(ack.result_null);
  EXPECT_TRUE(ack.extra_null);

  // A null request is reported in two ways, by the false return and by a callback at step 1.
  EXPECT_FALSE(vel_chatroom_enter(kRoom, nullptr, nullptr));
  EXPECT_EQ(enter.calls, 1);
  EXPECT_EQ(enter.detail, 1);
  EXPECT_EQ(enter.code, 20000);
  EXPECT_TRUE(enter.result_null);
  EXPECT_TRUE(enter.extra_null);
}

TEST_F(CApiTest, ARegistrationReplacesTheSlotAndNullEmptiesIt) {
  Report first, second;
  vel_chatroom_reg_send_msg_arc_cb(nullptr, OnSendAck, &first);
  // The first argument makes no difference: this registration replaces the slot just as one with
  // nullptr does.
  vel_chatroom_reg_send_msg_arc_cb("ignored", OnSendAck, &second);
  vel_chatroom_send_msg(kRoom, nullptr);
  EXPECT_EQ(first.calls, 0);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(second.user_data, &second);

  // The null callback empties the slot even though user data is given, so the count below stays at
  // 1.
  vel_chatroom_reg_send_msg_arc_cb(nullptr, nullptr, &second);
  vel_chatroom_send_msg(kRoom, nullptr);
  EXPECT_EQ(second.calls, 1);
}

// Exit reports that arrive on another thread, counted per slot owner.
struct Tally {
  // Atomic because the reporter thread adds to it while the test's loop reads it.
  std::atomic<int> calls{0};
  std::atomic<int> foreign{0};  // called with another registration's user data
  std::atomic<int> wrong{0};    // not the report the exit gives
};
Tally tallies[2];

// One function per owner, each tied to its tally at compile time. If OnExitTallied<0> is called
// with the address of tallies[1], function and data come from different registrations and foreign
// goes up on tally 0.
template <int kOwner>
void OnExitTallied(int64_t room_id, int code, int reason, const char* extra,
                   const void* user_data) {
  Tally& own = tallies[kOwner];
  if (user_data != &own) own.foreign++;
  if (room_id != kRoom || code != 20000 || reason != 0 || extra != nullptr) own.wrong++;
  own.calls++;
}

TEST_F(CApiTest, SlotsMayBeRegisteredWhileLibraryThreadsReport) {
  // Each function is only ever registered with its own user data: a slot
  // read half-way through a registration pairs one with the other's.
  for (Tally& t : tallies) t.calls = t.foreign = t.wrong = 0;
  std::atomic<bool> stop{false};
  std::thread reporter([&] {
    while (!stop.load()) vel_chatroom_exit(kRoom);
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Runs at least 2000 registrations, then goes on until both tallies have been called or the 10 s
  // deadline has passed, as a slow reporter may not have met both by then.
  for (int i = 0; i < 2000 || ((tallies[0].calls == 0 || tallies[1].calls == 0) &&
                               std::chrono::steady_clock::now() < give_up);
       ++i) {
    const bool first = i % 2 != 0;
    vel_chatroom_exit_fn cb = first ? OnExitTallied<0> : OnExitTallied<1>;
    // Every third round empties the slot. Rounds 0 to 5 set null, owner 0, owner 1, null, owner 1,
    // owner 0, so the slot changes between all three states.
    vel_chatroom_reg_exit_cb(nullptr, i % 3 == 0 ? nullptr : cb, &tallies[first ? 0 : 1]);
  }
  vel_chatroom_reg_exit_cb(nullptr, nullptr, nullptr);
  stop = true;
  // The join lets a report still under way finish before the tallies are read.
  reporter.join();
  for (const Tally& t : tallies) {
    // Without at least one call per owner, zero foreign and wrong reports would prove nothing.
    EXPECT_GT(t.calls, 0);
    EXPECT_EQ(t.foreign, 0);
    EXPECT_EQ(t.wrong, 0);
  }

  const int before = tallies[0].calls + tallies[1].calls;
  vel_chatroom_exit(kRoom);
  EXPECT_EQ(tallies[0].calls + tallies[1].calls, before) << "the emptied slot still reports";
}

TEST(CApiLifetime, CleanupDeletesTheManagersAndInitStartsOver) {
  vel_chatroom_init();
  Report first;
  vel_chatroom_reg_exit_cb(nullptr, OnExit, &first);
  vel_chatroom_set_proxy(0, nullptr, 0, nullptr, nullptr);
  // Both managers must exist first, or finding null after cleanup would say nothing about
  // deletion.
  ASSERT_NE(vel_chatroom::ChatRoomManager::GetIfExists(), nullptr);
  ASSERT_NE(vel_chatroom::LoginManager::GetIfExists(), nullptr);
  vel_chatroom_cleanup();
  EXPECT_EQ(vel_chatroom::ChatRoomManager::GetIfExists(), nullptr);
  EXPECT_EQ(vel_chatroom::LoginManager::GetIfExists(), nullptr);
  EXPECT_FALSE(vel_chatroom::LibraryInitialized());

  // A fresh manager starts with empty slots.
  vel_chatroom_init();
  vel_chatroom_exit(kRoom);
  // The old Report is still in scope, so a slot that survived the cleanup would show here as a
  // call.
  EXPECT_EQ(first.calls, 0);
  Report second;
  vel_chatroom_reg_exit_cb(nullptr, OnExit, &second);
  vel_chatroom_exit(kRoom);
  EXPECT_EQ(second.calls, 1);
  vel_chatroom_cleanup();
}

TEST(CApiLifetime, CleanupWithoutInitIsSafe) {
  vel_chatroom_cleanup();
  vel_chatroom_cleanup();
  EXPECT_FALSE(vel_chatroom::LibraryInitialized());
  EXPECT_EQ(vel_chatroom::ChatRoomManager::GetIfExists(), nullptr);
}

}  // namespace

#include "biz/network/proxy_conf.h"

namespace {

TEST_F(CApiTest, ProxySettingFollowsTheTypeRules) {
  // Reads the setting afresh on each use, since the steps below build on one another.
  auto setting = [] { return xbase::ProxyConf::GetInstance()->Get(); };
  vel_chatroom_set_proxy(6, "127.0.0.1", 1080, "user", "secret");
  EXPECT_EQ(setting().type, 6);
  EXPECT_EQ(setting().port, 1080);
  EXPECT_EQ(setting().password, "secret");

  // SOCKS4 and 4a keep the earlier credentials.
  vel_chatroom_set_proxy(5, "127.0.0.2", 1081, "other", "other");
  EXPECT_EQ(setting().type, 5);
  EXPECT_EQ(setting().host, "127.0.0.2");
  EXPECT_EQ(setting().user, "user");
  EXPECT_EQ(setting().password, "secret");

  for (int ignored : {2, 3, 7, -1}) {
    vel_chatroom_set_proxy(ignored, "127.0.0.9", 9, nullptr, nullptr);
    EXPECT_EQ(setting().type, 5) << ignored;
    EXPECT_EQ(setting().host, "127.0.0.2") << ignored;
  }

  // Type 0 clears all fields, even though this call passes a value for each of them.
  vel_chatroom_set_proxy(0, "x", 1, "y", "z");
  xbase::ProxySetting cleared = setting();
  EXPECT_EQ(cleared.type, 0);
  EXPECT_EQ(cleared.host, "");
  EXPECT_EQ(cleared.port, 0);
  EXPECT_EQ(cleared.user, "");
  EXPECT_EQ(cleared.password, "");
}

}  // namespace
