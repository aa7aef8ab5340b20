#ifndef BIZ_CHATROOM_PROTOCOL_RESULT_CODES_H_
#define BIZ_CHATROOM_PROTOCOL_RESULT_CODES_H_

#include <cstdint>

namespace xbiz {

// Result codes that the library makes itself and that pass unchanged
// through every layer: in a frame's result field, a result record's error
// code and the code the application receives. Never renumber.

// A request that timed out, could not be sent, or was cut off by a link
// loss.
constexpr uint16_t kResultTimeout = 408;
// A message refused before it is sent: its text is not a JSON object, or
// no frame can carry it.
constexpr uint16_t kResultUnusableMessage = 10450;

}  // namespace xbiz

#endif  // BIZ_CHATROOM_PROTOCOL_RESULT_CODES_H_
