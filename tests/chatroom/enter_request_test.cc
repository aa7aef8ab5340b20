/*
 * Feeds texts to the enter request parser, the enter info reader and the decryption, and checks
 * what lands in which field. The decrypted text is the JSON that ParseEnterRequest reads, so
 * kFullRequest serves both. Failure has two degrees: a malformed request is refused as a whole,
 * while an unusable link list or enter info merely leaves links or tags empty. Input nested 100000
 * levels deep must end in one of these outcomes and not in an exception.
 */
#include "chatroom/enter_request.h"

#include <gtest/gtest.h>

namespace vel_chatroom {
namespace {

// Key 5 is 2^64 - 1, the largest unsigned 64-bit value, so reading it as a signed number or a
// double would spoil it. Key 100 is a JSON list inside a JSON string, hence the escaped quotes; it
// takes a second parse.
const char kFullRequest[] = R"({
  "1": "app", "2": "acc-1", "3": "token", "4": "dev", "5": 18446744073709551615,
  "26": "x26", "100": "[\"127.0.0.1:9000\", \"127.0.0.1:9001\"]", "102": "VelApp",
  "103": 6, "106": 1, "1000": "extra"
})";

TEST(EnterRequest, ReadsEveryRequiredKeyIntoItsPlace) {
  EnterRequest request;
  ASSERT_TRUE(ParseEnterRequest(kFullRequest, &request));
  EXPECT_EQ(request.login_tags[1], "app");
  EXPECT_EQ(request.login_tags[2], "acc-1");
  // Tags are stored as text, so the number comes back as its exact decimal digits.
  EXPECT_EQ(request.login_tags[5], "18446744073709551615");
  EXPECT_EQ(request.login_tags[26], "x26");
  EXPECT_EQ(request.links, (std::vector<std::string>{"127.0.0.1:9000", "127.0.0.1:9001"}));
  EXPECT_EQ(request.app_data_name, "VelApp");
  EXPECT_EQ(request.log_level, 6u);
  EXPECT_EQ(request.version_flag, 1);
  EXPECT_EQ(request.login_extra, "extra");
  EXPECT_FALSE(request.has_rsa_key);
}

TEST(EnterRequest, RefusesWhatIsNotAUsableObject) {
  std::string full = kFullRequest;
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"not json", "nope"},
      {"array", "[1,2]"},
      {"missing 1000", R"({"1":"a","2":"b","3":"c","4":"d","5":1,"26":"","100":"[]",
                           "102":"f","103":1,"106":1})"},
      {"negative 5", R"({"1":"a","2":"b","3":"c","4":"d","5":-1,"26":"","100":"[]",
                         "102":"f","103":1,"106":1,"1000":""})"},
      {"object level", R"({"1":"a","2":"b","3":"c","4":"d","5":1,"26":"","100":"[]",
                           "102":"f","103":{},"106":1,"1000":""})"},
      {"trailing junk", full + " junk"},
      {"truncated", full.substr(0, full.size() / 2)},
      {"nested 100000 deep", std::string(100000, '[') + std::string(100000, ']')},
      {"deep member", full.substr(0, full.rfind('}')) + ",\"x\":" + std::string(100000, '[') +
                          std::string(100000, ']') + "}"},
  };
  for (const Case& c : cases) {
    EnterRequest request;
    // The inner check wants false and the outer one no exception, so a parser that throws on deep
    // nesting fails here too. The "deep member" case is the full request with its last brace cut
    // off, a nested member added and the brace put back.
    EXPECT_NO_THROW(EXPECT_FALSE(ParseEnterRequest(c.text, &request)) << c.name) << c.name;
  }
}

TEST(EnterRequest, ADeepOrTrailingLinkListGivesNoLinks) {
  // The second list decodes to ["a:1"] x, a good list with junk behind it. The outer request stays
  // valid because the list is just a string there, so parsing succeeds and no link is taken, not
  // even a:1.
  for (const std::string& links :
       {std::string(100000, '[') + std::string(100000, ']'), std::string("[\\\"a:1\\\"] x")}) {
    std::string text = R"({"1":"a","2":"b","3":"c","4":"d","5":7,"26":"","100":")" + links +
                       R"(","102":"f","103":1,"106":1,"1000":""})";
    EnterRequest request;
    ASSERT_TRUE(ParseEnterRequest(text, &request)) << links.substr(0, 10);
    EXPECT_TRUE(request.links.empty());
  }
}

TEST(EnterRequest, KeyAndLinksAreOptionalInTheirOwnWays) {
  std::string text = R"({"1":"a","2":"b","3":"c","4":"d","5":7,"26":"","100":"not a list",
                         "102":"f","103":1,"106":2,"1000":"","104":"00abcdef"})";
  EnterRequest request;
  ASSERT_TRUE(ParseEnterRequest(text, &request));
  EXPECT_TRUE(request.links.empty());
  // The raw text is kept although it yields no links.
  EXPECT_EQ(request.link_text, "not a list");
  EXPECT_TRUE(request.has_rsa_key);
  EXPECT_EQ(request.rsa_module, "00abcdef");
  EXPECT_EQ(request.rsa_version, 0);
  EXPECT_EQ(request.version_flag, 2);
}

TEST(EnterRequest, EnterInfoAddsOnlyThePresentDisplayFields) {
  EnterRequest request;
  ApplyEnterInfo(R"({"nick":"Ann","notify_ext":5,"other":"x"})", &request);
  // Comparing the whole map shows that "other" added no tag and that the number 5 became text.
  EXPECT_EQ(request.login_tags, (std::map<uint32_t, std::string>{{20, "Ann"}, {23, "5"}}));
  const std::string ignored[] = {
      "[\"nick\"]", "garbage", "", R"({"nick":{}})", R"({"nick":"Ann"} junk)", R"({"nick":"An)",
      std::string(100000, '[') + std::string(100000, ']'),
      R"({"nick":"Ann","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
  };
  for (const std::string& text : ignored) {
    // A fresh request per text. Several of these hold a readable nick before the fault, and even
    // that must not be applied.
    EnterRequest untouched;
    EXPECT_NO_THROW(ApplyEnterInfo(text, &untouched)) << text.substr(0, 20);
    EXPECT_TRUE(untouched.login_tags.empty()) << text.substr(0, 20);
  }
}

}  // namespace
}  // namespace vel_chatroom

#include "base/crypto/encrypt.h"

namespace vel_chatroom {
namespace {

// Uses EXPECT because ASSERT needs a function that returns void; after a failure the test goes on
// with whatever is in out.
std::string Encrypt(const std::string& plain) {
  std::string out;
  EXPECT_TRUE(EncryptEnterRequest(plain, &out));
  return out;
}

TEST(EnterRequestDecrypt, UndoesTheIssuersEncryption) {
  std::string plain;
  ASSERT_TRUE(DecryptEnterRequest(Encrypt(kFullRequest), &plain));
  EXPECT_EQ(plain, kFullRequest);
  // A stray final character is not a hex pair and is ignored.
  ASSERT_TRUE(DecryptEnterRequest(Encrypt("{}") + "f", &plain));
  // plain held the full request before this call, so the output is replaced, not appended to.
  EXPECT_EQ(plain, "{}");
}

TEST(EnterRequestDecrypt, RefusesWhatDoesNotDecrypt) {
  std::string plain;
  // "00112233" is well-formed hex, so it is the decryption that has to refuse it.
  for (const char* bad : {"", "zz", "00112233", "not hex at all"}) {
    EXPECT_FALSE(DecryptEnterRequest(bad, &plain)) << bad;
  }
}

}  // namespace
}  // namespace vel_chatroom
