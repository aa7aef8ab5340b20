// Runs with the library clock 100 times faster than real time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/at_exit.h"
#include "base/time/time.h"
#include "biz/network/network_test_support.h"
#include "biz/network/tinyNET_socket_wrapper.h"

namespace {

// Takes the port in host byte order; 0 lets bind choose a free one.
sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A listener whose accept queue is full: further connection attempts get
// no answer to their SYN and stay in progress.
class FullListener {
 public:
  // Binds to port 0 and reads the chosen port back into the same address, which the fillers then
  // connect to. Nothing here ever calls accept, so what they occupy in the queue stays occupied.
  FullListener() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    listen(listen_fd_, 0);
    socklen_t length = sizeof(address);
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    for (int& fd : fillers_) {
      // Non-blocking, because a connect that gets no answer would otherwise hold up the
      // constructor.
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    // Gives the fillers' handshakes time to settle, so the queue is full before the client under
    // test tries to connect.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~FullListener() {
    for (int fd : fillers_) close(fd);
    close(listen_fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int fillers_[2] = {-1, -1};
  uint16_t port_ = 0;
};

TEST(ConnectWait, UnansweredConnectFailsAfterTheScaledWait) {
  ASSERT_EQ(100.0, xbase::TimeScale());
  xbase::AtExitManager at_exit;
  // Startup and cleanup enclose the inner block, so the client and its handler are gone before
  // tnet_cleanup runs.
  ASSERT_EQ(0, xbiz::tinynet::tnet_startup());
  {
    nettest::TempDir dir;
    nettest::LogCapture log(dir.path());
    nettest::RecordingHandler handler;
    FullListener listener;
    xbiz::tinynet::BizTcpClient client;
    client.set_handler(&handler);
    // steady_clock is not scaled, so elapsed is real time.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.Init("127.0.0.1", listener.port()));
    auto elapsed = std::chrono::steady_clock::now() - start;
    // 2,000 library milliseconds are 20 real ones: one wait, well short of
    // the unscaled two seconds.
    EXPECT_GE(elapsed, std::chrono::milliseconds(15));
    EXPECT_LT(elapsed, std::chrono::milliseconds(1000));
    EXPECT_EQ(-1, client.fd());
    LOG_CONTAINS(log,
                 "[BizTcpClient::Init] 2000 milliseconds elapsed and the socket is still not "
                 "connected.");
    // Close after a failed Init has no connection to end, so the handler must not hear of one: no
    // connect and no close event.
    client.Close();
    EXPECT_TRUE(handler.Events().empty());
  }
  EXPECT_EQ(0, xbiz::tinynet::tnet_cleanup());
}

}  // namespace
