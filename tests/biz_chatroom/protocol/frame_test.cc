/*
 * Pins the byte layout of a frame: a varint length, then sid, cid, a two-byte ser and flags, then
 * a two-byte result and an eight-byte key if flagged, then the body. Numbers go low byte first,
 * and the length does not count itself. Marshalling a header first puts down four reserve bytes;
 * once the content is known, Finish writes the prefix into the end of them. The finished frame
 * therefore starts at offset() and not at the start of the buffer. Unmarshalled goes the other way
 * and hands back what follows the header.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "biz_chatroom/protocol/linkframe.h"
#include "bytes_support.h"

namespace xbiz {
namespace {

using testing_support::Bytes;
using testing_support::Hex;

class BodyOf : public xbase::Marshallable {
 public:
  explicit BodyOf(std::string bytes) : bytes_(std::move(bytes)) {}
  // Pushed raw, with no length in front, so the body stands in the frame exactly as given.
  void marshal(xbase::Pack& p) const override { p.push_raw(bytes_.data(), bytes_.size()); }
  void unmarshal(const xbase::Unpack&) override {}

 private:
  std::string bytes_;
};

std::string PackedFrame(const LinkFrame& frame, const std::string& body) {
  LinkPacker packer;
  PackFrame(frame, BodyOf(body), &packer);
  return packer.ToString();
}

LinkFrame WithResult(LinkFrame f, uint16_t res) {
  // The flag decides whether the result is written, not its value: 200 is also the default on
  // reading, yet with the flag set it still takes two bytes.
  f.flags |= kFrameFlagHasResult;
  f.res = res;
  return f;
}

LinkFrame WithKey(LinkFrame f, const std::string& key) {
  // With the flag set even an empty key takes its eight bytes, written as zeros.
  f.flags |= kFrameFlagHasKey;
  f.key = key;
  return f;
}

TEST(LinkFrame, PacksExactBytes) {
  struct Case {
    const char* name;
    LinkFrame frame;
    std::string body;
    std::string expected;
  };
  // In "result and key" the content is 5 + 2 + 8 + 1 = 16 bytes, hence the prefix 10. There 408 is
  // 0x0198, written 98 01, and the key text "258" is the number 0x0102, written 02 01 and six
  // zeros.
  const std::vector<Case> cases = {
      {"plain", LinkFrame(13, 2, 5), "", "05 0D 02 05 00 00"},
      {"with result", WithResult(LinkFrame(13, 2, 5), 200), "", "07 0D 02 05 00 02 C8 00"},
      {"empty key is eight zeros", WithKey(LinkFrame(1, 2, 3), ""), "",
       "0D 01 02 03 00 04 00 00 00 00 00 00 00 00"},
      {"result and key", WithKey(WithResult(LinkFrame(4, 10, 0x0102), 408), "258"), "AB",
       "10 04 0A 02 01 06 98 01 02 01 00 00 00 00 00 00 AB"},
      {"largest key", WithKey(LinkFrame(1, 1, 0), "18446744073709551615"), "",
       "0D 01 01 00 00 04 FF FF FF FF FF FF FF FF"},
      {"body follows header", LinkFrame(13, 6, 1), "01 02", "07 0D 06 01 00 00 01 02"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(PackedFrame(c.frame, Bytes(c.body))), c.expected) << c.name;
  }
}

TEST(LinkFrame, EmptyInfoRequestFrameIsSixBytes) {
  EXPECT_EQ(PackedFrame(LinkFrame(kServiceIdChatRoom, chatroom_cid::kGetRoomInfo, 9), "").size(),
            6u);
  LinkPacker packer;
  // The request adds no bytes of its own: one prefix byte and five header bytes make 6.
  PackFrame(LinkFrame(13, 13, 9), ChatRoomGetInfoRequest(), &packer);
  EXPECT_EQ(packer.size(), 6u);
}

// Decodes the varint prefix at the start of a finished frame.
uint32_t PrefixValue(const std::string& frame, uint32_t* prefix_bytes) {
  uint32_t v = 0;
  // Stops after four bytes even if the fourth has its high bit set, as reading a frame does.
  for (uint32_t i = 0; i < 4; ++i) {
    uint8_t b = static_cast<uint8_t>(frame[i]);
    // Seven bits a byte, lowest group first: CD 01 gives 77 + 1 * 128 = 205.
    v |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      *prefix_bytes = i + 1;
      return v;
    }
  }
  *prefix_bytes = 4;
  return v;
}

TEST(LinkPacker, PrefixTakesTheTailOfTheReserve) {
  struct Case {
    uint32_t content;  // Header and body bytes.
    uint32_t prefix_bytes;
    std::string prefix;
  };
  // The sizes sit on both sides of 2^7, 2^14 and 2^21, where the prefix grows by a byte.
  const std::vector<Case> cases = {
      {5, 1, "05"},           {127, 1, "7F"},          {128, 2, "80 01"},
      {205, 2, "CD 01"},      {16383, 2, "FF 7F"},     {16384, 3, "80 80 01"},
      {2097151, 3, "FF FF 7F"}, {2097152, 4, "80 80 80 01"},
  };
  for (const Case& c : cases) {
    LinkPacker packer;
    // Five of the content bytes are the header, so 5 means an empty body.
    PackFrame(LinkFrame(13, 6, 1), BodyOf(std::string(c.content - 5, 'x')), &packer);
    const std::string frame = packer.ToString();
    // A shorter prefix leaves the front of the reserve unused: 205 needs two bytes, so the frame
    // starts at 2.
    EXPECT_EQ(packer.offset(), 4 - c.prefix_bytes) << c.content;
    EXPECT_EQ(frame.size(), c.content + c.prefix_bytes) << c.content;
    EXPECT_EQ(Hex(frame.substr(0, c.prefix_bytes)), c.prefix) << c.content;
    uint32_t k = 0;
    EXPECT_EQ(PrefixValue(frame, &k), c.content);
    // The header follows the prefix unmoved: the body was not copied.
    EXPECT_EQ(Hex(frame.substr(c.prefix_bytes, 5)), "0D 06 01 00 00");
    EXPECT_EQ(packer.data(), packer.buffer().data() + packer.offset());
  }
}

TEST(LinkPacker, TwoHundredByteBodyStartsTwoBytesIn) {
  LinkPacker packer;
  PackFrame(LinkFrame(13, 6, 1), BodyOf(std::string(200, 'b')), &packer);
  EXPECT_EQ(packer.offset(), 2u);
  // 200 body bytes and 5 header bytes are the 205 named in the prefix; the prefix adds 2.
  EXPECT_EQ(packer.size(), 207u);
  EXPECT_EQ(Hex(packer.ToString().substr(0, 2)), "CD 01");
}

TEST(LinkPacker, FinishTwiceKeepsTheFrame) {
  LinkPacker packer;
  PackFrame(LinkFrame(13, 6, 1), BodyOf(std::string(300, 'b')), &packer);
  const std::string first = packer.ToString();
  // The second call must again count 305 bytes of content; counting the prefix already written
  // would change the length.
  packer.Finish();
  EXPECT_EQ(packer.ToString(), first);
}

TEST(LinkPacker, FinishWithoutHeaderRaises) {
  LinkPacker packer;
  // Only the four reserve bytes that a header's marshal would begin with, and no header after
  // them.
  packer.push_uint32(0);
  try {
    packer.Finish();
    FAIL() << "expected NException";
  } catch (const xbase::NException& e) {
    EXPECT_EQ(e.code(), xbase::kMarshalErrorCode);
  }
}

// 2^28 - 1 content bytes still take a 4-byte prefix; one more does not fit
// and is refused rather than written with a clipped prefix.
TEST(LinkPacker, RefusesFramesAPrefixCannotCarry) {
  LinkPacker packer;
  // One allocation for both steps.
  ASSERT_TRUE(packer.buffer().reserve(kFramePrefixReserve + kFramePrefixLimit + 1));
  LinkFrame(13, 6, 1).marshal(packer);
  // Lengthens the buffer without writing a body, since only the length matters here. The content
  // is 2^28 - 1, which fills all four groups of seven bits and gives FF FF FF 7F.
  ASSERT_TRUE(packer.buffer().resize(kFramePrefixReserve + kFramePrefixLimit - 1));
  packer.Finish();
  EXPECT_EQ(packer.offset(), 0u);
  EXPECT_EQ(Hex(std::string(packer.data(), 4)), "FF FF FF 7F");

  packer.set_offset(0);
  // One more byte makes the content 2^28, which would need a fifth prefix byte where the reserve
  // has four.
  packer.push_uint8(0);
  try {
    packer.Finish();
    FAIL() << "expected NException";
  } catch (const xbase::NException& e) {
    EXPECT_EQ(e.code(), xbase::kMarshalErrorCode);
    EXPECT_STREQ(e.what(), "LinkPacker, package too big");
  }
}

LinkFrame Unmarshalled(const std::string& bytes, std::string* rest = nullptr) {
  LinkFrame f;
  xbase::Unpack up(bytes.data(), static_cast<uint32_t>(bytes.size()));
  f.unmarshal(up);
  // unmarshal moves up past the header, so the bytes still in it are the body.
  if (rest) *rest = std::string(up.data(), up.size());
  return f;
}

TEST(LinkFrame, UnmarshalReadsHeaderAndLeavesBody) {
  std::string rest;
  LinkFrame f = Unmarshalled(Bytes("10 04 0A 02 01 06 98 01 02 01 00 00 00 00 00 00 AB"), &rest);
  EXPECT_EQ(f.sid, 4);
  EXPECT_EQ(f.cid, 10);
  EXPECT_EQ(f.ser, 0x0102);
  EXPECT_EQ(f.flags, 0x06);
  EXPECT_EQ(f.res, 408);
  EXPECT_EQ(f.key, "258");
  EXPECT_EQ(Hex(rest), "AB");
}

TEST(LinkFrame, AbsentFieldsReadAsDefaults) {
  LinkFrame f = Unmarshalled(Bytes("05 0D 02 05 00 00"));
  EXPECT_EQ(f.res, 200);
  EXPECT_EQ(f.key, "");
  // A reused header does not keep the previous frame's result or key.
  LinkFrame reused = Unmarshalled(Bytes("0F 0D 02 05 00 06 94 01 07 00 00 00 00 00 00 00"));
  EXPECT_EQ(reused.res, 404);
  EXPECT_EQ(reused.key, "7");
  const std::string plain = Bytes("05 0D 02 05 00 00");
  xbase::Unpack up(plain.data(), static_cast<uint32_t>(plain.size()));
  reused.unmarshal(up);
  EXPECT_EQ(reused.res, 200);
  EXPECT_EQ(reused.key, "");
}

TEST(LinkFrame, LargestKeyReadsAsTwentyDigits) {
  LinkFrame f = Unmarshalled(Bytes("0D 01 01 00 00 04 FF FF FF FF FF FF FF FF"));
  // All bits set is 2^64 - 1, so the key must be read as unsigned; a signed reading would give
  // "-1".
  EXPECT_EQ(f.key, "18446744073709551615");
  // And goes back out unchanged.
  EXPECT_EQ(Hex(PackedFrame(f, "")), "0D 01 01 00 00 04 FF FF FF FF FF FF FF FF");
}

TEST(LinkFrame, LongPrefixIsSkippedAfterFourthByte) {
  std::string rest;
  // The fourth FF still asks for another byte, but the header is taken to start after it, at 0D.
  // The prefix names far more bytes than follow, and reading the header does not object.
  LinkFrame f = Unmarshalled(Bytes("FF FF FF FF 0D 02 05 00 00 EE"), &rest);
  EXPECT_EQ(f.sid, 13);
  EXPECT_EQ(f.cid, 2);
  EXPECT_EQ(f.ser, 5);
  EXPECT_EQ(Hex(rest), "EE");
  f = Unmarshalled(Bytes("CD 01 0D 02 05 00 00"));
  EXPECT_EQ(f.sid, 13);
}

TEST(LinkFrame, EveryTruncatedHeaderRaises) {
  // The header takes all 16 bytes, so a cut at 0 to 15 always falls inside the prefix, the fixed
  // part, the result or the key.
  const std::string full = Bytes("0F 04 0A 02 01 06 98 01 02 01 00 00 00 00 00 00");
  for (size_t n = 0; n < full.size(); ++n) {
    try {
      Unmarshalled(full.substr(0, n));
      // ADD_FAILURE lets the loop go on, so one run reports each bad length; FAIL would return at
      // the first.
      ADD_FAILURE() << "no exception at " << n << " bytes";
    } catch (const xbase::NException& e) {
      EXPECT_EQ(e.code(), xbase::kMarshalErrorCode) << n;
    }
  }
}

TEST(LinkFrame, ShortFormHasZeroByteAndNoKey) {
  LinkFrame f = WithKey(WithResult(LinkFrame(13, 2, 5), 200), "9");
  EXPECT_EQ(Hex(testing_support::Marshal(LinkFrame(13, 2, 5))), "00 00 00 00 0D 02 05 00 00");
  xbase::Buffer buffer;
  xbase::Pack p(buffer);
  f.marshal_short(p);
  // One zero byte stands where the full form has four. The flags stay 06, with the key bit set,
  // although no key follows the result.
  EXPECT_EQ(Hex(std::string(p.data(), p.size())), "00 0D 02 05 00 06 C8 00");
}

TEST(LinkFrame, NegativeKeyTextKeepsItsSignedReading) {
  // "-1" is taken as a signed number and keeps its bits, which gives 2^64 - 1. The last case,
  // 2^63, is one above the largest signed value and must still come through whole, while text
  // without digits gives 0.
  EXPECT_EQ(FrameKeyToNumber("-1"), UINT64_MAX);
  EXPECT_EQ(FrameKeyToNumber(""), 0u);
  EXPECT_EQ(FrameKeyToNumber("abc"), 0u);
  EXPECT_EQ(FrameKeyToNumber("9223372036854775808"), 9223372036854775808ull);
}

}  // namespace
}  // namespace xbiz
