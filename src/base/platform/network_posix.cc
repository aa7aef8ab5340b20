/*
 * Walks the system's list of interface addresses and stops at the first IPv4 or IPv6 entry whose
 * flags qualify.
 */
#include "base/platform/network.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

namespace xbase {
namespace platform {

bool NetworkAlive(bool loopback_counts) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool alive = false;
  for (ifaddrs* entry = list; entry != nullptr && !alive; entry = entry->ifa_next) {
    // An interface without an address is listed with a null pointer, which the family test would
    // follow.
    if (entry->ifa_addr == nullptr) continue;
    int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    unsigned flags = entry->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING)) continue;
    if ((flags & IFF_LOOPBACK) && !loopback_counts) continue;
    alive = true;
  }
  // The whole list is one allocation of getifaddrs, freed from its head even after an early stop.
  freeifaddrs(list);
  return alive;
}

}  // namespace platform
}  // namespace xbase
