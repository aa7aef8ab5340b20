/*
 * Checks the compressed body format in both directions: four bytes naming the inflated size, low
 * byte first, then a zlib stream. Bodies go through CompressBody and InflateBody alone, then
 * inside a whole frame. The rest feeds InflateBody input whose named size and stream disagree or
 * are damaged, and expects a refusal with an empty output. The last test repeats one such refusal
 * in a child process with little address space left.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "biz_chatroom/protocol/linkframe.h"
#include "bytes_support.h"

namespace xbiz {
namespace {

using testing_support::Bytes;
using testing_support::Hex;

// Repeats short pieces with numbers from 0 to 96, so the text compresses well. The last piece is
// cut to give exactly the size asked for, and size 0 gives an empty body.
std::string TypicalBody(size_t size) {
  std::string body;
  for (size_t i = 0; body.size() < size; ++i) body += "member " + std::to_string(i % 97) + ";";
  body.resize(size);
  return body;
}

std::string Compressed(const std::string& body) {
  std::string out;
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function returns a
  // string.
  EXPECT_TRUE(CompressBody(body.data(), static_cast<uint32_t>(body.size()), &out));
  return out;
}

std::string WithNamedSize(uint32_t named, const std::string& compressed) {
  std::string out = compressed;
  // Overwrites only the named size and leaves the stream alone: 4097 becomes 01 10 00 00. The
  // input must hold at least four bytes.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(named >> (8 * i));
  return out;
}

TEST(FrameCompression, BodyRoundTrips) {
  // 70000 does not fit in 16 bits and is named 70 11 01 00, so the third size byte is used too.
  for (size_t size : {0u, 1u, 4096u, 70000u}) {
    const std::string body = TypicalBody(size);
    const std::string packed = Compressed(body);
    // The named size, then a zlib stream at the default level.
    ASSERT_GE(packed.size(), 6u);
    EXPECT_EQ(Hex(packed.substr(0, 4)), Hex(WithNamedSize(static_cast<uint32_t>(size), "xxxx")));
    EXPECT_EQ(Hex(packed.substr(4, 2)), "78 9C");
    // Text left in the output must be replaced, not added to.
    std::string inflated = "stale";
    EXPECT_EQ(InflateBody(packed.data(), static_cast<uint32_t>(packed.size()), &inflated),
              InflateResult::kOk)
        << size;
    EXPECT_EQ(inflated, body);
  }
}

// Sender and receiver sides of a compressed frame, through the header.
TEST(FrameCompression, CompressedFrameCarriesRecordBack) {
  ChatRoomGetMembersResponse response;
  for (int i = 0; i < 50; ++i) {
    Property member;
    member.Put(member_tag::kAccountId, "account-" + std::to_string(i));
    // The same nick in all 50 members gives the stream its repeats; the check that the packet is
    // smaller than the body depends on such repeats.
    member.Put(member_tag::kNick, TypicalBody(40));
    response.members.push_back(member);
  }
  const std::string body = testing_support::Marshal(response);

  LinkFrame frame(kServiceIdChatRoom, chatroom_cid::kGetMembers, 33);
  LinkPacker packer;
  // Takes the frame by pointer because packing also marks it compressed.
  ASSERT_TRUE(
      PackCompressedFrame(&frame, body.data(), static_cast<uint32_t>(body.size()), &packer));
  EXPECT_TRUE(frame.compressed());
  EXPECT_LT(packer.size(), body.size());

  xbase::Unpack up(packer.data(), packer.size());
  LinkFrame received;
  received.unmarshal(up);
  ASSERT_TRUE(received.compressed());
  EXPECT_EQ(received.ser, 33);
  std::string inflated;
  // Reading the header has moved up to the body, so what is left is the named size and the stream.
  ASSERT_EQ(InflateBody(up.data(), up.size(), &inflated), InflateResult::kOk);
  xbase::Unpack inner(inflated.data(), static_cast<uint32_t>(inflated.size()));
  ChatRoomGetMembersResponse read;
  read.unmarshal(inner);
  EXPECT_TRUE(inner.empty());
  ASSERT_EQ(read.members.size(), 50u);
  EXPECT_EQ(read.members[49].Get(member_tag::kAccountId), "account-49");
}

TEST(FrameCompression, RejectsBadBodies) {
  const std::string body = TypicalBody(4096);
  const std::string good = Compressed(body);
  struct Case {
    const char* name;
    std::string input;
    InflateResult expected;
  };
  // A zlib stream ends in a four-byte checksum; without three of them the data may inflate but the
  // stream never ends properly.
  std::string cut = good.substr(0, good.size() - 3);
  std::string flipped = good;
  // Index 10 lies past the four size bytes and the two zlib header bytes, so the damage falls in
  // the compressed data.
  flipped[10] = static_cast<char>(flipped[10] ^ 0x55);
  // The real size is 4096, so 4095 and 4097 miss it by one on either side. kMaxFrameBytes itself
  // passes the size limit and fails only as a mismatch; one more is refused as too large. Four
  // zero bytes with no stream are corrupt, not an empty body.
  const std::vector<Case> cases = {
      {"no size", Bytes("10 00 00"), InflateResult::kTruncated},
      {"size only", Bytes("00 00 00 00"), InflateResult::kCorrupt},
      {"above the largest frame", WithNamedSize(kMaxFrameBytes + 1, good),
       InflateResult::kTooLarge},
      {"named 4 GiB", WithNamedSize(0xFFFFFFFFu, good), InflateResult::kTooLarge},
      {"names fewer bytes", WithNamedSize(4095, good), InflateResult::kSizeMismatch},
      {"names more bytes", WithNamedSize(4097, good), InflateResult::kSizeMismatch},
      {"names none", WithNamedSize(0, good), InflateResult::kSizeMismatch},
      {"names the largest frame", WithNamedSize(kMaxFrameBytes, good),
       InflateResult::kSizeMismatch},
      {"stream cut short", cut, InflateResult::kCorrupt},
      {"not zlib", Bytes("05 00 00 00 01 02 03 04 05 06"), InflateResult::kCorrupt},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(InflateBody(c.input.data(), static_cast<uint32_t>(c.input.size()), &out),
              c.expected)
        << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
  // A damaged stream never comes back as success with other bytes.
  std::string out;
  InflateResult r = InflateBody(flipped.data(), static_cast<uint32_t>(flipped.size()), &out);
  // How the changed bits decode decides which refusal comes back, so only success is ruled out.
  EXPECT_NE(r, InflateResult::kOk);
}

// Bytes of address space the process holds now.
size_t AddressSpaceBytes() {
  unsigned long pages = 0;
  // The first number in statm is the total size in pages; 0 stands for a failed read.
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm != nullptr) {
    if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  return static_cast<size_t>(pages) * 4096;
}

// Exits 0 when `input` is refused as a size mismatch with far less address
// space left than its named size: setting that size aside would fail.
[[noreturn]] void InflateUnderTightLimit(const std::string& input) {
  // A quarter of the largest frame on top of what is in use: ample for the 4096 bytes the stream
  // yields, too little for the size it names.
  const rlim_t allowance = AddressSpaceBytes() + kMaxFrameBytes / 4;
  const rlimit limit = {allowance, allowance};
  // Exit code 2 tells a limit that could not be set from a wrong result, which exits with 1.
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::exit(2);
  std::string out;
  InflateResult r = InflateBody(input.data(), static_cast<uint32_t>(input.size()), &out);
  std::exit(r == InflateResult::kSizeMismatch && out.empty() ? 0 : 1);
}

// A few bytes from a peer naming the largest size must not make the
// receiver set aside that size before the stream shows what it holds.
TEST(FrameCompression, LargeNamedSizeCostsOnlyWhatTheStreamYields) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer runtimes reserve their address space up front";
#endif
  const std::string input = WithNamedSize(kMaxFrameBytes, Compressed(TypicalBody(4096)));
  // The call runs in a child process, so neither the lowered limit nor the exit reaches the other
  // tests.
  EXPECT_EXIT(InflateUnderTightLimit(input), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace xbiz
