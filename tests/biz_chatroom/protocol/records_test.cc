/*
 * Checks each request, response and key-exchange record against its byte layout. AllRecords fills
 * one sample of each, and Case turns it into a type-erased entry holding the bytes plus a function
 * that decodes and re-encodes them. Two tests then run over that same table, one for exact bytes
 * and round trips, one for every possible truncation. The remaining tests cover what the table
 * can't express: a field without a length, lists that grow on decoding, callbacks that stay off
 * the wire, and parameter objects owned through their base class.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "biz_chatroom/protocol/linkframe.h"
#include "base/callback/bind.h"
#include "bytes_support.h"

namespace xbiz {
namespace {

using testing_support::Bytes;
using testing_support::Hex;
using testing_support::Marshal;

// The core keeps type-erased copies of waiting requests.
static_assert(std::is_copy_constructible_v<ChatRoomGetMembersRequest>);
static_assert(std::is_copy_constructible_v<ChatRoomGetMsgHistoryRequest>);
static_assert(std::is_copy_constructible_v<ChatRoomSetMemberAttributeRequest>);
static_assert(std::is_copy_constructible_v<ChatRoomCloseRequest>);
static_assert(std::is_copy_constructible_v<ChatRoomGetInfoRequest>);
static_assert(std::is_copy_constructible_v<ChatRoomGetTheMembersRequest>);
static_assert(std::is_copy_constructible_v<ChatRoomKickMemberRequest>);
static_assert(std::is_copy_constructible_v<ChatRoomTempMuteRequest>);
static_assert(std::is_copy_constructible_v<ChatRoomMsgRequest>);

// Hides the record type behind `reread`, so that records with no common base can share one vector
// and one loop.
struct RecordCase {
  std::string name;
  std::string bytes;  // What the filled record marshals to.
  // Reads `bytes` into a fresh record, checks all were used, marshals again.
  std::function<std::string(const std::string&)> reread;
  std::string expected;  // Exact wire bytes, when the case pins them.
  bool raw_tail;         // The last field runs to the end without a count.
};

// R is deduced from the filled record and survives only in the lambda. An empty `expected` leaves
// the layout unpinned, and such a case still gets the round-trip and truncation checks.
template <typename R>
RecordCase Case(std::string name, const R& filled, std::string expected = "",
                bool raw_tail = false) {
  // Decoding into a fresh R keeps values of the sample from hiding a field that unmarshal fails to
  // read: it would keep its default and the second marshal would differ.
  auto reread = [](const std::string& bytes) {
    R fresh;
    xbase::Unpack up(bytes.data(), static_cast<uint32_t>(bytes.size()));
    fresh.unmarshal(up);
    EXPECT_TRUE(up.empty());
    return Marshal(fresh);
  };
  return RecordCase{std::move(name), Marshal(filled), reread, std::move(expected), raw_tail};
}

Property Member(const std::string& account) {
  Property m;
  // This id is 2^53 + 1, which a double can't hold exactly, so a detour through floating point
  // would change the digits.
  m.PutUint64(member_tag::kRoomId, 9007199254740993ull);
  m.Put(member_tag::kAccountId, account);
  m.PutInt(member_tag::kType, 1);
  m.Put(member_tag::kNick, "nick of " + account);
  return m;
}

Property Message(const std::string& id) {
  Property m;
  m.Put(msg_tag::kClientMsgId, id);
  m.PutInt(msg_tag::kMsgType, 0);
  m.Put(msg_tag::kMsgAttach, "hello");
  m.PutUint64(msg_tag::kTime, 1700000000123ull);
  return m;
}

// A new record belongs here: one entry puts it through both table-driven tests. Pin the bytes for
// small records, since a round trip alone can't notice two fields swapped in both marshal and
// unmarshal.
std::vector<RecordCase> AllRecords() {
  std::vector<RecordCase> cases;

  GetSessionKeyReqeust session;
  session.key_version = 3;
  // The explicit length keeps the zero byte in the middle; built from a plain C string, the value
  // would end after two bytes. No length goes on the wire before this field.
  session.encrypted = std::string("\x01\x02\x00\x03", 4);
  cases.push_back(Case("GetSessionKeyReqeust", session, "03 00 00 00 01 02 00 03", true));

  SessionKeyUpdate update;
  update.key_version = 4;
  update.modulus = "\xC0\x01";
  // Integers go low byte first, so 0xAABBCCDD ends the frame as DD CC BB AA. The modulus before it
  // carries its own length, 02.
  update.crc = 0xAABBCCDD;
  cases.push_back(Case("SessionKeyUpdate", update, "04 00 00 00 02 C0 01 DD CC BB AA"));

  ChatRoomAuthRequest auth;
  // The leading 02 on the wire is a field the sample leaves at its default. The login map with two
  // entries and the client map with one follow it directly, with no separator: each map's count
  // tells where it ends.
  auth.login.Put(login_tag::kEnter1, "app");
  auth.login.PutUint64(login_tag::kEnter5, 12);
  auth.client.Put(client_tag::kClientType, client_tag::kClientTypeValue);
  cases.push_back(Case("ChatRoomAuthRequest", auth, "02 02 01 03 61 70 70 05 02 31 32 01 03 01 34"));

  ChatRoomAuthResponse auth_answer;
  auth_answer.room_info.PutUint64(room_tag::kId, 88);
  auth_answer.room_info.PutInt(room_tag::kOnlineCount, 3);
  auth_answer.my_info = Member("me");
  cases.push_back(Case("ChatRoomAuthResponse", auth_answer));

  ChatRoomMsgRequest msg;
  msg.msg = Message("m1");
  cases.push_back(Case("ChatRoomMsgRequest", msg));

  ChatRoomMsgResponse msg_answer;
  msg_answer.msg = Message("m2");
  cases.push_back(Case("ChatRoomMsgResponse", msg_answer));

  ChatRoomKickResponse kicked;
  kicked.reason = 5;
  cases.push_back(Case("ChatRoomKickResponse", kicked, "05 00 00 00"));

  ChatRoomGetMembersRequest members;
  members.type = 1;
  // Eight different bytes make a wrong width or byte order visible at once.
  members.offset = 0x0102030405060708ull;
  members.limit = 100;
  cases.push_back(
      Case("ChatRoomGetMembersRequest", members, "01 08 07 06 05 04 03 02 01 64 00 00 00"));

  ChatRoomGetMembersResponse members_answer;
  // The empty map at the end still takes one byte, its zero count, so the list keeps three
  // elements.
  members_answer.members = {Member("a"), Member("b"), Property()};
  cases.push_back(Case("ChatRoomGetMembersResponse", members_answer));
  cases.push_back(Case("ChatRoomGetMembersResponse empty", ChatRoomGetMembersResponse(), "00"));

  ChatRoomGetMsgHistoryRequest history;
  history.start = 1700000000000ull;
  history.limit = 20;
  cases.push_back(
      Case("ChatRoomGetMsgHistoryRequest", history, "00 68 E5 CF 8B 01 00 00 14 00 00 00"));

  ChatRoomGetMsgHistoryResponse history_answer;
  history_answer.msgs = {Message("h1"), Message("h2")};
  cases.push_back(Case("ChatRoomGetMsgHistoryResponse", history_answer));

  ChatRoomSetMemberAttributeRequest attribute;
  attribute.account_id = "ab";
  attribute.attribute = 2;
  attribute.opt = 1;
  // The single 00 before 01 78 in the expected bytes belongs to a field this sample doesn't set.
  attribute.notify_ext = "x";
  cases.push_back(Case("ChatRoomSetMemberAttributeRequest", attribute,
                       "02 61 62 02 00 00 00 01 00 00 00 00 01 78"));

  ChatRoomSetMemberAttributeResponse attribute_answer;
  attribute_answer.member = Member("ab");
  cases.push_back(Case("ChatRoomSetMemberAttributeResponse", attribute_answer));

  ChatRoomCloseRequest close;
  close.text = "bye";
  cases.push_back(Case("ChatRoomCloseRequest", close, "03 62 79 65"));

  cases.push_back(Case("ChatRoomGetInfoRequest", ChatRoomGetInfoRequest(), ""));

  ChatRoomGetInfoResponse info;
  info.room_info.Put(room_tag::kName, "room");
  info.room_info.Put(room_tag::kCreatorId, "owner");
  cases.push_back(Case("ChatRoomGetInfoResponse", info));

  ChatRoomGetTheMembersRequest by_ids;
  // The ids are deliberately out of order: they must leave in the order given, unlike the tags of
  // a Property.
  by_ids.ids = {"b", "a", "cc"};
  cases.push_back(Case("ChatRoomGetTheMembersRequest", by_ids, "03 01 62 01 61 02 63 63"));
  cases.push_back(Case("ChatRoomGetTheMembersRequest empty", ChatRoomGetTheMembersRequest(), "00"));

  ChatRoomKickMemberRequest kick;
  kick.account_id = "ab";
  kick.notify_ext = "";
  cases.push_back(Case("ChatRoomKickMemberRequest", kick, "02 61 62 00"));

  ChatRoomTempMuteRequest mute;
  mute.account_id = "a";
  // 600 is 0x258, sent as 58 02 and six zero bytes; need_notify then takes four bytes.
  mute.duration = 600;
  mute.need_notify = 1;
  mute.notify_ext = "n";
  cases.push_back(Case("ChatRoomTempMuteRequest", mute,
                       "01 61 58 02 00 00 00 00 00 00 01 00 00 00 01 6E"));

  ChatRoomTempMuteResponse mute_answer;
  mute_answer.rest_duration = 599;
  cases.push_back(Case("ChatRoomTempMuteResponse", mute_answer, "57 02 00 00 00 00 00 00"));
  return cases;
}

TEST(ProtocolRecords, WireBytesAndRoundTrip) {
  for (const RecordCase& c : AllRecords()) {
    // An empty `expected` usually means "not pinned", but when the record marshals to nothing, as
    // ChatRoomGetInfoRequest does, it is the real expectation and gets compared.
    if (!c.expected.empty() || c.bytes.empty()) {
      EXPECT_EQ(Hex(c.bytes), Hex(Bytes(c.expected))) << c.name;
    }
    EXPECT_EQ(Hex(c.reread(c.bytes)), Hex(c.bytes)) << c.name;
  }
}

TEST(ProtocolRecords, EveryTruncationRaises) {
  for (const RecordCase& c : AllRecords()) {
    // Without a length, a shortened tail is just a shorter valid value, so most cuts would decode
    // without an exception.
    if (c.raw_tail) continue;
    // A record without bytes has no shorter prefix, so the loop body never runs for it.
    for (size_t n = 0; n < c.bytes.size(); ++n) {
      try {
        c.reread(c.bytes.substr(0, n));
        ADD_FAILURE() << c.name << ": no exception at " << n << " bytes";
      } catch (const xbase::NException& e) {
        EXPECT_EQ(e.code(), xbase::kMarshalErrorCode) << c.name << " at " << n;
      }
    }
  }
}

TEST(ProtocolRecords, SessionKeyRequestTakesTheRestOfTheFrame) {
  // Four bytes of key version, then whatever remains becomes the encrypted part. The fixed field
  // must still be complete, which the three-byte input below shows.
  const std::string bytes = Bytes("07 00 00 00 AA BB CC");
  xbase::Unpack up(bytes.data(), static_cast<uint32_t>(bytes.size()));
  GetSessionKeyReqeust read;
  read.unmarshal(up);
  EXPECT_EQ(read.key_version, 7u);
  EXPECT_EQ(Hex(read.encrypted), "AA BB CC");
  EXPECT_THROW(
      {
        const std::string cut = Bytes("07 00 00");
        xbase::Unpack short_up(cut.data(), 3);
        read.unmarshal(short_up);
      },
      xbase::NException);
}

TEST(ProtocolRecords, ResponsesAppendToTheirLists) {
  ChatRoomGetMembersResponse answer;
  answer.members = {Member("x")};
  const std::string bytes = Marshal(answer);
  ChatRoomGetMembersResponse read;
  // An element present before decoding shows that unmarshal adds to the list and doesn't clear it;
  // reusing a response object therefore mixes old and new members.
  read.members = {Member("kept")};
  xbase::Unpack up(bytes.data(), static_cast<uint32_t>(bytes.size()));
  read.unmarshal(up);
  ASSERT_EQ(read.members.size(), 2u);
  EXPECT_EQ(read.members[0].Get(member_tag::kAccountId), "kept");
  EXPECT_EQ(read.members[1].Get(member_tag::kAccountId), "x");
}

// `calls` is bound when the callback is made; the other three arguments come from Run.
void CountKick(int* calls, int64_t, int32_t, const std::unique_ptr<std::string>&) { ++*calls; }

TEST(ProtocolRecords, CallbacksTravelWithCopiesNotOnTheWire) {
  ChatRoomKickMemberRequest kick;
  kick.account_id = "ab";
  const std::string before = Marshal(kick);
  int calls = 0;
  kick.callback = xbase::Bind(&CountKick, &calls);
  EXPECT_EQ(Marshal(kick), before);
  // Follows a kick result's route: the callback is copied with the request, then handed to the
  // parameter object that runs it. The one call reaches the counter bound to the original.
  ChatRoomKickMemberRequest copy = kick;
  KickChatRoomMemberParam param(1, 200);
  param.callback = copy.callback;
  param.callback.Run(1, 200, nullptr);
  EXPECT_EQ(calls, 1);
}

TEST(CallbackParams, DeleteThroughTheBase) {
  // Destroying the vector deletes four different types through IAsynCallbackParam, so its
  // destructor must be virtual for the strings and maps in the derived objects to be released.
  std::vector<std::unique_ptr<IAsynCallbackParam>> params;
  auto enter = std::make_unique<EnterChatRoomParam>(42, 200);
  enter->room_info.Put(room_tag::kName, "room");
  enter->step = kEnterStepLoginAnswered;
  params.push_back(std::move(enter));
  auto mute = std::make_unique<TempMuteParam>(42, 408);
  mute->account_id = "a";
  params.push_back(std::move(mute));
  params.push_back(std::make_unique<GetMembersParam>());
  params.push_back(std::make_unique<LinkConditionParam>(42));
  // A static_cast does no check at run time: index 1 must stay the TempMuteParam, and index 3
  // below the LinkConditionParam.
  auto* base = static_cast<ChatRoomCallbackBaseParam*>(params[1].get());
  EXPECT_EQ(base->room_id, 42);
  EXPECT_EQ(base->error_code, 408);
  EXPECT_EQ(static_cast<LinkConditionParam*>(params[3].get())->room_id, 42);
}

}  // namespace
}  // namespace xbiz
