/*
 * Measures the chat-room wire code: packing and unpacking whole frames, marshalling a single
 * Property, and compressing and inflating a body. The builder functions make fixed sample data,
 * which each benchmark prepares before its timed loop, so the loop holds the codec work plus the
 * fresh packer, buffer or object it needs. Results go through DoNotOptimize to keep the compiler
 * from dropping the work, and throughput is reported as bytes per second.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "biz_chatroom/protocol/linkframe.h"

namespace xbiz {
namespace {

// All values are fixed, so the pack and unpack runs handle the same content; the 160-byte
// attachment is the largest value.
Property TypicalMessage() {
  Property msg;
  msg.Put(msg_tag::kClientMsgId, "3f2b8c0e9d7a4b51a6c2e4f8019d3b7c");
  msg.PutInt(msg_tag::kMsgType, 0);
  msg.Put(msg_tag::kMsgAttach, std::string(160, 'm'));
  msg.Put(msg_tag::kExt, "{\"color\":\"blue\"}");
  msg.Put(msg_tag::kFromNick, "a nick");
  msg.Put(msg_tag::kFromId, "account-1234");
  msg.PutUint64(msg_tag::kTime, 1700000000123ull);
  msg.PutUint64(msg_tag::kRoomId, 88812345ull);
  msg.PutInt(msg_tag::kResendFlag, 0);
  msg.Put(msg_tag::kFromAvator, "https://example.invalid/avatar/1.png");
  return msg;
}

// The index changes the account, nick, avatar and enter time, so a list is not one record
// repeated, which would flatter compression; index 2 gives account-2 and 1700000000002.
Property TypicalMember(int i) {
  Property m;
  m.PutUint64(member_tag::kRoomId, 88812345ull);
  m.Put(member_tag::kAccountId, "account-" + std::to_string(i));
  m.PutInt(member_tag::kType, 0);
  m.PutInt(member_tag::kLevel, 3);
  m.Put(member_tag::kNick, "nick " + std::to_string(i));
  m.Put(member_tag::kAvatar, "https://example.invalid/avatar/" + std::to_string(i) + ".png");
  m.PutInt(member_tag::kOnlineState, 1);
  m.PutUint64(member_tag::kEnterTimetag, 1700000000000ull + i);
  m.PutInt(member_tag::kIsMuted, 0);
  m.PutInt(member_tag::kValid, 1);
  return m;
}

// Packed once as a complete frame, header and body, so that unpacking can be timed without
// packing.
std::string MessageFrame() {
  ChatRoomMsgResponse body;
  body.msg = TypicalMessage();
  LinkPacker packer;
  PackFrame(LinkFrame(kServiceIdChatRoom, chatroom_cid::kReceiveMsg, 7, kFrameFlagHasResult),
            body, &packer);
  return packer.ToString();
}

// Returns exactly size bytes of a marshalled member list. The cut can fall inside a member, so the
// result serves as compressor input and is not a body to unmarshal.
std::string MembersBody(size_t size) {
  ChatRoomGetMembersResponse answer;
  for (int i = 0; ; ++i) {
    answer.members.push_back(TypicalMember(i));
    xbase::Buffer buffer;
    xbase::Pack p(buffer);
    answer.marshal(p);
    // The whole list is marshalled again after each added member until it is long enough; that
    // cost stays in the callers' setup.
    if (p.size() >= size) return std::string(p.data(), size);
  }
}

void BM_PackFinishMessageFrame(benchmark::State& state) {
  ChatRoomMsgRequest body;
  body.msg = TypicalMessage();
  uint16_t ser = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    LinkPacker packer;
    // The serial changes per frame and, being 16 bits wide, wraps from 65535 to 0 in a long run.
    PackFrame(LinkFrame(kServiceIdChatRoom, chatroom_cid::kSendMsg, ++ser), body, &packer);
    bytes = packer.size();
    benchmark::DoNotOptimize(packer.data());
  }
  // The last frame's size stands for all of them: 1000 iterations at 300 bytes count as 300000.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PackFinishMessageFrame);

void BM_UnpackMessageFrame(benchmark::State& state) {
  const std::string frame = MessageFrame();
  for (auto _ : state) {
    xbase::Unpack up(frame.data(), static_cast<uint32_t>(frame.size()));
    LinkFrame header;
    // Header first: both read from the same Unpack, and the body starts where the header ends.
    header.unmarshal(up);
    ChatRoomMsgResponse body;
    body.unmarshal(up);
    benchmark::DoNotOptimize(body.msg.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_UnpackMessageFrame);

void BM_PropertyMarshal(benchmark::State& state) {
  const Property member = TypicalMember(1);
  size_t bytes = 0;
  for (auto _ : state) {
    xbase::Buffer buffer;
    xbase::Pack p(buffer);
    member.marshal(p);
    bytes = p.size();
    benchmark::DoNotOptimize(p.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PropertyMarshal);

void BM_PropertyUnmarshal(benchmark::State& state) {
  xbase::Buffer buffer;
  xbase::Pack p(buffer);
  TypicalMember(1).marshal(p);
  const std::string bytes(p.data(), p.size());
  for (auto _ : state) {
    xbase::Unpack up(bytes.data(), static_cast<uint32_t>(bytes.size()));
    Property member;
    member.unmarshal(up);
    benchmark::DoNotOptimize(member.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_PropertyUnmarshal);

void BM_CompressBody4KiB(benchmark::State& state) {
  const std::string body = MembersBody(4096);
  std::string out;
  for (auto _ : state) {
    bool ok = CompressBody(body.data(), static_cast<uint32_t>(body.size()), &out);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
  // Size of the last output, shown beside the speed so that a faster but weaker compression is
  // noticed; the input is 4096 bytes.
  state.counters["compressed_bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_CompressBody4KiB);

void BM_InflateBody4KiB(benchmark::State& state) {
  const std::string body = MembersBody(4096);
  std::string compressed;
  CompressBody(body.data(), static_cast<uint32_t>(body.size()), &compressed);
  std::string out;
  for (auto _ : state) {
    InflateResult r =
        InflateBody(compressed.data(), static_cast<uint32_t>(compressed.size()), &out);
    benchmark::DoNotOptimize(r);
  }
  // Counts inflated bytes, not compressed ones, so the rate compares directly with the one from
  // BM_CompressBody4KiB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_InflateBody4KiB);

ChatRoomGetMembersResponse Members(int count) {
  ChatRoomGetMembersResponse answer;
  for (int i = 0; i < count; ++i) answer.members.push_back(TypicalMember(i));
  return answer;
}

void BM_PackMembers100(benchmark::State& state) {
  const ChatRoomGetMembersResponse answer = Members(100);
  size_t bytes = 0;
  for (auto _ : state) {
    LinkPacker packer;
    PackFrame(LinkFrame(kServiceIdChatRoom, chatroom_cid::kGetMembers, 9, kFrameFlagHasResult),
              answer, &packer);
    bytes = packer.size();
    benchmark::DoNotOptimize(packer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PackMembers100);

void BM_UnpackMembers100(benchmark::State& state) {
  LinkPacker packer;
  PackFrame(LinkFrame(kServiceIdChatRoom, chatroom_cid::kGetMembers, 9, kFrameFlagHasResult),
            Members(100), &packer);
  const std::string frame = packer.ToString();
  for (auto _ : state) {
    xbase::Unpack up(frame.data(), static_cast<uint32_t>(frame.size()));
    LinkFrame header;
    header.unmarshal(up);
    ChatRoomGetMembersResponse body;
    body.unmarshal(up);
    benchmark::DoNotOptimize(body.members.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_UnpackMembers100);

}  // namespace
}  // namespace xbiz
