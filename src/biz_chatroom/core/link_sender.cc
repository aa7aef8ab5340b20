/*
 * Marshals a frame and its body into one byte string and passes it to the link socket. LinkSocket
 * calls Send under its send_lock_ for the frames that follow a connection's opening one. The
 * session-key request uses only the static PackForLink, because the socket must queue those bytes
 * together with the new key.
 */
#include "biz_chatroom/core/link_sender.h"

#include <exception>
#include <utility>

#include "base/log/log.h"
#include "biz_chatroom/core/link_socket.h"
#include "biz_chatroom/protocol/frame_compression.h"
#include "biz_chatroom/protocol/link_packer.h"

namespace xbiz {

bool LinkSender::PackForLink(LinkFrame& frame, const xbase::Marshallable& body,
                             std::string* out) {
  try {
    LinkPacker packer;
    frame.marshal(packer);
    body.marshal(packer);
    // Bound before compression: the peer holds the body inflated.
    if (packer.size() - kFramePrefixReserve > kMaxFrameBytes) {
      XLOG(xbase::kLogError,
           "Send Packet Failed : SID %d CID %d SER %d, %u bytes, larger than a frame (%u)",
           frame.sid, frame.cid, frame.ser,
           static_cast<unsigned>(packer.size() - kFramePrefixReserve), kMaxFrameBytes);
      return false;
    }
    // The reserve counts here, unlike in the bound above: a packer size of 1024 is compressed,
    // 1023 is not. A frame already flagged compressed keeps its body as given.
    if (packer.size() >= kCompressFrameBytes && !frame.compressed()) {
      const uint32_t header = kFramePrefixReserve + frame.HeaderSize();
      LinkPacker compressed;
      if (PackCompressedFrame(&frame, packer.data() + header, packer.size() - header,
                              &compressed)) {
        out->assign(compressed.data(), compressed.size());
        return true;
      }
      // Not compressible: the body goes out as packed.
    }
    packer.Finish();
    out->assign(packer.data(), packer.size());
    return true;
  } catch (const std::exception& e) {
    // *out is assigned only once packing has succeeded, so a raise while marshalling leaves it
    // unchanged.
    XLOG(xbase::kLogError, "Send Packet Failed : SID %d CID %d SER %d, %s", frame.sid, frame.cid,
         frame.ser, e.what());
    return false;
  }
}

bool LinkSender::Send(LinkFrame& frame, const xbase::Marshallable& body) {
  XLOG(xbase::kLogProgress, "Send Packet : SID %d CID %d SER %d", frame.sid, frame.cid,
       frame.ser);
  std::string bytes;
  if (!PackForLink(frame, body, &bytes)) return false;
  // True means handed over, not written: the socket drops the bytes if it has no I/O thread or is
  // closed.
  socket_->Send(std::move(bytes));
  return true;
}

}  // namespace xbiz
