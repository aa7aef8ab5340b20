#ifndef BASE_PLATFORM_SYSTEM_FACTS_H_
#define BASE_PLATFORM_SYSTEM_FACTS_H_

#include <cstddef>
#include <cstdint>
#include <string>

// Facts about the operating system and the library's place in it.
namespace xbase {
namespace platform {

// The kernel's name and release ("Linux", "6.1.0-18-amd64"); false when the
// system cannot say.
bool OsRelease(std::string* system_name, std::string* release);

// The operating system as a login names it. POSIX: the system's name and
// the numeric part of its release ("Linux 6.1.0"; "[-1]" when the system
// cannot say). Windows: the version table's name for major × 100 + minor
// ("Windows 7"; "[603]" for a number the table does not know).
std::string OsName();

namespace internal {
// Reads a decimal number (at most six digits) at `pos`, moving it past;
// false when there is no digit.
bool ReadDecimal(const std::string& text, size_t* pos, long* value);
// major × 100 + minor of a release text ("6.1.0" gives 601); -1 when it
// does not start with major.minor.
int32_t ReleaseNumber(const std::string& release);
// OsName's text for a system name and release text; "[N]" of the release's
// major × 100 + minor (-1 when it does not start with major.minor) when
// either is unusable.
std::string OsNameFrom(const std::string& system_name, const std::string& release);
}  // namespace internal

// The C library's version text, e.g. "2.36"; empty when unknown.
std::string CLibraryVersion();
// What CLibraryVersion reads, for the log: "GNU C library" or
// "Windows ntdll".
std::string CLibraryName();

// The file path of the module (shared library or program) that holds this
// library's code; empty when unknown.
std::string ModuleFilePath();

// The per-user application-data folder: $XDG_DATA_HOME when set and
// absolute, else $HOME/.local/share. Created when missing. Ends with '/';
// empty when neither variable gives a folder.
std::string LocalAppDataDirectory();

// The machine-wide application-data folder: $VEL_CHATROOM_COMMON_DATA_DIR
// when set, else /var/lib when writable, else the per-user folder. Ends with
// '/' (empty when nothing is known).
std::string CommonAppDataDirectory();

// The CPUs this process may run on (its affinity); at least 1.
int UsableCpuCount();
// The CPUs of the whole machine (online); at least 1.
int MachineCpuCount();
// Threads runnable on the whole machine right now (running or waiting for a
// CPU); -1 when the system does not say.
int RunnableThreadCount();
// How often the calling thread has been taken off its CPU against its will
// so far; -1 when the system does not say.
int64_t ThreadPreemptions();

}  // namespace platform
}  // namespace xbase

#endif  // BASE_PLATFORM_SYSTEM_FACTS_H_
