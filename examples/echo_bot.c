/* A receive-only bot: enters a room and answers every text message of the
 * other members with "echo: TEXT", until it has answered COUNT of them
 * (0: until the room ends), then leaves.
 *
 *   vel_chatroom_echo_bot REQUEST [COUNT]
 *
 * It prints "ready" once logged in. The answers are sent from inside the
 * receive callback, which the library allows (sending only posts work);
 * the main thread just waits, on a mutex and condition variable, for the
 * count or for the room to end. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vel_chatroom/vel_chatroom.h>
#include <vel_chatroom/vel_chatroom_result.h>

#if defined(_WIN32)
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0600 /* slim locks and condition variables */
#endif
#include <windows.h>
typedef SRWLOCK example_mutex;
typedef CONDITION_VARIABLE example_cond;
#define EXAMPLE_MUTEX_INIT SRWLOCK_INIT
#define EXAMPLE_COND_INIT CONDITION_VARIABLE_INIT
static void lock(example_mutex* m) { AcquireSRWLockExclusive(m); }
static void unlock(example_mutex* m) { ReleaseSRWLockExclusive(m); }
static void notify(example_cond* c) { WakeAllConditionVariable(c); }
static void wait_on(example_cond* c, example_mutex* m) { SleepConditionVariableSRW(c, m, INFINITE, 0); }
#else
#include <pthread.h>
typedef pthread_mutex_t example_mutex;
typedef pthread_cond_t example_cond;
#define EXAMPLE_MUTEX_INIT PTHREAD_MUTEX_INITIALIZER
#define EXAMPLE_COND_INIT PTHREAD_COND_INITIALIZER
static void lock(example_mutex* m) { pthread_mutex_lock(m); }
static void unlock(example_mutex* m) { pthread_mutex_unlock(m); }
static void notify(example_cond* c) { pthread_cond_broadcast(c); }
static void wait_on(example_cond* c, example_mutex* m) { pthread_cond_wait(c, m); }
#endif

#define ROOM 1

static example_mutex mu = EXAMPLE_MUTEX_INIT;
static example_cond changed = EXAMPLE_COND_INIT;
static long answered;      /* guarded by mu */
static long acknowledged;  /* guarded by mu: answers the server has taken */
static int ended;      /* guarded by mu: the login failed or the room ended */

/* The raw text of a JSON string member of `json`, escapes kept as they are
 * (so that it can go into another JSON string unchanged); 0 when missing
 * or longer than `size` - 1. Enough for the library's own output, which
 * writes `"key" : "value"`. */
static int json_string(const char* json, const char* key, char* out, size_t size) {
  char pattern[64];
  const char* p;
  size_t n = 0;
  snprintf(pattern, sizeof(pattern), "\"%s\" : \"", key);
  p = json != NULL ? strstr(json, pattern) : NULL;
  if (p == NULL) return 0;
  for (p += strlen(pattern); *p != '\0' && *p != '"'; ++p) {
    if (n + 2 >= size) return 0;
    if (*p == '\\' && p[1] != '\0') out[n++] = *p++;
    out[n++] = *p;
  }
  out[n] = '\0';
  return *p == '"';
}

static void on_enter(int64_t room, int step, int code, const char* result,
                     const char* extra, const void* user_data) {
  (void)room;
  (void)result;
  (void)extra;
  (void)user_data;
  if (step == 5 && code == 200) {
    printf("ready\n");
    fflush(stdout);
  } else if (step <= 2 && code != 200 && code != 20003) {
    printf("enter step %d failed: %d (%s)\n", step, code, vel_chatroom_enter_result_text(step, code));
    lock(&mu);
    ended = 1;
    notify(&changed);
    unlock(&mu);
  }
}

/* Runs on the room thread for each message of another member. */
static void on_message(int64_t room, const char* result, const char* extra,
                       const void* user_data) {
  char from[128];
  char text[1024];
  char reply[1200];
  (void)extra;
  (void)user_data;
  /* Text messages only (type 0); notifications and others are left alone. */
  if (result == NULL || strstr(result, "\"msg_type\" : 0") == NULL) return;
  if (!json_string(result, "msg_attach", text, sizeof(text))) return;
  if (!json_string(result, "from_id", from, sizeof(from))) strcpy(from, "?");
  printf("%s: %s\n", from, text);
  snprintf(reply, sizeof(reply), "{\"msg_type\":0,\"msg_attach\":\"echo: %s\"}", text);
  vel_chatroom_send_msg(room, reply);
  lock(&mu);
  ++answered;
  notify(&changed);
  unlock(&mu);
}

/* Condition 2: the login failed for good (failures with condition 1 are
 * retried by the library). */
static void on_link(int64_t room, int condition, const char* extra, const void* user_data) {
  (void)room;
  (void)extra;
  (void)user_data;
  if (condition != 2) return;
  printf("link failed for good\n");
  lock(&mu);
  ended = 1;
  notify(&changed);
  unlock(&mu);
}

static void on_ack(int64_t room, int code, const char* result, const char* extra,
                   const void* user_data) {
  (void)room;
  (void)result;
  (void)extra;
  (void)user_data;
  if (code != 200) printf("answer not delivered: %d (%s)\n", code, vel_chatroom_result_text(code));
  lock(&mu);
  ++acknowledged;
  notify(&changed);
  unlock(&mu);
}

static void on_exit_room(int64_t room, int code, int reason, const char* extra,
                         const void* user_data) {
  (void)room;
  (void)extra;
  (void)user_data;
  printf("left: %d, reason %d (%s)\n", code, reason, vel_chatroom_exit_reason_text(reason));
  lock(&mu);
  ended = 1;
  notify(&changed);
  unlock(&mu);
}

int main(int argc, char** argv) {
  long count = argc > 2 ? strtol(argv[2], NULL, 10) : 0;
  int left_by_itself;
  if (argc < 2 || count < 0) {
    fprintf(stderr, "usage: %s REQUEST [COUNT]\n", argv[0]);
    return 2;
  }
  vel_chatroom_init();
  vel_chatroom_reg_enter_cb(NULL, on_enter, NULL);
  vel_chatroom_reg_link_condition_cb(NULL, on_link, NULL);
  vel_chatroom_reg_receive_msg_cb(NULL, on_message, NULL);
  vel_chatroom_reg_send_msg_arc_cb(NULL, on_ack, NULL);
  vel_chatroom_reg_exit_cb(NULL, on_exit_room, NULL);
  if (!vel_chatroom_enter(ROOM, argv[1], "{\"nick\":\"Echo bot\"}")) {
    vel_chatroom_cleanup();
    return 1;
  }
  lock(&mu);
  /* The last answers are acknowledged before the bot leaves. */
  while (!ended && (count == 0 || answered < count || acknowledged < answered)) {
    wait_on(&changed, &mu);
  }
  left_by_itself = !ended;
  unlock(&mu);
  if (left_by_itself) {
    vel_chatroom_exit(ROOM);
    lock(&mu);
    while (!ended) wait_on(&changed, &mu);
    unlock(&mu);
  }
  vel_chatroom_cleanup();
  printf("answered %ld\n", answered);
  return left_by_itself ? 0 : 1;
}
