/* Entering through a proxy: sets the process-wide proxy with
 * vel_chatroom_set_proxy, enters a room, lists the members online, leaves
 * and clears the proxy again.
 *
 *   vel_chatroom_proxy REQUEST http|socks4|socks4a|socks5 HOST PORT [USER PASSWORD]
 *
 * The proxy applies to link connections made after the call, so it is set
 * before the enter. Exit status 0 when the room was entered through it and
 * answered. */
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
#define STEP_WAIT_MS 120000u

static example_mutex mu = EXAMPLE_MUTEX_INIT;
static example_cond changed = EXAMPLE_COND_INIT;
static int login_code;    /* guarded by mu: 0 until the login ends */
static int last_failure;  /* guarded by mu */
static int members_code;  /* guarded by mu: 0 until the member list arrives */
static int exited;        /* guarded by mu */

static void on_enter(int64_t room, int step, int code, const char* result,
                     const char* extra, const void* user_data) {
  (void)result;
  (void)extra;
  (void)user_data;
  printf("room %lld: enter step %d (%s): %d (%s)\n", (long long)room, step,
         vel_chatroom_enter_step_text(step), code, vel_chatroom_enter_result_text(step, code));
  lock(&mu);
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

static void on_members(int64_t room, int code, const char* result, const char* extra,
                       const void* user_data) {
  (void)room;
  (void)extra;
  (void)user_data;
  /* Printed here: the text is valid only during the callback. */
  printf("members online: %d (%s)\n%s", code, vel_chatroom_result_text(code),
         result != NULL ? result : "");
  lock(&mu);
  members_code = code;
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

/* The proxy types of vel_chatroom_set_proxy. */
static int proxy_type(const char* name) {
  if (strcmp(name, "http") == 0) return 1;
  if (strcmp(name, "socks4") == 0) return 4;
  if (strcmp(name, "socks4a") == 0) return 5;
  if (strcmp(name, "socks5") == 0) return 6;
  return -1;
}

int main(int argc, char** argv) {
  int type = argc > 2 ? proxy_type(argv[2]) : -1;
  long port = argc > 4 ? strtol(argv[4], NULL, 10) : 0;
  int status = 1;
  if (type < 0 || port <= 0 || port > 65535 || (argc != 5 && argc != 7)) {
    fprintf(stderr, "usage: %s REQUEST http|socks4|socks4a|socks5 HOST PORT [USER PASSWORD]\n",
            argv[0]);
    return 2;
  }
  vel_chatroom_init();
  vel_chatroom_reg_enter_cb(NULL, on_enter, NULL);
  vel_chatroom_reg_link_condition_cb(NULL, on_link, NULL);
  vel_chatroom_reg_exit_cb(NULL, on_exit_room, NULL);
  /* Process-wide, for every connection made from now on. */
  vel_chatroom_set_proxy(type, argv[3], (int)port, argc == 7 ? argv[5] : NULL,
                         argc == 7 ? argv[6] : NULL);
  printf("proxy: %s %s:%ld\n", argv[2], argv[3], port);

  if (vel_chatroom_enter(ROOM, argv[1], "{\"nick\":\"Proxied\"}") && wait_for(&login_code) == 200) {
    vel_chatroom_get_members_online_async(ROOM, "{\"type\":0,\"offset\":0,\"limit\":10}", NULL,
                                          on_members, NULL);
    if (wait_for(&members_code) == 200) status = 0;
    vel_chatroom_exit(ROOM);
    if (!wait_for(&exited)) status = 1;
  }
  vel_chatroom_set_proxy(0, NULL, 0, NULL, NULL);
  vel_chatroom_cleanup();
  printf("%s\n", status == 0 ? "proxy session complete" : "proxy session failed");
  return status;
}
