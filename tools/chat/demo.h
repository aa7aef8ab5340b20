// vel_chat --demo: a local reference server, two members in one room, a
// short conversation, queries, a link loss with the automatic relogin, and
// the exit; every callback is printed with its thread.
#ifndef TOOLS_CHAT_DEMO_H_
#define TOOLS_CHAT_DEMO_H_

#include "chat/options.h"

namespace chat {

// The process exit status: 0 when every step happened.
int RunDemo(const Options& options);

}  // namespace chat

#endif  // TOOLS_CHAT_DEMO_H_
