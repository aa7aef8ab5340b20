// Malformed JSON through the public interface: each text reaches its
// documented code through its documented callback, however deep or long.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api_client.h"
#include "vel_chatroom/vel_chatroom.h"

namespace apitest {
namespace {

// Passes broken or extremely nested JSON to the send, query and enter calls and checks the code
// that the application gets. Sends and queries must answer before the call returns, so their
// events are counted at once and without waiting. A broken enter request must fail at step 1,
// whereas broken enter info must not stop the login. The texts come from Deep and short literals,
// and a closing message proves that the room survived the bad input.
constexpr int64_t kAlice = 1;

// The result is balanced, well-formed JSON, so only its depth makes it unusable: Deep("[", "]", 2)
// gives [[1]]. At depth 100000 the array text is 200001 characters long.
std::string Deep(const std::string& open, const std::string& close, int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += "1";
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

struct Malformed {
  const char* name;
  std::string text;
};

// Not one usable JSON object, each in its own way.
const std::vector<Malformed>& MalformedObjects() {
  // Built once on first use, since the deep texts are large. "deep member" starts with ordinary
  // fields for the calls under test, which leaves the nesting in z as the thing that must be
  // refused.
  static const std::vector<Malformed> texts = {
      {"arrays 100000 deep", Deep("[", "]", 100000)},
      {"objects 100000 deep", Deep("{\"a\":", "}", 100000)},
      {"deep member", "{\"msg_attach\":\"x\",\"type\":0,\"offset\":0,\"limit\":1,\"start\":0,"
                      "\"account_id\":\"bob\",\"attribute\":1,\"opt\":true,\"z\":" +
                          Deep("[", "]", 100000) + "}"},
      {"trailing junk", R"({"msg_attach":"x","type":0,"offset":0,"limit":1,"start":0} junk)"},
      {"truncated", R"({"msg_attach":"x","type":0,"offset":0,"limit":)"},
      {"not an object", R"(["msg_attach","x"])"},
  };
  return texts;
}

class MalformedInputApiTest : public ApiTest {};

TEST_F(MalformedInputApiTest, SendAndQueriesAnswerTheirCodesBeforeReturning) {
  ASSERT_TRUE(Enter(kAlice, "alice"));
  // Takes a fresh snapshot on every call, so acks().back() is the ack recorded last.
  auto acks = [this] {
    return recorder_.Of([](const ApiEvent& e) { return e.kind == ApiEvent::kSendAck; });
  };
  // The queries share this tag, so their answers pile up in one list and the running total tells
  // which ones are new.
  QueryTag bad{&recorder_, "bad"};
  size_t sent = 0;
  size_t answered = 0;
  for (const Malformed& m : MalformedObjects()) {
    SCOPED_TRACE(m.name);
    const char* text = m.text.c_str();
    vel_chatroom_send_msg(kAlice, text);
    // No wait here: an ack delivered after vel_chatroom_send_msg returned would fail the count.
    ASSERT_EQ(acks().size(), ++sent);
    EXPECT_EQ(acks().back().code, 10450);
    EXPECT_TRUE(acks().back().result_null);

    vel_chatroom_get_members_online_async(kAlice, text, nullptr, ApiRecorder::OnQuery, &bad);
    vel_chatroom_get_msg_history_online_async(kAlice, text, nullptr, ApiRecorder::OnQuery, &bad);
    vel_chatroom_set_member_attribute_async(kAlice, text, nullptr, ApiRecorder::OnQuery, &bad);
    answered += 3;
    std::vector<ApiEvent> answers = recorder_.Of(Query("bad"));
    ASSERT_EQ(answers.size(), answered);
    // Looks at this round's three answers only: indexes 0 to 2 for the first text, 3 to 5 for the
    // second.
    for (size_t i = answered - 3; i < answered; ++i) EXPECT_EQ(answers[i].code, 414) << i;
  }
  // This call takes an array of ids, so it needs its own broken texts; the last one is 100000
  // opening brackets that are never closed.
  for (const std::string& ids : {Deep("[", "]", 100000), std::string(R"(["bob"] junk)"),
                                 std::string(R"(["bob",)"), std::string(100000, '[')}) {
    vel_chatroom_get_members_by_ids_online_async(kAlice, ids.c_str(), nullptr,
                                                 ApiRecorder::OnQuery, &bad);
    std::vector<ApiEvent> answers = recorder_.Of(Query("bad"));
    ASSERT_EQ(answers.size(), ++answered) << ids.substr(0, 12);
    EXPECT_EQ(answers.back().code, 414) << ids.substr(0, 12);
  }
  // None of it reached the server; the room still works.
  EXPECT_TRUE(server_.Frames("recv", 13, 6).empty());
  // Sent after the frame check above, which expects an empty list.
  vel_chatroom_send_msg(kAlice, R"({"msg_type":0,"msg_attach":"fine","client_msg_id":"ok-1"})");
  ApiEvent ack;
  ASSERT_TRUE(recorder_.WaitFor(
      [](const ApiEvent& e) { return e.kind == ApiEvent::kSendAck && e.code == 200; }, &ack));
  // The malformed sends were acknowledged with 10450, so the wait for 200 passes over them, and
  // the id ties the ack to this message.
  EXPECT_EQ(ack.json["client_msg_id"].asString(), "ok-1");
}

TEST_F(MalformedInputApiTest, AMalformedEnterRequestFailsAtStepOne) {
  EnterRequest request;
  request.links = {server_.address()};
  const std::string full = Compact(OpenEnterRequest(MintEnterRequest(request)));
  ASSERT_FALSE(full.empty());
  const Malformed cases[] = {
      {"arrays 100000 deep", Deep("[", "]", 100000)},
      {"deep member", full.substr(0, full.size() - 1) + ",\"z\":" + Deep("[", "]", 100000) + "}"},
      {"trailing junk", full + " junk"},
      {"truncated", full.substr(0, full.size() - 2)},
  };
  int64_t room = 100;
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    ++room;
    std::string sealed = SealEnterRequest(c.text, dir_.path());
    // An empty request fails at step 1 as well, so without this check a failed seal would look
    // like a pass.
    ASSERT_FALSE(sealed.empty());
    EXPECT_FALSE(vel_chatroom_enter(room, sealed.c_str(), nullptr));
    auto reports = recorder_.Of([room](const ApiEvent& e) {
      return e.kind == ApiEvent::kEnter && e.room_id == room;
    });
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].step, 1);
    EXPECT_EQ(reports[0].code, 20000);
    EXPECT_TRUE(reports[0].result_null);
  }
  EXPECT_TRUE(server_.Frames("recv", 13, 2).empty());
}

TEST_F(MalformedInputApiTest, MalformedEnterInfoIsIgnored) {
  EnterRequest request;
  request.links = {server_.address()};
  // One sealed request serves the three rooms 201 to 203; only the info text changes between them.
  const std::string sealed = MintEnterRequest(request);
  ASSERT_FALSE(sealed.empty());
  const Malformed infos[] = {
      {"arrays 100000 deep", Deep("[", "]", 100000)},
      {"deep member", "{\"nick\":\"Ann\",\"z\":" + Deep("[", "]", 100000) + "}"},
      {"trailing junk", R"({"nick":"Ann"} junk)"},
  };
  int64_t room = 200;
  for (const Malformed& info : infos) {
    SCOPED_TRACE(info.name);
    ++room;
    ASSERT_TRUE(vel_chatroom_enter(room, sealed.c_str(), info.text.c_str()));
    ApiEvent entered;
    ASSERT_TRUE(recorder_.WaitFor(AnyEnterStep(room, 5), &entered));
    EXPECT_EQ(entered.code, 200);
    // No display field came from the text.
    EXPECT_EQ(entered.json["my_info"]["nick"].asString(), "");
    // Bad info is not reported as an enter error either.
    EXPECT_EQ(recorder_.Count(AnyEnterStep(room, 1)), 0u);
  }
}

}  // namespace
}  // namespace apitest
