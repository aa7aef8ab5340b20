/*
 * Tests signed login tokens at three levels: the library functions alone, the exit status and
 * messages of the command-line tools, and logins against a running server. Tokens are minted from
 * the same secret that the checker or the server's secret file holds, so a refusal comes from the
 * one input a case changes. The server tests run in a fixed order: StartServer, then Login, then
 * StopServer before FileText or ReadLines looks at the stderr file and the wire log.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <cctype>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "link_server/auth/token_auth.h"
#include "tools/link_test_client.h"
#include "tools/link_test_client_fixture.h"

namespace tools_test {
namespace {

using link_server::auth::MintToken;
using link_server::auth::ReadSecretFile;
using link_server::auth::TokenAuth;
using link_server::auth::TokenVerdict;

// At 40 bytes this is above the 16-byte minimum that the secret file tests check. Its text is
// distinctive, so finding it in a tool's stderr or in a log means the secret leaked.
constexpr char kSecret[] = "0123456789abcdef-shared-with-the-backend";
constexpr int64_t kRoom = 42;

// Writes `bytes` to `path` with exactly `mode`, whatever the umask.
void WriteSecret(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
  // The 0600 here counts only when the file is created, and the umask can still clear bits from
  // it. The fchmod below sets the final mode.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // ASSERT_* returns from this helper only, which is why it returns void. The calling test carries
  // on after a failure here.
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
  ASSERT_EQ(0, fchmod(fd, mode));
  close(fd);
}

// A file that is missing or cannot be opened gives the same empty string as an empty file.
std::string FileText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The format other languages implement: a fixed answer for fixed inputs.
TEST(TokenAuthTest, MintedTokenIsVersionExpiryAndHmacOfTheDocumentedBytes) {
  // The signed text and the finished token are pinned separately, so a failure shows whether the
  // message layout or the MAC over it changed. The message joins its parts with newlines and has
  // none at the end.
  EXPECT_EQ("v1\nalice\n42\n1700000000", link_server::auth::TokenMessage("alice", 42, 1700000000));
  EXPECT_EQ("v1.1700000000.20a701af4287dc0644c4364be27a04ceeabc44a2395069a5789040cc03f6ff4a",
            MintToken("0123456789abcdef", "alice", 42, 1700000000));
}

TEST(TokenAuthTest, CheckTakesOnlyTheTokenMadeForThisLoginWithinTheSkew) {
  // The clock is an argument of Check, so a fixed time makes the expiry limits exact and the test
  // independent of when it runs.
  const int64_t now = 1700000000;
  const TokenAuth auth{std::string(kSecret)};
  const std::string good = MintToken(kSecret, "alice", kRoom, now + 3600);
  // The MAC is whatever follows the last dot: in "v1.1700003600.<hex>" the dot before the hex
  // digits.
  const std::string mac = good.substr(good.rfind('.') + 1);
  std::string upper = mac;
  // toupper is undefined for negative values, hence the cast through unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string later = std::to_string(now + 7200);
  // Malformed cases break the token's form; bad-signature cases keep the form but change something
  // the MAC covers. For example, "v1.0" + good.substr(3) gives "v1.01700003600.<mac>", refused for
  // its leading zero. The skew is 30 seconds: an expiry of now - 30 still passes and now - 31 does
  // not. The 18-digit expiry fits in an int64_t, while the 20-digit one overflows.
  struct Case {
    const char* name;
    std::string token;
    std::string account;
    int64_t room;
    TokenVerdict verdict;
  } cases[] = {
      {"valid", good, "alice", kRoom, TokenVerdict::kValid},
      {"uppercase MAC", "v1." + std::to_string(now + 3600) + "." + upper, "alice", kRoom,
       TokenVerdict::kValid},
      {"at the skew's end", MintToken(kSecret, "alice", kRoom, now - 30), "alice", kRoom,
       TokenVerdict::kValid},
      {"one second past it", MintToken(kSecret, "alice", kRoom, now - 31), "alice", kRoom,
       TokenVerdict::kExpired},
      {"huge expiry", MintToken(kSecret, "alice", kRoom, 999999999999999999), "alice", kRoom,
       TokenVerdict::kValid},
      {"missing", "", "alice", kRoom, TokenVerdict::kMissing},
      {"garbage", "token-alice", "alice", kRoom, TokenVerdict::kMalformed},
      {"other version", "v2" + good.substr(2), "alice", kRoom, TokenVerdict::kMalformed},
      {"no MAC", "v1." + std::to_string(now + 3600), "alice", kRoom, TokenVerdict::kMalformed},
      {"short MAC", good.substr(0, good.size() - 1), "alice", kRoom, TokenVerdict::kMalformed},
      {"long MAC", good + "0", "alice", kRoom, TokenVerdict::kMalformed},
      {"not hex", good.substr(0, good.size() - 1) + "g", "alice", kRoom,
       TokenVerdict::kMalformed},
      {"leading zero", "v1.0" + good.substr(3), "alice", kRoom, TokenVerdict::kMalformed},
      {"signed expiry", "v1.+" + good.substr(3), "alice", kRoom, TokenVerdict::kMalformed},
      {"expiry overflows", "v1.99999999999999999999." + mac, "alice", kRoom,
       TokenVerdict::kMalformed},
      {"expiry moved on", "v1." + later + "." + mac, "alice", kRoom,
       TokenVerdict::kBadSignature},
      {"other account", good, "bob", kRoom, TokenVerdict::kBadSignature},
      {"account with a suffix", good, "alice\n", kRoom, TokenVerdict::kBadSignature},
      {"other room", good, "alice", kRoom + 1, TokenVerdict::kBadSignature},
      {"other secret", MintToken("another secret of 16+ bytes", "alice", kRoom, now + 3600),
       "alice", kRoom, TokenVerdict::kBadSignature},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.verdict, auth.Check(c.token, c.account, static_cast<uint64_t>(c.room), now))
        << c.name;
  }
  // A checker that never loaded a secret takes nothing.
  EXPECT_EQ(TokenVerdict::kBadSignature, TokenAuth().Check(good, "alice", kRoom, now));
}

TEST(TokenAuthTest, SecretFileMustBeTheOwnersAloneAndLongEnough) {
  TempDir dir;
  const std::string path = dir.File("secret");
  struct Case {
    const char* name;
    std::string bytes;
    mode_t mode;
    const char* error;  // nullptr: read
  } cases[] = {
      {"owner only, newline stripped", "sixteen-bytes-ok\n", 0600, nullptr},
      {"read-only for the owner", "sixteen-bytes-ok\r\n", 0400, nullptr},
      {"group may read", "sixteen-bytes-ok", 0640, "mode 0640"},
      {"others may read", "sixteen-bytes-ok", 0604, "mode 0604"},
      {"group may write", "sixteen-bytes-ok", 0620, "mode 0620"},
      {"empty", "", 0600, "holds 0 bytes"},
      {"only a newline", "\n", 0600, "holds 0 bytes"},
      {"fifteen bytes", "fifteen-bytes!!\n", 0600, "holds 15 bytes"},
  };
  // Each case rewrites the same path, so the files differ only in bytes and mode.
  for (const Case& c : cases) {
    WriteSecret(path, c.bytes, c.mode);
    std::string secret;
    std::string error;
    const bool read = ReadSecretFile(path, &secret, &error);
    if (c.error == nullptr) {
      EXPECT_TRUE(read) << c.name << ": " << error;
      // Both readable cases hold the same 16 bytes, once with "\n" and once with "\r\n" after
      // them, so one expected value shows that either line ending is stripped.
      EXPECT_EQ("sixteen-bytes-ok", secret) << c.name;
    } else {
      EXPECT_FALSE(read) << c.name;
      EXPECT_NE(std::string::npos, error.find(c.error)) << c.name << ": " << error;
      // The first eight bytes, such as "sixteen-", are enough to spot a leak. The empty case must
      // be skipped because find("") matches at position 0 of any message.
      if (!c.bytes.empty() && c.bytes != "\n") {
        EXPECT_EQ(std::string::npos, error.find(c.bytes.substr(0, 8))) << "shows the secret";
      }
    }
    // The 0400 case leaves a file its owner may not open for writing, so without the unlink the
    // next WriteSecret would fail for an ordinary user.
    unlink(path.c_str());
  }
  std::string secret;
  std::string error;
  EXPECT_FALSE(ReadSecretFile(dir.File("missing"), &secret, &error));
  EXPECT_NE(std::string::npos, error.find("cannot read secret file")) << error;
  EXPECT_FALSE(ReadSecretFile(dir.path(), &secret, &error));
  EXPECT_NE(std::string::npos, error.find("not a regular file")) << error;
}

TEST(TokenAuthTest, BothToolsRefuseBadSecretsAndConflictingOptions) {
  TempDir dir;
  const std::string open_secret = dir.File("open");
  WriteSecret(open_secret, kSecret, 0644);
  const std::string short_secret = dir.File("short");
  WriteSecret(short_secret, "short\n");
  const std::string secret = dir.File("secret");
  WriteSecret(secret, kSecret);
  const std::vector<std::string> mint = {"--link", "127.0.0.1:7001", "--account", "alice",
                                         "--room", "42"};
  // Appends a case's options to a copy of the complete mint command line, so a refusal is due to
  // those options and not to a missing one.
  auto with = [&mint](std::vector<std::string> more) {
    std::vector<std::string> args = mint;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // Status 1 goes with a secret file that cannot be used, status 2 with options that are wrong or
  // clash. The short file holds "short\n" and is reported as 5 bytes, since the newline does not
  // count.
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {EnterTokenPath(), with({"--secret", open_secret}), 1, "mode 0644"},
      {EnterTokenPath(), with({"--secret", short_secret}), 1, "holds 5 bytes"},
      {EnterTokenPath(), with({"--secret", secret, "--token", "t"}), 2, "do not give --token"},
      {EnterTokenPath(), with({"--secret", secret, "--login-3", "t"}), 2, "do not give --token"},
      {EnterTokenPath(), with({"--expires", "60"}), 2, "--expires needs --secret"},
      {EnterTokenPath(), with({"--secret", secret, "--expires", "0"}), 2, "bad value for --expires"},
      {EnterTokenPath(), with({"--secret", secret, "--expires", "-5"}), 2,
       "bad value for --expires"},
      {LinkServerPath(), {"--token-secret", open_secret}, 1, "mode 0644"},
      {LinkServerPath(), {"--token-secret", short_secret}, 1, "holds 5 bytes"},
      {LinkServerPath(), {"--token-secret", dir.File("missing")}, 1, "cannot read secret file"},
      {LinkServerPath(), {"--token-secret", secret, "--accounts", secret}, 2,
       "exclude each other"},
  };
  for (const Case& c : cases) {
    RunResult run = RunProgram(c.program, c.args);
    EXPECT_EQ(c.status, run.status) << c.program << " " << c.args.back() << ": " << run.err;
    EXPECT_NE(std::string::npos, run.err.find(c.message)) << run.err;
    EXPECT_EQ(std::string::npos, run.err.find(kSecret)) << "shows the secret";
    // A refused run leaves stdout empty, so a script that captures it gets no partial result.
    EXPECT_EQ("", run.out);
  }
}

// A server started with --token-secret, its stderr and wire log kept.
class TokenLoginTest : public LinkServerFixture {
 protected:
  void SetUp() override {
    LinkServerFixture::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // for before its directory is used.
    if (HasFatalFailure()) return;
    // The file ends in a newline but the tests mint with the bare kSecret, so logins succeed only
    // if the server strips it.
    WriteSecret(dir_.File("secret"), std::string(kSecret) + "\n");
  }

  // After "-c" and the script, sh takes the next argument as $0, here the server's path, and the
  // rest as "$@". The exec replaces the shell with the server, so the SIGTERM from StopServer
  // reaches the server itself. The redirection truncates the stderr file at each start.
  void StartServer(const std::vector<std::string>& extra) {
    // Through the shell only to send its stderr to a file.
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" 2>\"" + ErrPath() + "\"",
                                     LinkServerPath()};
    for (const std::string& arg : ServerArgs({"--log", LogPath()})) args.push_back(arg);
    args.insert(args.end(), extra.begin(), extra.end());
    StartProcess(args, "/bin/sh");
  }

  // The login answer's code for `token` in tag 3 (none at all when null).
  int Login(const std::string& account, int64_t room, const std::string* token) {
    // Each call opens a connection of its own, so one login's outcome cannot carry over to the
    // next.
    LinkTestClient client;
    if (!client.Connect(port_)) return -1;
    xbiz::ChatRoomAuthRequest login;
    login.login.Put(xbiz::login_tag::kEnter1, "app");
    login.login.Put(xbiz::login_tag::kEnter2, account);
    // A null pointer leaves the field out, while an empty string sends it empty; the tests cover
    // both.
    if (token != nullptr) login.login.Put(xbiz::login_tag::kEnter3, *token);
    login.login.PutUint64(xbiz::login_tag::kEnter5, static_cast<uint64_t>(room));
    login.client.Put(xbiz::client_tag::kClientType, xbiz::client_tag::kClientTypeValue);
    xbiz::LinkFrame frame(xbiz::kServiceIdChatRoom, xbiz::chatroom_cid::kLogin, 1);
    if (!client.SendSessionKey(key_.public_blob, 0, frame, login)) return -1;
    ReceivedFrame reply;
    // 0 means that no login answer came, kept apart from -1 for a failed connect or send.
    if (!client.ReceiveCommand(xbiz::kServiceIdChatRoom, xbiz::chatroom_cid::kLogin, &reply)) {
      return 0;
    }
    return reply.frame.res;
  }

  // Stops the server so that its logs are complete.
  void StopServer() {
    ASSERT_TRUE(server_);
    EXPECT_EQ(0, server_->Stop(SIGTERM));
    // Clearing the handle makes a second StopServer without a new start fail at the assertion
    // above.
    server_.reset();
  }

  std::string LogPath() const { return dir_.File("wire.jsonl"); }
  std::string ErrPath() const { return dir_.File("stderr.txt"); }
};

TEST_F(TokenLoginTest, RefusesEveryLoginWithoutItsOwnTokenAndSaysWhy) {
  StartServer({"--token-secret", dir_.File("secret"), "--refuse-code", "401"});
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // These tests use the real clock, so a day of validity keeps this token from expiring during a
  // slow run.
  const std::string valid = MintToken(kSecret, "alice", kRoom, now + 24 * 3600);
  // Order matters: the seven refused cases come first and the accepted one last, so the i-th
  // refusal in the log belongs to cases[i]. A new refused case goes before "valid" and raises the
  // count asserted below.
  struct Case {
    const char* name;
    const char* account;
    int64_t room;
    bool has_token;
    std::string token;
    int code;
    const char* why;
  } cases[] = {
      {"missing", "alice", kRoom, false, "", 401, "no login token"},
      {"empty", "alice", kRoom, true, "", 401, "no login token"},
      {"garbage", "alice", kRoom, true, "token-alice", 401, "malformed login token"},
      {"wrong MAC", "alice", kRoom, true,
       MintToken("not the server's secret", "alice", kRoom, now + 3600), 401, "not signed"},
      {"other account", "mallory", kRoom, true, valid, 401, "not signed"},
      {"other room", "alice", kRoom + 1, true, valid, 401, "not signed"},
      {"expired", "alice", kRoom, true, MintToken(kSecret, "alice", kRoom, now - 3600), 401,
       "login token expired"},
      {"valid", "alice", kRoom, true, valid, 200, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.code, Login(c.account, c.room, c.has_token ? &c.token : nullptr)) << c.name;
  }
  StopServer();

  // The log names each refusal's reason; neither log holds a token or the
  // secret.
  std::vector<std::string> reasons;
  // Each log line is parsed as one JSON object, and events other than refusals are passed over.
  for (const std::string& line : ReadLines(LogPath())) {
    Json::Value entry;
    std::istringstream(line) >> entry;
    if (entry["event"].asString() == "login-refused") {
      EXPECT_EQ(401, entry["code"].asInt()) << line;
      reasons.push_back(entry["why"].asString());
    }
  }
  // Must stop the test on a mismatch: the loop below indexes cases by reason, and the accepted
  // case's null "why" must not reach find.
  ASSERT_EQ(7u, reasons.size());
  const std::string err = FileText(ErrPath());
  for (size_t i = 0; i < reasons.size(); ++i) {
    EXPECT_NE(std::string::npos, reasons[i].find(cases[i].why)) << cases[i].name << ": " << reasons[i];
    EXPECT_NE(std::string::npos, err.find(cases[i].why)) << cases[i].name << ": " << err;
  }
  const std::string log = FileText(LogPath());
  for (const Case& c : cases) {
    // Skips the empty token and "token-alice", which have no MAC. With no dot, rfind + 1 wraps to
    // 0, and an empty token would then search for "", which is always found.
    if (c.token.size() < 16) continue;
    const std::string mac = c.token.substr(c.token.rfind('.') + 1);
    EXPECT_EQ(std::string::npos, log.find(mac)) << c.name;
    EXPECT_EQ(std::string::npos, err.find(mac)) << c.name;
  }
  EXPECT_EQ(std::string::npos, log.find(kSecret));
  EXPECT_EQ(std::string::npos, err.find(kSecret));
  EXPECT_EQ(std::string::npos, err.find("every login token is accepted")) << err;
}

// What vel_enter_token mints, the server takes: the enter request's token
// field, read back with --decrypt.
TEST_F(TokenLoginTest, EnterTokenMintsWhatTheServerTakes) {
  StartServer({"--token-secret", dir_.File("secret")});
  RunResult minted = RunProgram(EnterTokenPath(),
                                {"--link", "127.0.0.1:" + std::to_string(port_), "--account",
                                 "alice", "--room", std::to_string(kRoom), "--secret",
                                 dir_.File("secret"), "--expires", "120", "--show-json"});
  ASSERT_EQ(0, minted.status) << minted.err;
  std::string hex = minted.out;
  while (!hex.empty() && hex.back() == '\n') hex.pop_back();
  // Stdout carries the request as hex, which goes back to the same tool to be opened, so the token
  // is read from what would really be sent.
  RunResult opened = RunProgram(EnterTokenPath(), {"--decrypt", hex});
  ASSERT_EQ(0, opened.status) << opened.err;
  Json::Value request;
  std::istringstream(opened.out) >> request;
  const std::string token = request["3"].asString();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(0u, token.rfind("v1.", 0)) << "a signed token in field 3";
  // Takes the digits between the two dots: in "v1.1700000120.<mac>" the last dot is at 13, so 10
  // characters from position 3.
  const int64_t expiry = std::stoll(token.substr(3, token.rfind('.') - 3));
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // The clock is read after minting, so the expiry is at most now + 120. The lower limit allows 60
  // seconds for both runs: minted at T and read at T + 2, T + 120 lies between T + 62 and T + 122.
  EXPECT_LE(expiry, now + 120);
  EXPECT_GE(expiry, now + 120 - 60);
  // --show-json keeps the token to its length.
  EXPECT_EQ(std::string::npos, minted.err.find(token.substr(token.rfind('.') + 1)));
  // With a 10-digit expiry and 64 hex digits the token has 78 characters, so the text sought is
  // "3":"<78.
  EXPECT_NE(std::string::npos, minted.err.find("\"3\":\"<" + std::to_string(token.size())))
      << minted.err;

  // The same token serves both logins; only the account differs, and the MAC covers the account.
  // No --refuse-code is given here, so the second check asks only for something other than 200.
  EXPECT_EQ(200, Login("alice", kRoom, &token));
  EXPECT_NE(200, Login("bob", kRoom, &token));
}

// Without --token-secret or --accounts every token is taken, and the
// server says so at start-up unless --quiet.
TEST_F(TokenLoginTest, WithoutAnyCheckEveryTokenIsTakenAndTheServerSaysSo) {
  StartServer({});
  const std::string garbage = "anything";
  EXPECT_EQ(200, Login("alice", kRoom, &garbage));
  EXPECT_EQ(200, Login("bob", kRoom, nullptr));
  StopServer();
  EXPECT_NE(std::string::npos,
            FileText(ErrPath()).find(
                "vel_link_server: no --token-secret or --accounts: every login token is accepted"));
  // The second start empties the stderr file, so the first server's notice cannot show up in the
  // check below.
  StartServer({"--quiet"});
  StopServer();
  EXPECT_EQ("", FileText(ErrPath()));
}

}  // namespace
}  // namespace tools_test
