// Entering a room through the public interface, against the reference
// link server.
#include <gtest/gtest.h>

#include "api/api_client.h"
#include "vel_chatroom/vel_chatroom.h"

namespace apitest {
namespace {

// Enters rooms through vel_chatroom_enter and checks what comes back on two sides: the step
// reports held by recorder_ and the login frames seen by server_. A good request must run through
// to a step 5 result, while unusable data must stop at step 1 without a login frame. Two further
// tests cover a request with another version flag and a repeated enter of a room that is already
// logged in. Counts of events are compared exactly, so a duplicated report fails a test just as a
// missing one does.
constexpr int64_t kAlice = 1;

class EnterApiTest : public ApiTest {};

TEST_F(EnterApiTest, SuccessReportsEachStepAndTheExactResult) {
  ASSERT_TRUE(Enter(kAlice, "alice"));
  auto events = recorder_.Events();
  std::vector<int> steps;
  for (const ApiEvent& e : events) {
    if (e.kind == ApiEvent::kEnter) {
      steps.push_back(e.step);
      EXPECT_EQ(e.code, 200) << e.step;
    }
  }
  // A clean enter reports neither step 1 nor step 4; step 1 shows up below only with a code other
  // than 200.
  EXPECT_EQ(steps, (std::vector<int>{2, 3, 5}));
  EXPECT_EQ(recorder_.Count(Condition(kAlice, 0)), 1u);

  ApiEvent entered;
  // Enter has already waited for this result, so the call just copies the recorded event out.
  ASSERT_TRUE(recorder_.WaitFor(AnyEnterStep(kAlice, 5), &entered));
  // The server stamps the member with its clock; the rest is fixed.
  const Json::Value& me = entered.json["my_info"];
  ASSERT_TRUE(me["enter_timetag"].isIntegral());
  EXPECT_GT(me["enter_timetag"].asInt64(), 0);
  const std::string enter_time = std::to_string(me["enter_timetag"].asInt64());
  const std::string update_time = std::to_string(me["update_timetag"].asInt64());
  // The comparison is on raw text, so it also pins key order, the three-space indent, the space
  // before each colon and the final newline. Both room numbers are 42, the server_room default of
  // EnterRequest, although the application entered its own room 1.
  EXPECT_EQ(entered.result,
            "{\n"
            "   \"my_info\" : {\n"
            "      \"account_id\" : \"alice\",\n"
            "      \"avatar\" : \"\",\n"
            "      \"enter_timetag\" : " + enter_time + ",\n"
            "      \"ext\" : \"\",\n"
            "      \"guest_flag\" : 0,\n"
            "      \"is_blacklist\" : 0,\n"
            "      \"is_muted\" : 0,\n"
            "      \"level\" : 0,\n"
            "      \"nick\" : \"\",\n"
            "      \"online_state\" : 1,\n"
            "      \"room_id\" : 42,\n"
            "      \"temp_mute\" : 0,\n"
            "      \"temp_mute_rest_duration\" : 0,\n"
            "      \"type\" : 1,\n"
            "      \"update_timetag\" : " + update_time + ",\n"
            "      \"valid\" : 1\n"
            "   },\n"
            "   \"room_info\" : {\n"
            "      \"announcement\" : \"\",\n"
            "      \"broadcast_url\" : \"\",\n"
            "      \"creator_id\" : \"alice\",\n"
            "      \"ext\" : \"\",\n"
            "      \"id\" : 42,\n"
            "      \"name\" : \"room 42\",\n"
            "      \"online_count\" : 1,\n"
            "      \"valid_flag\" : 1\n"
            "   }\n"
            "}\n");
}

TEST_F(EnterApiTest, UnusableEnterDataFailsAtStepOne) {
  EnterRequest request;
  request.links = {server_.address()};
  // Opening a freshly minted request gives a good baseline, so the two edited copies differ from a
  // usable request in a single key.
  Json::Value full = OpenEnterRequest(MintEnterRequest(request));
  ASSERT_TRUE(full.isObject());
  Json::Value missing = full;
  missing.removeMember("106");
  Json::Value wrong_type = full;
  wrong_type["5"] = "not a number";

  struct Case {
    const char* name;
    std::string data;
    // A std::string cannot hold a null pointer, so this flag tells the null case from the empty
    // one.
    bool null_data;
  } cases[] = {
      {"null", "", true},
      {"empty", "", false},
      {"not hex", "zz-not-hex", false},
      {"wrong key", "00112233445566778899aabbccddeeff", false},
      {"not JSON", SealEnterRequest("not json at all", dir_.path()), false},
      {"missing key", SealEnterRequest(Compact(missing), dir_.path()), false},
      {"wrong type", SealEnterRequest(Compact(wrong_type), dir_.path()), false},
  };
  // A new room for each case, 101 to 107, lets the filter below expect exactly one report.
  int64_t room = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++room;
    EXPECT_FALSE(vel_chatroom_enter(room, c.null_data ? nullptr : c.data.c_str(), nullptr));
    // Step 1 is reported before the export returns.
    auto reports = recorder_.Of([room](const ApiEvent& e) {
      return e.kind == ApiEvent::kEnter && e.room_id == room;
    });
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].step, 1);
    EXPECT_EQ(reports[0].code, 20000);
  }
  EXPECT_TRUE(server_.Frames("recv", 13, 2).empty());
}

TEST_F(EnterApiTest, AnotherRequestVersionIsReportedAndStillEnters) {
  ASSERT_TRUE(StartEnter(kAlice, "alice", {}, 2));
  ApiEvent entered;
  ASSERT_TRUE(recorder_.WaitFor(AnyEnterStep(kAlice, 5), &entered));
  EXPECT_EQ(entered.code, 200);
  // The version report does not end the enter: it is found next to the 200 at step 5.
  EXPECT_EQ(recorder_.Count(EnterStep(kAlice, 1, 20003)), 1u);
}

TEST_F(EnterApiTest, EnteringALoggedInRoomAgainReportsStepTwoOnly) {
  ASSERT_TRUE(Enter(kAlice, "alice"));
  ASSERT_TRUE(StartEnter(kAlice, "alice"));
  // The first match comes from the completed enter, the second from the repeated one.
  EXPECT_TRUE(recorder_.WaitCount(EnterStep(kAlice, 2, 200), 2));
  // No second login reaches the server and no further steps come.
  EXPECT_FALSE(server_.WaitFrames("recv", 13, 2, 2, std::chrono::milliseconds(300)));
  // Counted after the 300 ms wait above, which gives late steps time to arrive; the single matches
  // belong to the first enter.
  EXPECT_EQ(recorder_.Count(AnyEnterStep(kAlice, 5)), 1u);
  EXPECT_EQ(recorder_.Count(AnyEnterStep(kAlice, 3)), 1u);
}

}  // namespace
}  // namespace apitest
