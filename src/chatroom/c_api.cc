// Temporary: exports answer nothing until the chatroom layer lands.
#include "vel_chatroom/vel_chatroom.h"
extern "C" {
void vel_chatroom_reg_enter_cb(const char*, vel_chatroom_enter_fn, const void*) {}
void vel_chatroom_reg_exit_cb(const char*, vel_chatroom_exit_fn, const void*) {}
void vel_chatroom_reg_link_condition_cb(const char*, vel_chatroom_link_condition_fn, const void*) {}
void vel_chatroom_reg_send_msg_arc_cb(const char*, vel_chatroom_send_msg_ack_fn, const void*) {}
void vel_chatroom_reg_receive_msg_cb(const char*, vel_chatroom_receive_msg_fn, const void*) {}
void vel_chatroom_reg_receive_notification_cb(const char*, vel_chatroom_receive_notification_fn, const void*) {}
void vel_chatroom_init(void) {}
bool vel_chatroom_enter(int64_t, const char*, const char*) { return false; }
void vel_chatroom_exit(int64_t) {}
void vel_chatroom_cleanup(void) {}
void vel_chatroom_send_msg(int64_t, const char*) {}
void vel_chatroom_get_members_online_async(int64_t, const char*, const char*, vel_chatroom_query_fn, const void*) {}
void vel_chatroom_get_msg_history_online_async(int64_t, const char*, const char*, vel_chatroom_query_fn, const void*) {}
void vel_chatroom_set_member_attribute_async(int64_t, const char*, const char*, vel_chatroom_query_fn, const void*) {}
void vel_chatroom_get_info_async(int64_t, const char*, vel_chatroom_query_fn, const void*) {}
void vel_chatroom_get_members_by_ids_online_async(int64_t, const char*, const char*, vel_chatroom_query_fn, const void*) {}
void vel_chatroom_kick_member_async(int64_t, const char*, const char*, const char*, vel_chatroom_ack_fn, const void*) {}
void vel_chatroom_set_proxy(int, const char*, int, const char*, const char*) {}
void vel_chatroom_temp_mute_member_async(int64_t, const char*, int64_t, bool, const char*, const char*, vel_chatroom_query_fn, const void*) {}
}
