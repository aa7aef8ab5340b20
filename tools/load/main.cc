// vel_load: a load generator for link servers.

#include <signal.h>

#include <cstdio>
#include <string>

#include "load/load_options.h"
#include "load/load_run.h"
#include "load/system_limits.h"

#ifndef VEL_LOAD_DEFAULT_MODULUS
#define VEL_LOAD_DEFAULT_MODULUS ""
#endif

namespace {

void OnInterrupt(int) { vel_load::InterruptLoad(); }

}  // namespace

int main(int argc, char** argv) {
  vel_load::LoadOptions options;
  // The reference server's built-in key.
  options.rsa_modulus = VEL_LOAD_DEFAULT_MODULUS;
  std::string error;
  switch (vel_load::ParseLoadOptions(argc, argv, &options, &error)) {
    case vel_load::ParseResult::kHelp:
      std::fputs(vel_load::LoadUsage(), stdout);
      return 0;
    case vel_load::ParseResult::kVersion:
      std::printf("vel_load %s\n", VEL_TOOLS_VERSION);
      return 0;
    case vel_load::ParseResult::kError:
      std::fprintf(stderr, "vel_load: %s\nTry vel_load --help.\n", error.c_str());
      return 2;
    case vel_load::ParseResult::kRun:
      break;
  }
  if (options.rsa_modulus.empty()) {
    std::fprintf(stderr, "vel_load: this build has no default key; give --rsa-modulus HEX\n");
    return 2;
  }
  if (!vel_load::RaiseFileLimit(options.links, options.threads, "vel_load", "--links", &error)) {
    std::fprintf(stderr, "vel_load: %s\n", error.c_str());
    return 1;
  }
  // Each server address takes its share of the links' local ports.
  const uint64_t per_server =
      (options.links + options.servers.size() - 1) / options.servers.size();
  const std::string ports = vel_load::PortRangeWarning(per_server);
  if (!ports.empty()) std::fprintf(stderr, "vel_load: warning: %s\n", ports.c_str());

  // The first Ctrl-C stops sending and waits for the answers; the second
  // ends the run at once. Both still print the summary.
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return vel_load::RunLoad(options);
}
