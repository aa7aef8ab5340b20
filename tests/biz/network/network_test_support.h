#ifndef TESTS_BIZ_NETWORK_NETWORK_TEST_SUPPORT_H_
#define TESTS_BIZ_NETWORK_NETWORK_TEST_SUPPORT_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "biz/network/tinyNET_socket_wrapper.h"
#include "support/link_server_process.h"

namespace nettest {

constexpr auto kEventWait = std::chrono::seconds(10);

using testsupport::FreePort;
using testsupport::TempDir;
using testsupport::WaitForListener;
// A proxy program run for one test, stopped and reaped at the end.
using ProxyProcess = testsupport::BackgroundProcess;

// Sends the process log to a file in `dir` at the most detailed level.
// Inactive while the build has only the null log; checks of log lines are
// then skipped (see LOG_CONTAINS).
class LogCapture {
 public:
  explicit LogCapture(const std::string& dir);
  ~LogCapture();
  bool active() const { return active_; }
  std::string Text() const;
  bool Contains(const std::string& text) const { return Text().find(text) != std::string::npos; }

 private:
  std::string path_;
  int fd_ = -1;
  bool active_ = false;
};

#define LOG_CONTAINS(capture, text)                                        \
  do {                                                                     \
    if (!(capture).active()) {                                             \
    } else {                                                               \
      EXPECT_TRUE((capture).Contains(text)) << (text);                     \
    }                                                                      \
  } while (0)
#define LOG_LACKS(capture, text)                                            \
  do {                                                                      \
    if (!(capture).active()) {                                              \
    } else {                                                                \
      EXPECT_FALSE((capture).Contains(text)) << (text);                     \
    }                                                                       \
  } while (0)

// A peer on a free loopback port that accepts one connection.
class TestPeer {
 public:
  enum class Mode {
    kEcho,    // sends back what it reads
    kSilent,  // reads nothing until StartReading
    kClose,   // closes the connection as soon as it is accepted
  };
  explicit TestPeer(Mode mode, int receive_buffer = 0);
  ~TestPeer();

  uint16_t port() const { return port_; }
  bool WaitAccepted();
  // Remote port of the accepted connection (the client's, or the proxy's).
  uint16_t remote_port();
  void StartReading();
  void Send(const std::string& bytes);
  // Resets the connection (SO_LINGER 0), so that the client's writes fail.
  void Reset();
  std::string Received();
  bool WaitReceived(size_t count);
  // True once the client's end of the connection is closed.
  bool WaitClientGone();

 private:
  void Run();

  Mode mode_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;  // Guards the fields below.
  std::condition_variable cv_;
  int conn_fd_ = -1;
  bool reading_ = false;
  bool reset_ = false;
  bool client_gone_ = false;
  std::string received_;
  std::string to_send_;
  std::atomic<bool> stop_{false};
};

// Records the client's events, the threads they came on and the bytes.
class RecordingHandler final : public xbiz::tinynet::TcpClientHandler {
 public:
  void OnClose(int32_t code) override { Add("close:" + std::to_string(code)); }
  void OnConnect(int32_t code) override { Add("connect:" + std::to_string(code)); }
  void OnReceive(int32_t reserved, const uint8_t* data, int32_t length) override;
  void FlushOutput() override { Add("flush"); }
  void OnWritable() override { Add("writable"); }

  bool WaitFor(const std::string& event);
  bool WaitForData(size_t count);
  int Count(const std::string& event);
  std::vector<std::string> Events();
  std::string Data();
  std::set<std::thread::id> Threads();

 private:
  void Add(const std::string& event);

  std::mutex mu_;  // Guards the fields below.
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::string data_;
  std::set<std::thread::id> threads_;
};

// A SOCKS4a proxy of the test's own for one connection (the packaged
// proxies speak SOCKS4 only): it checks the request, connects to 127.0.0.1
// when the requested name is that address, answers and relays.
class Socks4aRelay {
 public:
  Socks4aRelay();
  ~Socks4aRelay();
  uint16_t port() const { return port_; }
  // The host name of the request, after it was read.
  std::string RequestedHost();

 private:
  void Run();
  void Relay(int client, int upstream);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;  // Guards requested_host_.
  std::string requested_host_;
};

// True when an executable of that path exists.
bool ProgramExists(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

}  // namespace nettest

#endif  // TESTS_BIZ_NETWORK_NETWORK_TEST_SUPPORT_H_
