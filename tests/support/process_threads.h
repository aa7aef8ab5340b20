// This process's threads as the system lists them (Linux: /proc/self/task).
#ifndef TESTS_SUPPORT_PROCESS_THREADS_H_
#define TESTS_SUPPORT_PROCESS_THREADS_H_

#include <set>
#include <string>

namespace testsupport {

// The system's ids of this process's threads; empty when unreadable.
std::set<std::string> ThreadIds();
// How many threads this process has; -1 when unreadable.
int ThreadCount();

}  // namespace testsupport

#endif  // TESTS_SUPPORT_PROCESS_THREADS_H_
