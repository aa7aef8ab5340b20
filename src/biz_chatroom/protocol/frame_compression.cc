#include "biz_chatroom/protocol/frame_compression.h"

#include <algorithm>

#include <zlib.h>

#include "base/marshal/nexception.h"

namespace xbiz {

namespace {

constexpr uint32_t kSizeFieldBytes = 4;
// Output room an inflation starts with (or four times the compressed size).
constexpr size_t kFirstInflateBytes = 16 * 1024;

void PutUint32Le(uint32_t v, char* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
}

uint32_t GetUint32Le(const char* in) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(in[i])) << (8 * i);
  return v;
}

}  // namespace

bool CompressBody(const void* body, uint32_t size, std::string* out) {
  uLong bound = compressBound(size);
  std::string packed(kSizeFieldBytes + bound, '\0');
  PutUint32Le(size, &packed[0]);
  uLongf written = bound;
  int rc = compress(reinterpret_cast<Bytef*>(&packed[kSizeFieldBytes]), &written,
                    static_cast<const Bytef*>(body), size);
  if (rc != Z_OK) return false;
  packed.resize(kSizeFieldBytes + written);
  out->swap(packed);
  return true;
}

bool PackCompressedFrame(LinkFrame* frame, const void* body, uint32_t size, LinkPacker* packer) {
  std::string compressed;
  if (!CompressBody(body, size, &compressed)) return false;
  LinkFrame header = *frame;
  header.flags |= kFrameFlagCompressed;
  PackFrame(header, xbase::Rawmable(compressed.data(), static_cast<uint32_t>(compressed.size())),
            packer);
  frame->flags = header.flags;
  return true;
}

const char* InflateResultName(InflateResult result) {
  switch (result) {
    case InflateResult::kOk:
      return "ok";
    case InflateResult::kTruncated:
      return "truncated";
    case InflateResult::kTooLarge:
      return "too large";
    case InflateResult::kCorrupt:
      return "corrupt";
    case InflateResult::kSizeMismatch:
      return "size mismatch";
  }
  return "unknown";
}

InflateResult InflateBody(const void* body, uint32_t size, std::string* out) {
  out->clear();
  if (size < kSizeFieldBytes) return InflateResult::kTruncated;
  const char* bytes = static_cast<const char*>(body);
  const uint32_t named = GetUint32Le(bytes);
  // The peer names the size: bound it before allocating anything.
  if (named > kMaxFrameBytes) return InflateResult::kTooLarge;
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return InflateResult::kCorrupt;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes + kSizeFieldBytes));
  stream.avail_in = size - kSizeFieldBytes;
  // The output grows with what the stream yields, up to one spare byte past
  // the named size: a stream longer than named fills it and shows as a
  // mismatch, and a large size named for a short stream costs nothing.
  const size_t limit = static_cast<size_t>(named) + 1;
  const size_t first = std::max<size_t>(kFirstInflateBytes, 4 * static_cast<size_t>(size));
  std::string inflated(std::min(limit, first), '\0');
  size_t got = 0;
  int rc = Z_OK;
  for (;;) {
    stream.next_out = reinterpret_cast<Bytef*>(&inflated[got]);
    stream.avail_out = static_cast<uInt>(inflated.size() - got);
    rc = inflate(&stream, Z_NO_FLUSH);
    got = inflated.size() - stream.avail_out;
    if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) break;
    if (stream.avail_out != 0) {
      rc = Z_DATA_ERROR;  // The input ended inside the stream.
      break;
    }
    if (inflated.size() == limit) {
      rc = Z_BUF_ERROR;  // More than named.
      break;
    }
    inflated.resize(std::min(limit, 2 * inflated.size()));
  }
  inflateEnd(&stream);
  if (rc == Z_BUF_ERROR) return InflateResult::kSizeMismatch;
  if (rc != Z_STREAM_END) return InflateResult::kCorrupt;
  if (got != named) return InflateResult::kSizeMismatch;
  inflated.resize(named);
  out->swap(inflated);
  return InflateResult::kOk;
}

}  // namespace xbiz
