#ifndef BASE_PLATFORM_WINDOWS_VERSION_H_
#define BASE_PLATFORM_WINDOWS_VERSION_H_

#include <cstdint>
#include <string>

namespace xbase {
namespace platform {

// The name of a Windows version number (major × 100 + minor): 601 is
// "Windows 7"; a number the table does not know (also -1, unknown) is
// "[%d]" of itself. A pure table, built on every platform.
std::string WindowsVersionName(int32_t number);

}  // namespace platform
}  // namespace xbase

#endif  // BASE_PLATFORM_WINDOWS_VERSION_H_
