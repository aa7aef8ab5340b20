#ifndef TESTS_BIZ_CHATROOM_CORE_LINK_TEST_SUPPORT_H_
#define TESTS_BIZ_CHATROOM_CORE_LINK_TEST_SUPPORT_H_

// A fake link server, a fake room core and a recording socket callback for
// the link socket and link service tests.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/at_exit.h"
#include "base/crypto/encrypt.h"
#include "base/synchronization/lock.h"
#include "base/threading/framework_thread.h"
#include "biz_chatroom/core/inbound_backlog.h"
#include "biz_chatroom/core/iservice.h"
#include "biz_chatroom/core/ivel_core.h"
#include "biz_chatroom/core/link_socket_callback.h"
#include "biz_chatroom/protocol/frame_header.h"
#include "support/link_server_process.h"

namespace linktest {

// Real time to wait for an event that should come.
constexpr auto kEventWait = std::chrono::seconds(10);

// Polls `condition` until it holds or kEventWait has passed.
bool WaitUntil(const std::function<bool()>& condition);

// The fake server's RSA key pair, made once per process.
struct ServerKey {
  std::string public_blob;
  std::string private_blob;
  std::string hex_modulus;
};
const ServerKey& TestServerKey();
constexpr int32_t kTestKeyVersion = 3;

// One library lifetime for a test: its own at-exit manager (fresh
// singletons), a temporary data folder, the transport kit started, and the
// test server key given as the enter request's key.
class LinkEnvironment {
 public:
  LinkEnvironment();
  ~LinkEnvironment();
  const std::string& dir() const { return dir_; }

 private:
  xbase::AtExitManager at_exit_;
  std::string dir_;
};

using testsupport::FreePort;

// A frame as the fake server received it.
struct PeerFrame {
  xbiz::LinkFrame header;
  std::string body;        // Inflated when it came compressed.
  bool compressed = false;  // Bit 0 was set on the wire.
  size_t wire_size = 0;     // Bytes of the frame as sent, prefix included.
};

// The server side of the link on a free loopback port, one connection at a
// time (a new one replaces the old). It decrypts the session-key request
// with the test key, takes up its RC4 key and then reads and writes RC4.
class FakeLinkServer {
 public:
  struct Options {
    bool answer_key_request = true;
    uint16_t key_answer_res = 200;
    std::string key_answer_body;
    bool answer_heartbeat = true;
    // Sent in clear right after accepting, before the client sends anything.
    std::string greeting;
    // Reads nothing until ResumeReading.
    bool reading_paused = false;
  };

  explicit FakeLinkServer(Options options);
  FakeLinkServer() : FakeLinkServer(Options()) {}
  ~FakeLinkServer();

  uint16_t port() const { return port_; }
  bool WaitConnections(int count);
  // Waits until `count` frames (the key request not counted) arrived.
  bool WaitFrames(size_t count);
  std::vector<PeerFrame> Frames();
  int connections();
  int key_requests();
  int heartbeats();
  bool WaitHeartbeats(int count);
  // The key request of the last connection, as it crossed the wire.
  std::string KeyRequestBytes();
  uint32_t key_version();
  std::string session_key();

  // Sends plain frame bytes RC4-encrypted on the current connection, cut
  // into writes of `piece` bytes (0: one write) with a short pause between.
  void SendPlain(const std::string& bytes, size_t piece = 0);
  // Sends bytes as they are, outside the cipher (the keystream does not
  // advance).
  void SendRaw(const std::string& bytes);
  void SendFrame(const xbiz::LinkFrame& frame, const xbase::Marshallable& body);
  void CloseConnection();
  void SetAnswerHeartbeat(bool answer);
  void ResumeReading();

 private:
  void Run();
  void OnAccepted(int fd);
  void OnBytes(const char* data, size_t size);
  void TakeKeyRequest();
  void CutPlainFrames();
  void WriteLocked(const std::string& bytes);

  Options options_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};

  std::mutex mu_;  // Guards everything below.
  std::condition_variable cv_;
  int conn_fd_ = -1;
  int connections_ = 0;
  int key_requests_ = 0;
  int heartbeats_ = 0;
  bool keyed_ = false;
  std::string raw_;    // Bytes before the key request was complete.
  std::string plain_;  // Decrypted bytes not yet cut.
  std::string key_request_bytes_;
  uint32_t key_version_ = 0;
  std::string session_key_;
  xbase::RefPtr<xbase::Encrypt_Impl> decryptor_;
  xbase::RefPtr<xbase::Encrypt_Impl> encryptor_;
  std::vector<PeerFrame> frames_;
};

// A proxy program run for one test on a loopback port; stopped and reaped
// at the end.
using ProxyProcess = testsupport::BackgroundProcess;

// A loopback port that completes TCP connects but never accepts or answers.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Records the socket's events and frames.
class RecordingCallback : public xbiz::ILinkSocketCallback {
 public:
  void OnConnected(int32_t code) override;
  void OnDisConnected(int32_t code) override;
  void OnReceivePacket(const xbase::Unpack& packet) override;
  void OnPacketError() override;
  void OnKeyRequestSent() override { Add("key-request-sent"); }

  // The next `count` frames make OnReceivePacket throw.
  void ThrowOnNextPackets(int count) { throw_next_ = count; }
  // From now on every frame taken counts in a backlog until Drain.
  void UseBacklog() { backlog_ = new xbiz::InboundBacklog(); }
  xbiz::InboundBacklog* inbound_backlog() override { return backlog_.get(); }
  // Every frame counted so far is handled.
  void Drain();

  bool WaitFor(const std::string& event) { return WaitCount(event, 1); }
  // Waits until `event` was recorded `count` times.
  bool WaitCount(const std::string& event, int count);
  int Count(const std::string& event);
  bool WaitPackets(size_t count);
  std::vector<std::string> Events();
  std::vector<std::string> Packets();
  int packet_errors();

 private:
  void Add(const std::string& event);

  std::atomic<int> throw_next_{0};
  xbase::RefPtr<xbiz::InboundBacklog> backlog_;
  std::mutex mu_;  // Guards the fields below.
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<std::string> packets_;
  int packet_errors_ = 0;
  std::vector<uint64_t> counted_;  // Sizes of the frames in the backlog.
};

// A service that only carries an id (stands in for the chatroom service).
class StubService : public xbiz::IService {
 public:
  explicit StubService(uint8_t service_id) : IService(service_id) {}
  bool OnRegistered() override { return true; }
  void OnUnregistered() override {}
  int32_t OnPacket(xbiz::LinkFrame&, xbase::Unpack&) override { return 0; }
  bool OnWaitablePacket(xbiz::LinkFrame&, xbase::Unpack&, std::any&) override { return false; }
};

// A room core with a thread of its own for posted tasks, services and a
// login state; everything else does nothing. Registered in the core
// registry under its room id while it lives.
class FakeCore : public xbiz::IVelCore {
 public:
  static xbase::RefPtr<FakeCore> Create(int64_t room_id, int32_t core_id);

  void Destroy() override;
  bool RegisterService(xbiz::IService* service) override;
  void UnregisterService(xbiz::IService* service) override;
  xbiz::IService* GetService(uint16_t service_id) override;
  void PostTask(xbiz::VelTask* task) override;
  void Login(xbiz::LoginContext* context) override { delete context; }
  void PostDelayedTask(xbiz::VelTask* task, int64_t) override { PostTask(task); }
  void Disconnect() override {}
  bool IsStopping() override { return false; }
  void Reset() override {}
  void DestroyLinkService() override {}
  void CreateLinkService() override {}
  int32_t GetCoreId() override { return core_id_; }
  void SetUid(const std::string&) override {}
  std::string GetUid() override { return std::string(); }
  void ClearUid() override {}
  void SetRoomId(int64_t) override {}
  int64_t GetRoomId() override { return room_id_; }
  void ResetRoomId() override {}
  std::string GetUserDirectory() override { return std::string(); }
  void SetAppDataDirectory(const std::string&) override {}
  uint16_t Send(xbiz::LinkFrame&, xbase::Marshallable&) override { return 0; }
  uint16_t SendNoted(xbiz::LinkFrame&, xbase::Marshallable&,
                     const std::function<void(uint16_t)>&) override {
    return 0;
  }
  bool PrefersCoreThreadSend() override { return false; }
  void SendWaitable(xbiz::LinkFrame&, xbase::Marshallable&, std::any, int32_t) override {}
  bool CompleteWaitable(xbiz::LinkFrame&, xbase::Unpack&) override { return false; }
  void SetLoginState(int32_t state) override { login_state_.store(state); }
  int32_t GetLoginState() override { return login_state_.load(); }
  void SetAutoRelogin(bool) override {}
  bool GetAutoRelogin() override { return false; }
  bool GetDisconnectHandled() override { return false; }
  void SetDisconnectHandled(bool) override {}
  void SetDisconnectCallback(const xbiz::AsynCallback&) override {}
  void SetResendTimeoutCallback(const xbiz::AsynCallback&) override {}
  bool SendDirect(xbiz::LinkFrame&, xbase::Marshallable&) override { return false; }
  void AddResendable(xbiz::ResendableRequest*) override {}
  void RemoveResendable(uint16_t) override {}
  void ResendAll() override {}
  void StopTimers() override {}

  // Runs `work` on the core thread and waits for it.
  void RunOnCoreThread(const std::function<void()>& work);

 private:
  FakeCore(int64_t room_id, int32_t core_id);
  ~FakeCore() override;

  const int64_t room_id_;
  const int32_t core_id_;
  std::atomic<int32_t> login_state_{xbiz::kLoginStateUnLogined};
  xbase::Lock lock_;  // Guards services_.
  std::map<uint16_t, xbiz::IService*> services_;
  std::unique_ptr<xbase::FrameworkThread> thread_;
};

}  // namespace linktest

#endif  // TESTS_BIZ_CHATROOM_CORE_LINK_TEST_SUPPORT_H_
