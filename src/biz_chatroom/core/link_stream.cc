#include "biz_chatroom/core/link_stream.h"

#include <exception>
#include <utility>

#include "base/log/log.h"
#include "base/marshal/pack.h"
#include "biz/network/tnet_transport.h"
#include "biz_chatroom/core/link_socket_callback.h"
#include "biz_chatroom/protocol/frame_header.h"

namespace xbiz {

namespace {

// The length prefix at the start of `data`: its byte count and value.
// False while the prefix is not complete in `size` bytes.
bool ReadLengthPrefix(const uint8_t* data, size_t size, uint32_t* prefix_bytes,
                      uint32_t* value) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < kFramePrefixMaxBytes; ++i) {
    if (i >= size) return false;
    v |= static_cast<uint32_t>(data[i] & 0x7F) << (7 * i);
    if ((data[i] & 0x80) == 0 || i + 1 == kFramePrefixMaxBytes) {
      *prefix_bytes = i + 1;
      *value = v;
      return true;
    }
  }
  return false;
}

// Header bytes before the flags: sid, cid and the 2-byte serial.
constexpr uint32_t kFlagsOffset = 4;
constexpr uint8_t kKnownFrameFlags = kFrameFlagCompressed | kFrameFlagHasResult | kFrameFlagHasKey;

enum class Cut { kFrame, kWait, kBroken };

// Judges the frame at the front of `size` bytes (at least a prefix's worth)
// and gives its extent. A length no frame may have, or a header that is not
// one, breaks the stream; the header is judged as soon as its bytes are in,
// so a broken stream shows before a frame of the length it names could be
// complete.
Cut CutFrame(const uint8_t* data, size_t size, size_t* frame_bytes) {
  uint32_t prefix_bytes = 0;
  uint32_t value = 0;
  if (!ReadLengthPrefix(data, size, &prefix_bytes, &value)) return Cut::kWait;
  if (value < kFrameHeaderBytes || value > kMaxFrameBytes) return Cut::kBroken;
  if (size >= prefix_bytes + kFrameHeaderBytes) {
    const uint8_t flags = data[prefix_bytes + kFlagsOffset];
    if ((flags & ~kKnownFrameFlags) != 0) return Cut::kBroken;
    uint32_t header = kFrameHeaderBytes;
    if ((flags & kFrameFlagHasResult) != 0) header += 2;
    if ((flags & kFrameFlagHasKey) != 0) header += 8;
    if (header > value) return Cut::kBroken;
  }
  *frame_bytes = static_cast<size_t>(prefix_bytes) + value;
  return size < *frame_bytes ? Cut::kWait : Cut::kFrame;
}

}  // namespace

// --- output -----------------------------------------------------------------

void LinkOutputStream::Setup() {
  encryptor_ = new xbase::Encrypt_Impl();
  encryptor_->SetMethod(xbase::kEncryptRc4);
}

void LinkOutputStream::Open(const std::string& session_key, const std::string& bytes) {
  lock_.AssertAcquired();
  encryptor_->SetEncryptKey(session_key);
  buffer_.append(bytes);
  encrypted_ = true;
}

bool LinkOutputStream::Append(std::string bytes) {
  lock_.AssertAcquired();
  if (!encrypted_) {
    // Only the key request may open a connection.
    XLOG(xbase::kLogWarning, "LinkSocket, %d bytes before the session key dropped",
         static_cast<int>(bytes.size()));
    return false;
  }
  if (!encryptor_->Encrypt(&bytes)) {
    XLOG(xbase::kLogError, "LinkSocket, encrypt failed, %d bytes dropped",
         static_cast<int>(bytes.size()));
    return false;
  }
  // Taken over whole when nothing is waiting, saving a copy per frame.
  if (buffer_.empty()) {
    buffer_.swap(bytes);
  } else {
    buffer_.append(bytes);
  }
  return true;
}

LinkOutputStream::Write LinkOutputStream::WriteTo(tinynet::BizTcpClient& client, int* error) {
  lock_.AssertAcquired();
  if (offset_ >= buffer_.size()) return Write::kDone;
  const size_t waiting = buffer_.size() - offset_;
  const int32_t n = client.Write(reinterpret_cast<const uint8_t*>(buffer_.data()) + offset_,
                                 static_cast<int32_t>(waiting));
  if (n > 0) {
    // A partial write leaves the rest at the front; the buffer is compacted
    // only once the sent part outweighs it, not on every write.
    offset_ += static_cast<size_t>(n);
    if (offset_ >= buffer_.size()) {
      Clear();
      return Write::kDone;
    }
    if (offset_ > buffer_.size() / 2) {
      buffer_.erase(0, offset_);
      offset_ = 0;
    }
    return Write::kWait;
  }
  if (n == 0) return Write::kWait;  // Goes out when the kit reports writability.
  *error = tinynet::tnet_geterrno();
  if (tinynet::tnet_error_would_block(*error) || tinynet::tnet_error_in_progress(*error)) {
    return Write::kWait;
  }
  return Write::kFailed;
}

size_t LinkOutputStream::pending() const {
  lock_.AssertAcquired();
  return buffer_.size() - offset_;
}

void LinkOutputStream::Clear() {
  lock_.AssertAcquired();
  buffer_.clear();
  offset_ = 0;
}

void LinkOutputStream::Reset() {
  Clear();
  encrypted_ = false;
}

// --- input ------------------------------------------------------------------

void LinkInputStream::Setup() {
  decryptor_ = new xbase::Encrypt_Impl();
  decryptor_->SetMethod(xbase::kEncryptRc4);
}

void LinkInputStream::SetKey(const std::string& session_key) {
  lock_.AssertAcquired();
  decryptor_->SetDecryptKey(session_key);
  keyed_ = true;
}

bool LinkInputStream::keyed() const {
  lock_.AssertAcquired();
  return keyed_;
}

bool LinkInputStream::broken() const {
  lock_.AssertAcquired();
  return broken_;
}

LinkInputStream::Taken LinkInputStream::Take(const uint8_t* data, size_t length,
                                             ILinkSocketCallback* callback) {
  lock_.AssertAcquired();
  // Decrypted into the buffer: in place when no partial frame waits,
  // otherwise behind it.
  const size_t kept = buffer_.size();
  bool ok;
  if (kept == 0) {
    buffer_.assign(reinterpret_cast<const char*>(data), length);
    ok = decryptor_->Decrypt(&buffer_);
  } else {
    std::string decrypted;
    ok = decryptor_->Decrypt(data, length, &decrypted);
    if (ok) buffer_.append(decrypted);
  }
  if (!ok) {
    XLOG(xbase::kLogError, "LinkSocket, decrypt failed, %d bytes dropped",
         static_cast<int>(length));
    buffer_.resize(kept);
    Taken failed;
    failed.status = Status::kDecryptFailed;
    return failed;
  }
  return CutFrames(callback);
}

LinkInputStream::Taken LinkInputStream::CutFrames(ILinkSocketCallback* callback) {
  Taken taken;
  size_t offset = 0;
  while (buffer_.size() - offset >= kFramePrefixMaxBytes) {
    const uint8_t* start = reinterpret_cast<const uint8_t*>(buffer_.data()) + offset;
    const size_t available = buffer_.size() - offset;
    size_t frame_bytes = 0;
    const Cut cut = CutFrame(start, available, &frame_bytes);
    if (cut == Cut::kWait) break;
    if (cut == Cut::kBroken) {
      taken.status = Status::kBroken;
      taken.why = "bytes that are not a frame";
      return taken;
    }
    if (callback != nullptr) {
      try {
        xbase::Unpack packet(start, static_cast<uint32_t>(frame_bytes));
        callback->OnReceivePacket(packet);
      } catch (const std::exception& e) {
        XLOG(xbase::kLogError, "LinkSocket, bad frame of %d bytes: %s",
             static_cast<int>(frame_bytes), e.what());
        taken.status = Status::kBroken;
        taken.why = "a frame the core cannot read";
        return taken;
      }
    }
    ++taken.frames;
    offset += frame_bytes;
  }
  buffer_.erase(0, offset);
  return taken;
}

void LinkInputStream::Break() {
  lock_.AssertAcquired();
  broken_ = true;
  buffer_.clear();
}

size_t LinkInputStream::Restart() {
  lock_.AssertAcquired();
  const size_t dropped = buffer_.size();
  // Input cannot precede the connection.
  buffer_.clear();
  broken_ = false;
  return dropped;
}

void LinkInputStream::Reset() {
  Restart();
  keyed_ = false;
}

}  // namespace xbiz
