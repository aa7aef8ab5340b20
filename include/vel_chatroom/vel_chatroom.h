/*
 * vel_chatroom: chatroom client library.
 *
 * Every structured argument and result is UTF-8 JSON text. Asynchronous
 * results arrive through callbacks, on library threads, together with the
 * user_data pointer given at registration or with the call. Text passed to
 * a callback is valid only during that callback. A null text argument means
 * empty text. Call vel_chatroom_init once before anything else and
 * vel_chatroom_cleanup at the end (never from inside a callback).
 */
#ifndef VEL_CHATROOM_VEL_CHATROOM_H_
#define VEL_CHATROOM_VEL_CHATROOM_H_

#include <stdbool.h>
#include <stdint.h>

/* The version of this header and of the library it belongs to; the
 * library's SONAME carries the major number. */
#define VEL_CHATROOM_VERSION_MAJOR 0
#define VEL_CHATROOM_VERSION_MINOR 1
#define VEL_CHATROOM_VERSION_PATCH 0
#define VEL_CHATROOM_VERSION_STRING "0.1.0"
/* One number that orders versions: major * 10000 + minor * 100 + patch. */
#define VEL_CHATROOM_VERSION                                   \
  (VEL_CHATROOM_VERSION_MAJOR * 10000 + VEL_CHATROOM_VERSION_MINOR * 100 + \
   VEL_CHATROOM_VERSION_PATCH)

#if defined(_WIN32)
#if defined(VEL_CHATROOM_BUILDING)
#define VEL_CHATROOM_API __declspec(dllexport)
#else
#define VEL_CHATROOM_API __declspec(dllimport)
#endif
#else
#define VEL_CHATROOM_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Enter steps: 1 local preparation, 2 enter started, 3 link server
 * connection result, 5 login result. */
typedef void (*vel_chatroom_enter_fn)(int64_t room_id, int step,
                                      int error_code, const char* result,
                                      const char* extra,
                                      const void* user_data);
/* exit_reason: 0 normal, 1 room invalid, 2 kicked by manager, 3 login
 * elsewhere, 4 link error, 5 in blacklist, 1000 retry. */
typedef void (*vel_chatroom_exit_fn)(int64_t room_id, int error_code,
                                     int exit_reason, const char* extra,
                                     const void* user_data);
/* condition: 0 connected, 1 lost and waiting to reconnect, 2 failed for
 * good. */
typedef void (*vel_chatroom_link_condition_fn)(int64_t room_id,
                                               int condition,
                                               const char* extra,
                                               const void* user_data);
typedef void (*vel_chatroom_send_msg_ack_fn)(int64_t room_id, int error_code,
                                             const char* result,
                                             const char* extra,
                                             const void* user_data);
typedef void (*vel_chatroom_receive_msg_fn)(int64_t room_id,
                                            const char* result,
                                            const char* extra,
                                            const void* user_data);
typedef void (*vel_chatroom_receive_notification_fn)(int64_t room_id,
                                                     const char* result,
                                                     const char* extra,
                                                     const void* user_data);
typedef void (*vel_chatroom_query_fn)(int64_t room_id, int error_code,
                                      const char* result, const char* extra,
                                      const void* user_data);
typedef void (*vel_chatroom_ack_fn)(int64_t room_id, int error_code,
                                    const char* extra, const void* user_data);

/* Registered callbacks: one slot per kind for the whole process. A null
 * function empties the slot. reserved_text is not read. */
VEL_CHATROOM_API void vel_chatroom_reg_enter_cb(const char* reserved_text,
                                                vel_chatroom_enter_fn cb,
                                                const void* user_data);
VEL_CHATROOM_API void vel_chatroom_reg_exit_cb(const char* reserved_text,
                                               vel_chatroom_exit_fn cb,
                                               const void* user_data);
VEL_CHATROOM_API void vel_chatroom_reg_link_condition_cb(
    const char* reserved_text, vel_chatroom_link_condition_fn cb,
    const void* user_data);
VEL_CHATROOM_API void vel_chatroom_reg_send_msg_arc_cb(
    const char* reserved_text, vel_chatroom_send_msg_ack_fn cb,
    const void* user_data);
VEL_CHATROOM_API void vel_chatroom_reg_receive_msg_cb(
    const char* reserved_text, vel_chatroom_receive_msg_fn cb,
    const void* user_data);
VEL_CHATROOM_API void vel_chatroom_reg_receive_notification_cb(
    const char* reserved_text, vel_chatroom_receive_notification_fn cb,
    const void* user_data);

VEL_CHATROOM_API void vel_chatroom_init(void);
/* Returns false when the enter request cannot be used; step 1 of the enter
 * callback then carries the code. */
VEL_CHATROOM_API bool vel_chatroom_enter(int64_t room_id,
                                         const char* request_enter_data,
                                         const char* enter_info);
VEL_CHATROOM_API void vel_chatroom_exit(int64_t room_id);
VEL_CHATROOM_API void vel_chatroom_cleanup(void);
VEL_CHATROOM_API void vel_chatroom_send_msg(int64_t room_id, const char* msg);

VEL_CHATROOM_API void vel_chatroom_get_members_online_async(
    int64_t room_id, const char* parameters, const char* reserved_text,
    vel_chatroom_query_fn cb, const void* user_data);
VEL_CHATROOM_API void vel_chatroom_get_msg_history_online_async(
    int64_t room_id, const char* parameters, const char* reserved_text,
    vel_chatroom_query_fn cb, const void* user_data);
VEL_CHATROOM_API void vel_chatroom_set_member_attribute_async(
    int64_t room_id, const char* parameters, const char* reserved_text,
    vel_chatroom_query_fn cb, const void* user_data);
VEL_CHATROOM_API void vel_chatroom_get_info_async(int64_t room_id,
                                                  const char* reserved_text,
                                                  vel_chatroom_query_fn cb,
                                                  const void* user_data);
VEL_CHATROOM_API void vel_chatroom_get_members_by_ids_online_async(
    int64_t room_id, const char* ids, const char* reserved_text,
    vel_chatroom_query_fn cb, const void* user_data);
VEL_CHATROOM_API void vel_chatroom_kick_member_async(
    int64_t room_id, const char* account_id, const char* notify_ext,
    const char* reserved_text, vel_chatroom_ack_fn cb, const void* user_data);
/* type: 0 none, 1 HTTP, 4 SOCKS4, 5 SOCKS4a, 6 SOCKS5. */
VEL_CHATROOM_API void vel_chatroom_set_proxy(int type, const char* host,
                                             int port, const char* user,
                                             const char* password);
VEL_CHATROOM_API void vel_chatroom_temp_mute_member_async(
    int64_t room_id, const char* account_id, int64_t duration,
    bool need_notify, const char* notify_ext, const char* reserved_text,
    vel_chatroom_query_fn cb, const void* user_data);

#ifdef __cplusplus
}
#endif

#endif /* VEL_CHATROOM_VEL_CHATROOM_H_ */
