// What the log tells an application developer about its own set-up: a
// server that cannot read the session key is named as the likely cause,
// and the system facts say what they really are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api_client.h"
#include "vel_chatroom/vel_chatroom.h"

namespace apitest {
namespace {

std::string LibraryLog(const testsupport::TempDir& dir) {
  return testsupport::ReadFile(dir.path() + "/data/vel_chatroom/VEL/vel_chatroom.log");
}

// The server holds another private key than the one the request names.
class KeyMismatchTest : public ApiTest {
 protected:
  std::vector<std::string> ServerArgs() override { return {"--key", VEL_OTHER_SERVER_KEY}; }
};

TEST_F(KeyMismatchTest, ClosedLinkAfterTheSessionKeyNamesTheServerKey) {
  ASSERT_TRUE(StartEnter(1, "alice"));
  ASSERT_TRUE(recorder_.WaitFor(Condition(1, 1)));
  const std::string log = LibraryLog(dir_);
  EXPECT_NE(log.find("the server closed the link right after the session-key request"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("fields 104 and 105"), std::string::npos);
}

TEST_F(ApiTest, SystemLibraryLineNamesWhatItReads) {
  ASSERT_TRUE(Enter(1, "alice"));
  const std::string log = LibraryLog(dir_);
  EXPECT_NE(log.find("GNU C library file version: "), std::string::npos);
  EXPECT_EQ(log.find("Windows ntdll"), std::string::npos);
  // A healthy login names no key trouble.
  EXPECT_EQ(log.find("session-key request"), std::string::npos);
}

}  // namespace
}  // namespace apitest
