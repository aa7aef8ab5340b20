/*
 * Runs the enter-token tool as a child process and judges it by exit status, stdout and stderr. A
 * token printed on stdout is turned back into JSON by the library's own cipher class, so the tool
 * and the library must agree on key, cipher and hex form. The tests then read the numbered JSON
 * members to see where each option landed, what stands in for omitted options, and how bad options
 * are refused.
 */
#include <json/json.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/crypto/encrypt.h"
#include "vel_chatroom/vel_chatroom.h"
#include "tools/link_test_client.h"

namespace tools_test {
namespace {

// The enter-request key of the build.
#ifdef VEL_ENTER_REQUEST_KEY
constexpr char kDefaultKey[] = VEL_ENTER_REQUEST_KEY;
#else
// The tool is run without --key in several tests, so this has to equal its built-in key or their
// decryption fails.
constexpr char kDefaultKey[] = "qa_tuvok_drax_palexo_weft";
#endif

Json::Value ParseJson(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // EXPECT rather than ASSERT, because a fatal assertion needs a void function; after a parse
  // failure the caller still goes on with the value.
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// Decrypts as the library does: hex, then AES-192-ECB under the key.
std::string Decrypt(const std::string& hex, const std::string& key) {
  xbase::RefPtr<xbase::Encrypt_Impl> aes(new xbase::Encrypt_Impl());
  std::string json;
  EXPECT_TRUE(aes->SetMethod(xbase::kEncryptAes192Ecb));
  EXPECT_TRUE(aes->SetDecryptKey(key));
  EXPECT_TRUE(aes->Decrypt(xbase::FromHex(hex), &json));
  return json;
}

// Strips line ends at the back only, so "ab\r\n" becomes "ab"; other white space stays and shows
// up in the comparisons.
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

TEST(EnterTokenTest, OutputDecryptsBackToItsJson) {
  RunResult run = RunProgram(
      EnterTokenPath(),
      {"--link", "127.0.0.1:7001", "--link", "127.0.0.1:7002", "--data-folder", "demo",
       "--log-level", "6", "--rsa-modulus", "00abcdef", "--rsa-version", "3", "--login-1", "app",
       "--account", "alice", "--token", "secret", "--login-4", "four", "--room", "18446744073709551615",
       "--login-26", "x26", "--extra", "more", "--show-json"});
  ASSERT_EQ(0, run.status) << run.err;
  const std::string hex = Trimmed(run.out);
  ASSERT_FALSE(hex.empty());
  // Digits and a to f pass, "A" fails. The cast matters because isxdigit is undefined for negative
  // char values.
  for (char c : hex) ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c));

  const std::string json = Decrypt(hex, kDefaultKey);
  // The JSON goes to stderr, leaving stdout with the token alone; any other text on stderr would
  // break this equality.
  EXPECT_EQ(Trimmed(run.err), json) << "--show-json prints the sealed text";
  Json::Value request = ParseJson(json);
  EXPECT_EQ("app", request["1"].asString());
  EXPECT_EQ("alice", request["2"].asString());
  EXPECT_EQ("secret", request["3"].asString());
  EXPECT_EQ("four", request["4"].asString());
  // 2^64 - 1, the largest unsigned 64-bit value: a signed or floating-point step on the way would
  // lose it.
  EXPECT_EQ(18446744073709551615ull, request["5"].asUInt64());
  EXPECT_EQ("x26", request["26"].asString());
  EXPECT_EQ("demo", request["102"].asString());
  EXPECT_EQ(6u, request["103"].asUInt());
  EXPECT_EQ("00abcdef", request["104"].asString());
  EXPECT_EQ(3, request["105"].asInt());
  EXPECT_EQ(1, request["106"].asInt());
  EXPECT_EQ("more", request["1000"].asString());
  // The link list is the text of a JSON array.
  Json::Value links = ParseJson(request["100"].asString());
  ASSERT_TRUE(links.isArray());
  ASSERT_EQ(2u, links.size());
  // The second --link is at index 1, so the order of the options is kept.
  EXPECT_EQ("127.0.0.1:7002", links[1].asString());

  // --decrypt shows the same JSON.
  RunResult shown = RunProgram(EnterTokenPath(), {"--decrypt", hex});
  EXPECT_EQ(0, shown.status);
  EXPECT_EQ(json, Trimmed(shown.out));
}

TEST(EnterTokenTest, DefaultsAndAnotherKey) {
  RunResult run =
      RunProgram(EnterTokenPath(), {"--link", "127.0.0.1:7001", "--key", "another key of 24+ bytes!"});
  ASSERT_EQ(0, run.status) << run.err;
  // This key has 25 characters while AES-192 takes 24 bytes, so both sides must treat the surplus
  // alike.
  Json::Value request = ParseJson(Decrypt(Trimmed(run.out), "another key of 24+ bytes!"));
  EXPECT_EQ(1, request["106"].asInt());
  EXPECT_EQ(VEL_RSA_TEST_MODULUS, request["104"].asString())
      << "by default the request carries the reference server's built-in key";
  EXPECT_EQ(0, request["105"].asInt());
  // Options not given still leave their members in the request; only the modulus and its version
  // can be absent, as below.
  for (const char* key : {"1", "2", "3", "4", "5", "26", "100", "102", "103", "1000"}) {
    EXPECT_TRUE(request.isMember(key)) << key;
  }

  // "none" leaves the key out: the library then uses its production key.
  RunResult bare = RunProgram(EnterTokenPath(), {"--link", "127.0.0.1:7001", "--rsa-modulus", "none"});
  ASSERT_EQ(0, bare.status) << bare.err;
  Json::Value without = ParseJson(Decrypt(Trimmed(bare.out), kDefaultKey));
  EXPECT_FALSE(without.isMember("104"));
  EXPECT_FALSE(without.isMember("105"));
}

TEST(EnterTokenTest, HelpAndBadOptions) {
  RunResult help = RunProgram(EnterTokenPath(), {"--help"});
  EXPECT_EQ(0, help.status);
  EXPECT_NE(std::string::npos, help.out.find("--link"));
  EXPECT_NE(std::string::npos, help.out.find("VEL_RSA_TEST_MODULUS")) << "says which key it sends";
  RunResult version = RunProgram(EnterTokenPath(), {"--version"});
  EXPECT_EQ(0, version.status);
  EXPECT_EQ("vel_enter_token " VEL_CHATROOM_VERSION_STRING "\n", version.out);
  // Rows testing another option carry the valid link "h:1", so the missing-link error cannot hide
  // the expected one.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{}, "at least one --link"},
      {{"--link", "nohost"}, "bad value for --link"},
      {{"--link", "h:0"}, "bad value for --link"},
      {{"--link", "h:1", "--room", "-1"}, "bad value for --room"},
      {{"--link", "h:1", "--log-level", "9"}, "bad value for --log-level"},
      {{"--link", "h:1", "--rsa-modulus", "xyz"}, "bad value for --rsa-modulus"},
      {{"--link", "h:1", "--rsa-modulus", "none", "--rsa-version", "2"}, "needs a modulus"},
      {{"--link"}, "needs a value"},
      {{"--what"}, "unknown option"},
  };
  for (const Case& c : cases) {
    RunResult run = RunProgram(EnterTokenPath(), c.args);
    EXPECT_EQ(2, run.status);
    EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
    // A refused run prints nothing on stdout, so a caller capturing the token cannot mistake an
    // error for one.
    EXPECT_TRUE(run.out.empty());
  }
}

}  // namespace
}  // namespace tools_test
