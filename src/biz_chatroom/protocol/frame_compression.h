#ifndef BIZ_CHATROOM_PROTOCOL_FRAME_COMPRESSION_H_
#define BIZ_CHATROOM_PROTOCOL_FRAME_COMPRESSION_H_

#include <cstdint>
#include <string>

#include "biz_chatroom/protocol/frame_header.h"
#include "biz_chatroom/protocol/link_packer.h"

namespace xbiz {

// The compressed body form: uint32 size of the uncompressed body, then the
// zlib stream of it (zlib's default level) to the end of the frame.

// Writes the compressed form of `size` body bytes into *out. Returns false
// and leaves *out unchanged when zlib fails.
bool CompressBody(const void* body, uint32_t size, std::string* out);

// Packs `frame` followed by the compressed form of `body` into the empty
// `packer` and finishes it, with bit 0 set in the written header and in
// *frame. Returns false, packing nothing and leaving *frame unchanged, when
// compression fails.
bool PackCompressedFrame(LinkFrame* frame, const void* body, uint32_t size, LinkPacker* packer);

enum class InflateResult {
  kOk,
  kTruncated,     // Fewer than the 4 bytes of the size.
  kTooLarge,      // Names more than kMaxFrameBytes; nothing allocated.
  kCorrupt,       // Not a whole zlib stream.
  kSizeMismatch,  // Inflates to more or fewer bytes than named.
};
const char* InflateResultName(InflateResult result);

// Inflates the compressed form in `body` (its whole extent, to the frame's
// end) into *out. On any failure *out is left empty.
InflateResult InflateBody(const void* body, uint32_t size, std::string* out);

}  // namespace xbiz

#endif  // BIZ_CHATROOM_PROTOCOL_FRAME_COMPRESSION_H_
