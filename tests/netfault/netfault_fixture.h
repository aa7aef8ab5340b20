// The fixture of the netfault scenarios: a network of namespaces of its
// own, the reference server in the server namespace, and this test process
// driving the library's C interface from the client namespace.
#ifndef TESTS_NETFAULT_NETFAULT_FIXTURE_H_
#define TESTS_NETFAULT_NETFAULT_FIXTURE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api/api_client.h"
#include "support/link_server_process.h"
#include "support/netfault_network.h"
#include "support/netfault_server.h"

namespace netfault {

// Protocol ids the scenarios read in the wire log.
constexpr int kLinkSid = 1;
constexpr int kSessionKeyCid = 1;
constexpr int kHeartbeatCid = 2;
constexpr int kChatRoomSid = 13;
constexpr int kLoginCid = 2;
constexpr int kMessageCid = 6;
constexpr int kReceiveCid = 7;

// Real milliseconds since an arbitrary start.
int64_t NowMs();

// A percentile (0..100) of the values, nearest rank; 0 when empty.
int64_t Percentile(std::vector<int64_t> values, double percent);

class NetfaultTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The library clock's speed for this scenario; the network keeps real time.
  virtual double TimeScale() const { return 20; }
  virtual std::vector<std::string> ServerArgs() const { return {"--history", "10000"}; }

  // Real time for `seconds` of library time.
  std::chrono::milliseconds Library(double seconds) const;

  bool StartEnter(int64_t room, const std::string& account, uint64_t server_room = 42);
  // Enters and waits for the login's answer; true on 200.
  bool Enter(int64_t room, const std::string& account, uint64_t server_room = 42);
  // How many logins of `room` succeeded so far.
  size_t Logins(int64_t room);

  // Sends a text message with client id `id` and notes when it went.
  void Send(int64_t room, const std::string& id, const std::string& attach = "");
  // Sends `count` messages "PREFIX-i" with at most `window` unacknowledged
  // at a time; false when the acknowledgements stop coming.
  bool SendPipelined(int64_t room, const std::string& prefix, int count, int window,
                     std::chrono::milliseconds wait);
  // Acknowledgement codes per client message id, in arrival order.
  std::map<std::string, std::vector<int>> AckCodes();
  // Acknowledgements that named no message (local refusals).
  size_t AnonymousAcks();
  size_t AckCount();
  // Real milliseconds from each send to its first acknowledgement with 200.
  std::vector<int64_t> AckTimes();
  // Client ids of messages `room` received, in order, with repeats.
  std::vector<std::string> Received(int64_t room);
  // The server's history of a room as client ids, oldest first.
  std::vector<std::string> ServerHistory(uint64_t server_room = 42);
  bool WaitAcks(size_t count, std::chrono::milliseconds wait);
  // Waits until `prefix`-0 .. `prefix`-(count - 1) each have an answer.
  bool WaitAnswered(const std::string& prefix, int count, std::chrono::milliseconds wait);

  testsupport::TempDir dir_;
  Network net_;
  Server server_;
  apitest::ApiRecorder recorder_;
  bool library_started_ = false;

 private:
  void OnEvent(const apitest::ApiEvent& event);

  std::mutex mu_;  // Guards sent_at_ and acked_at_.
  std::map<std::string, int64_t> sent_at_;
  std::map<std::string, int64_t> acked_at_;
};

}  // namespace netfault

#endif  // TESTS_NETFAULT_NETFAULT_FIXTURE_H_
