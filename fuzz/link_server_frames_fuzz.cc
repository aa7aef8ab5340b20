// One client link of the real reference server, fed the bytes a hostile
// client may send: the stream cutter, the session key, the login (open, and
// judged by signed tokens) and every command after it, with the server's
// limits in force. The bytes go in through Worker::Receive, the path a read
// from the link's socket takes; the link's output goes to a socket pair
// that the harness drains.
//
// Input: byte 0 chooses the server (bit 0: tokens judged), the form (bit 1:
// a session-key request is made for the client) and how the rest is split
// into reads (bits 2..7). In the keyed form byte 1 is the length of the
// first frame (header and body, the prefix added here), which travels
// RSA-encrypted inside the session-key request; what follows is sent under
// the session key's RC4, as a client would. In the clear form the rest is
// the link's stream from its first byte.

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/crypto/openssl_context.h"
#include "base/marshal/block_buffer.h"
#include "base/marshal/pack.h"
#include "biz_chatroom/protocol/link_packer.h"
#include "biz_chatroom/protocol/link_records.h"
#include "biz_chatroom/protocol/protocol_ids.h"
#include "common/rc4.h"
#include "fuzz_support.h"
#include "link_server/builtin_key.h"
#include "link_server/link_server.h"
#include "link_server/worker.h"

namespace {

using vel_fuzz::Check;

// The client's session key; the seeds' streams are encrypted under it.
constexpr char kSessionKey[] = "4821730596148203";
// The token secret of the judging server; a seed carries a token minted
// under it (vel_enter_token --secret would mint the same).
constexpr char kTokenSecret[] = "fuzz-secret-0123456789abcdef";
// Room state grows with what the inputs log in to: the servers are made
// anew after this many inputs.
constexpr uint32_t kRunsPerServer = 2000;
// One RSA block of a 1024-bit key with PKCS #1 v1.5 padding carries this much.
constexpr size_t kRsaBlockPlain = 117;

std::unique_ptr<link_server::LinkServer> MakeServer(bool tokens) {
  link_server::ServerOptions options;
  options.quiet = true;
  options.threads = 1;
  // Small limits, so that inputs reach them.
  options.limits.max_input_bytes = 16 * 1024;
  options.limits.max_output_bytes = 64 * 1024;
  options.limits.bad_logins_per_minute = 4;
  // VEL_FUZZ_WIRE_LOG=- shows what an input does (replay one with it).
  if (const char* log = std::getenv("VEL_FUZZ_WIRE_LOG")) options.log_file = log;
  if (tokens) options.token_auth = std::make_shared<link_server::auth::TokenAuth>(kTokenSecret);
  auto server = std::make_unique<link_server::LinkServer>(options);
  std::string error;
  if (!server->Start(&error)) {
    std::fprintf(stderr, "link server: %s\n", error.c_str());
    std::abort();
  }
  return server;
}

EVP_PKEY* LoadKey() {
  BIO* bio = BIO_new_mem_buf(link_server::kBuiltinKeyPem, -1);
  EVP_PKEY* key = PEM_read_bio_PrivateKey_ex(bio, nullptr, nullptr, nullptr,
                                             xbase::OpenSslContext(), nullptr);
  BIO_free(bio);
  Check(key != nullptr, "the built-in key does not load");
  return key;
}

// RSA over `plain` block by block, as the library's RSA method does.
std::string Encrypt(EVP_PKEY* key, const std::string& plain) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(xbase::OpenSslContext(), key, nullptr);
  Check(ctx != nullptr && EVP_PKEY_encrypt_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1,
        "no RSA context");
  std::string out;
  for (size_t at = 0; at < plain.size(); at += kRsaBlockPlain) {
    const size_t n = std::min(kRsaBlockPlain, plain.size() - at);
    unsigned char block[512];
    size_t size = sizeof(block);
    Check(EVP_PKEY_encrypt(ctx, block, &size,
                           reinterpret_cast<const unsigned char*>(plain.data() + at), n) == 1,
          "RSA encryption fails");
    out.append(reinterpret_cast<char*>(block), size);
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// A length prefix as the link writes it: 7 bits a byte, low first.
std::string WithPrefix(const std::string& frame) {
  std::string out;
  uint32_t n = static_cast<uint32_t>(frame.size());
  while (n >= 0x80) {
    out.push_back(static_cast<char>((n & 0x7F) | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
  return out + frame;
}

std::string SessionKeyRequest(EVP_PKEY* key, const std::string& first_frame) {
  xbase::Buffer buffer;
  xbase::Pack plain(buffer);
  plain.push_varstr(std::string(kSessionKey));
  const std::string inner = WithPrefix(first_frame);
  plain.push_raw(inner.data(), static_cast<uint32_t>(inner.size()));
  xbiz::GetSessionKeyReqeust request;
  request.key_version = 0;
  request.encrypted = Encrypt(key, std::string(plain.data(), plain.size()));
  xbiz::LinkPacker packer;
  xbiz::PackFrame(xbiz::LinkFrame(xbiz::kServiceIdLink, xbiz::link_cid::kSessionKey), request,
                  &packer);
  return packer.ToString();
}

struct Harness {
  std::unique_ptr<link_server::LinkServer> servers[2];
  EVP_PKEY* key = nullptr;
  uint64_t next_link = 1;
  uint32_t runs = 0;
};

Harness& TheHarness() {
  static Harness* harness = [] {
    auto* h = new Harness;
    h->key = LoadKey();
    return h;
  }();
  return *harness;
}

void Drain(int fd) {
  char chunk[65536];
  while (read(fd, chunk, sizeof(chunk)) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Harness& h = TheHarness();
  if (h.runs++ % kRunsPerServer == 0) {
    for (auto& server : h.servers) server.reset();
    h.servers[0] = MakeServer(false);
    h.servers[1] = MakeServer(true);
    h.next_link = 1;
  }
  const uint8_t mode = data[0];
  link_server::LinkServer& server = *h.servers[mode & 1];
  const bool keyed = (mode & 2) != 0;
  const size_t split = (mode >> 2) == 0 ? size : (mode >> 2);
  std::string stream;
  size_t at = 1;
  if (keyed) {
    if (size < 2) return 0;
    const size_t first = std::min<size_t>(data[1], size - 2);
    stream = SessionKeyRequest(h.key, std::string(reinterpret_cast<const char*>(data + 2), first));
    at = 2 + first;
    std::string rest(reinterpret_cast<const char*>(data + at), size - at);
    vel_tools::Rc4 cipher;
    cipher.SetKey(kSessionKey);
    if (!rest.empty()) cipher.Apply(&rest[0], rest.size());
    stream += rest;
  } else {
    stream.assign(reinterpret_cast<const char*>(data + at), size - at);
  }

  int pair[2];
  Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) == 0,
        "no socket pair");
  const uint64_t id = h.next_link++;
  // Addresses reused a few times per server, so that a bad-login budget
  // runs out now and then but not for most inputs.
  const uint32_t address = 0x0A000001u + static_cast<uint32_t>(id % 450);
  link_server::Worker* worker = server.WorkerOf(id);
  uint32_t open_from = 0;
  const bool admitted = server.addresses().Admit(address, link_server::MonotonicNowMs(),
                                                 &open_from) ==
                        link_server::AddressTable::Verdict::kAdmit;
  if (!admitted) {
    // Refused at accept: the server would close it unread.
    close(pair[0]);
    close(pair[1]);
    return 0;
  }
  worker->reactor().RunSync([&] {
    worker->Adopt(pair[0], id, address);
    for (size_t pos = 0; pos < stream.size(); pos += split) {
      const size_t n = std::min(split, stream.size() - pos);
      if (!worker->Receive(id, stream.data() + pos, n)) break;
      // A link stays without a session key only while its first frame is
      // incomplete: any whole first frame keys the link or ends it.
      const link_server::Connection* link = worker->Peek(id);
      Check(link == nullptr || link->keyed || link->frames_received == 0,
            "a link handled a frame without a session key and stayed open");
      Drain(pair[1]);
    }
    worker->CloseLink(id, "input ended");
  });
  // The close and what the engine posted back run on the worker's next
  // turn; after it nothing of the link may be left.
  worker->reactor().RunSync([] {});
  Drain(pair[1]);
  close(pair[1]);
  Check(worker->link_count() == 0, "a closed link is still counted");
  Check(worker->pending_count() == 0, "a closed link is still pending");
  Check(server.addresses().open() == 0, "a closed link still holds its address");
  return 0;
}
