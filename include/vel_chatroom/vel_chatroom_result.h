/*
 * vel_chatroom: readable texts for the values the callbacks carry.
 *
 * Header only: nothing here is exported by the library, and the header may
 * be used without linking it. Every function returns a static English text
 * (never NULL) meant for logs and diagnostics; programs decide by the
 * numbers, not by these texts.
 */
#ifndef VEL_CHATROOM_VEL_CHATROOM_RESULT_H_
#define VEL_CHATROOM_VEL_CHATROOM_RESULT_H_

#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#define VEL_CHATROOM_INLINE inline
#elif defined(__GNUC__) || defined(__clang__)
#define VEL_CHATROOM_INLINE __inline__
#elif defined(_MSC_VER)
#define VEL_CHATROOM_INLINE __inline
#else
#define VEL_CHATROOM_INLINE
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A result code of any callback. Codes the library does not make itself
 * are the server's own and read "code from the server". */
static VEL_CHATROOM_INLINE const char* vel_chatroom_result_text(int code) {
  switch (code) {
    case 200: return "success";
    case 408: return "request timed out, not sent, or cut off by a link loss";
    case 414: return "parameters are not a JSON object with the required keys, "
                     "or the id list is empty or not an array";
    case 415: return "the login could not start";
    case 416: return "the enter was refused (416)";
    case 10001: return "no link server reached, or the enter refused for good";
    case 10450: return "message is not a JSON object, or too large for a frame";
    case 20000: return "no such room";
    case 20001: return "room not logged in (for example while reconnecting)";
    case 20003: return "enter request version flag is not 1 (the enter goes on)";
    default: return "code from the server";
  }
}

/* The code of an enter step: as vel_chatroom_result_text, except where a
 * step gives a code its own meaning. */
static VEL_CHATROOM_INLINE const char* vel_chatroom_enter_result_text(int step, int code) {
  if (step == 1 && code == 20000) return "enter request cannot be decrypted or read";
  if (step == 2 && code == 20000) return "no such room to start the login of";
  if (step == 3 && code == 10001) return "no link server could be reached";
  return vel_chatroom_result_text(code);
}

/* The enter step itself. */
static VEL_CHATROOM_INLINE const char* vel_chatroom_enter_step_text(int step) {
  switch (step) {
    case 1: return "enter request read";
    case 2: return "enter started";
    case 3: return "link server connection";
    case 5: return "login";
    default: return "unknown step";
  }
}

/* The condition of the link-condition callback. */
static VEL_CHATROOM_INLINE const char* vel_chatroom_link_condition_text(int condition) {
  switch (condition) {
    case 0: return "connected";
    case 1: return "lost, waiting to reconnect";
    case 2: return "failed for good";
    default: return "unknown condition";
  }
}

/* The exit reason of the exit callback. */
static VEL_CHATROOM_INLINE const char* vel_chatroom_exit_reason_text(int reason) {
  switch (reason) {
    case 0: return "normal exit";
    case 1: return "room invalid";
    case 2: return "kicked by manager";
    case 3: return "logged in elsewhere";
    case 4: return "link error";
    case 5: return "in blacklist";
    case 1000: return "retry";
    default: return "undefined";
  }
}

#ifdef __cplusplus
}
#endif

#endif /* VEL_CHATROOM_VEL_CHATROOM_RESULT_H_ */
