#ifndef BASE_PLATFORM_NETWORK_H_
#define BASE_PLATFORM_NETWORK_H_

namespace xbase {
namespace platform {

// Whether the machine has a usable network: an interface that is up and
// running, not loopback, with an address. With `loopback_counts` the
// loopback interface counts too (for rooms whose servers are all local).
bool NetworkAlive(bool loopback_counts);

}  // namespace platform
}  // namespace xbase

#endif  // BASE_PLATFORM_NETWORK_H_
