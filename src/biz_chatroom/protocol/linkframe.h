#ifndef BIZ_CHATROOM_PROTOCOL_LINKFRAME_H_
#define BIZ_CHATROOM_PROTOCOL_LINKFRAME_H_

// The link protocol in one include: ids and tags, the frame header and its
// packer, compressed bodies, notifications, property maps, the records the
// frames carry and the parameter records of service results.

#include "biz_chatroom/protocol/callback_params.h"
#include "biz_chatroom/protocol/callback_types.h"
#include "biz_chatroom/protocol/chatroom_records.h"
#include "biz_chatroom/protocol/frame_compression.h"
#include "biz_chatroom/protocol/frame_header.h"
#include "biz_chatroom/protocol/link_packer.h"
#include "biz_chatroom/protocol/link_records.h"
#include "biz_chatroom/protocol/notify_frame.h"
#include "biz_chatroom/protocol/property.h"
#include "biz_chatroom/protocol/protocol_ids.h"

#endif  // BIZ_CHATROOM_PROTOCOL_LINKFRAME_H_
