#ifndef BIZ_CHATROOM_CORE_LINK_SENDER_H_
#define BIZ_CHATROOM_CORE_LINK_SENDER_H_

#include <cstdint>
#include <string>

#include "base/marshal/pack.h"
#include "biz_chatroom/protocol/frame_header.h"

namespace xbiz {

class LinkSocket;

// Packed frames from this size on (header with its reserved length field,
// and body) have their bodies compressed.
constexpr uint32_t kCompressFrameBytes = 1024;

// Turns a frame and its body into the bytes of one link frame, compressing
// large bodies, and hands them to its link socket. Runs on the sender's
// thread; the socket only queues the bytes for its I/O thread.
class LinkSender {
 public:
  explicit LinkSender(LinkSocket* socket) : socket_(socket) {}
  LinkSender(const LinkSender&) = delete;
  LinkSender& operator=(const LinkSender&) = delete;

  // Packs and queues one frame. Sets the compressed flag on `frame` when
  // its body was compressed. False when the frame cannot be packed (header
  // and body above kMaxFrameBytes before compression, or the body raised
  // while marshalling); nothing is queued then.
  bool Send(LinkFrame& frame, const xbase::Marshallable& body);

  // The bytes Send would queue, into *out. Same result as Send.
  static bool PackForLink(LinkFrame& frame, const xbase::Marshallable& body, std::string* out);

 private:
  LinkSocket* const socket_;  // The owner.
};

}  // namespace xbiz

#endif  // BIZ_CHATROOM_CORE_LINK_SENDER_H_
