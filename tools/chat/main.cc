// vel_chat: a terminal chat client of the vel_chatroom library, built
// against its public header and shared library only.

#include <signal.h>
#include <stdlib.h>

#include <cstdio>

#include <vel_chatroom/vel_chatroom.h>

#include "chat/demo.h"
#include "chat/options.h"
#include "chat/session.h"

int main(int argc, char** argv) {
  chat::Options options;
  std::string error;
  if (chat::ParseOptions(argc, argv, &options, &error) != 0) {
    std::fprintf(stderr, "vel_chat: %s\nTry vel_chat --help.\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(chat::Usage(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("vel_chat %s (vel_chatroom header %s)\n", VEL_TOOLS_VERSION,
                VEL_CHATROOM_VERSION_STRING);
    return 0;
  }
  // A helper that ended must not end us when we write to it.
  signal(SIGPIPE, SIG_IGN);
  // The library reads its clock setting once, at its first use.
  if (!options.time_scale.empty()) setenv("VEL_CHATROOM_TIME_SCALE", options.time_scale.c_str(), 1);
  return options.demo ? chat::RunDemo(options) : chat::RunSession(options);
}
