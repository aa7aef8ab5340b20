/*
 * Pins the wire form and the merging rules of Property, a map from numeric tags to strings, and of
 * lists of such maps. Typed values are stored as decimal text, so numbers and strings share one
 * encoding: a count, then tag, length and bytes for each entry. Decoding adds to what the target
 * already holds, for a single map as well as for a list, so a caller that wants only the decoded
 * data must start with an empty object.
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
using testing_support::Marshal;

// Decodes on top of `start`, so a test can see how incoming entries meet existing ones. The check
// for leftover bytes catches a decoder that stops early; on malformed input the exception leaves
// before it.
Property Read(const std::string& bytes, Property start = Property()) {
  xbase::Unpack up(bytes.data(), static_cast<uint32_t>(bytes.size()));
  start.unmarshal(up);
  EXPECT_TRUE(up.empty());
  return start;
}

TEST(Property, WireBytes) {
  struct Case {
    const char* name;
    Property map;
    std::string expected;
  };
  // Tag 1000 shows the varint form: its low seven bits, 0x68, go first with the continuation bit
  // as E8, then 1000 >> 7 = 07. Entries leave in ascending tag order whatever order they were
  // given in.
  const std::vector<Case> cases = {
      {"empty", Property(), "00"},
      {"two entries", Property({{2, "1"}, {3, "hi"}}), "02 02 01 31 03 02 68 69"},
      {"ascending order", Property({{3, "hi"}, {2, "1"}}), "02 02 01 31 03 02 68 69"},
      {"two-byte tag", Property({{1000, ""}}), "01 E8 07 00"},
  };
  for (const Case& c : cases) EXPECT_EQ(Hex(Marshal(c.map)), c.expected) << c.name;
}

TEST(Property, RoundTripsLongValuesAndLargeTags) {
  Property map;
  map.Put(0, "");
  // Lengths and tags of 127 and 128 lie on both sides of the step from one varint byte to two;
  // 0x0FFFFFFF is the largest tag that fits four.
  map.Put(127, std::string(127, 'a'));
  map.Put(128, std::string(128, 'b'));
  map.Put(0x0FFFFFFF, std::string(20000, 'c'));
  map.Put(5, std::string("\0\xff", 2));
  EXPECT_EQ(Read(Marshal(map)), map);
}

TEST(Property, RepeatedTagKeepsLastAndExistingEntriesStay) {
  // Two entries with tag 5, "A" and then "B": the later one replaces the earlier.
  Property read = Read(Bytes("02 05 01 41 05 01 42"));
  EXPECT_EQ(read, Property({{5, "B"}}));
  Property merged = Read(Bytes("01 05 01 42"), Property({{1, "keep"}, {5, "old"}}));
  EXPECT_EQ(merged, Property({{1, "keep"}, {5, "B"}}));
}

TEST(Property, TypedAccess) {
  Property map;
  // Reading an absent tag gives an empty string and does not create the entry, as the Has check
  // after it shows.
  EXPECT_EQ(map.Get(9), "");
  EXPECT_FALSE(map.Has(9));
  map.PutInt(1, -42);
  map.PutUint64(2, UINT64_MAX);
  map.Put(3, "not a number");
  map.Put(4, "5000000000");
  EXPECT_EQ(map.Get(1), "-42");
  EXPECT_EQ(map.Get(2), "18446744073709551615");
  EXPECT_EQ(map.GetInt(1), -42);
  EXPECT_EQ(map.GetInt(3), 0);
  EXPECT_EQ(map.GetInt(4), 0);  // Out of the 32-bit range.
  EXPECT_EQ(map.GetInt64(4), 5000000000ll);
  EXPECT_EQ(map.GetInt64(9), 0);
  map.Put(1, "replaced");
  EXPECT_EQ(map.Get(1), "replaced");
}

TEST(Property, MergeAndRemoveEqual) {
  struct Case {
    const char* name;
    Property base;
    Property other;
    Property merged;
    Property removed;
  };
  const std::vector<Case> cases = {
      {"disjoint", Property({{1, "a"}}), Property({{2, "b"}}), Property({{1, "a"}, {2, "b"}}),
       Property({{1, "a"}})},
      {"same tag, same value", Property({{1, "a"}, {2, "b"}}), Property({{1, "a"}}),
       Property({{1, "a"}, {2, "b"}}), Property({{2, "b"}})},
      {"same tag, other value", Property({{1, "a"}}), Property({{1, "z"}}), Property({{1, "z"}}),
       Property({{1, "a"}})},
      {"empty other", Property({{1, "a"}}), Property(), Property({{1, "a"}}),
       Property({{1, "a"}})},
  };
  for (const Case& c : cases) {
    Property merged = c.base;
    merged.Merge(c.other);
    EXPECT_EQ(merged, c.merged) << c.name;
    // RemoveEqual needs tag and value to match: {1: "a"} survives a removal of {1: "z"}, while
    // Merge lets the other map's "z" win.
    Property removed = c.base;
    removed.RemoveEqual(c.other);
    EXPECT_EQ(removed, c.removed) << c.name;
  }
}

TEST(Property, MalformedInputRaises) {
  // Ten bytes, with cuts that fall in the count, in a tag, before a length and inside a value.
  const std::string full = Marshal(Property({{1000, "abc"}, {2, "x"}}));
  for (size_t n = 0; n < full.size(); ++n) {
    try {
      Read(full.substr(0, n));
      ADD_FAILURE() << "no exception at " << n << " bytes";
    } catch (const xbase::NException& e) {
      EXPECT_EQ(e.code(), xbase::kMarshalErrorCode) << n;
    }
  }
  // A count whose varint never ends.
  EXPECT_THROW(Read(Bytes("80 80 80 80 01")), xbase::NException);
  // A value longer than what is left.
  EXPECT_THROW(Read(Bytes("01 01 05 61")), xbase::NException);
}

TEST(PropertyList, RoundTripAndAppend) {
  PropertyList list = {Property({{1, "a"}}), Property(), Property({{2, "b"}, {3, "c"}})};
  xbase::Buffer buffer;
  xbase::Pack p(buffer);
  PackPropertyList(p, list);
  // Three maps, then the first map's count 1, tag 1 and value length 1.
  EXPECT_EQ(Hex(std::string(p.data(), 4)), "03 01 01 01");

  PropertyList read = {Property({{9, "already"}})};
  xbase::Unpack up(p.data(), p.size());
  UnpackPropertyList(up, &read);
  EXPECT_TRUE(up.empty());
  ASSERT_EQ(read.size(), 4u);
  EXPECT_EQ(read[0], Property({{9, "already"}}));
  EXPECT_EQ(PropertyList(read.begin() + 1, read.end()), list);
}

}  // namespace
}  // namespace xbiz
