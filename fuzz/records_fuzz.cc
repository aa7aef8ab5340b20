// Property maps, property lists and every chatroom record as read from a
// peer. The first byte picks the record; the rest is its body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "biz_chatroom/protocol/chatroom_records.h"
#include "biz_chatroom/protocol/property.h"
#include "fuzz_support.h"

namespace {

using vel_fuzz::CheckRoundTrip;

// A property list as a record of its own, as the list readers use it.
class PropertyListRecord : public xbase::Marshallable {
 public:
  // Both directions hand over to the free list functions, so CheckRoundTrip can take a bare list
  // through the same template as the records.
  void marshal(xbase::Pack& p) const override { xbiz::PackPropertyList(p, list); }
  void unmarshal(const xbase::Unpack& up) override { xbiz::UnpackPropertyList(up, &list); }
  xbiz::PropertyList list;
};

// The typed reads a service makes of a record it received.
void ReadValues(const std::string& body) {
  xbiz::Property property;
  // A body that does not read as a map leaves nothing to compare.
  if (!vel_fuzz::Read(body, &property)) return;
  for (const auto& entry : property.props()) {
    // The numbers are dropped: the values are arbitrary peer text, so there is no expected result
    // to hold them to.
    property.GetInt(entry.first);
    property.GetInt64(entry.first);
    vel_fuzz::Check(property.Get(entry.first) == entry.second, "Get differs from the map");
  }
  xbiz::Property copy;
  // The target starts empty, so no key can clash and the result must equal the source.
  copy.Merge(property);
  vel_fuzz::Check(copy == property, "Merge into an empty map is not a copy");
  // This relies on the equality just checked: each entry of the copy has its equal in the source,
  // so none may remain.
  copy.RemoveEqual(property);
  vel_fuzz::Check(copy.empty(), "RemoveEqual of itself leaves entries");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no selector, and size - 1 below would wrap around.
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder always lands on a case, so no default is needed: byte 45 gives 5,
  // ChatRoomMsgResponse. A new record needs both its case and a larger divisor, which also changes
  // the record that existing inputs select.
  switch (data[0] % 20) {
    case 0: CheckRoundTrip<xbiz::Property>(body); ReadValues(body); break;
    case 1: CheckRoundTrip<PropertyListRecord>(body); break;
    case 2: CheckRoundTrip<xbiz::ChatRoomAuthRequest>(body); break;
    case 3: CheckRoundTrip<xbiz::ChatRoomAuthResponse>(body); break;
    case 4: CheckRoundTrip<xbiz::ChatRoomMsgRequest>(body); break;
    case 5: CheckRoundTrip<xbiz::ChatRoomMsgResponse>(body); break;
    case 6: CheckRoundTrip<xbiz::ChatRoomKickResponse>(body); break;
    case 7: CheckRoundTrip<xbiz::ChatRoomGetMembersRequest>(body); break;
    case 8: CheckRoundTrip<xbiz::ChatRoomGetMembersResponse>(body); break;
    case 9: CheckRoundTrip<xbiz::ChatRoomGetMsgHistoryRequest>(body); break;
    case 10: CheckRoundTrip<xbiz::ChatRoomGetMsgHistoryResponse>(body); break;
    case 11: CheckRoundTrip<xbiz::ChatRoomSetMemberAttributeRequest>(body); break;
    case 12: CheckRoundTrip<xbiz::ChatRoomSetMemberAttributeResponse>(body); break;
    case 13: CheckRoundTrip<xbiz::ChatRoomCloseRequest>(body); break;
    case 14: CheckRoundTrip<xbiz::ChatRoomGetInfoRequest>(body); break;
    case 15: CheckRoundTrip<xbiz::ChatRoomGetInfoResponse>(body); break;
    case 16: CheckRoundTrip<xbiz::ChatRoomGetTheMembersRequest>(body); break;
    case 17: CheckRoundTrip<xbiz::ChatRoomKickMemberRequest>(body); break;
    case 18: CheckRoundTrip<xbiz::ChatRoomTempMuteRequest>(body); break;
    case 19: CheckRoundTrip<xbiz::ChatRoomTempMuteResponse>(body); break;
  }
  return 0;
}
