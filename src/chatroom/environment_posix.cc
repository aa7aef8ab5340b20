#include "chatroom/environment.h"

#include "base/platform/system_facts.h"

namespace vel_chatroom {

std::string OsVersionName() {
  std::string name;
  std::string release;
  if (!xbase::platform::OsRelease(&name, &release)) return internal::OsVersionNameFrom("", "");
  return internal::OsVersionNameFrom(name, release);
}

// There is no "chs" locale here, and a library leaves its host's locale alone.
void SetProcessLocale() {}

namespace internal {

// '/' plays the backslash's part.
bool IsFullPathText(const std::string& text) { return text.find('/') != std::string::npos; }

}  // namespace internal

}  // namespace vel_chatroom
