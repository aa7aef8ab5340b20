#ifndef LOAD_LOAD_RUN_H_
#define LOAD_LOAD_RUN_H_

#include <cstdint>
#include <string>

#include "load/load_options.h"

namespace vel_load {

// Raises this process's open-file limit to its hard limit when `links`
// need more than the current one. False, with what to change in *error,
// when even the hard limit is too low.
bool RaiseFileLimit(uint64_t links, uint32_t threads, std::string* error);
// A warning when one server address cannot take `links` connections from
// this machine's local port range; empty when it can.
std::string PortRangeWarning(uint64_t links);

// One whole run: the reactors, the phases, progress lines on stderr, the
// summary on stdout. Returns the exit status.
int RunLoad(const LoadOptions& options);

// Asks a running RunLoad to end: the first call stops sending and waits
// for the answers, a second stops at once. Safe in a signal handler.
void InterruptLoad();

}  // namespace vel_load

#endif  // LOAD_LOAD_RUN_H_
