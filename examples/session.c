/* A whole session: enter a room, wait for the login (enter step 5), send a
 * message and wait for its acknowledgement, ask for the room information,
 * leave and clean up.
 *
 *   vel_chatroom_session REQUEST [TEXT]
 *
 * REQUEST is an enter request (vel_enter_token prints one for a local
 * vel_link_server). Exit status 0 when every step succeeded.
 *
 * Callbacks run on the library's threads, so the main thread waits for
 * them on a mutex and condition variable; every callback only records what
 * came and wakes the main thread. */
#include <stdio.h>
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
/* False when `ms` milliseconds passed without a wake-up. */
static int wait_ms(example_cond* c, example_mutex* m, unsigned ms) {
  return SleepConditionVariableSRW(c, m, ms, 0) ? 1 : 0;
}
#else
#include <errno.h>
#include <pthread.h>
#include <time.h>
typedef pthread_mutex_t example_mutex;
typedef pthread_cond_t example_cond;
#define EXAMPLE_MUTEX_INIT PTHREAD_MUTEX_INITIALIZER
#define EXAMPLE_COND_INIT PTHREAD_COND_INITIALIZER
static void lock(example_mutex* m) { pthread_mutex_lock(m); }
static void unlock(example_mutex* m) { pthread_mutex_unlock(m); }
static void notify(example_cond* c) { pthread_cond_broadcast(c); }
static int wait_ms(example_cond* c, example_mutex* m, unsigned ms) {
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += (long)(ms % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  return pthread_cond_timedwait(c, m, &until) == ETIMEDOUT ? 0 : 1;
}
#endif

#define ROOM 1
/* Real time for each step. A login that finds no link server takes the
 * library about 32 s per server before it gives up (enter step 3, 10001). */
#define STEP_WAIT_MS 120000u

/* What the callbacks tell the main thread; guarded by `mu`. */
static example_mutex mu = EXAMPLE_MUTEX_INIT;
static example_cond changed = EXAMPLE_COND_INIT;
static int login_code;   /* 0 until the login ends: 200, or the failure */
static int last_failure; /* the last failed step's code */
static int ack_code;     /* 0 until the message is acknowledged */
static int info_code;    /* 0 until the room information arrives */
static int exited;       /* the exit callback ran */
static char info[1024];  /* the room information's JSON, copied */

static void on_enter(int64_t room, int step, int code, const char* result,
                     const char* extra, const void* user_data) {
  (void)result;
  (void)extra;
  (void)user_data;
  printf("room %lld: enter step %d (%s): %d (%s)\n", (long long)room, step,
         vel_chatroom_enter_step_text(step), code, vel_chatroom_enter_result_text(step, code));
  lock(&mu);
  /* The login ends with step 5 and 200. Failures of steps 1 and 2 are
   * final (20003 at step 1 is only a warning); failures of steps 3 and 5
   * are final only when link condition 2 follows, else the library tries
   * again by itself. */
  if (step == 5 && code == 200) {
    login_code = 200;
  } else if (code != 200 && code != 20003) {
    last_failure = code;
    if (step <= 2) login_code = code;
  }
  notify(&changed);
  unlock(&mu);
}

static void on_link(int64_t room, int condition, const char* extra, const void* user_data) {
  (void)extra;
  (void)user_data;
  printf("room %lld: link %s\n", (long long)room, vel_chatroom_link_condition_text(condition));
  if (condition == 2) {
    lock(&mu);
    if (login_code == 0) login_code = last_failure != 0 ? last_failure : -1;
    notify(&changed);
    unlock(&mu);
  }
}

static void on_ack(int64_t room, int code, const char* result, const char* extra,
                   const void* user_data) {
  (void)result;
  (void)extra;
  (void)user_data;
  printf("room %lld: message acknowledged: %d (%s)\n", (long long)room, code,
         vel_chatroom_result_text(code));
  lock(&mu);
  ack_code = code;
  notify(&changed);
  unlock(&mu);
}

static void on_info(int64_t room, int code, const char* result, const char* extra,
                    const void* user_data) {
  (void)room;
  (void)extra;
  (void)user_data;
  lock(&mu);
  info_code = code;
  /* The text dies with the callback: keep a copy. */
  strncpy(info, result != NULL ? result : "", sizeof(info) - 1);
  notify(&changed);
  unlock(&mu);
}

static void on_exit_room(int64_t room, int code, int reason, const char* extra,
                         const void* user_data) {
  (void)extra;
  (void)user_data;
  printf("room %lld: left: %d, reason %d (%s)\n", (long long)room, code, reason,
         vel_chatroom_exit_reason_text(reason));
  lock(&mu);
  exited = 1;
  notify(&changed);
  unlock(&mu);
}

/* Waits until *flag is not 0; its value, or 0 when the wait ran out. */
static int wait_for(const int* flag) {
  int value;
  unsigned waited = 0;
  lock(&mu);
  while (*flag == 0 && waited < STEP_WAIT_MS) {
    if (!wait_ms(&changed, &mu, 100)) waited += 100;
  }
  value = *flag;
  unlock(&mu);
  return value;
}

int main(int argc, char** argv) {
  const char* text = argc > 2 ? argv[2] : "Hello from C";
  char msg[512];
  int status = 1;
  if (argc < 2) {
    fprintf(stderr, "usage: %s REQUEST [TEXT]\n", argv[0]);
    return 2;
  }
  printf("vel_chatroom %s\n", VEL_CHATROOM_VERSION_STRING);
  vel_chatroom_init();
  vel_chatroom_reg_enter_cb(NULL, on_enter, NULL);
  vel_chatroom_reg_link_condition_cb(NULL, on_link, NULL);
  vel_chatroom_reg_send_msg_arc_cb(NULL, on_ack, NULL);
  vel_chatroom_reg_exit_cb(NULL, on_exit_room, NULL);

  if (vel_chatroom_enter(ROOM, argv[1], "{\"nick\":\"C example\"}") && wait_for(&login_code) == 200) {
    /* The text goes into JSON as it is: keep TEXT free of quotes and
     * backslashes in this example. */
    snprintf(msg, sizeof(msg), "{\"msg_type\":0,\"msg_attach\":\"%s\",\"client_msg_id\":\"c-1\"}",
             text);
    vel_chatroom_send_msg(ROOM, msg);
    if (wait_for(&ack_code) == 200) {
      vel_chatroom_get_info_async(ROOM, NULL, on_info, NULL);
      if (wait_for(&info_code) == 200) {
        printf("room information:\n%s", info);
        status = 0;
      }
    }
    vel_chatroom_exit(ROOM);
    if (!wait_for(&exited)) status = 1;
  }
  vel_chatroom_cleanup();
  printf("%s\n", status == 0 ? "session complete" : "session failed");
  return status;
}
