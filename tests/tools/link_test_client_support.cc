/*
 * Drives a server on the loopback address over a plain TCP socket and supplies the throwaway key
 * pair, folder and tool paths needed for that. Login builds the first frame and hands it to
 * SendSessionKey, which also creates the two RC4 ciphers, so Send and Receive work only after it.
 * SendRaw and ReadRaw go around the ciphers. Incoming bytes are decrypted as they arrive and
 * gathered in input_, from which Receive cuts whole frames. Each cipher keeps a running position,
 * so every byte must pass through it once and in wire order.
 */
#include "tools/link_test_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/crypto/openssl_context.h"

namespace tools_test {

namespace {

// Uses the steady clock, so a change of the system time can't stretch or cut a deadline; only
// differences between two values mean anything.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The string is sized first because BN_bn2bin writes exactly BN_num_bytes bytes, big-endian
// without leading zeros: 65537 gives the three bytes 01 00 01.
std::string BigNumBytes(const BIGNUM* n) {
  std::string bytes(static_cast<size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(&bytes[0]));
  return bytes;
}

std::string ToolPath(const char* env, const char* name) {
  const char* set = std::getenv(env);
  // A variable that is set but empty counts as unset.
  if (set != nullptr && *set != '\0') return set;
  // Tests run from build/tests; the tools are built in build/tools.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  // The first parent_path drops the program's name and the second its folder: build/tests/x leads
  // to build/tools/name.
  return (self.parent_path().parent_path() / "tools" / name).string();
}

}  // namespace

std::string LinkServerPath() { return ToolPath("VEL_LINK_SERVER", "vel_link_server"); }
std::string EnterTokenPath() { return ToolPath("VEL_ENTER_TOKEN", "vel_enter_token"); }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vel_tools_XXXXXX").string();
  // mkdtemp fills in the six X in place, hence the writable string. On failure path_ stays empty,
  // which the destructor checks before deleting.
  char* made = mkdtemp(&pattern[0]);
  path_ = made != nullptr ? made : "";
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports file system errors instead of throwing, since an exception
  // leaving a destructor would end the process.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

bool MakeTestKeyPair(const std::string& pem_file, TestKeyPair* key) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(xbase::OpenSslContext(), "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024) == 1 && EVP_PKEY_keygen(ctx, &pkey) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!ok) return false;
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  // Each call allocates its BIGNUM, which this function then owns. BN_free accepts null, so the
  // shared cleanup below also fits when only one was obtained.
  ok = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
       EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e) == 1;
  if (ok) {
    key->modulus = BigNumBytes(n);
    xbase::Buffer buffer;
    xbase::Pack blob(buffer);
    blob.push_string32(key->modulus).push_string32(BigNumBytes(e));
    key->public_blob.assign(blob.data(), blob.size());
    BIO* bio = BIO_new_file(pem_file.c_str(), "w");
    ok = bio != nullptr &&
         PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Freeing the BIO flushes and closes the file, so the PEM is complete on disk before a server
    // is started with it.
    BIO_free(bio);
    key->pem_file = pem_file;
  }
  BN_free(n);
  BN_free(e);
  EVP_PKEY_free(pkey);
  return ok;
}

LinkTestClient::~LinkTestClient() {
  if (fd_ >= 0) close(fd_);
}

bool LinkTestClient::Connect(uint16_t port, int receive_buffer_bytes) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ >= 0 && receive_buffer_bytes > 0) {
    // Has to come before connect, because the TCP handshake settles the window scaling from the
    // buffer size.
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes, sizeof(receive_buffer_bytes));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL makes a write to a closed link
// return an error instead of raising SIGPIPE, which would kill the test program.
bool LinkTestClient::WriteAll(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool LinkTestClient::SendSessionKey(const std::string& public_blob, uint32_t key_version,
                                    const xbiz::LinkFrame& first,
                                    const xbase::Marshallable& body) {
  // Sixteen decimal digits from the secure generator.
  unsigned char random[16];
  if (!xbase::RandomBytes(random, sizeof(random))) return false;
  std::string session_key;
  // Keeps the key printable: a byte of 173 leaves 3 and becomes the character '3'.
  for (unsigned char byte : random) session_key.push_back(static_cast<char>('0' + byte % 10));

  xbiz::LinkPacker inner;
  xbiz::PackFrame(first, body, &inner);
  xbase::Buffer buffer;
  xbase::Pack plain(buffer);
  plain.push_varstr(session_key);
  plain.push_raw(inner.data(), inner.size());

  xbase::RefPtr<xbase::Encrypt_Impl> rsa(new xbase::Encrypt_Impl());
  xbiz::GetSessionKeyReqeust request;
  request.key_version = key_version;
  if (!rsa->SetMethod(xbase::kEncryptRsa) || !rsa->SetEncryptKey(public_blob) ||
      !rsa->Encrypt(plain.data(), plain.size(), &request.encrypted)) {
    return false;
  }
  xbiz::LinkPacker packer;
  xbiz::PackFrame(xbiz::LinkFrame(xbiz::kServiceIdLink, xbiz::link_cid::kSessionKey), request,
                  &packer);
  // Two ciphers from one key, because sending and receiving advance independently; a shared one
  // would lose its place as soon as the directions interleave.
  encryptor_ = new xbase::Encrypt_Impl();
  decryptor_ = new xbase::Encrypt_Impl();
  if (!encryptor_->SetMethod(xbase::kEncryptRc4) || !encryptor_->SetEncryptKey(session_key) ||
      !decryptor_->SetMethod(xbase::kEncryptRc4) || !decryptor_->SetDecryptKey(session_key)) {
    return false;
  }
  // Goes out through WriteAll rather than Send: this request must not be RC4-encrypted, nor move
  // the encryptor's position.
  return WriteAll(packer.ToString());
}

bool LinkTestClient::Send(const xbiz::LinkFrame& frame, const xbase::Marshallable& body,
                          bool compress) {
  xbiz::LinkPacker packer;
  if (compress) {
    xbase::Buffer buffer;
    xbase::Pack packed(buffer);
    body.marshal(packed);
    // A copy, since packing takes a mutable header while the caller's frame is const.
    xbiz::LinkFrame header = frame;
    if (!xbiz::PackCompressedFrame(&header, packed.data(), packed.size(), &packer)) return false;
  } else {
    xbiz::PackFrame(frame, body, &packer);
  }
  std::string bytes = packer.ToString();
  // Encrypts the whole frame, length prefix included. A packing failure above returns before this
  // point and leaves the cipher's position untouched.
  encryptor_->Encrypt(&bytes);
  return WriteAll(bytes);
}

// Looks in input_ before checking the time, so a frame that is already buffered is returned even
// with a timeout of 0.
bool LinkTestClient::Receive(ReceivedFrame* out, int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    // A whole frame in the buffer?
    uint32_t value = 0;
    size_t prefix = 0;
    // The length is stored seven bits per byte, lowest first, with the high bit meaning that more
    // follows; a fourth byte always ends it. Bytes AC 02 give 44 + (2 << 7) = 300 with prefix 2,
    // so the frame is whole once 302 bytes are buffered. A prefix of 0 means the length itself is
    // still incomplete.
    for (size_t i = 0; i < 4 && i < input_.size(); ++i) {
      uint8_t byte = static_cast<uint8_t>(input_[i]);
      value |= static_cast<uint32_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0 || i == 3) {
        prefix = i + 1;
        break;
      }
    }
    if (prefix != 0 && input_.size() >= prefix + value) {
      std::string frame_bytes = input_.substr(0, prefix + value);
      input_.erase(0, prefix + value);
      xbase::Unpack up(frame_bytes.data(), static_cast<uint32_t>(frame_bytes.size()));
      out->frame = xbiz::LinkFrame();
      out->frame.unmarshal(up);
      out->was_compressed = out->frame.compressed();
      if (out->was_compressed) {
        // The frame has already left input_, so after this failure the next call goes on with the
        // following frame.
        if (xbiz::InflateBody(up.data(), up.size(), &out->body) != xbiz::InflateResult::kOk) {
          return false;
        }
        // The body is now inflated, so the flag is cleared to match it; was_compressed remembers
        // how it arrived.
        out->frame.flags &= static_cast<uint8_t>(~xbiz::kFrameFlagCompressed);
      } else {
        out->body.assign(up.data(), up.size());
      }
      return true;
    }
    int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check decides whether to
    // give up.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    std::string block(chunk, static_cast<size_t>(n));
    decryptor_->Decrypt(&block);
    input_ += block;
  }
}

// One deadline covers all skipped frames: if they use 1200 of 5000 ms, the next Receive gets 3800.
// Skipped frames are lost, so ask for commands in the order they arrive.
bool LinkTestClient::ReceiveCommand(uint8_t sid, uint8_t cid, ReceivedFrame* out,
                                    int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left <= 0 || !Receive(out, static_cast<int>(left))) return false;
    if (out->frame.sid == sid && out->frame.cid == cid) return true;
  }
}

// Counts newlines over all of `out`, including text it held on entry, and may append bytes beyond
// the last wanted line.
bool LinkTestClient::ReadRaw(std::string* out, int lines) {
  const int64_t deadline = NowMs() + 5000;
  while (std::count(out->begin(), out->end(), '\n') < lines) {
    int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    out->append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// Pending data is thrown away without being decrypted, so the client can't go back to Receive
// afterwards if any arrived.
bool LinkTestClient::WaitClosed(int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
    if (n == 0) return true;
    // An error such as a connection reset also counts as closed; only an interrupted or
    // would-block read is tried again.
    if (n < 0 && errno != EINTR && errno != EAGAIN) return true;
  }
}

// The login frame takes serial 1 and serial_ starts at 1, so the first NextSerial returns 2.
// `answer` is filled only when the result is kFrameResultOk.
int LinkTestClient::Login(const std::string& public_blob, const std::string& account,
                          int64_t room, xbiz::ChatRoomAuthResponse* answer,
                          const std::string& nick) {
  xbiz::ChatRoomAuthRequest login;
  login.login.Put(xbiz::login_tag::kEnter1, "app");
  login.login.Put(xbiz::login_tag::kEnter2, account);
  login.login.Put(xbiz::login_tag::kEnter3, "token-" + account);
  login.login.PutUint64(xbiz::login_tag::kEnter5, static_cast<uint64_t>(room));
  if (!nick.empty()) login.login.Put(xbiz::login_tag::kNick, nick);
  login.client.Put(xbiz::client_tag::kClientType, xbiz::client_tag::kClientTypeValue);
  xbiz::LinkFrame frame(xbiz::kServiceIdChatRoom, xbiz::chatroom_cid::kLogin, 1);
  if (!SendSessionKey(public_blob, 0, frame, login)) return 0;
  ReceivedFrame reply;
  if (!ReceiveCommand(xbiz::kServiceIdChatRoom, xbiz::chatroom_cid::kLogin, &reply)) return 0;
  if (answer != nullptr && reply.frame.res == xbiz::kFrameResultOk) {
    answer->unmarshal(reply.Body());
  }
  return reply.frame.res;
}

}  // namespace tools_test
