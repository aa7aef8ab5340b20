#ifndef TESTS_TOOLS_LINK_TEST_CLIENT_FIXTURE_H_
#define TESTS_TOOLS_LINK_TEST_CLIENT_FIXTURE_H_

#include <signal.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/link_test_client.h"

namespace tools_test {

// A test against a vel_link_server child process: the test key in a fresh
// folder, the server on a free port, and a clean exit on SIGTERM checked at
// the end of the test.
class LinkServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(MakeTestKeyPair(dir_.File("key.pem"), &key_));
  }

  void TearDown() override {
    if (server_) {
      EXPECT_EQ(0, server_->Stop(SIGTERM)) << "server did not exit cleanly";
    }
  }

  // `--port 0 --key KEY` and then `more`.
  std::vector<std::string> ServerArgs(const std::vector<std::string>& more) const {
    std::vector<std::string> args = {"--port", "0", "--key", key_.pem_file};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  // Starts `program` (the server itself unless a wrapper is named) with
  // `args` and reads the port line the server prints first.
  void StartProcess(const std::vector<std::string>& args,
                    const std::string& program = LinkServerPath(),
                    const testsupport::ChildOptions& options = {}) {
    server_ = std::make_unique<ChildProcess>();
    ASSERT_TRUE(server_->Start(program, args, options));
    std::string line;
    ASSERT_TRUE(server_->ReadLine(&line)) << "no port line";
    ASSERT_EQ(0u, line.rfind("port ", 0)) << line;
    port_ = static_cast<uint16_t>(std::stoi(line.substr(5)));
    ASSERT_NE(0, port_);
  }

  // A client connected and logged in to `room`, the login answered with
  // `expected_code`.
  std::unique_ptr<LinkTestClient> Enter(const std::string& account, int64_t room,
                                        int expected_code = 200, const std::string& nick = "",
                                        int receive_buffer = 0) {
    auto client = std::make_unique<LinkTestClient>();
    EXPECT_TRUE(client->Connect(port_, receive_buffer));
    EXPECT_EQ(expected_code, client->Login(key_.public_blob, account, room, nullptr, nick))
        << account;
    return client;
  }

  // Runs a command on the stdin control channel; its reply line.
  std::string Control(const std::string& command) {
    std::string reply;
    EXPECT_TRUE(server_->WriteLine(command));
    EXPECT_TRUE(server_->ReadLine(&reply));
    return reply;
  }

  TempDir dir_;
  TestKeyPair key_;
  std::unique_ptr<ChildProcess> server_;
  uint16_t port_ = 0;
};

}  // namespace tools_test

#endif  // TESTS_TOOLS_LINK_TEST_CLIENT_FIXTURE_H_
