// vel_link_server: the reference link server.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "link_server/link_server.h"
#include "link_server/server_options.h"

namespace {

int g_stop_pipe[2] = {-1, -1};

void OnStopSignal(int) {
  const char byte = 1;
  ssize_t ignored = write(g_stop_pipe[1], &byte, 1);
  (void)ignored;
}

bool InstallSignals() {
  if (pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) {
    return false;
  }
  signal(SIGPIPE, SIG_IGN);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  link_server::ServerOptions options;
  std::string error;
  int parsed = link_server::ParseServerOptions(argc, argv, &options, &error);
  if (parsed == 1) {
    std::fputs(link_server::ServerUsage(), stdout);
    return 0;
  }
  if (parsed == 2) {
    std::printf("vel_link_server %s\n", VEL_TOOLS_VERSION);
    return 0;
  }
  if (parsed < 0) {
    std::fprintf(stderr, "vel_link_server: %s\nTry vel_link_server --help.\n", error.c_str());
    return 2;
  }
  if (!options.token_secret_file.empty()) {
    auto tokens = std::make_shared<link_server::auth::TokenAuth>();
    if (!tokens->Load(options.token_secret_file, &error)) {
      std::fprintf(stderr, "vel_link_server: %s\n", error.c_str());
      return 1;
    }
    options.token_auth = std::move(tokens);
  } else if (options.accounts_file.empty() && !options.quiet) {
    std::fprintf(stderr,
                 "vel_link_server: no --token-secret or --accounts: every login token is "
                 "accepted\n");
  }
  if (!InstallSignals()) {
    std::fprintf(stderr, "vel_link_server: cannot install signal handlers\n");
    return 1;
  }
  int code = 0;
  {
    link_server::LinkServer server(options);
    if (!server.Start(&error)) {
      std::fprintf(stderr, "vel_link_server: %s\n", error.c_str());
      return 1;
    }
    std::printf("port %u\n", static_cast<unsigned>(server.port()));
    if (server.control_port() >= 0) std::printf("control-port %d\n", server.control_port());
    std::fflush(stdout);
    if (!options.quiet) {
      std::fprintf(stderr, "vel_link_server: listening on %s:%u\n", options.host.c_str(),
                   static_cast<unsigned>(server.port()));
    }
    code = server.Run(g_stop_pipe[0]);
  }
  close(g_stop_pipe[0]);
  close(g_stop_pipe[1]);
  return code;
}
