/*
 * Lists this process's threads from the entry names in /proc/self/task and counts them from that
 * listing.
 */
#include "support/process_threads.h"

#include <dirent.h>

namespace testsupport {

std::set<std::string> ThreadIds() {
  std::set<std::string> ids;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return ids;
  while (const dirent* entry = readdir(dir)) {
    // Leaves out "." and "..", which are not threads.
    if (entry->d_name[0] != '.') ids.insert(entry->d_name);
  }
  closedir(dir);
  return ids;
}

int ThreadCount() {
  const std::set<std::string> ids = ThreadIds();
  return ids.empty() ? -1 : static_cast<int>(ids.size());
}

}  // namespace testsupport
