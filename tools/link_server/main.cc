// vel_link_server: the reference link server.

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "link_server/link_server.h"
#include "link_server/ops/server_signals.h"
#include "link_server/server_options.h"

// Takes the process from options to the server's main loop. Exit codes: 0 after help or version, 2
// for options that do not parse, 1 when the token secret, the signals or the server fail to set
// up, and otherwise whatever Run() returns.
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
  // Loaded before the server exists, so a bad secret file ends the process before the server
  // starts.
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
  // Before any thread starts, so that every thread leaves the signals to
  // the main loop.
  link_server::ops::ServerSignals signals;
  if (!signals.Open(&error)) {
    std::fprintf(stderr, "vel_link_server: %s\n", error.c_str());
    return 1;
  }
  int code = 0;
  {
    // The inner block destroys the server before main returns its code. `signals` is declared
    // outside it and so outlives the server that uses it in Run().
    link_server::LinkServer server(options);
    if (!server.Start(&error)) {
      std::fprintf(stderr, "vel_link_server: %s\n", error.c_str());
      return 1;
    }
    // Ports go to stdout as "name number" lines, once Start() has succeeded; messages for people
    // go to stderr. A negative control or metrics port leaves its line out.
    std::printf("port %u\n", static_cast<unsigned>(server.port()));
    if (server.control_port() >= 0) std::printf("control-port %d\n", server.control_port());
    if (server.metrics_port() >= 0) std::printf("metrics-port %d\n", server.metrics_port());
    // On a pipe stdout is fully buffered, so without the flush a parent process waiting for the
    // ports could see nothing while Run() blocks.
    std::fflush(stdout);
    if (!options.quiet) {
      std::fprintf(stderr, "vel_link_server: listening on %s:%u\n", options.host.c_str(),
                   static_cast<unsigned>(server.port()));
    }
    code = server.Run(&signals);
  }
  return code;
}
