/*
 * Plays the far end of a link inside the test process and records what the client side does. The
 * server thread reads socket bytes, looks for a key request in the clear, then decrypts what
 * follows with RC4 and cuts it into frames that tests can inspect. Test threads write through the
 * same connection, so mu_ guards the socket writes, cipher states and counters, and cv_ wakes the
 * waits on them. A LinkEnvironment must exist first, as it hands the client's key settings the
 * public half of the key pair the server decrypts with.
 */
#include "biz_chatroom/core/link_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/callback/bind.h"
#include "base/crypto/hex.h"
#include "base/marshal/pack.h"
#include "base/platform/file_system.h"
#include "base/task.h"
#include "biz/network/tnet_transport.h"
#include "biz_chatroom/core/core_registry.h"
#include "biz_chatroom/core/rsa_config.h"
#include "biz_chatroom/core/vel_task.h"
#include "biz_chatroom/protocol/frame_compression.h"
#include "biz_chatroom/protocol/link_packer.h"
#include "biz_chatroom/protocol/link_records.h"
#include "support/loopback_posix.h"

namespace linktest {

namespace {

// The length prefix of the frame at `data`: false while incomplete.
bool FrameExtent(const std::string& data, size_t* total) {
  uint32_t value = 0;
  // The prefix holds seven bits per byte, lowest group first. For bytes 0x85 0x01 the value is 5 +
  // (1 << 7) = 133, so the total is 2 + 133 = 135.
  for (size_t i = 0; i < 4; ++i) {
    if (i >= data.size()) return false;
    uint8_t b = static_cast<uint8_t>(data[i]);
    value |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    // A fourth byte ends the prefix even with its high bit set, and that bit is dropped, so the
    // value stays below 2^28.
    if ((b & 0x80) == 0 || i == 3) {
      *total = i + 1 + value;
      // The total is stored even when the body is still short, so callers may use it only on a
      // true result.
      return data.size() >= *total;
    }
  }
  return false;
}

// Expects exactly one whole frame, prefix included. Unpacking the header leaves the reader at the
// body, and the header's own flag decides whether that body is inflated or copied.
PeerFrame DecodeFrame(const std::string& bytes) {
  PeerFrame frame;
  frame.wire_size = bytes.size();
  xbase::Unpack up(bytes.data(), static_cast<uint32_t>(bytes.size()));
  frame.header.unmarshal(up);
  frame.compressed = frame.header.compressed();
  if (frame.compressed) {
    xbiz::InflateBody(up.data(), up.size(), &frame.body);
  } else {
    frame.body.assign(up.data(), up.size());
  }
  return frame;
}

// RC4 state moves on with each byte, so each direction of each connection needs its own object.
// The key is set later, in TakeKeyRequest.
xbase::RefPtr<xbase::Encrypt_Impl> MakeRc4() {
  xbase::RefPtr<xbase::Encrypt_Impl> rc4 = new xbase::Encrypt_Impl();
  rc4->SetMethod(xbase::kEncryptRc4);
  return rc4;
}

}  // namespace

// The condition is tested before the clock, so one that turns true during the last sleep still
// counts. It runs on the calling thread with no lock held here.
bool WaitUntil(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + kEventWait;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

const ServerKey& TestServerKey() {
  // The static is built once per process, so the modulus given to the client and the private key
  // used by the server belong to the same pair.
  static const ServerKey key = [] {
    ServerKey k;
    xbase::CreateRsaKeyBlobs(1024, &k.public_blob, &k.private_blob);
    xbase::Unpack up(k.public_blob.data(), static_cast<uint32_t>(k.public_blob.size()));
    k.hex_modulus = xbase::ToHex(up.pop_string32());
    return k;
  }();
  return key;
}

LinkEnvironment::LinkEnvironment() {
  // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
  // literal pointer.
  char pattern[] = "/tmp/vel_link_test_XXXXXX";
  dir_ = mkdtemp(pattern);
  setenv("XDG_DATA_HOME", (dir_ + "/xdg").c_str(), 1);
  const std::string data = dir_ + "/xdg/LinkTest/VEL/";
  xbase::platform::CreatePrivateDirectoryPath(data);
  xbiz::RSAConfig::GetInstance()->SetFolders(data, "");
  xbiz::RSAConfig::GetInstance()->SetEnterKey(TestServerKey().hex_modulus, kTestKeyVersion);
  xbiz::tinynet::tnet_startup();
}

LinkEnvironment::~LinkEnvironment() {
  xbiz::tinynet::tnet_cleanup();
  unsetenv("XDG_DATA_HOME");
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// --- FakeLinkServer ----------------------------------------------------------

FakeLinkServer::FakeLinkServer(Options options) : options_(std::move(options)) {
  // Listening starts before the thread does, so port_ is ready once the constructor returns.
  listen_fd_ = testsupport::ListenOnLoopback(8, &port_);
  // poll skips negative descriptors, so without a pipe the thread still runs and notices stop_ at
  // its next timeout.
  if (pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  thread_ = std::thread([this] { Run(); });
}

FakeLinkServer::~FakeLinkServer() {
  // The flag is set before the wake byte, and the descriptors are closed only after the join,
  // because the thread polls them until it ends.
  stop_.store(true);
  if (wake_[1] >= 0) {
    char b = 0;
    (void)!write(wake_[1], &b, 1);
  }
  thread_.join();
  if (conn_fd_ >= 0) close(conn_fd_);
  close(listen_fd_);
  if (wake_[0] >= 0) close(wake_[0]);
  if (wake_[1] >= 0) close(wake_[1]);
}

void FakeLinkServer::Run() {
  while (!stop_.load()) {
    int conn;
    {
      std::lock_guard<std::mutex> hold(mu_);
      conn = conn_fd_;
    }
    bool paused;
    {
      std::lock_guard<std::mutex> hold(mu_);
      paused = options_.reading_paused;
    }
    // Leaving the connection out of the poll lets unsent reads pile up in the kernel. The timeout
    // drops to 10 ms because ResumeReading only changes the flag and does not wake this thread.
    if (paused) conn = -1;
    pollfd fds[3] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}, {conn, POLLIN, 0}};
    int n = poll(fds, conn >= 0 ? 3 : 2, paused ? 10 : 1000);
    // A timeout or an interrupted poll only leads back to the stop_ test.
    if (n <= 0) continue;
    if (fds[1].revents != 0) break;
    if (fds[0].revents & POLLIN) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) OnAccepted(fd);
      // OnAccepted may have closed the old connection, so the results for it in fds[2] must not be
      // used.
      continue;
    }
    if (conn >= 0 && fds[2].revents != 0) {
      char buffer[65536];
      ssize_t got = read(conn, buffer, sizeof(buffer));
      // Zero is end of stream and a negative value is an error; both drop the connection.
      if (got <= 0) {
        std::lock_guard<std::mutex> hold(mu_);
        if (conn_fd_ == conn) {
          close(conn_fd_);
          conn_fd_ = -1;
        }
        cv_.notify_all();
        continue;
      }
      OnBytes(buffer, static_cast<size_t>(got));
    }
  }
}

// A new connection replaces the old one and starts with fresh ciphers and empty buffers. Frames
// and counters are kept, so they add up across reconnects.
void FakeLinkServer::OnAccepted(int fd) {
  std::lock_guard<std::mutex> hold(mu_);
  if (conn_fd_ >= 0) close(conn_fd_);
  conn_fd_ = fd;
  ++connections_;
  keyed_ = false;
  raw_.clear();
  plain_.clear();
  decryptor_ = MakeRc4();
  encryptor_ = MakeRc4();
  // The greeting goes out unencrypted, before a key exists.
  if (!options_.greeting.empty()) WriteLocked(options_.greeting);
  cv_.notify_all();
}

void FakeLinkServer::OnBytes(const char* data, size_t size) {
  std::lock_guard<std::mutex> hold(mu_);
  if (!keyed_) {
    raw_.append(data, size);
    size_t total = 0;
    // TCP may deliver the request in pieces, so bytes collect in raw_ until the frame is whole.
    if (!FrameExtent(raw_, &total)) return;
    key_request_bytes_ = raw_.substr(0, total);
    // Bytes behind the request are already RC4. With 340 bytes held and a total of 300, the last
    // 40 go through the decryptor once the key is set.
    std::string rest = raw_.substr(total);
    raw_.clear();
    TakeKeyRequest();
    // If the request gave no key, the rest is discarded and the next bytes are read as a new
    // request.
    if (!keyed_ || rest.empty()) return;
    std::string plain;
    decryptor_->Decrypt(rest, &plain);
    plain_.append(plain);
  } else {
    std::string plain;
    decryptor_->Decrypt(data, size, &plain);
    plain_.append(plain);
  }
  CutPlainFrames();
}

// Runs with mu_ held by OnBytes. Each early return leaves keyed_ false.
void FakeLinkServer::TakeKeyRequest() {
  PeerFrame frame = DecodeFrame(key_request_bytes_);
  if (frame.header.sid != xbiz::kServiceIdLink || frame.header.cid != xbiz::link_cid::kSessionKey) {
    return;
  }
  xbiz::GetSessionKeyReqeust request;
  xbase::Unpack body(frame.body.data(), static_cast<uint32_t>(frame.body.size()));
  request.unmarshal(body);
  // Stored before the RSA step, so key_version() reports it even when that step fails, whereas
  // key_requests_ counts only requests that gave a key.
  key_version_ = request.key_version;
  xbase::RefPtr<xbase::Encrypt_Impl> rsa = new xbase::Encrypt_Impl();
  rsa->SetMethod(xbase::kEncryptRsa);
  rsa->SetDecryptKey(TestServerKey().private_blob);
  std::string plain;
  if (!rsa->Decrypt(request.encrypted, &plain)) return;
  xbase::Unpack up(plain.data(), static_cast<uint32_t>(plain.size()));
  session_key_ = up.pop_varstr();
  // Both directions share the key but keep separate cipher states.
  decryptor_->SetDecryptKey(session_key_);
  encryptor_->SetEncryptKey(session_key_);
  keyed_ = true;
  ++key_requests_;
  // The first real frame travelled inside the request.
  plain_.assign(up.data(), up.size());
  // Frames carried in the request are handled before the key answer is written, so a heartbeat
  // among them would be answered first.
  CutPlainFrames();
  if (options_.answer_key_request) {
    xbiz::LinkFrame answer(xbiz::kServiceIdLink, xbiz::link_cid::kSessionKey, 0,
                           xbiz::kFrameFlagHasResult);
    answer.res = options_.key_answer_res;
    xbiz::LinkPacker packer;
    xbase::Rawmable body_bytes(options_.key_answer_body.data(),
                               static_cast<uint32_t>(options_.key_answer_body.size()));
    xbiz::PackFrame(answer, body_bytes, &packer);
    std::string cipher;
    // The key answer is itself encrypted under the new session key.
    encryptor_->Encrypt(packer.data(), packer.size(), &cipher);
    WriteLocked(cipher);
  }
  cv_.notify_all();
}

// The caller holds mu_. If plain_ has 10 bytes and the first is 0x06, a 7-byte frame is cut and 3
// bytes wait for more input.
void FakeLinkServer::CutPlainFrames() {
  size_t total = 0;
  while (FrameExtent(plain_, &total)) {
    PeerFrame frame = DecodeFrame(plain_.substr(0, total));
    plain_.erase(0, total);
    bool heartbeat = frame.header.sid == xbiz::kServiceIdLink &&
                     frame.header.cid == xbiz::link_cid::kHeartbeat;
    if (heartbeat) {
      ++heartbeats_;
      if (options_.answer_heartbeat) {
        xbiz::LinkPacker packer;
        // The reply reuses the received header. Heartbeats are also stored in frames_, so
        // WaitFrames counts them.
        xbiz::PackFrame(frame.header, xbase::Voidmable(), &packer);
        std::string cipher;
        encryptor_->Encrypt(packer.data(), packer.size(), &cipher);
        WriteLocked(cipher);
      }
    }
    frames_.push_back(std::move(frame));
  }
  cv_.notify_all();
}

// The caller holds mu_. The loop covers partial sends, and MSG_NOSIGNAL turns a write to a closed
// peer into an error instead of a SIGPIPE that would end the test process.
void FakeLinkServer::WriteLocked(const std::string& bytes) {
  size_t done = 0;
  while (conn_fd_ >= 0 && done < bytes.size()) {
    ssize_t n = send(conn_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Call this after a connection is accepted, since OnAccepted creates the encryptor. The whole text
// is encrypted once and only the ciphertext is split: 10 bytes with piece 4 go out as 4, 4 and 2,
// with pauses between them.
void FakeLinkServer::SendPlain(const std::string& bytes, size_t piece) {
  std::string cipher;
  {
    std::lock_guard<std::mutex> hold(mu_);
    encryptor_->Encrypt(bytes, &cipher);
  }
  // Zero means one write. An empty ciphertext leaves the step at zero, but the loop is then not
  // entered.
  if (piece == 0) piece = cipher.size();
  for (size_t at = 0; at < cipher.size(); at += piece) {
    {
      std::lock_guard<std::mutex> hold(mu_);
      WriteLocked(cipher.substr(at, piece));
    }
    if (at + piece < cipher.size()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Bypasses the encryptor, so its RC4 state does not advance.
void FakeLinkServer::SendRaw(const std::string& bytes) {
  std::lock_guard<std::mutex> hold(mu_);
  WriteLocked(bytes);
}

void FakeLinkServer::SendFrame(const xbiz::LinkFrame& frame, const xbase::Marshallable& body) {
  xbiz::LinkPacker packer;
  xbiz::PackFrame(frame, body, &packer);
  SendPlain(packer.ToString());
}

void FakeLinkServer::CloseConnection() {
  // The server thread, which reads the descriptor, closes it on the end
  // of stream this causes.
  std::lock_guard<std::mutex> hold(mu_);
  if (conn_fd_ >= 0) shutdown(conn_fd_, SHUT_RDWR);
}

void FakeLinkServer::SetAnswerHeartbeat(bool answer) {
  std::lock_guard<std::mutex> hold(mu_);
  options_.answer_heartbeat = answer;
}

void FakeLinkServer::ResumeReading() {
  std::lock_guard<std::mutex> hold(mu_);
  options_.reading_paused = false;
}

bool FakeLinkServer::WaitConnections(int count) {
  std::unique_lock<std::mutex> hold(mu_);
  // The count is cumulative, so a target already reached returns at once; false means kEventWait
  // ran out.
  return cv_.wait_for(hold, kEventWait, [&] { return connections_ >= count; });
}

bool FakeLinkServer::WaitFrames(size_t count) {
  std::unique_lock<std::mutex> hold(mu_);
  return cv_.wait_for(hold, kEventWait, [&] { return frames_.size() >= count; });
}

bool FakeLinkServer::WaitHeartbeats(int count) {
  std::unique_lock<std::mutex> hold(mu_);
  return cv_.wait_for(hold, kEventWait, [&] { return heartbeats_ >= count; });
}

std::vector<PeerFrame> FakeLinkServer::Frames() {
  std::lock_guard<std::mutex> hold(mu_);
  // Returns a copy, which the test can read while the server thread goes on adding frames.
  return frames_;
}

int FakeLinkServer::connections() {
  std::lock_guard<std::mutex> hold(mu_);
  return connections_;
}

int FakeLinkServer::key_requests() {
  std::lock_guard<std::mutex> hold(mu_);
  return key_requests_;
}

int FakeLinkServer::heartbeats() {
  std::lock_guard<std::mutex> hold(mu_);
  return heartbeats_;
}

std::string FakeLinkServer::KeyRequestBytes() {
  std::lock_guard<std::mutex> hold(mu_);
  return key_request_bytes_;
}

uint32_t FakeLinkServer::key_version() {
  std::lock_guard<std::mutex> hold(mu_);
  return key_version_;
}

std::string FakeLinkServer::session_key() {
  std::lock_guard<std::mutex> hold(mu_);
  return session_key_;
}

// --- ProxyProcess, SilentListener -------------------------------------------

SilentListener::SilentListener() {
  // Nothing here accepts from this socket. The kernel completes the TCP handshake by itself, so a
  // client can connect but gets no reply.
  fd_ = testsupport::ListenOnLoopback(16, &port_);
}

SilentListener::~SilentListener() { close(fd_); }

// --- RecordingCallback -------------------------------------------------------

void RecordingCallback::Add(const std::string& event) {
  std::lock_guard<std::mutex> hold(mu_);
  events_.push_back(event);
  cv_.notify_all();
}

// The code becomes part of the event text, so tests match the exact string, such as "connected:0".
void RecordingCallback::OnConnected(int32_t code) { Add("connected:" + std::to_string(code)); }

void RecordingCallback::OnDisConnected(int32_t code) {
  Add("disconnected:" + std::to_string(code));
}

void RecordingCallback::OnReceivePacket(const xbase::Unpack& packet) {
  std::string bytes(packet.data(), packet.size());
  // A refused packet throws before it is recorded or added to the backlog. With throw_next_ at 2,
  // two packets throw and the third is stored.
  if (throw_next_.load() > 0) {
    --throw_next_;
    throw std::runtime_error("test frame refused");
  }
  std::lock_guard<std::mutex> hold(mu_);
  if (backlog_) {
    backlog_->Add(bytes.size());
    // Each size added to the backlog is remembered so that Drain can remove the same amount.
    counted_.push_back(bytes.size());
  }
  packets_.push_back(bytes);
  cv_.notify_all();
}

void RecordingCallback::Drain() {
  std::vector<uint64_t> counted;
  {
    std::lock_guard<std::mutex> hold(mu_);
    // Swapping under the lock means each size is removed once, even if packets arrive meanwhile,
    // and Remove then runs without mu_ held.
    counted.swap(counted_);
  }
  for (uint64_t bytes : counted) backlog_->Remove(bytes);
}

void RecordingCallback::OnPacketError() {
  std::lock_guard<std::mutex> hold(mu_);
  ++packet_errors_;
  cv_.notify_all();
}

bool RecordingCallback::WaitCount(const std::string& event, int count) {
  std::unique_lock<std::mutex> hold(mu_);
  return cv_.wait_for(hold, kEventWait, [&] {
    int seen = 0;
    // The comparison adds 1 or 0, and only whole-string matches count.
    for (const std::string& e : events_) seen += e == event;
    return seen >= count;
  });
}

int RecordingCallback::Count(const std::string& event) {
  std::lock_guard<std::mutex> hold(mu_);
  int seen = 0;
  for (const std::string& e : events_) seen += e == event;
  return seen;
}

bool RecordingCallback::WaitPackets(size_t count) {
  std::unique_lock<std::mutex> hold(mu_);
  return cv_.wait_for(hold, kEventWait, [&] { return packets_.size() >= count; });
}

std::vector<std::string> RecordingCallback::Events() {
  std::lock_guard<std::mutex> hold(mu_);
  return events_;
}

std::vector<std::string> RecordingCallback::Packets() {
  std::lock_guard<std::mutex> hold(mu_);
  return packets_;
}

int RecordingCallback::packet_errors() {
  std::lock_guard<std::mutex> hold(mu_);
  return packet_errors_;
}

// --- FakeCore ----------------------------------------------------------------

xbase::RefPtr<FakeCore> FakeCore::Create(int64_t room_id, int32_t core_id) {
  xbase::RefPtr<FakeCore> core(new FakeCore(room_id, core_id));
  // Registration happens once a reference is held, after the constructor has started the thread.
  xbiz::CoreRegistry::Register(room_id, core);
  return core;
}

FakeCore::FakeCore(int64_t room_id, int32_t core_id)
    : room_id_(room_id), core_id_(core_id), thread_(new xbase::FrameworkThread("fake_core")) {
  thread_->StartWithLoop(xbase::kLoopTypeDefault);
}

FakeCore::~FakeCore() { Destroy(); }

// Can follow an earlier call, as from the destructor: the swap has emptied services_, so no
// service is released twice. The thread is stopped first because its tasks may use the services,
// and Release runs outside lock_.
void FakeCore::Destroy() {
  xbiz::CoreRegistry::UnregisterIf(room_id_, this);
  if (thread_) thread_->Stop();
  std::map<uint16_t, xbiz::IService*> services;
  {
    xbase::AutoLock hold(lock_);
    services.swap(services_);
  }
  for (auto& entry : services) entry.second->Release();
}

bool FakeCore::RegisterService(xbiz::IService* service) {
  {
    xbase::AutoLock hold(lock_);
    if (services_.count(service->sid) == 0) {
      services_[service->sid] = service;
      // Runs with lock_ held, and its result is returned as is; the service stays in the map
      // either way.
      return service->OnRegistered();
    }
  }
  // The first service with a sid wins. A duplicate is released yet reported as true, so the caller
  // must not rely on its pointer afterwards.
  service->Release();
  return true;
}

void FakeCore::UnregisterService(xbiz::IService* service) {
  xbase::AutoLock hold(lock_);
  // Erases by sid without a Release, so Destroy no longer releases that service.
  services_.erase(service->sid);
}

xbiz::IService* FakeCore::GetService(uint16_t service_id) {
  xbase::AutoLock hold(lock_);
  auto it = services_.find(service_id);
  // The pointer carries no added reference, so it is good only while the service stays registered.
  return it == services_.end() ? nullptr : it->second;
}

void FakeCore::PostTask(xbiz::VelTask* task) {
  xbase::RefPtr<xbase::MessageLoopProxy> proxy = thread_ ? thread_->loop_proxy() : nullptr;
  xbase::Closure closure = xbase::TaskClosureAdapter::MakeClosure(task->real_task());
  // Without a loop the closure is dropped and the task does not run.
  if (proxy) proxy->PostTask(closure);
}

namespace {
void RunAndSignal(const std::function<void()>* work, std::mutex* mu, std::condition_variable* cv,
                  bool* done) {
  (*work)();
  // The waiter owns the mutex, condition variable and flag on its stack. Notifying under the lock
  // keeps it from returning and destroying them before notify_all is done.
  std::lock_guard<std::mutex> hold(*mu);
  *done = true;
  cv->notify_all();
}
}  // namespace

// Blocks until the work has run, which keeps the pointers to these locals valid. It must not be
// called on the core thread, which would wait for a task queued behind itself.
void FakeCore::RunOnCoreThread(const std::function<void()>& work) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  xbase::RefPtr<xbase::MessageLoopProxy> proxy = thread_->loop_proxy();
  // A refused post returns without running the work, since waiting would then have no end.
  if (!proxy || !proxy->PostTask(xbase::Bind(&RunAndSignal, &work, &mu, &cv, &done))) return;
  std::unique_lock<std::mutex> hold(mu);
  cv.wait(hold, [&] { return done; });
}

}  // namespace linktest
