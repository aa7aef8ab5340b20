#ifndef LOAD_LOAD_RUN_H_
#define LOAD_LOAD_RUN_H_

#include <cstdint>
#include <string>

#include "load/load_options.h"

namespace vel_load {

// One whole run: the reactors, the phases, progress lines on stderr, the
// summary on stdout. Returns the exit status.
int RunLoad(const LoadOptions& options);

// Asks a running RunLoad to end: the first call stops sending and waits
// for the answers, a second stops at once. Safe in a signal handler.
void InterruptLoad();

}  // namespace vel_load

#endif  // LOAD_LOAD_RUN_H_
