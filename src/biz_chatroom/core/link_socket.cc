#include "biz_chatroom/core/link_socket.h"

#include <exception>
#include <utility>

#include "base/log/log.h"
#include "base/marshal/nexception.h"
#include "base/message_loop/message_loop.h"
#include "base/message_loop/message_loop_proxy.h"
#include "base/threading/thread_checker.h"
#include "biz_chatroom/core/core_registry.h"
#include "biz_chatroom/core/ivel_core.h"
#include "biz_chatroom/core/link_nio_thread.h"
#include "biz_chatroom/core/link_sender.h"
#include "biz_chatroom/core/rsa_config.h"
#include "biz_chatroom/protocol/link_packer.h"
#include "biz_chatroom/protocol/link_records.h"
#include "biz_chatroom/protocol/protocol_ids.h"

namespace xbiz {

namespace {

// Consecutive connect time-outs of every link socket in the process.
std::atomic<int32_t> g_consecutive_connect_timeouts{0};
// Every this many consecutive time-outs the count starts again.
constexpr int32_t kConnectTimeoutRound = 3;

// One read of the core thread takes at most this much; a full read is
// followed by another, up to kReadsPerInput, before the loop's next task.
constexpr size_t kReadBufferBytes = 64 * 1024;
constexpr int kReadsPerInput = 4;

// Random bytes above this would make some digits likelier than others.
constexpr uint8_t kUnbiasedDigitLimit = 250;

// 16 decimal digits from the library's secure generator; empty when the
// generator cannot deliver.
std::string MakeSessionKey() {
  std::string key;
  while (key.size() < kSessionKeyDigits) {
    uint8_t bytes[32];
    if (!xbase::RandomBytes(bytes, sizeof(bytes))) return std::string();
    for (uint8_t b : bytes) {
      if (b >= kUnbiasedDigitLimit || key.size() == kSessionKeyDigits) continue;
      key.push_back(static_cast<char>('0' + b % 10));
    }
  }
  return key;
}

}  // namespace

// ---------------------------------------------------------------------------
// The core thread's reading of the connection. The loop holds the reader;
// the socket detaches it when it goes, so a late call finds nothing.

class LinkSocket::Reader : public xbase::MessagePump::DescriptorWatcher {
 public:
  explicit Reader(LinkSocket* socket) : socket_(socket) {}

  void Detach() {
    xbase::AutoLock guard(lock_);
    socket_ = nullptr;
  }

  // On the core thread: watches the connection of `generation` if it is
  // still the socket's.
  void Start(uint64_t generation) {
    xbase::AutoLock guard(lock_);
    if (socket_ != nullptr) VEL_DCHECK_ON_LOOP(socket_->core_loop_);
    xbase::MessageLoop* loop = xbase::MessageLoop::Current();
    if (socket_ == nullptr || loop == nullptr) return;
    const int fd = socket_->ReaderFd(generation);
    if (fd < 0) return;
    generation_ = generation;
    fd_ = fd;
    loop->WatchDescriptor(fd, this);
  }

  bool WantsInput() override {
    xbase::AutoLock guard(lock_);
    return socket_ != nullptr && !socket_->input_held();
  }

  void Flush() {
    xbase::AutoLock guard(lock_);
    if (socket_ != nullptr) socket_->CoreFlushStep();
  }

  void OnInput() override {
    bool keep = false;
    {
      xbase::AutoLock guard(lock_);
      // A watch of an earlier connection (its number may be another's by
      // now) ends without a read.
      keep = socket_ != nullptr && socket_->ReaderFd(generation_) == fd_ && socket_->ReadStep();
    }
    if (keep) return;
    xbase::MessageLoop* loop = xbase::MessageLoop::Current();
    if (loop != nullptr) loop->StopWatchingDescriptor(this);
  }

 private:
  ~Reader() override = default;

  xbase::Lock lock_;  // Guards socket_ against the socket's destructor.
  LinkSocket* socket_;
  uint64_t generation_ = 0;  // Core thread.
  int fd_ = -1;              // Core thread.
};

class LinkSocket::StartReadingTask : public xbase::Task {
 public:
  StartReadingTask(xbase::RefPtr<Reader> reader, uint64_t generation)
      : reader_(std::move(reader)), generation_(generation) {}
  void Run() override { reader_->Start(generation_); }

 private:
  xbase::RefPtr<Reader> reader_;
  uint64_t generation_;
};

class LinkSocket::CoreFlushTask : public xbase::Task {
 public:
  explicit CoreFlushTask(xbase::RefPtr<Reader> reader) : reader_(std::move(reader)) {}
  void Run() override { reader_->Flush(); }

 private:
  xbase::RefPtr<Reader> reader_;
};

// Input is resumed: the core loop's next wait includes the socket again.
class LinkSocket::WakeReaderTask : public xbase::Task {
 public:
  void Run() override {}
};

// ---------------------------------------------------------------------------
// Tasks posted to the I/O thread. Each holds the socket as a raw pointer:
// the socket outlives its I/O thread, whose queue is destroyed first.

class LinkSocket::ConnectSocketTask : public xbase::Task {
 public:
  ConnectSocketTask(LinkSocket* socket, std::string host, uint16_t port, int32_t timeout)
      : socket_(socket), host_(std::move(host)), port_(port), timeout_(timeout) {}
  void Run() override { socket_->ConnectStep(host_, port_, timeout_); }

 private:
  LinkSocket* socket_;
  std::string host_;
  uint16_t port_;
  int32_t timeout_;
};

class LinkSocket::CloseSocketTask : public xbase::Task {
 public:
  explicit CloseSocketTask(LinkSocket* socket) : socket_(socket) {}
  void Run() override { socket_->CloseStep(); }

 private:
  LinkSocket* socket_;
};

class LinkSocket::OnOnConnectSocketTask : public xbase::Task {
 public:
  OnOnConnectSocketTask(LinkSocket* socket, int32_t code) : socket_(socket), code_(code) {}
  void Run() override { socket_->OnConnectStep(code_); }

 private:
  LinkSocket* socket_;
  int32_t code_;
};

class LinkSocket::OnCloseSocketTask : public xbase::Task {
 public:
  OnCloseSocketTask(LinkSocket* socket, int32_t code) : socket_(socket), code_(code) {}
  void Run() override { socket_->OnCloseStep(code_); }

 private:
  LinkSocket* socket_;
  int32_t code_;
};

class LinkSocket::FlushTask : public xbase::Task {
 public:
  explicit FlushTask(LinkSocket* socket) : socket_(socket) {}
  void Run() override { socket_->FlushStep(); }

 private:
  LinkSocket* socket_;
};

class LinkSocket::ShutdownTask : public xbase::Task {
 public:
  explicit ShutdownTask(LinkSocket* socket) : socket_(socket) {}
  void Run() override { socket_->StopTimers(); }

 private:
  LinkSocket* socket_;
};

class LinkSocket::ArmIdleTimerTask : public xbase::Task {
 public:
  ArmIdleTimerTask(LinkSocket* socket, bool send_side) : socket_(socket), send_side_(send_side) {}
  void Run() override { socket_->ArmIdleTimer(send_side_); }

 private:
  LinkSocket* socket_;
  bool send_side_;
};

class LinkSocket::WriteFailedTask : public xbase::Task {
 public:
  explicit WriteFailedTask(LinkSocket* socket) : socket_(socket) {}
  void Run() override { socket_->OnWriteFailed(); }

 private:
  LinkSocket* socket_;
};

class LinkSocket::PacketErrorTask : public xbase::Task {
 public:
  explicit PacketErrorTask(LinkSocket* socket) : socket_(socket) {}
  void Run() override { socket_->OnPacketErrorStep(); }

 private:
  LinkSocket* socket_;
};

// ---------------------------------------------------------------------------

LinkSocket::LinkSocket() { client_.set_handler(this); }

LinkSocket::~LinkSocket() {
  if (reader_) {
    reader_->Detach();
    if (reader_loop_->RunsOnCurrentThread()) {
      xbase::MessageLoop::Current()->StopWatchingDescriptor(reader_.get());
    }
  }
  std::unique_ptr<LinkNioThread> thread;
  {
    xbase::AutoLock guard(lock_);
    thread = std::move(io_thread_);
  }
  // Its queued tasks are destroyed unrun; its timer tasks let go of ours.
  thread.reset();
  {
    xbase::AutoLock guard(output_.lock());
    connected_.store(false);
  }
  CloseValve();
  client_.set_handler(nullptr);
  client_.Close();
}

void LinkSocket::Setup(int64_t room_id) {
  room_id_ = room_id;
  input_.Setup();
  output_.Setup();
  sender_.reset(new LinkSender(this));
  xbase::MessageLoop* loop = xbase::MessageLoop::Current();
  if (loop != nullptr && loop->type() == xbase::kLoopTypeDescriptor) {
    reader_ = new Reader(this);
    reader_loop_ = loop->proxy();
    core_loop_ = loop;
    read_buffer_.reset(new uint8_t[kReadBufferBytes]);
    client_.set_owner_reads(true);
  }
}

int32_t LinkSocket::ConsecutiveConnectTimeouts() {
  return g_consecutive_connect_timeouts.load();
}

bool LinkSocket::HasIoThread() {
  xbase::AutoLock guard(lock_);
  return io_thread_ != nullptr;
}

bool LinkSocket::PostToIo(xbase::Task* task) {
  xbase::RefPtr<xbase::MessageLoopProxy> proxy;
  {
    xbase::AutoLock guard(lock_);
    if (io_thread_) proxy = io_thread_->loop_proxy();
  }
  // Without a loop the closure, and with it the task, is destroyed.
  xbase::Closure closure = xbase::TaskClosureAdapter::MakeClosure(task);
  if (!proxy) return false;
  return proxy->PostTask(closure);
}

void LinkSocket::Connect(const char* host, uint16_t port) {
  std::unique_ptr<LinkNioThread> old_thread;
  {
    xbase::AutoLock guard(lock_);
    old_thread = std::move(io_thread_);
  }
  // Stopped outside both locks: its last steps may still post, or call
  // into the core, which may send.
  old_thread.reset();
  generation_.fetch_add(1);
  if (reader_ && reader_loop_->RunsOnCurrentThread()) {
    xbase::MessageLoop::Current()->StopWatchingDescriptor(reader_.get());
  }
  // The old connection ends here, its kit thread with it, so none of its
  // bytes can reach the new connection's streams; frames sent from now on
  // wait for the new one. Messages may be sent from other threads: none
  // writes to the client once connected_ is false.
  {
    xbase::AutoLock guard(output_.lock());
    connected_.store(false);
  }
  CloseValve();
  client_.Close();
  client_.set_handler(this);
  ResetStreams();
  // The new I/O thread's first step binds the check anew.
  io_checker_.DetachFromThread();
  // The old thread's timers went with it.
  send_idle_armed_.store(false);
  receive_idle_armed_.store(false);

  const std::string host_text = host != nullptr ? host : "";
  XLOG(xbase::kLogProgress, "Connect Host : %s:%d", host_text.c_str(), port);

  xbase::RefPtr<IVelCore> core = CoreRegistry::Find(room_id_);
  if (!core) {
    XLOG(xbase::kLogError, "LinkSocket::Connect, no core for room(%lld)",
         static_cast<long long>(room_id_));
    return;
  }
  std::unique_ptr<LinkNioThread> thread(new LinkNioThread(core->GetCoreId()));
  core.reset();
  if (!thread->StartWithLoop(xbase::kLoopTypeDefault)) {
    XLOG(xbase::kLogError, "LinkSocket::Connect, I/O thread did not start, room(%lld)",
         static_cast<long long>(room_id_));
    return;
  }

  // The flags are cleared with the new thread in place, in one step under
  // send_lock_, so that the next frame queued opens the new connection and
  // no closing step of the old thread can mark it closed.
  xbase::AutoLock send_guard(send_lock_);
  first_frame_queued_.store(false);
  closed_.store(false);
  {
    xbase::AutoLock guard(lock_);
    io_thread_ = std::move(thread);
  }
  PostToIo(new ConnectSocketTask(this, host_text, port, kConnectTimeoutSeconds));
}

void LinkSocket::CloseSocket() { PostToIo(new CloseSocketTask(this)); }

void LinkSocket::Send(const uint8_t* bytes, int32_t length) {
  if (bytes == nullptr || length <= 0) return;
  Send(std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)));
}

void LinkSocket::Send(std::string bytes) {
  if (bytes.empty() || !HasIoThread()) return;
  SendStep(std::move(bytes), std::string());
}

bool LinkSocket::SendFrame(LinkFrame& frame, const xbase::Marshallable& body) {
  {
    xbase::AutoLock guard(send_lock_);
    if (first_frame_queued_.load()) {
      if (closed_.load()) return false;
      return sender_->Send(frame, body);
    }
  }
  return SendSessionKey(frame, body);
}

bool LinkSocket::SendSessionKey(LinkFrame& frame, const xbase::Marshallable& body) {
  {
    xbase::AutoLock guard(send_lock_);
    if (first_frame_queued_.exchange(true)) {
      // Another frame already opened this connection: this one follows it.
      if (closed_.load()) return false;
      return sender_->Send(frame, body);
    }
    std::string session_key;
    std::string bytes;
    if (!BuildSessionKeyRequest(frame, body, &session_key, &bytes)) return false;
    if (HasIoThread()) SendStep(std::move(bytes), session_key);
  }
  ILinkSocketCallback* callback = callback_.load();
  if (callback != nullptr) callback->OnKeyRequestSent();
  return true;
}

bool LinkSocket::BuildSessionKeyRequest(LinkFrame& frame, const xbase::Marshallable& body,
                                        std::string* session_key, std::string* bytes) {
  std::string key = MakeSessionKey();
  if (key.empty()) {
    XLOG(xbase::kLogError, "LinkSocket, no random source for the session key");
    return false;
  }
  std::string plain;
  try {
    xbase::Buffer key_buffer;
    xbase::Pack key_pack(key_buffer);
    key_pack.push_varstr(key);
    LinkPacker first;
    PackFrame(frame, body, &first);
    plain.assign(key_pack.data(), key_pack.size());
    plain.append(first.data(), first.size());
  } catch (const std::exception& e) {
    XLOG(xbase::kLogError, "LinkSocket, session key request not packed: %s", e.what());
    return false;
  }

  std::string module;
  int32_t version = 0;
  SelectServerKey(&module, &version);
  std::string cipher;
  if (!RsaEncrypt(module, plain, &cipher) || cipher.empty()) {
    XLOG(xbase::kLogError, "LinkSocket, session key request not encrypted (version %d)", version);
    return false;
  }

  GetSessionKeyReqeust request;
  request.key_version = static_cast<uint32_t>(version);
  request.encrypted = std::move(cipher);
  LinkFrame key_frame(kServiceIdLink, link_cid::kSessionKey, 0, 0);
  key_frame.res = kFrameResultOk;
  XLOG(xbase::kLogProgress, "Send Packet : SID %d CID %d SER %d", key_frame.sid, key_frame.cid,
       key_frame.ser);
  if (!LinkSender::PackForLink(key_frame, request, bytes)) return false;
  session_key->swap(key);
  return true;
}

void LinkSocket::Shutdown() {
  closed_.store(true);
  // The timers belong to the I/O thread: they are disarmed there.
  PostToIo(new ShutdownTask(this));
}

// --- output side: the sending thread, under the output lock -----------------

void LinkSocket::SendStep(std::string bytes, const std::string& session_key) {
  xbase::AutoLock guard(output_.lock());
  if (closed_.load()) return;
  // The idle wait counts from now; a running timer checks this when it fires.
  last_send_at_.store(xbase::MonotonicTime::Now().InMicroseconds());
  if (!send_idle_armed_.exchange(true)) PostToIo(new ArmIdleTimerTask(this, true));
  if (!session_key.empty()) {
    // The key request goes out in clear; everything after it is encrypted
    // and decrypted with its key, one keystream per direction.
    {
      xbase::AutoLock input_guard(input_.lock());
      input_.SetKey(session_key);
    }
    output_.Open(session_key, bytes);
  } else if (!output_.Append(std::move(bytes))) {
    return;
  }
  if (core_loop_ != nullptr && xbase::MessageLoop::Current() == core_loop_) {
    // Frames the core thread sends in one turn of its loop go out in one
    // write, after the work queued with them.
    if (!flush_queued_) {
      flush_queued_ = true;
      reader_loop_->PostTask(xbase::TaskClosureAdapter::MakeClosure(new CoreFlushTask(reader_)));
    }
    return;
  }
  Flush();
}

void LinkSocket::CoreFlushStep() {
  VEL_DCHECK_ON_LOOP(core_loop_);
  xbase::AutoLock guard(output_.lock());
  flush_queued_ = false;
  Flush();
}

void LinkSocket::Flush() {
  output_.lock().AssertAcquired();
  if (!connected_.load()) return;
  int error = 0;
  if (output_.WriteTo(client_, &error) != LinkOutputStream::Write::kFailed) return;
  XLOG(xbase::kLogError, "[xbiz::WouldBlock] err_code:%d", error);
  // Closed at once for senders; the close itself and its report are the
  // I/O thread's.
  closed_.store(true);
  connected_.store(false);
  output_.Clear();
  PostToIo(new WriteFailedTask(this));
}

void LinkSocket::ResetStreams() {
  {
    xbase::AutoLock guard(output_.lock());
    connected_.store(false);
    output_.Reset();
  }
  xbase::AutoLock guard(input_.lock());
  input_.Reset();
}

void LinkSocket::CloseValve() {
  xbase::RefPtr<InboundBacklog> backlog;
  // Let go of before the client closes: the client's is then the last
  // reference, and its close waits for the kit's thread.
  xbase::RefPtr<tinynet::Transport> transport;
  {
    xbase::AutoLock guard(input_.lock());
    backlog.swap(backlog_);
    transport.swap(reader_transport_);
    reader_fd_ = tinynet::kInvalidFd;
  }
  transport.reset();
  {
    xbase::AutoLock guard(valve_lock_);
    valve_open_ = false;
    input_held_.store(false);
  }
  // No hold or release of the backlog's reaches the client after this.
  if (backlog) backlog->Detach(this);
}

void LinkSocket::HoldInput(bool hold) {
  xbase::AutoLock guard(valve_lock_);
  if (!valve_open_ || input_held_.load() == hold) return;
  if (hold) {
    holds_.fetch_add(1);
  } else {
    // The receive wait starts again: the time the socket was not read
    // does not count against the peer.
    last_receive_at_.store(xbase::MonotonicTime::Now().InMicroseconds());
  }
  input_held_.store(hold);
  if (reader_) {
    // Held, the core loop leaves the socket out of its next wait; resumed,
    // the loop is woken to include it again.
    if (!hold) reader_loop_->PostTask(xbase::TaskClosureAdapter::MakeClosure(new WakeReaderTask()));
  } else {
    client_.HoldInput(hold);
  }
  XLOG(xbase::kLogTrace, "LinkSocket, input %s, room(%lld)", hold ? "held" : "resumed",
       static_cast<long long>(room_id_));
}

// --- kit thread -------------------------------------------------------------

void LinkSocket::OnClose(int32_t code) { PostToIo(new OnCloseSocketTask(this, code)); }

void LinkSocket::OnConnect(int32_t code) { PostToIo(new OnOnConnectSocketTask(this, code)); }

void LinkSocket::OnReceive(int32_t reserved, const uint8_t* data, int32_t length) {
  if (data == nullptr || length <= 0) return;
  // A receive before the first send raises; the bytes are dropped and the
  // thread goes on.
  try {
    ReceiveStep(data, length);
  } catch (const xbase::NException& e) {
    XLOG(xbase::kLogError, "errcode: %d, error msg: %s", e.code(), e.what());
  } catch (const std::exception& e) {
    XLOG(xbase::kLogError, "errcode: %d, error msg: %s", 1, e.what());
  }
}

int LinkSocket::ReaderFd(uint64_t generation) {
  if (generation != generation_.load()) return -1;
  xbase::AutoLock guard(input_.lock());
  return reader_transport_ ? reader_fd_ : -1;
}

bool LinkSocket::ReadStep() {
  VEL_DCHECK_ON_LOOP(core_loop_);
  for (int turn = 0; turn < kReadsPerInput; ++turn) {
    long got;
    {
      // The close takes this lock before the client's: the transport is
      // not dropped while it is read.
      xbase::AutoLock guard(input_.lock());
      if (!reader_transport_) return false;
      got = tinynet::tnet_transport_receive(reader_transport_.get(), reader_fd_, read_buffer_.get(),
                                            kReadBufferBytes);
    }
    if (got < 0) return false;
    if (got == 0) return true;
    OnReceive(0, read_buffer_.get(), static_cast<int32_t>(got));
    // A short read took all there was; held input waits.
    if (static_cast<size_t>(got) < kReadBufferBytes || input_held_.load()) return true;
  }
  return true;
}

void LinkSocket::ReceiveStep(const uint8_t* data, int32_t length) {
  if (closed_.load()) return;  // Arrived as the link was closed.
  xbase::RefPtr<InboundBacklog> backlog;
  {
    xbase::AutoLock guard(input_.lock());
    if (input_.broken()) return;  // The link is being closed.
    if (!input_.keyed()) {
      XLOG(xbase::kLogError, "Receive Message While Not Encrypted");
      throw xbase::NException("Receive Message While Not Encrypted", kReceiveBeforeSendCode);
    }
    const LinkInputStream::Taken taken =
        input_.Take(data, static_cast<size_t>(length), callback_.load());
    if (taken.status == LinkInputStream::Status::kDecryptFailed) return;
    if (taken.frames != 0) NoteFramesReceived(taken.frames);
    if (taken.status == LinkInputStream::Status::kBroken) {
      BreakInput(taken.why);
      return;
    }
    backlog = backlog_;
  }
  // Once per block: the frames of one read are handed over before the
  // socket is held.
  if (backlog) backlog->HoldIfFull();
}

void LinkSocket::NoteFramesReceived(uint64_t frames) {
  receives_.fetch_add(frames);
  last_receive_at_.store(xbase::MonotonicTime::Now().InMicroseconds());
  if (!receive_idle_armed_.exchange(true)) PostToIo(new ArmIdleTimerTask(this, false));
}

void LinkSocket::BreakInput(const char* why) {
  XLOG(xbase::kLogError, "LinkSocket, packet error: %s, room(%lld)", why,
       static_cast<long long>(room_id_));
  input_.Break();
  ILinkSocketCallback* callback = callback_.load();
  if (callback != nullptr) callback->OnPacketError();
  PostToIo(new PacketErrorTask(this));
}

void LinkSocket::FlushOutput() { PostToIo(new FlushTask(this)); }

void LinkSocket::OnWritable() { PostToIo(new FlushTask(this)); }

// --- I/O thread -------------------------------------------------------------

void LinkSocket::ConnectStep(const std::string& host, uint16_t port, int32_t timeout_seconds) {
  VEL_DCHECK_CALLED_ON(io_checker_);
  // Connect ended the earlier connection and reset both streams; client_
  // is this thread's until the connection is reported.
  client_.SetProxy();
  connect_timer_.Start(xbase::Duration::FromSeconds(timeout_seconds), this,
                       &LinkSocket::OnConnectTimeout);
  if (client_.Init(host.c_str(), port)) return;

  XLOG(xbase::kLogProgress, "Connect Error");
  xbase::RefPtr<IVelCore> core = CoreRegistry::Find(room_id_);
  if (core && core->GetService(kServiceIdChatRoom) != nullptr) {
    // The chatroom service drops the address when it hears the result;
    // dropping it here as well would skip the next address untried.
    g_consecutive_connect_timeouts.store(0);
  }
  PostToIo(new OnCloseSocketTask(this, kConnectFaild));
}

void LinkSocket::OnConnectStep(int32_t code) {
  VEL_DCHECK_CALLED_ON(io_checker_);
  XLOG(xbase::kLogError, "LinkSocket::OnConnect, error code: %d, Room(%lld)", code,
       static_cast<long long>(room_id_));
  if (closed_.load()) {
    // The attempt already ended (time-out or close): a late report.
    XLOG(xbase::kLogWarning, "LinkSocket::OnConnect, ignored after close, Room(%lld)",
         static_cast<long long>(room_id_));
    return;
  }
  size_t input = 0;
  ILinkSocketCallback* callback = callback_.load();
  xbase::RefPtr<InboundBacklog> backlog = callback != nullptr ? callback->inbound_backlog() : nullptr;
  {
    xbase::AutoLock guard(input_.lock());
    input = input_.Restart();
    backlog_ = backlog;
    if (reader_) {
      reader_transport_ = client_.transport();
      reader_fd_ = client_.fd();
    }
  }
  {
    xbase::AutoLock guard(valve_lock_);
    valve_open_ = true;
  }
  if (backlog) backlog->Attach(this);
  size_t pending = 0;
  {
    xbase::AutoLock guard(output_.lock());
    // Output sent before the connection waits for it.
    pending = output_.pending();
    connected_.store(true);
  }
  if (input != 0 || pending != 0) {
    XLOG(xbase::kLogWarning, "On Connected, In/Out Buffer Not Empty %ld-%ld",
         static_cast<long>(input), static_cast<long>(pending));
  }
  connect_timer_.Stop();
  receives_at_connect_ = receives_.load();
  // Nothing comes in before the key request goes out, below.
  if (reader_) {
    reader_loop_->PostTask(
        xbase::TaskClosureAdapter::MakeClosure(new StartReadingTask(reader_, generation_.load())));
  }
  // Without the output lock: the callback may send.
  if (callback != nullptr) callback->OnConnected(code);
  FlushStep();
}

void LinkSocket::OnCloseStep(int32_t code) {
  VEL_DCHECK_CALLED_ON(io_checker_);
  XLOG(xbase::kLogError,
       "LinkSocket::OnClose, socket closed, error code: %d, connected_: %d, room(%lld)", code,
       connected_.load() ? 1 : 0, static_cast<long long>(room_id_));
  connect_timer_.Stop();
  const bool connected = connected_.load();
  if (closed_.load() && !connected) {
    // Closed on purpose or already reported: the link's end is told once.
    CloseStep();
    return;
  }
  if (connected && KeyRequestUnanswered()) {
    // A server that cannot read the session key closes without a word; the
    // usual reason is a key in the enter request that is not this server's.
    XLOG(xbase::kLogError,
         "LinkSocket, the server closed the link right after the session-key request, "
         "room(%lld): most likely it cannot decrypt the request with its private key; check "
         "that the server key in the enter request (fields 104 and 105) is this server's",
         static_cast<long long>(room_id_));
  }
  ILinkSocketCallback* callback = callback_.load();
  if (callback != nullptr) {
    callback->OnDisConnected(connected ? kNetError : kConnectFaild);
    XLOG(xbase::kLogNotice, "LinkSocket::OnClose, Raise Callback");
  } else {
    XLOG(xbase::kLogError, "No Callabck For LinkSocket");
  }
  CloseStep();
}

bool LinkSocket::KeyRequestUnanswered() {
  VEL_DCHECK_CALLED_ON(io_checker_);
  bool keyed;
  {
    xbase::AutoLock guard(input_.lock());
    keyed = input_.keyed();
  }
  return keyed && receives_.load() == receives_at_connect_;
}

void LinkSocket::OnConnectTimeout() {
  VEL_DCHECK_CALLED_ON(io_checker_);
  xbase::RefPtr<IVelCore> core = CoreRegistry::Find(room_id_);
  if (core && core->GetService(kServiceIdChatRoom) != nullptr) {
    int32_t count = g_consecutive_connect_timeouts.fetch_add(1) + 1;
    if (count % kConnectTimeoutRound == 0) {
      // The chatroom service drops one address per failed attempt; a drop
      // here as well would skip an address untried.
      g_consecutive_connect_timeouts.store(0);
    }
  }
  core.reset();
  XLOG(xbase::kLogNotice, "LinkSocket::OnConnectTimeout, connected_: %d",
       connected_.load() ? 1 : 0);
  ILinkSocketCallback* callback = callback_.load();
  if (callback != nullptr) callback->OnDisConnected(kConnectTimeout);
  // Closed at once, so that a connection reported late is not taken up.
  CloseStep();
}

void LinkSocket::CloseStep() {
  VEL_DCHECK_CALLED_ON(io_checker_);
  {
    xbase::AutoLock guard(output_.lock());
    closed_.store(true);
    connected_.store(false);
    output_.Reset();
  }
  receive_idle_timer_.Stop();
  send_idle_timer_.Stop();
  heartbeat_timer_.Stop();
  send_idle_armed_.store(false);
  receive_idle_armed_.store(false);
  // Nothing writes once connected_ is false, and nothing holds input once
  // the valve is closed; closing waits for the kit's thread, which takes
  // only the input lock and the backlog's.
  CloseValve();
  client_.Close();
  client_.set_handler(nullptr);
  int logined = 0;
  xbase::RefPtr<IVelCore> core = CoreRegistry::Find(room_id_);
  if (core && core->GetLoginState() == kLoginStateLogined) logined = 1;
  XLOG(xbase::kLogProgress, "Info: Close Socket While Logined %d", logined);
}

void LinkSocket::FlushStep() {
  VEL_DCHECK_CALLED_ON(io_checker_);
  xbase::AutoLock guard(output_.lock());
  Flush();
}

void LinkSocket::OnWriteFailed() {
  VEL_DCHECK_CALLED_ON(io_checker_);
  CloseStep();
  ILinkSocketCallback* callback = callback_.load();
  if (callback != nullptr) callback->OnDisConnected(kNetError);
}

void LinkSocket::OnPacketErrorStep() {
  VEL_DCHECK_CALLED_ON(io_checker_);
  // Closed already (on purpose or by the peer): its end was told.
  if (closed_.load()) return;
  CloseStep();
  ILinkSocketCallback* callback = callback_.load();
  if (callback != nullptr) callback->OnDisConnected(kPacketError);
}

void LinkSocket::ArmIdleTimer(bool send_side) {
  VEL_DCHECK_CALLED_ON(io_checker_);
  if (closed_.load()) {
    (send_side ? send_idle_armed_ : receive_idle_armed_).store(false);
    return;
  }
  if (send_side) {
    send_idle_timer_.Start(xbase::Duration::FromSeconds(kSendIdleSeconds), this,
                           &LinkSocket::OnSendIdleTimer);
  } else {
    receive_idle_timer_.Start(xbase::Duration::FromSeconds(kReceiveIdleSeconds), this,
                              &LinkSocket::OnReceiveIdleTimer);
  }
}

void LinkSocket::OnSendIdleTimer() {
  VEL_DCHECK_CALLED_ON(io_checker_);
  const xbase::Duration left =
      xbase::MonotonicTime::FromMicroseconds(last_send_at_.load()) +
      xbase::Duration::FromSeconds(kSendIdleSeconds) - xbase::MonotonicTime::Now();
  if (left.InMicroseconds() > 0) {
    send_idle_timer_.Start(left, this, &LinkSocket::OnSendIdleTimer);
    return;
  }
  IdleStep();
}

bool LinkSocket::UnreadInput() {
  xbase::AutoLock guard(input_.lock());
  return reader_transport_ && tinynet::tnet_transport_has_unread_input(reader_transport_.get(), reader_fd_);
}

void LinkSocket::OnReceiveIdleTimer() {
  VEL_DCHECK_CALLED_ON(io_checker_);
  const xbase::Duration left =
      xbase::MonotonicTime::FromMicroseconds(last_receive_at_.load()) +
      xbase::Duration::FromSeconds(kReceiveIdleSeconds) - xbase::MonotonicTime::Now();
  if (left.InMicroseconds() > 0) {
    receive_idle_timer_.Start(left, this, &LinkSocket::OnReceiveIdleTimer);
    return;
  }
  if (input_held_.load() || UnreadInput()) {
    // The socket is not being read (held, or the core thread that reads it
    // is busy): the silence is ours, not the peer's.
    receive_idle_timer_.Start(xbase::Duration::FromSeconds(kReceiveIdleSeconds), this,
                              &LinkSocket::OnReceiveIdleTimer);
    return;
  }
  // Idle: the next receive starts the wait again.
  receive_idle_armed_.store(false);
  IdleStep();
}

void LinkSocket::IdleStep() {
  VEL_DCHECK_CALLED_ON(io_checker_);
  XLOG(xbase::kLogError, "Socket Read Idle");
  send_idle_timer_.Stop();
  last_send_at_.store(xbase::MonotonicTime::Now().InMicroseconds());
  send_idle_timer_.Start(xbase::Duration::FromSeconds(kSendIdleSeconds), this,
                         &LinkSocket::OnSendIdleTimer);
  send_idle_armed_.store(true);
  receives_at_heartbeat_ = receives_.load();
  holds_at_heartbeat_ = holds_.load();
  ILinkSocketCallback* callback = callback_.load();
  if (callback != nullptr) callback->OnHeartbeatDue();
  heartbeat_timer_.Stop();
  heartbeat_timer_.Start(xbase::Duration::FromSeconds(kHeartbeatAnswerSeconds), this,
                         &LinkSocket::OnHeartbeatTimeout);
}

void LinkSocket::OnHeartbeatTimeout() {
  VEL_DCHECK_CALLED_ON(io_checker_);
  // Any valid frame received since the heartbeat answers it.
  if (receives_.load() != receives_at_heartbeat_) return;
  if (input_held_.load() || holds_.load() != holds_at_heartbeat_ || UnreadInput()) {
    // The answer may wait behind frames the socket was not reading: the
    // wait starts again from here.
    holds_at_heartbeat_ = holds_.load();
    heartbeat_timer_.Start(xbase::Duration::FromSeconds(kHeartbeatAnswerSeconds), this,
                           &LinkSocket::OnHeartbeatTimeout);
    return;
  }
  XLOG(xbase::kLogError, "Heart ping timeout");
  PostToIo(new OnCloseSocketTask(this, kNetError));
}

void LinkSocket::StopTimers() {
  VEL_DCHECK_CALLED_ON(io_checker_);
  connect_timer_.Stop();
  receive_idle_timer_.Stop();
  send_idle_timer_.Stop();
  heartbeat_timer_.Stop();
  send_idle_armed_.store(false);
  receive_idle_armed_.store(false);
}

}  // namespace xbiz
