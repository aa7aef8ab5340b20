#ifndef BIZ_CHATROOM_CORE_LINK_SOCKET_H_
#define BIZ_CHATROOM_CORE_LINK_SOCKET_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/crypto/encrypt.h"
#include "base/marshal/pack.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/task.h"
#include "base/time/time.h"
#include "base/timer.h"
#include "biz/network/tinyNET_socket_wrapper.h"
#include "biz_chatroom/core/link_socket_callback.h"
#include "biz_chatroom/core/net_error.h"
#include "biz_chatroom/protocol/frame_header.h"

namespace xbiz {

class LinkNioThread;
class LinkSender;

// Time-outs of the link, on the library clock.
constexpr int32_t kConnectTimeoutSeconds = 30;
constexpr int32_t kReceiveIdleSeconds = 30;
constexpr int32_t kSendIdleSeconds = 180;
constexpr int32_t kHeartbeatAnswerSeconds = 15;
// Characters of the session key, each a decimal digit.
constexpr size_t kSessionKeyDigits = 16;
// Raised by a receive before anything was sent on the connection.
constexpr int32_t kReceiveBeforeSendCode = 5004;

// Owns one room's connection to its link server. Every step runs on the
// link's I/O thread (LinkNioThread, replaced by each Connect); the public
// calls only post work there. The TCP client's handler calls arrive on the
// kit's thread and only post.
//
// Called by the link service: Setup once, then Connect, SendFrame,
// CloseSocket, Shutdown and the callback accessors from one thread at a time
// (the core thread). The first frame queued after a Connect becomes the
// session-key request; the choice is made here, when the frame is queued,
// so exactly one key request opens each connection. Nothing is written
// before the kit reports the connection established.
class LinkSocket : public tinynet::TcpClientHandler {
 public:
  LinkSocket();
  // Stops the I/O thread (waiting for it) and closes the TCP client.
  ~LinkSocket();
  LinkSocket(const LinkSocket&) = delete;
  LinkSocket& operator=(const LinkSocket&) = delete;

  // Creates both ciphers and the sender and stores the room id. Once,
  // right after construction.
  void Setup(int64_t room_id);

  // Starts a new I/O thread (stopping the old one) and connects there.
  void Connect(const char* host, uint16_t port);
  // Posts the closing step.
  void CloseSocket();
  // Queues bytes for the I/O thread; dropped when there is no I/O thread.
  void Send(const uint8_t* bytes, int32_t length);
  void Send(std::string bytes);
  // Queues one frame: the first of a connection as the session-key request
  // that carries it, every later one through the sender. False when the
  // link is closed (and it is not the first frame) or the frame could not
  // be packed.
  bool SendFrame(LinkFrame& frame, const xbase::Marshallable& body);
  // Queues the session-key request carrying `frame` and `body` and claims
  // the first frame of the connection. False when no server key could
  // encrypt it.
  bool SendSessionKey(LinkFrame& frame, const xbase::Marshallable& body);
  // Marks the link closed and disarms the four timers.
  void Shutdown();

  void SetCallback(ILinkSocketCallback* callback) { callback_.store(callback); }
  void ClearCallback() { callback_.store(nullptr); }
  ILinkSocketCallback* GetCallback() const { return callback_.load(); }

  // A frame has been queued on this connection: the next is encrypted.
  bool encrypted() const { return first_frame_queued_.load(); }
  bool closed() const { return closed_.load(); }
  int64_t room_id() const { return room_id_; }
  LinkSender* sender() const { return sender_.get(); }

  // The process-wide count of consecutive connect time-outs.
  static int32_t ConsecutiveConnectTimeouts();

  // tinynet::TcpClientHandler, on the kit's thread.
  void OnClose(int32_t code) override;
  void OnConnect(int32_t code) override;
  void OnReceive(int32_t reserved, const uint8_t* data, int32_t length) override;
  void FlushOutput() override;
  // The kit can take bytes again: the pending output is flushed.
  void OnWritable() override;

 private:
  class ConnectSocketTask;
  class CloseSocketTask;
  class OnOnConnectSocketTask;
  class OnCloseSocketTask;
  class SendPacketTask;
  class ReceivePacketTask;
  class FlushTask;
  class ShutdownTask;

  // False when there is no I/O thread with a loop; the task is destroyed.
  bool PostToIo(xbase::Task* task);

  // Steps, on the I/O thread.
  void ConnectStep(const std::string& host, uint16_t port, int32_t timeout_seconds);
  void OnConnectStep(int32_t code);
  void OnCloseStep(int32_t code);
  void OnConnectTimeout();
  void CloseStep();
  void SendStep(std::string bytes, const std::string& session_key);
  void Flush();
  void ClearOutput();
  void ReceiveStep(std::string* bytes);
  void CutFrames();
  void IdleStep();
  // The idle timers run on from their first start; each firing checks the
  // last activity and either waits out the rest or goes idle. This spares a
  // timer task per frame.
  void OnSendIdleTimer();
  void OnReceiveIdleTimer();
  void OnHeartbeatTimeout();
  void StopTimers();
  void ReportDisconnected(int32_t code);

  // Packs and encrypts the session-key request; false on failure.
  bool BuildSessionKeyRequest(LinkFrame& frame, const xbase::Marshallable& body,
                              std::string* session_key, std::string* bytes);
  void MarkKeyRequestSentOnCore();

  std::atomic<ILinkSocketCallback*> callback_{nullptr};
  xbase::RefPtr<xbase::Encrypt_Impl> decryptor_;  // I/O thread.
  xbase::RefPtr<xbase::Encrypt_Impl> encryptor_;  // I/O thread.
  // Set by the send step of the first packet: later output is encrypted
  // and input is accepted. I/O thread.
  bool output_encrypted_ = false;
  // The connection's first frame (the session-key request) is queued.
  std::atomic<bool> first_frame_queued_{false};
  std::atomic<bool> closed_{false};
  bool connected_ = false;  // I/O thread.
  std::unique_ptr<LinkSender> sender_;
  // Guards the first-frame claim and keeps the key request ahead of every
  // later frame in the queue; taken before lock_.
  xbase::Lock send_lock_;
  // Guards io_thread_ (posting to it and replacing it). Never held while
  // a thread is stopped.
  xbase::Lock lock_;
  std::unique_ptr<LinkNioThread> io_thread_;
  tinynet::BizTcpClient client_;  // I/O thread (and the destructor).
  std::string input_buffer_;      // I/O thread.
  // Bytes from output_offset_ on are not yet accepted by the TCP client.
  std::string output_buffer_;  // I/O thread.
  size_t output_offset_ = 0;   // I/O thread.
  xbase::Timer<LinkSocket, 0> connect_timer_;
  xbase::Timer<LinkSocket, 0> receive_idle_timer_;
  xbase::Timer<LinkSocket, 0> send_idle_timer_;
  xbase::Timer<LinkSocket, 0> heartbeat_timer_;
  xbase::MonotonicTime last_send_at_;     // I/O thread; restarts the send idle wait.
  xbase::MonotonicTime last_receive_at_;  // I/O thread; restarts the receive idle wait.
  int64_t room_id_ = 0;
};

}  // namespace xbiz

#endif  // BIZ_CHATROOM_CORE_LINK_SOCKET_H_
