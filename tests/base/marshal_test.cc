/*
 * Exercises the marshalling layer by fixing exact wire bytes, reading them back and forcing
 * failures. Pack writes through to a Buffer owned by the caller, Unpack walks over a pointer and
 * size, and the tests compare bytes, cursor positions and block counts. Table-driven cases pass a
 * lambda to a helper that supplies a fresh Pack or Unpack, so no case sees another's data. Nothing
 * on the wire describes types or byte order, so a reader must pop in the order of the pushes and
 * with the same endian flag.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/marshal/block_buffer.h"
#include "base/marshal/nexception.h"
#include "base/marshal/pack.h"

namespace xbase {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies from the Pack's offset onwards, so a header in front of it is left out. The cast to
// unsigned makes a byte such as 0xAB compare as 171 and not as a negative char.
Bytes BytesOf(const Pack& p) {
  return Bytes(reinterpret_cast<const uint8_t*>(p.data()),
               reinterpret_cast<const uint8_t*>(p.data()) + p.size());
}

// The Pack writes into the local Buffer, so the bytes are copied out before both go away.
Bytes Packed(const std::function<void(Pack&)>& fill, bool big_endian = false) {
  Buffer buffer;
  Pack p(buffer, 0, big_endian);
  fill(p);
  return BytesOf(p);
}

// Runs `action` and returns the NException it raised.
template <typename F>
NException Raised(F action) {
  // Only NException is caught; another type escapes to the test framework. The copy is returned by
  // value because the caught object ends with its handler.
  try {
    action();
  } catch (const NException& e) {
    return e;
  }
  // ADD_FAILURE marks the test failed but does not leave the function, so a value is still needed.
  // Its code 0 matches no code the callers expect.
  ADD_FAILURE() << "no exception";
  return NException("", 0);
}

// One byte more than a Buffer may hold. It comes to 2^30 + 1, or 0x40000001, which still fits in a
// uint32_t; the expected counts in the growth test spell out this number.
const uint32_t kBeyondCeiling = Buffer::kMaxBlockCount * Buffer::kBlockSize + 1;

TEST(Pack, WireFormsAreExact) {
  // Fixed-width integers go out low byte first. A varint carries seven bits per byte, lowest group
  // first, with the top bit set while more follow: 300 gives 0x2C with the top bit, 0xAC, then 300
  // >> 7 = 2. Strings holding a zero byte are built with an explicit length, since a plain literal
  // would end at the zero.
  struct Case {
    const char* name;
    std::function<void(Pack&)> fill;
    Bytes bytes;
  } cases[] = {
      {"uint8", [](Pack& p) { p.push_uint8(0xAB); }, {0xAB}},
      {"bools", [](Pack& p) { p.push_bool(true).push_bool(false); }, {1, 0}},
      {"uint16", [](Pack& p) { p.push_uint16(0x0102); }, {0x02, 0x01}},
      {"uint32", [](Pack& p) { p.push_uint32(0x01020304); }, {4, 3, 2, 1}},
      {"int32", [](Pack& p) { p.push_int32(-2); }, {0xFE, 0xFF, 0xFF, 0xFF}},
      {"uint64", [](Pack& p) { p.push_uint64(0x0102030405060708ULL); }, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"int64", [](Pack& p) { p.push_int64(-1); }, Bytes(8, 0xFF)},
      {"varint 0", [](Pack& p) { p.push_varint(0); }, {0x00}},
      {"varint 127", [](Pack& p) { p.push_varint(127); }, {0x7F}},
      {"varint 128", [](Pack& p) { p.push_varint(128); }, {0x80, 0x01}},
      {"varint 300", [](Pack& p) { p.push_varint(300); }, {0xAC, 0x02}},
      {"varint 16384", [](Pack& p) { p.push_varint(16384); }, {0x80, 0x80, 0x01}},
      {"varint 2^28-1", [](Pack& p) { p.push_varint((1u << 28) - 1); }, {0xFF, 0xFF, 0xFF, 0x7F}},
      {"varint 2^28", [](Pack& p) { p.push_varint(1u << 28); }, {0x80, 0x80, 0x80, 0x80, 0x01}},
      {"varint max", [](Pack& p) { p.push_varint(UINT32_MAX); }, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"varstr", [](Pack& p) { p.push_varstr(std::string("abc")); }, {0x03, 'a', 'b', 'c'}},
      {"empty varstr", [](Pack& p) { p.push_varstr(std::string()); }, {0x00}},
      {"varstr with zero", [](Pack& p) { p.push_varstr(std::string("a\0b", 3)); },
       {0x03, 'a', 0, 'b'}},
      {"string32", [](Pack& p) { p.push_string32(std::string("ab")); }, {2, 0, 0, 0, 'a', 'b'}},
      {"raw", [](Pack& p) { p.push_raw("xy", 2); }, {'x', 'y'}},
      {"string list", [](Pack& p) { PackStringList(p, {"a", "bc"}); },
       {0x02, 0x01, 'a', 0x02, 'b', 'c'}},
      {"rawmable", [](Pack& p) { p << Rawmable("\x01\x02", 2); }, {1, 2}},
      {"voidmable", [](Pack& p) { p << Voidmable(); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Packed(c.fill), c.bytes);
  }
}

TEST(Pack, BigEndianFlagReversesFixedIntegers) {
  EXPECT_EQ(Packed([](Pack& p) { p.push_uint16(0x0102); }, true), (Bytes{1, 2}));
  EXPECT_EQ(Packed([](Pack& p) { p.push_uint32(0x01020304); }, true), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(Packed([](Pack& p) { p.push_uint64(1); }, true), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
  // Varints and counts are not integers of fixed width.
  EXPECT_EQ(Packed([](Pack& p) { p.push_varint(300); }, true), (Bytes{0xAC, 0x02}));
  // The count of a string32 is a full uint32, so it does follow the flag: 1 becomes 0, 0, 0, 1,
  // while the text keeps its order.
  EXPECT_EQ(Packed([](Pack& p) { p.push_string32(std::string("a")); }, true),
            (Bytes{0, 0, 0, 1, 'a'}));

  Buffer buffer;
  Pack p(buffer, 0, true);
  p.push_uint16(0xBEEF).push_uint32(0xDEADBEEF).push_uint64(0x0123456789ABCDEFULL);
  // Position 2 is just behind the uint16, so this overwrites 0xDEADBEEF in place. The first byte
  // being 0x11 shows that replacing obeys the flag as pushing does.
  p.replace_uint32(2, 0x11223344);
  EXPECT_EQ(static_cast<uint8_t>(p.data()[2]), 0x11);
  Unpack up(p.data(), p.size(), true);
  EXPECT_EQ(up.pop_uint16(), 0xBEEF);
  EXPECT_EQ(up.pop_uint32(), 0x11223344u);
  EXPECT_EQ(up.pop_uint64(), 0x0123456789ABCDEFULL);
}

struct Member : Marshallable {
  uint32_t id = 0;
  std::string name;
  void marshal(Pack& p) const override { p.push_uint32(id).push_varstr(name); }
  // Must pop in the same order as marshal pushes. The Unpack is const, yet its read position still
  // advances.
  void unmarshal(const Unpack& up) override {
    id = up.pop_uint32();
    name = up.pop_varstr();
  }
};

TEST(Pack, EverythingReadsBack) {
  Buffer buffer;
  Pack p(buffer);
  // 70000 bytes are more than four blocks of 16384, so the buffer has to grow while strings are
  // written. Since 31 is odd, the pattern runs through all 256 byte values, zero included.
  std::string blob(70000, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 31);
  std::vector<Member> members(3);
  for (uint32_t i = 0; i < members.size(); ++i) {
    members[i].id = 1000 + i;
    // Lengths 0, 1 and 2, so the first member has an empty name.
    members[i].name = std::string(i, 'n');
  }
  p.push_uint8(7).push_bool(true).push_uint16(65535).push_int32(-123456).push_int64(INT64_MIN);
  // Values on both sides of the points where a varint gains a byte. 2^28 - 1 is the largest that
  // fits in four bytes, which is as far as pop_varint reads.
  for (uint32_t v : {0u, 127u, 128u, 300u, (1u << 21) - 1, 1u << 21, (1u << 28) - 1})
    p.push_varint(v);
  p.push_varstr(blob).push_string32(blob);
  PackList(p, members);
  PackStringList(p, {"x", "", "zz"});

  Unpack up(p.data(), p.size());
  EXPECT_EQ(up.pop_uint8(), 7);
  EXPECT_TRUE(up.pop_bool());
  EXPECT_EQ(up.pop_uint16(), 65535);
  EXPECT_EQ(up.pop_int32(), -123456);
  EXPECT_EQ(up.pop_int64(), INT64_MIN);
  for (uint32_t v : {0u, 127u, 128u, 300u, (1u << 21) - 1, 1u << 21, (1u << 28) - 1})
    EXPECT_EQ(up.pop_varint(), v);
  EXPECT_TRUE(up.pop_varstr() == blob);
  EXPECT_TRUE(up.pop_string32() == blob);
  std::vector<Member> read;
  UnpackList(up, &read);
  // Fatal on purpose: with a longer result the loop below would index past the three members.
  ASSERT_EQ(read.size(), 3u);
  for (size_t i = 0; i < read.size(); ++i) {
    EXPECT_EQ(read[i].id, members[i].id);
    EXPECT_EQ(read[i].name, members[i].name);
  }
  std::vector<std::string> strings;
  UnpackStringList(up, &strings);
  EXPECT_EQ(strings, (std::vector<std::string>{"x", "", "zz"}));
  // Proves that the reads consumed exactly what was written.
  EXPECT_TRUE(up.empty());
}

TEST(Pack, OffsetLeavesRoomForAHeader) {
  Buffer buffer;
  buffer.append("HEAD", 4);
  Pack p(buffer, 4);
  p.push_uint16(0x0201);
  EXPECT_EQ(p.offset(), 4u);
  EXPECT_EQ(p.size(), 2u);
  EXPECT_EQ(BytesOf(p), (Bytes{1, 2}));
  // The position counts from the start of the buffer, not from the offset: 0 hits "HEAD" and turns
  // it into "ABCD", leaving the payload alone.
  p.replace_uint32(0, 0x44434241);
  p.set_offset(0);
  EXPECT_EQ(std::string(p.data(), p.size()), std::string("ABCD\x01\x02", 6));
}

TEST(Unpack, ShortReadsRaiseAndKeepTheBytes) {
  struct Case {
    const char* name;
    Bytes input;
    std::function<void(const Unpack&)> read;
    const char* message;
    int32_t code;
    // A fixed-width read checks the size before moving, so three bytes stay three. Composite reads
    // keep what they already consumed: 5, 'a', 'b' loses its count and leaves 2, and the five-byte
    // varint is given up after four bytes, leaving 1.
    uint32_t left;  // Bytes remaining after the failure.
  } cases[] = {
      {"uint8", {}, [](const Unpack& u) { u.pop_uint8(); }, "pop_uint8: not enough data", 5005, 0},
      {"uint16", {1}, [](const Unpack& u) { u.pop_uint16(); }, "pop_uint16: not enough data", 5005, 1},
      {"uint32", {1, 2, 3}, [](const Unpack& u) { u.pop_uint32(); }, "pop_uint32: not enough data",
       5005, 3},
      {"uint64", Bytes(7, 1), [](const Unpack& u) { u.pop_uint64(); },
       "pop_uint64: not enough data", 5005, 7},
      {"fetch", {1, 2}, [](const Unpack& u) { u.pop_fetch_ptr(3); },
       "pop_fetch_ptr: not enough data", 5005, 2},
      {"varstr", {0x05, 'a', 'b'}, [](const Unpack& u) { u.pop_varstr(); },
       "pop_fetch_ptr: not enough data", 5005, 2},
      {"string32", {5, 0, 0, 0, 'a'}, [](const Unpack& u) { u.pop_string32(); },
       "pop_fetch_ptr: not enough data", 5005, 1},
      {"cut varint", {0x80, 0x80}, [](const Unpack& u) { u.pop_varint(); },
       "pop_uint8: not enough data", 5005, 0},
      {"varint of 2^28", {0x80, 0x80, 0x80, 0x80, 0x01}, [](const Unpack& u) { u.pop_varint(); },
       "Variable length quantity is too long", kVarintTooLongCode, 1},
      {"list count", {0x02, 0x01, 'a'}, [](const Unpack& u) {
         // The count promises two strings but only "a" follows, so the failure comes from reading
         // the second string's length.
         std::vector<std::string> items;
         UnpackStringList(u, &items);
       },
       "pop_uint8: not enough data", 5005, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Unpack up(c.input.data(), static_cast<uint32_t>(c.input.size()));
    NException e = Raised([&] { c.read(up); });
    EXPECT_STREQ(e.what(), c.message);
    EXPECT_EQ(e.code(), c.code);
    EXPECT_EQ(up.size(), c.left);
  }
  EXPECT_EQ(kMarshalErrorCode, 5005);
  EXPECT_EQ(kVarintTooLongCode, 1);
}

TEST(Unpack, IsARuntimeError) {
  Unpack up(nullptr, 0);
  // With size 0 the check has to fire before the null pointer is read.
  EXPECT_THROW(up.pop_uint32(), std::runtime_error);
  Bytes one{0x01, 'z'};
  Unpack ok(one.data(), 2);
  EXPECT_EQ(ok.pop_varstr(), "z");
  // Nothing is left after "z", yet fetching zero bytes must succeed.
  EXPECT_EQ(std::string(ok.pop_fetch_ptr(0), 0), "");
}

TEST(Pack, GrowthFailuresRaiseAndKeepWhatWasWritten) {
  // A single byte stands behind lengths of over a gigabyte, so the size check must come before any
  // copying; otherwise the read would run off this array.
  const char source[1] = {0};
  struct Case {
    const char* name;
    std::function<void(Pack&)> push;
    const char* message;
    // A failed push is not rolled back as a whole. When the body is refused, the count is already
    // written: 2^30 + 1 stays as 0x81, 0x80, 0x80, 0x80, 0x04. A varstr length of 0x80000000 is
    // rejected before its count.
    Bytes left;  // The whole buffer afterwards.
  } cases[] = {
      {"raw", [&](Pack& p) { p.push_raw(source, kBeyondCeiling); }, "append buffer overflow",
       {9}},
      {"varstr count", [&](Pack& p) { p.push_varstr(source, 0x80000000u); },
       "push_varstr: varstr too big", {9}},
      {"varstr body", [&](Pack& p) { p.push_varstr(source, kBeyondCeiling); },
       "append buffer overflow", {9, 0x81, 0x80, 0x80, 0x80, 0x04}},
      {"string32 body", [&](Pack& p) { p.push_string32(source, kBeyondCeiling); },
       "append buffer overflow", {9, 0x01, 0x00, 0x00, 0x40}},
      {"replace", [&](Pack& p) { p.replace(0, source, kBeyondCeiling); }, "replace buffer overflow",
       {9}},
      {"reserve", [](Pack& p) { p.reserve(kBeyondCeiling); }, "reserve buffer overflow", {9}},
      {"resize", [](Pack& p) { p.resize(kBeyondCeiling); }, "resize buffer overflow", {9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer buffer;
    Pack p(buffer);
    p.push_uint8(9);
    NException e = Raised([&] { c.push(p); });
    EXPECT_STREQ(e.what(), c.message);
    EXPECT_EQ(e.code(), kMarshalErrorCode);
    EXPECT_EQ(BytesOf(p), c.left);
    // The refused growth must not have allocated further blocks.
    EXPECT_EQ(buffer.blocks(), 1u);
  }
}

TEST(BlockBuffer, GrowsInWholeBlocksUpToTheCeiling) {
  // The counters are shared by all buffers, so checks are made relative to this starting value.
  int64_t before = BlockCounters::current.load();
  {
    // The inner scope destroys the buffer before the final check that its blocks were given back.
    Buffer buffer;
    EXPECT_EQ(buffer.blocks(), 0u);
    EXPECT_NE(buffer.data(), nullptr);
    EXPECT_TRUE(buffer.append("a", 1));
    EXPECT_EQ(buffer.blocks(), 1u);
    EXPECT_EQ(buffer.capacity(), 16384u);
    std::string more(16384, 'b');
    // 1 + 16384 is one byte more than a block holds, which forces the second.
    EXPECT_TRUE(buffer.append(more.data(), more.size()));
    EXPECT_EQ(buffer.blocks(), 2u);
    EXPECT_EQ(buffer.size(), 16385u);
    EXPECT_EQ(BlockCounters::current.load(), before + 2);
    // The peak may have been set higher by earlier buffers, so only a lower bound holds.
    EXPECT_GE(BlockCounters::peak.load(), before + 2);
    EXPECT_TRUE(buffer.reserve(5 * 16384));
    EXPECT_EQ(buffer.blocks(), 5u);
    EXPECT_EQ(buffer.size(), 16385u);
    // Shrinking keeps the blocks.
    EXPECT_TRUE(buffer.resize(0));
    EXPECT_EQ(buffer.blocks(), 5u);
    EXPECT_FALSE(buffer.append(buffer.data(), kBeyondCeiling));
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.blocks(), 5u);
  }
  EXPECT_EQ(BlockCounters::current.load(), before);
}

TEST(BlockBuffer, ResizeAndReplace) {
  Buffer buffer;
  buffer.append("abc", 3);
  EXPECT_TRUE(buffer.resize(6));
  EXPECT_EQ(std::string(buffer.data(), buffer.size()), std::string("abc\0\0\0", 6));
  EXPECT_TRUE(buffer.resize(2));
  EXPECT_EQ(std::string(buffer.data(), buffer.size()), "ab");
  // Index 2 held 'c' before the shrink; growing again must show zero there, not the old byte.
  EXPECT_TRUE(buffer.resize(4));
  EXPECT_EQ(std::string(buffer.data(), buffer.size()), std::string("ab\0\0", 4));

  struct Case {
    uint32_t pos;
    std::string bytes;
    std::string after;
  } cases[] = {
      {1, "X", "aXcd"},     // In place.
      {4, "XY", "abcdXY"},  // At the end: appended.
      {3, "XY", "abcXY"},   // Past the end from inside: cut, then appended.
      {0, "WXYZ", "WXYZ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    Buffer b;
    b.append("abcd", 4);
    EXPECT_TRUE(b.replace(c.pos, c.bytes.data(), c.bytes.size()));
    EXPECT_EQ(std::string(b.data(), b.size()), c.after);
  }
}

TEST(Marshallable, DefaultTraceAndDecimalText) {
  std::ostringstream os;
  // Member does not override trace, so the base class text appears.
  Member().trace(os);
  EXPECT_EQ(os.str(), "trace Marshallable [ not immplement ]");
  EXPECT_EQ(Uint64ToString(0), "0");
  // The largest value needs all 20 digits, and zero above must still give one.
  EXPECT_EQ(Uint64ToString(UINT64_MAX), "18446744073709551615");
}

}  // namespace
}  // namespace xbase
