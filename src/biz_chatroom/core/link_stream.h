#ifndef BIZ_CHATROOM_CORE_LINK_STREAM_H_
#define BIZ_CHATROOM_CORE_LINK_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/crypto/encrypt.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "biz/network/tinyNET_socket_wrapper.h"

namespace xbiz {

class ILinkSocketCallback;

// The bytes one link connection sends: the session-key request in clear,
// then every frame RC4-encrypted with its key, held until the TCP client
// takes them. Every call but Setup and lock() is made with lock() held: the
// keystream then follows the order of the bytes on the wire. The link
// socket takes the lock and composes the steps.
class LinkOutputStream {
 public:
  enum class Write { kDone, kWait, kFailed };

  LinkOutputStream() = default;
  LinkOutputStream(const LinkOutputStream&) = delete;
  LinkOutputStream& operator=(const LinkOutputStream&) = delete;

  // Creates the cipher. Once, before any other call.
  void Setup();
  // Guards the cipher and the buffer.
  xbase::Lock& lock() { return lock_; }

  // Queues the key request and keys the cipher for everything after it.
  void Open(const std::string& session_key, const std::string& bytes);
  // Encrypts and queues `bytes`; false (and dropped) before Open or when
  // the cipher fails.
  bool Append(std::string bytes);
  // Hands what waits to `client`. kFailed: the write failed for good, with
  // the system's error in *error; the bytes stay for Reset.
  Write WriteTo(tinynet::BizTcpClient& client, int* error);
  // Bytes not yet taken by the client.
  size_t pending() const;
  // Drops what waits.
  void Clear();
  // Back to before Open: nothing waits and nothing is encrypted.
  void Reset();

 private:
  xbase::Lock lock_;
  xbase::RefPtr<xbase::Encrypt_Impl> encryptor_;
  // Open has run: later output is encrypted.
  bool encrypted_ = false;
  // Bytes from offset_ on are not yet accepted by the TCP client.
  std::string buffer_;
  size_t offset_ = 0;
};

// The bytes one link connection receives: decrypted with the session key
// and cut into whole frames, which go to the socket's callback one by one.
// Every call but Setup and lock() is made with lock() held; frames are
// handed over with it held too.
class LinkInputStream {
 public:
  enum class Status { kTaken, kDecryptFailed, kBroken };
  struct Taken {
    Status status = Status::kTaken;
    // Whole valid frames handed over, also before a break.
    uint64_t frames = 0;
    // kBroken: what broke the stream.
    const char* why = nullptr;
  };

  LinkInputStream() = default;
  LinkInputStream(const LinkInputStream&) = delete;
  LinkInputStream& operator=(const LinkInputStream&) = delete;

  // Creates the cipher. Once, before any other call.
  void Setup();
  // Guards the cipher, the buffer and the flags.
  xbase::Lock& lock() { return lock_; }

  // The key request went out: input is decrypted with its key.
  void SetKey(const std::string& session_key);
  bool keyed() const;
  // The stream could not be cut: nothing more is taken in until Restart.
  bool broken() const;

  // Decrypts `data` behind what waits and hands every whole frame to
  // `callback` (null: frames are only counted). A bad frame length or
  // header, or a frame the callback throws on, breaks the stream; a cipher
  // failure drops `data` alone.
  Taken Take(const uint8_t* data, size_t length, ILinkSocketCallback* callback);
  // Drops what waits and marks the stream broken.
  void Break();
  // A new connection's input: drops what waits (returning its size) and
  // mends a break; the key stays.
  size_t Restart();
  // Back to before SetKey.
  void Reset();

 private:
  Taken CutFrames(ILinkSocketCallback* callback);

  xbase::Lock lock_;
  xbase::RefPtr<xbase::Encrypt_Impl> decryptor_;
  bool keyed_ = false;
  bool broken_ = false;
  std::string buffer_;
};

}  // namespace xbiz

#endif  // BIZ_CHATROOM_CORE_LINK_STREAM_H_
