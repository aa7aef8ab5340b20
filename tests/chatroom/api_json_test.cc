/*
 * Checks the conversions between the JSON text an application passes or receives and the tagged
 * Property records used inside. Where the code has a direct path, a slower one serves as the
 * reference: StyledJson and MessageToStyledJson must match Json::StyledWriter byte for byte, and
 * ParseJson must agree with ParseJsonWithReader. The other tests fix the rules for bad input,
 * nesting depth, query parameters, id lists and record fields. A refused message must leave the
 * caller's record as it was.
 */
#include "chatroom/api_json.h"

#include <gtest/gtest.h>
#include <json/writer.h>

#include <string>
#include <vector>

namespace vel_chatroom {
namespace {

// The conversion skips leading spaces, accepts a sign, stops at the first character that is not a
// digit and gives 0 when there are no digits. Values out of range stick at the nearest limit
// instead of wrapping: "4294967296" reads as INT32_MAX in 32 bits but is kept whole in 64.
TEST(ApiJson, RecordTextsReadTheirLeadingDigits) {
  struct Case {
    const char* text;
    int32_t as_int;
    int64_t as_int64;
  } cases[] = {
      {"42", 42, 42},
      {"-1", -1, -1},
      {"  7x", 7, 7},
      {"abc", 0, 0},
      {"", 0, 0},
      {"+5", 5, 5},
      {"4294967296", INT32_MAX, 4294967296LL},
      {"-2147483648", INT32_MIN, -2147483648LL},
      {"99999999999999999999", INT32_MAX, INT64_MAX},
      {"-9223372036854775808", INT32_MIN, INT64_MIN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextToInt(c.text), c.as_int) << c.text;
    EXPECT_EQ(TextToInt64(c.text), c.as_int64) << c.text;
  }
}

// Members come out in name order, not in the order of insertion: "b" is set first here and printed
// last. Each level is indented by three spaces.
TEST(ApiJson, StyledFormEndsWithALineFeed) {
  EXPECT_EQ(StyledJson(Json::Value()), "null\n");
  Json::Value object;
  object["b"] = 1;
  object["a"] = "x";
  EXPECT_EQ(StyledJson(object), "{\n   \"a\" : \"x\",\n   \"b\" : 1\n}\n");
}

// The records are written without the styled writer; its output is the
// reference, byte for byte.
TEST(ApiJson, StyledFormMatchesTheStyledWriter) {
  // The literal is split after \x07 because the letters d and e of "del" are hex digits and would
  // otherwise join the escape. The last text needs its length of 10 (3 + 1 + 6), since a plain C
  // string would end at the NUL.
  const std::string texts[] = {"",
                               "plain",
                               "quote \" and backslash \\ and slash /",
                               "tab\tline\nreturn\rbell\x07" "del\x7f",
                               "\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80 caf\xc3\xa9",
                               "bad utf-8 \xff\xfe",
                               std::string("nul\0inside", 10)};
  std::vector<Json::Value> values;
  for (const std::string& text : texts) {
    Json::Value object;
    object["client_msg_id"] = "id";
    // The text is used as a member name too, so names and values both go through the escaping. The
    // pointer pair keeps the bytes after a NUL, which a const char* value would lose.
    object[text] = Json::Value(text.data(), text.data() + text.size());
    values.push_back(object);
  }
  Json::Value numbers;
  // Written as a subtraction because 2147483648 does not fit an int, so the smallest int has no
  // direct literal.
  numbers["a"] = -2147483647 - 1;
  numbers["b"] = Json::UInt64(18446744073709551615ULL);
  // This is -(2^53 + 1), which a double can't hold, so a detour through floating point would
  // change the printed digits.
  numbers["c"] = Json::Int64(-9007199254740993LL);
  numbers["d"] = 0;
  values.push_back(numbers);
  Json::Value nested;
  nested["inner"]["x"] = 1;
  nested["list"].append("y");
  nested["real"] = 1.5;
  nested["flag"] = true;
  values.push_back(nested);
  // The styled writer prints comments attached to a value, so StyledJson has to print them as
  // well.
  Json::Value commented;
  commented["a"] = "x";
  commented["a"].setComment(std::string("// note"), Json::commentAfterOnSameLine);
  values.push_back(commented);
  values.push_back(Json::Value(Json::objectValue));
  values.push_back(Json::Value(Json::arrayValue));
  values.push_back(Json::Value("text"));

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  for (const Json::Value& value : values) {
    Json::StyledWriter writer;
    EXPECT_EQ(StyledJson(value), writer.write(value)) << writer.write(value);
  }
#pragma GCC diagnostic pop
}

// `depth` levels of `open` ... `close` around `inner`.
std::string Nested(const std::string& open, const std::string& close, int depth,
                   const std::string& inner = "1") {
  // With open {"a": and close } a depth of 2 gives {"a":{"a":1}}. The text is built with loops, so
  // a depth of 100000 costs no stack here.
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

// Flat objects are read without the JSON reader; whatever the text, the
// result must be the reader's.
TEST(ApiJson, ParsingAgreesWithTheReader) {
  // The list mixes plain flat objects with shapes that go beyond them: escapes, nested values,
  // comments, a byte order mark, duplicate names, trailing text and cut-off input. The numbers of
  // 18, 19 and 20 digits lie around the limits of 64-bit integers, where reading digits by hand
  // can overflow.
  const char* texts[] = {
      "{}", " { } ", "\t{\"a\":1}\r\n", R"({"msg_type":0,"msg_attach":"hi","client_msg_id":"c-1"})",
      R"({"a":-0,"b":007,"c":-123456789012345678,"d":999999999999999999})",
      R"({"a":1234567890123456789,"b":-9223372036854775808,"c":18446744073709551615})",
      R"({"a":1.5,"b":2e3,"c":-})", R"({"a":"x","a":"y"})", R"({"":"empty name"})",
      R"({"a":"esc\"aped"})", R"({"a":"\u00e9"})", "{\"a\":\"raw\ttab \xc3\xa9\"}",
      R"({"a":true,"b":null})", R"({"a":{"b":1}})", R"({"a":[1]})", R"({"a":1,})",
      R"({"a":1} trailing)", R"({"a":1} // comment)", "/* c */ {\"a\":1}",
      "\xef\xbb\xbf{\"a\":1}", R"({"a":1)", R"({"a" 1})", R"({a:1})", R"({"a":12x})",
      R"({'a':1})", "\v{\"a\":1}", "[1,2]", "\"text\"", "12", "", "   ", "{\"a\":\"unterminated}",
      R"({"a":1}{"b":2})", R"({"a":1}   ])", "{\"a\":\"raw\nline \x01\"}",
  };
  std::vector<std::string> all(std::begin(texts), std::end(texts));
  all.push_back("{\"a\":" + Nested("[", "]", 100000) + "}");
  // The scalar inside counts as a level, so this text has exactly kMaxJsonDepth levels and the
  // next one has one more.
  all.push_back(Nested("{\"a\":", "}", kMaxJsonDepth - 1));
  all.push_back(Nested("{\"a\":", "}", kMaxJsonDepth));
  for (const std::string& text : all) {
    Json::Value fast;
    Json::Value reader;
    const bool fast_ok = ParseJson(text, &fast);
    const bool reader_ok = ParseJsonWithReader(text, &reader);
    // Both must give the same verdict, whether that is success or refusal. The values are compared
    // only when both succeeded, and the text is cut to 60 characters to keep a failure on the deep
    // inputs readable.
    EXPECT_EQ(fast_ok, reader_ok) << text.substr(0, 60);
    if (fast_ok && reader_ok) {
      EXPECT_EQ(fast, reader) << text.substr(0, 60);
      // Equality of Json::Value ignores comments, while the styled text includes them, so this
      // comparison covers more than the one before.
      EXPECT_EQ(StyledJson(fast), StyledJson(reader)) << text.substr(0, 60);
    }
  }
}

// Texts an application might pass by mistake or on purpose. Every parser
// refuses each one without throwing.
struct Malformed {
  // Printed by SCOPED_TRACE in place of the text, which can be hundreds of thousands of characters
  // long.
  const char* name;
  std::string text;
};
// Some entries, such as 12 and null, are valid JSON. They belong here because the message and
// query parsers need an object and ParseIdList needs an array. The deep entries are there for the
// nesting limit, which must stop them before recursion exhausts the stack.
std::vector<Malformed> MalformedTexts() {
  return {
      {"arrays 100000 deep", Nested("[", "]", 100000)},
      {"objects 100000 deep", Nested("{\"a\":", "}", 100000)},
      {"arrays 100000 deep, unclosed", std::string(100000, '[')},
      {"deep value in a flat object", "{\"msg_attach\":\"x\",\"ext\":" +
                                          Nested("[", "]", 100000) + "}"},
      {"one level too deep", Nested("{\"a\":", "}", kMaxJsonDepth, "{}")},
      {"trailing junk", R"({"msg_attach":"x"} junk)"},
      {"trailing object", R"({"a":1}{"b":2})"},
      {"trailing bracket", R"({"a":1}])"},
      {"trailing after an escape", R"({"a":"\u0041"} x)"},
      {"truncated", R"({"type":1,"offset":0,"limit":)"},
      {"truncated string", R"({"account_id":"a)"},
      {"empty", ""},
      {"not json", "not json"},
      {"number", "12"},
      {"string", "\"text\""},
      {"null", "null"},
  };
}

TEST(ApiJson, MalformedTextsAreRefusedWithoutThrowing) {
  for (const Malformed& m : MalformedTexts()) {
    SCOPED_TRACE(m.name);
    Json::Value value;
    // Starts with a value so that the check after the block can show that a refused text changes
    // nothing in the record.
    xbiz::Property message{{3, "kept"}};
    MembersQuery members;
    HistoryQuery history;
    MemberAttributeQuery attribute;
    std::vector<std::string> ids;
    // ParseJson may accept a bare value such as 12, so its result is combined with isObject(). The
    // other parsers must refuse each text by themselves.
    ASSERT_NO_THROW({
      Json::Value parsed;
      bool object = ParseJson(m.text, &parsed) && parsed.isObject();
      EXPECT_FALSE(object);
      EXPECT_FALSE(JsonToMessage(m.text, &message));
      EXPECT_FALSE(ParseMembersQuery(m.text, &members));
      EXPECT_FALSE(ParseHistoryQuery(m.text, &history));
      EXPECT_FALSE(ParseMemberAttributeQuery(m.text, &attribute));
      EXPECT_FALSE(ParseIdList(m.text, &ids));
    });
    EXPECT_EQ(message, (xbiz::Property{{3, "kept"}}));
  }
  // Arrays take the same rules.
  for (const std::string& text : {Nested("[", "]", 100000, "\"a\""), std::string(R"(["a"] x)"),
                                  std::string(R"(["a",)")}) {
    std::vector<std::string> ids;
    EXPECT_FALSE(ParseIdList(text, &ids)) << text.substr(0, 20);
    // The last text breaks off after a complete "a", so this also shows that elements read before
    // the error are not handed out.
    EXPECT_TRUE(ids.empty());
  }
}

TEST(ApiJson, NestingUpToTheLimitIsRead) {
  Json::Value value;
  // The outermost value is the first level; a scalar inside counts too.
  ASSERT_TRUE(ParseJson(Nested("[", "]", kMaxJsonDepth - 1), &value));
  // With a limit of N, N - 1 arrays around a scalar make N levels and are read, while N arrays
  // make N + 1 and are refused. The next two checks show that an empty array inside counts the
  // same as a scalar.
  EXPECT_FALSE(ParseJson(Nested("[", "]", kMaxJsonDepth), &value));
  ASSERT_TRUE(ParseJson(Nested("[", "]", kMaxJsonDepth - 1, "[]"), &value));
  EXPECT_FALSE(ParseJson(Nested("[", "]", kMaxJsonDepth, "[]"), &value));
  // Unknown keys may hold nested values; the message is still read.
  xbiz::Property message;
  EXPECT_TRUE(JsonToMessage(R"({"msg_attach":"x","other":)" + Nested("[", "]", 10) + "}",
                            &message));
  // Tag 3 of the record holds msg_attach.
  EXPECT_EQ(message.Get(3), "x");
  // Spaces after the value are not junk.
  EXPECT_TRUE(JsonToMessage("{\"msg_attach\":\"y\"} \r\n\t", &message));
  EXPECT_EQ(message.Get(3), "y");
}

TEST(ApiJson, QueryParametersNeedTheirKeysAndTypes) {
  MembersQuery members;
  EXPECT_TRUE(ParseMembersQuery(R"({"type":1,"offset":-5,"limit":10})", &members));
  EXPECT_EQ(members.type, 1);
  EXPECT_EQ(members.offset, -5);
  EXPECT_EQ(members.limit, 10);
  // A missing key and a value of the wrong type are both refused. So is 4294967296, which is 2^32
  // and would become 0 if it were cut to 32 bits.
  const char* bad_members[] = {
      "", "[]", "not json", R"({"type":1,"offset":0})", R"({"type":"x","offset":0,"limit":1})",
      R"({"type":1,"offset":0,"limit":4294967296})",
  };
  for (const char* text : bad_members) EXPECT_FALSE(ParseMembersQuery(text, &members)) << text;

  HistoryQuery history;
  EXPECT_TRUE(ParseHistoryQuery(R"({"start":18446744073709551615,"limit":3})", &history));
  EXPECT_EQ(history.start, UINT64_MAX);
  // `start` is unsigned: the largest 64-bit value is read, but -1 is refused rather than wrapped
  // to that same value.
  EXPECT_FALSE(ParseHistoryQuery(R"({"start":-1,"limit":3})", &history));
  EXPECT_FALSE(ParseHistoryQuery(R"({"limit":3})", &history));

  MemberAttributeQuery attribute;
  EXPECT_TRUE(ParseMemberAttributeQuery(R"({"account_id":"a","attribute":2,"opt":true})",
                                        &attribute));
  EXPECT_EQ(attribute.account_id, "a");
  EXPECT_TRUE(attribute.opt);
  // notify_ext may be absent and then reads as empty, unlike account_id, attribute and opt, which
  // the accepted text supplies.
  EXPECT_EQ(attribute.notify_ext, "");
  EXPECT_FALSE(
      ParseMemberAttributeQuery(R"({"account_id":"a","attribute":2,"opt":"yes"})", &attribute));
  EXPECT_FALSE(ParseMemberAttributeQuery(R"({"account_id":"a","opt":true})", &attribute));
}

TEST(ApiJson, IdListsMustBeNonEmptyArrays) {
  std::vector<std::string> ids;
  // An empty array is well-formed JSON but names nobody, so it is refused like input that is no
  // array. Numbers are taken as their text, so 7 becomes "7".
  EXPECT_FALSE(ParseIdList("[]", &ids));
  EXPECT_FALSE(ParseIdList("a,b", &ids));
  EXPECT_FALSE(ParseIdList(R"({"a":1})", &ids));
  EXPECT_TRUE(ParseIdList(R"(["a", 7])", &ids));
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "7"}));

  // One element that is an object spoils the whole array: the target keeps its old content, and
  // the readable first element is not taken over.
  std::vector<std::string> links{"kept"};
  ParseTextArray(R"(["1.2.3.4:80", {"x":1}])", &links);
  EXPECT_EQ(links, (std::vector<std::string>{"kept"}));
}

// temp_mute is derived from the duration: 60 seconds left gives 1, and 0 gives 0. The negative
// room id shows that ids are written as signed numbers.
TEST(ApiJson, TempMuteResultFlagsAPositiveDuration) {
  Json::Value muted = TempMuteToJson(-3, "acc", 60);
  EXPECT_EQ(muted["room_id"].asInt64(), -3);
  EXPECT_EQ(muted["temp_mute"].asInt(), 1);
  EXPECT_EQ(muted["temp_mute_rest_duration"].asInt64(), 60);
  EXPECT_EQ(TempMuteToJson(1, "acc", 0)["temp_mute"].asInt(), 0);
}

}  // namespace
}  // namespace vel_chatroom

namespace vel_chatroom {
namespace {

TEST(ApiJsonRecords, ConvertByKindAndSkipAbsentTags) {
  // Records hold text, and the field decides how it is read. "-1" under tag 10 is read as unsigned
  // 64-bit and wraps to the largest value, and "x9" has no leading digits, so type becomes 0 but
  // is still written. Tag 99 has no JSON name and is dropped, which leaves three members.
  xbiz::Property member{{10, "-1"}, {2, "acc"}, {3, "x9"}, {99, "unlisted"}};
  Json::Value json = MemberToJson(member);
  EXPECT_EQ(json["enter_timetag"].asUInt64(), 18446744073709551615ull);
  EXPECT_EQ(json["account_id"].asString(), "acc");
  EXPECT_EQ(json["type"].asInt(), 0);
  EXPECT_EQ(json.size(), 3u);

  xbiz::Property room{{1, "77"}, {3, "Lobby"}};
  Json::Value info = RoomInfoToJson(room);
  // An absent tag leaves its member out rather than writing 0, so a reader can tell unknown from
  // zero.
  EXPECT_FALSE(info.isMember("online_count"));
  EXPECT_EQ(StyledJson(info), "{\n   \"id\" : 77,\n   \"name\" : \"Lobby\"\n}\n");

  // A record without any listed field becomes a JSON null, not an empty object.
  EXPECT_EQ(StyledJson(MessageToJson(xbiz::Property())), "null\n");
  EXPECT_EQ(MessageToJson(xbiz::Property{{2, "five"}})["msg_type"].asInt(), 0);
}

// Messages are written straight from the record; the JSON value and the
// styled writer are the reference.
TEST(ApiJsonRecords, MessageTextMatchesTheWriterOfItsJsonValue) {
  // Covers an empty record, one with unlisted tags alone, characters that need escaping, an
  // embedded NUL, numbers beyond 32 bits or below zero, and a record with many tags at once.
  const xbiz::Property messages[] = {
      {},
      {{99, "unlisted only"}},
      {{1, "id-1"}, {2, "0"}, {3, "hello"}},
      {{1, "quote \" back \\ tab \t nl \n"}, {3, "\xe4\xb8\xad \xf0\x9f\x98\x80 \xff"}},
      {{1, std::string("nul\0in", 6)}, {3, "x"}},
      {{2, "-7"}, {5, "99999999999"}, {20, "-1"}, {22, "18446744073709551615"}, {23, "x"}},
      {{1, "a"}, {2, "1"}, {3, "b"}, {4, "c"}, {5, "1"}, {7, "n"}, {8, "v"}, {9, "e"},
       {20, "1766436000000"}, {21, "from"}, {22, "1000"}, {23, "2"}, {40, "extra"}},
  };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // This compares two ways of writing the same record. Which value each tag converts to is fixed
  // by the tests on MessageToJson above.
  for (const xbiz::Property& message : messages) {
    Json::StyledWriter writer;
    const std::string expected = writer.write(MessageToJson(message));
    EXPECT_EQ(MessageToStyledJson(message), expected) << expected;
  }
#pragma GCC diagnostic pop
}

TEST(ApiJsonRecords, MessageInputStoresOnlyThePresentKeys) {
  xbiz::Property message;
  ASSERT_TRUE(JsonToMessage(R"({"msg_type":0,"msg_attach":"hi","other":1})", &message));
  // Tags 2 and 3 take msg_type and msg_attach as text, and the unknown key "other" leaves no
  // trace.
  EXPECT_EQ(message, (xbiz::Property{{2, "0"}, {3, "hi"}}));

  ASSERT_TRUE(JsonToMessage(R"({"client_msg_id":12,"resend_flag":1,"ext":null})", &message));
  EXPECT_EQ(message.Get(1), "12");
  EXPECT_EQ(message.Get(5), "1");
  // A null value is accepted and reads as empty text, and the number 12 above is stored as "12".
  EXPECT_EQ(message.Get(4), "");

  xbiz::Property kept{{3, "old"}};
  // Besides non-objects, a negative type and an object as attachment refuse the whole message,
  // with the record left as it was.
  const char* refused[] = {"[1]", "text", R"({"msg_type":-1})", R"({"msg_attach":{}})"};
  for (const char* text : refused) {
    EXPECT_FALSE(JsonToMessage(text, &kept)) << text;
    EXPECT_EQ(kept, (xbiz::Property{{3, "old"}})) << text;
  }
  // An object without keys is valid input and simply stores nothing.
  xbiz::Property empty;
  EXPECT_TRUE(JsonToMessage("{}", &empty));
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace vel_chatroom
