// One received frame as the stream cutter hands it over: length prefix,
// header, body. The header is read, a compressed body inflated, and both
// are written again and read back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "biz_chatroom/protocol/frame_compression.h"
#include "biz_chatroom/protocol/frame_header.h"
#include "biz_chatroom/protocol/link_packer.h"
#include "fuzz_support.h"

namespace {

using vel_fuzz::Check;

bool SameHeader(const xbiz::LinkFrame& a, const xbiz::LinkFrame& b) {
  return a.sid == b.sid && a.cid == b.cid && a.ser == b.ser && a.flags == b.flags &&
         a.res == b.res && a.key == b.key;
}

void CheckInflate(const char* body, uint32_t size) {
  std::string inflated;
  xbiz::InflateResult result = xbiz::InflateBody(body, size, &inflated);
  if (result != xbiz::InflateResult::kOk) {
    Check(inflated.empty(), "a failed inflation leaves bytes");
    return;
  }
  std::string again;
  Check(xbiz::CompressBody(inflated.data(), static_cast<uint32_t>(inflated.size()), &again),
        "an inflated body does not compress");
  std::string back;
  Check(xbiz::InflateBody(again.data(), static_cast<uint32_t>(again.size()), &back) ==
            xbiz::InflateResult::kOk,
        "a compressed body does not inflate");
  Check(back == inflated, "a body changes through compression");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  xbiz::LinkFrame frame;
  xbase::Unpack up(data, static_cast<uint32_t>(size));
  try {
    frame.unmarshal(up);
  } catch (const xbase::NException&) {
    return 0;
  }
  const std::string body(up.data(), up.size());
  // The body of any frame may claim to be compressed; inflation must hold
  // for all of them, not only for flagged ones.
  CheckInflate(body.data(), static_cast<uint32_t>(body.size()));

  xbiz::LinkPacker packer;
  xbiz::PackFrame(frame, xbase::Rawmable(body.data(), static_cast<uint32_t>(body.size())),
                  &packer);
  xbiz::LinkFrame reread;
  xbase::Unpack again(packer.data(), packer.size());
  try {
    reread.unmarshal(again);
  } catch (const xbase::NException&) {
    vel_fuzz::Fail("a packed frame does not read back");
  }
  Check(SameHeader(frame, reread), "a header reads back differently");
  Check(std::string(again.data(), again.size()) == body, "a body reads back differently");
  Check(packer.size() - again.size() - reread.HeaderSize() <= xbiz::kFramePrefixMaxBytes,
        "HeaderSize differs from the bytes read");
  return 0;
}
