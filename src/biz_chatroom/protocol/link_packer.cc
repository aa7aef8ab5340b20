#include "biz_chatroom/protocol/link_packer.h"

#include "base/log/log.h"
#include "base/marshal/nexception.h"

namespace xbiz {

void LinkPacker::Finish() {
  // Always measured from the buffer's start, so a second call rewrites
  // the same bytes.
  const uint32_t packed = buffer().size();
  if (packed < kFramePrefixReserve + kFrameHeaderBytes) {
    throw xbase::NException("LinkPacker, no frame header", xbase::kMarshalErrorCode);
  }
  uint32_t n = packed - kFramePrefixReserve;
  if (n >= kFramePrefixLimit) {
    // The prefix would need a 5th byte and no longer fits the reserve.
    XLOG(xbase::kLogProgress, "LinkPacker, package too big");
    throw xbase::NException("LinkPacker, package too big", xbase::kMarshalErrorCode);
  }
  uint8_t prefix[kFramePrefixMaxBytes];
  uint32_t k = 0;
  while (n != 0) {
    uint8_t b = static_cast<uint8_t>(n & 0x7F);
    if ((n >> 7) != 0) b |= 0x80;
    prefix[k++] = b;
    n >>= 7;
  }
  const uint32_t start = kFramePrefixReserve - k;
  set_offset(start);
  replace(start, prefix, k);
}

void PackFrame(const LinkFrame& frame, const xbase::Marshallable& body, LinkPacker* packer) {
  frame.marshal(*packer);
  body.marshal(*packer);
  packer->Finish();
}

}  // namespace xbiz
