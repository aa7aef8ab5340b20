#ifndef BIZ_CHATROOM_SERVICE_LINK_ILINK_SERVICE_H_
#define BIZ_CHATROOM_SERVICE_LINK_ILINK_SERVICE_H_

// The link service's interface lives with the core that uses it. This
// header only keeps the link socket building until the socket reaches the
// link through its callback; it goes with that change.
#include "biz_chatroom/core/ilink_service.h"

#endif  // BIZ_CHATROOM_SERVICE_LINK_ILINK_SERVICE_H_
