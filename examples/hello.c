/* The smallest application: start the library, register the callbacks,
 * ask for something that needs a room, and clean up. */
#include <stdio.h>

#include <vel_chatroom/vel_chatroom.h>

/* Only prints: this program never calls vel_chatroom_enter, and no state is kept between
   callbacks. */
static void on_enter(int64_t room_id, int step, int error_code, const char* result,
                     const char* extra, const void* user_data) {
  (void)result;
  (void)extra;
  (void)user_data;
  /* int64_t is long on some platforms and long long on others; the cast makes the argument match
     %lld on both. */
  printf("enter: room %lld step %d code %d\n", (long long)room_id, step, error_code);
}

/* error_code and exit_reason are both int, so the compiler would not notice if they were swapped
   here. */
static void on_exit_room(int64_t room_id, int error_code, int exit_reason, const char* extra,
                         const void* user_data) {
  (void)extra;
  (void)user_data;
  printf("exit: room %lld code %d reason %d\n", (long long)room_id, error_code, exit_reason);
}

static void on_link(int64_t room_id, int condition, const char* extra, const void* user_data) {
  (void)extra;
  (void)user_data;
  printf("link: room %lld condition %d\n", (long long)room_id, condition);
}

static void on_ack(int64_t room_id, int error_code, const char* result, const char* extra,
                   const void* user_data) {
  (void)result;
  (void)extra;
  (void)user_data;
  printf("message ack: room %lld code %d\n", (long long)room_id, error_code);
}

static void on_message(int64_t room_id, const char* result, const char* extra,
                       const void* user_data) {
  (void)extra;
  (void)user_data;
  /* Passing NULL to %s is undefined, so a missing result prints as an empty string. */
  printf("message: room %lld %s\n", (long long)room_id, result ? result : "");
}

static void on_notification(int64_t room_id, const char* result, const char* extra,
                            const void* user_data) {
  (void)extra;
  (void)user_data;
  printf("notification: room %lld %s\n", (long long)room_id, result ? result : "");
}

/* Unlike the other callbacks, this one reads user_data: it must point to a NUL-terminated string,
   which becomes the label of the printed line. */
static void on_info(int64_t room_id, int error_code, const char* result, const char* extra,
                    const void* user_data) {
  (void)result;
  (void)extra;
  printf("%s: room %lld code %d\n", (const char*)user_data, (long long)room_id, error_code);
}

int main(void) {
  vel_chatroom_init();
  /* The callbacks registered here ignore user_data, so NULL is enough for it. */
  vel_chatroom_reg_enter_cb(NULL, on_enter, NULL);
  vel_chatroom_reg_exit_cb(NULL, on_exit_room, NULL);
  vel_chatroom_reg_link_condition_cb(NULL, on_link, NULL);
  vel_chatroom_reg_send_msg_arc_cb(NULL, on_ack, NULL);
  vel_chatroom_reg_receive_msg_cb(NULL, on_message, NULL);
  vel_chatroom_reg_receive_notification_cb(NULL, on_notification, NULL);
  printf("vel_chatroom initialised; callbacks registered\n");

  /* No room has been entered: the library answers 20000 at once. */
  vel_chatroom_get_info_async(42, NULL, on_info, "room info");

  /* The label given to on_info is a string literal, so it stays valid however late that callback
     runs. */
  vel_chatroom_cleanup();
  printf("vel_chatroom cleaned up\n");
  /* The status is 0 whatever code on_info printed. */
  return 0;
}
