#ifndef BIZ_CHATROOM_CORE_LINK_SOCKET_H_
#define BIZ_CHATROOM_CORE_LINK_SOCKET_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/marshal/pack.h"
#include "base/message_loop/message_loop_proxy.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/task.h"
#include "base/threading/thread_checker.h"
#include "base/time/time.h"
#include "base/timer.h"
#include "biz/network/tinyNET_socket_wrapper.h"
#include "biz_chatroom/core/inbound_backlog.h"
#include "biz_chatroom/core/link_socket_callback.h"
#include "biz_chatroom/core/link_stream.h"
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

// Owns one room's connection to its link server: its life and its timers.
// The bytes themselves are two LinkStreams (link_stream.h), each with its
// own lock and cipher.
//
// A frame and its answer take the shortest way: a frame is encrypted and
// written on the thread that sends it (the core thread), under the output
// stream's lock, so the keystream follows the order of the bytes on the
// wire; bytes the TCP client delivers are decrypted and cut into frames on
// the kit's thread, under the input stream's lock, and go from there to the
// core. Every other
// step (connect, close, writability, the timers) runs on the link's I/O
// thread (LinkNioThread, replaced by each Connect). The kit's thread never
// takes the output lock, so the I/O thread may close the client, which
// waits for the kit's thread, while other threads send.
//
// Called by the link service: Setup once, then Connect, CloseSocket,
// Shutdown and the callback accessors from one thread at a time (the core
// thread); SendFrame from the core thread and from the threads that send
// messages, at the same time. The first frame sent after a Connect becomes the
// session-key request; the choice is made here, when the frame is sent, so
// exactly one key request opens each connection. Nothing is written before
// the kit reports the connection established: until then frames wait in the
// output buffer.
//
// Where the core thread's loop can wait on the socket as well as on its
// queue (kLoopTypeDescriptor), the core thread reads the connection itself
// (Reader): an answer then wakes the thread that handles it, and no other.
// Elsewhere the kit's thread reads it. Either way the bytes are decrypted
// and cut under the input lock.
//
// Input is trusted only as whole frames: the link counts as alive when a
// valid frame is cut, and bytes that cannot be cut into valid frames (a
// length no frame may have, a header that is not one, a frame the core
// cannot read) are a packet error that closes the link. While the core's
// inbound backlog is above its bound the socket is not read; the idle and
// heartbeat waits do not count that time against the peer.
class LinkSocket : public tinynet::TcpClientHandler, public InboundBacklog::Valve {
 public:
  LinkSocket();
  // Stops the I/O thread (waiting for it) and closes the TCP client.
  ~LinkSocket();
  LinkSocket(const LinkSocket&) = delete;
  LinkSocket& operator=(const LinkSocket&) = delete;

  // Creates both ciphers and the sender and stores the room id. Once,
  // right after construction.
  void Setup(int64_t room_id);

  // Ends the old connection (stopping its I/O thread and its TCP client),
  // starts a new I/O thread and connects there.
  void Connect(const char* host, uint16_t port);
  // Posts the closing step.
  void CloseSocket();
  // Encrypts the bytes and writes them, or keeps them for the connection;
  // dropped when there is no I/O thread.
  void Send(const uint8_t* bytes, int32_t length);
  void Send(std::string bytes);
  // Sends one frame: the first of a connection as the session-key request
  // that carries it, every later one through the sender. False when the
  // link is closed (and it is not the first frame) or the frame could not
  // be packed.
  bool SendFrame(LinkFrame& frame, const xbase::Marshallable& body);
  // Sends the session-key request carrying `frame` and `body` and claims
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

  // InboundBacklog::Valve: stops or resumes reading the connection.
  void HoldInput(bool hold) override;
  bool input_held() const { return input_held_.load(); }

 private:
  class Reader;
  class StartReadingTask;
  class WakeReaderTask;
  class CoreFlushTask;
  class ConnectSocketTask;
  class CloseSocketTask;
  class OnOnConnectSocketTask;
  class OnCloseSocketTask;
  class FlushTask;
  class ShutdownTask;
  class ArmIdleTimerTask;
  class WriteFailedTask;
  class PacketErrorTask;

  // False when there is no I/O thread with a loop; the task is destroyed.
  bool PostToIo(xbase::Task* task);
  bool HasIoThread();

  // On the sending thread; takes the output lock.
  void SendStep(std::string bytes, const std::string& session_key);
  // Under the output lock: writes what the TCP client takes; a failed
  // write closes the link.
  void Flush();
  // The queued flush of the core thread's sends.
  void CoreFlushStep();
  // Both directions start from nothing. With both locks free.
  void ResetStreams();

  // On the core thread, for the Reader: reads what the connection has and
  // takes it in; false when the connection is gone.
  bool ReadStep();
  // The connection the core thread reads, when it is still `generation`'s.
  int ReaderFd(uint64_t generation);

  // On the kit's thread (or the core thread, which then reads).
  void ReceiveStep(const uint8_t* data, int32_t length);
  // Whole valid frames came in: the link is alive.
  void NoteFramesReceived(uint64_t frames);
  // Under the input lock: input is discarded until the next connection;
  // the I/O thread closes.
  void BreakInput(const char* why);
  // Ends the hold on input and forgets the backlog, before the client
  // closes (it then waits for the kit's thread).
  void CloseValve();

  // Steps, on the I/O thread.
  void ConnectStep(const std::string& host, uint16_t port, int32_t timeout_seconds);
  void OnConnectStep(int32_t code);
  void OnCloseStep(int32_t code);
  // The connection's session-key request went out and no frame came back.
  bool KeyRequestUnanswered();
  void OnConnectTimeout();
  void CloseStep();
  void FlushStep();
  void OnWriteFailed();
  void OnPacketErrorStep();
  void ArmIdleTimer(bool send_side);
  void IdleStep();
  // The idle timers run on from their first start; each firing checks the
  // last activity and either waits out the rest or goes idle. This spares a
  // timer task per frame.
  void OnSendIdleTimer();
  void OnReceiveIdleTimer();
  void OnHeartbeatTimeout();
  // Bytes wait that the core thread has not read yet.
  bool UnreadInput();
  void StopTimers();
  void ReportDisconnected(int32_t code);

  // Packs and encrypts the session-key request; false on failure.
  bool BuildSessionKeyRequest(LinkFrame& frame, const xbase::Marshallable& body,
                              std::string* session_key, std::string* bytes);

  std::atomic<ILinkSocketCallback*> callback_{nullptr};
  // The connection's first frame (the session-key request) is sent.
  std::atomic<bool> first_frame_queued_{false};
  std::atomic<bool> closed_{false};
  std::unique_ptr<LinkSender> sender_;
  // Guards the first-frame claim and keeps the key request ahead of every
  // later frame; taken before the output lock.
  xbase::Lock send_lock_;
  // Guards io_thread_ (posting to it and replacing it). Never held while
  // a thread is stopped.
  xbase::Lock lock_;
  std::unique_ptr<LinkNioThread> io_thread_;
  // Written to under the output lock while connected_; connected, closed and
  // replaced on the I/O thread (and by Connect and the destructor) while
  // connected_ is false.
  tinynet::BizTcpClient client_;

  // Taken after send_lock_, never by the kit's thread.
  LinkOutputStream output_;
  // The kit reported the connection and no close has followed: bytes may
  // be written. Changed under the output lock.
  std::atomic<bool> connected_{false};

  // Its lock also guards backlog_ and the reader's connection below.
  LinkInputStream input_;
  // The core's backlog of this connection, from the connection's report on.
  xbase::RefPtr<InboundBacklog> backlog_;
  // The connection the core thread reads, from its report to its close.
  xbase::RefPtr<tinynet::Transport> reader_transport_;
  tinynet::tnet_fd_t reader_fd_ = tinynet::kInvalidFd;

  // Set by Setup when the core thread reads the connection; the loop it
  // reads on.
  xbase::RefPtr<Reader> reader_;
  xbase::RefPtr<xbase::MessageLoopProxy> reader_loop_;
  std::unique_ptr<uint8_t[]> read_buffer_;  // Core thread.
  // The core thread's loop, only compared with the current one: a send
  // there leaves its write to the end of the loop's queued work.
  const xbase::MessageLoop* core_loop_ = nullptr;
  // A flush of the core thread's sends is queued. Under the output lock.
  bool flush_queued_ = false;
  // Counts the connections: a reader's start that comes late is dropped.
  std::atomic<uint64_t> generation_{0};

  // Guards valve_open_ and, while it is set, the client's input hold
  // against Init and Close. Taken after the backlog's lock.
  xbase::Lock valve_lock_;
  bool valve_open_ = false;
  std::atomic<bool> input_held_{false};
  // Holds so far, and their count when the last heartbeat went out: an
  // answer may wait behind a hold.
  std::atomic<uint64_t> holds_{0};
  uint64_t holds_at_heartbeat_ = 0;  // I/O thread.

  // The timers belong to the I/O thread. The idle timers run from the first
  // send or receive of a connection; the armed flags say one is running or
  // its start is on its way, so that a send or a receive posts no task.
  xbase::Timer<LinkSocket, 0> connect_timer_;
  xbase::Timer<LinkSocket, 0> receive_idle_timer_;
  xbase::Timer<LinkSocket, 0> send_idle_timer_;
  xbase::Timer<LinkSocket, 0> heartbeat_timer_;
  std::atomic<bool> send_idle_armed_{false};
  std::atomic<bool> receive_idle_armed_{false};
  // Library-clock microseconds of the last send and receive; restart the
  // idle waits.
  std::atomic<int64_t> last_send_at_{0};
  std::atomic<int64_t> last_receive_at_{0};
  // Valid frames so far, and their count when the last heartbeat went out:
  // a frame after the heartbeat answers it.
  std::atomic<uint64_t> receives_{0};
  uint64_t receives_at_heartbeat_ = 0;  // I/O thread.
  uint64_t receives_at_connect_ = 0;    // I/O thread.
  int64_t room_id_ = 0;
  // The I/O thread of the current connection; each Connect detaches it.
  xbase::ThreadChecker io_checker_;
};

}  // namespace xbiz

#endif  // BIZ_CHATROOM_CORE_LINK_SOCKET_H_
