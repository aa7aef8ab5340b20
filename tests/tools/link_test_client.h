#ifndef TESTS_TOOLS_LINK_TEST_CLIENT_H_
#define TESTS_TOOLS_LINK_TEST_CLIENT_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/crypto/encrypt.h"
#include "base/marshal/pack.h"
#include "biz_chatroom/protocol/linkframe.h"
#include "support/child_process.h"

namespace tools_test {

// A fresh temporary folder, removed with its contents by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A 1024-bit RSA key pair: the PEM file the server reads and the public
// blob the library's RSA method encrypts with.
struct TestKeyPair {
  std::string pem_file;
  std::string public_blob;
  std::string modulus;  // big-endian bytes
};
bool MakeTestKeyPair(const std::string& pem_file, TestKeyPair* key);

// Children and their output: the shared launcher.
using testsupport::ChildProcess;
using testsupport::ReadLines;
using testsupport::RunProgram;
using testsupport::RunResult;

// One frame as the client sees it: the header and the (inflated) body.
struct ReceivedFrame {
  xbiz::LinkFrame frame;
  bool was_compressed = false;
  std::string body;
  xbase::Unpack Body() const {
    return xbase::Unpack(body.data(), static_cast<uint32_t>(body.size()));
  }
};

// A client of the link protocol built from the library's codecs and
// ciphers: the session-key request with the login inside, then RC4 both
// ways.
class LinkTestClient {
 public:
  LinkTestClient() = default;
  ~LinkTestClient();
  LinkTestClient(const LinkTestClient&) = delete;
  LinkTestClient& operator=(const LinkTestClient&) = delete;

  // A receive buffer size set before connecting keeps what the kernel
  // holds for a client that does not read small.
  bool Connect(uint16_t port, int receive_buffer_bytes = 0);
  // Sends the session-key request carrying `first` and `body`; from then on
  // both directions are RC4 under a fresh session key.
  bool SendSessionKey(const std::string& public_blob, uint32_t key_version,
                      const xbiz::LinkFrame& first, const xbase::Marshallable& body);
  // Sends a frame (encrypted), compressed when asked.
  bool Send(const xbiz::LinkFrame& frame, const xbase::Marshallable& body, bool compress = false);
  // The next frame, or false after `timeout_ms` or a closed link.
  bool Receive(ReceivedFrame* out, int timeout_ms = 5000);
  // Waits for the next frame with this sid and cid, skipping others.
  bool ReceiveCommand(uint8_t sid, uint8_t cid, ReceivedFrame* out, int timeout_ms = 5000);
  // True when the server closed the link within `timeout_ms`.
  bool WaitClosed(int timeout_ms = 5000);

  // Logs in to `room` as `account` with a login frame of serial 1; returns
  // the answer's code (0 when no answer came).
  int Login(const std::string& public_blob, const std::string& account, int64_t room,
            xbiz::ChatRoomAuthResponse* answer = nullptr, const std::string& nick = "");

  uint16_t NextSerial() { return ++serial_; }
  // Writes bytes as they are.
  bool SendRaw(const std::string& bytes) { return WriteAll(bytes); }
  // Reads unencrypted bytes until `lines` newlines arrived (or 5 s passed).
  bool ReadRaw(std::string* out, int lines);

 private:
  bool WriteAll(const std::string& bytes);

  int fd_ = -1;
  uint16_t serial_ = 1;
  std::string input_;
  xbase::RefPtr<xbase::Encrypt_Impl> encryptor_;
  xbase::RefPtr<xbase::Encrypt_Impl> decryptor_;
};

// The path of a built tool (from the build's definitions).
std::string LinkServerPath();
std::string EnterTokenPath();

}  // namespace tools_test

#endif  // TESTS_TOOLS_LINK_TEST_CLIENT_H_
