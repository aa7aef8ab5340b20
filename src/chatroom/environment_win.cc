#include "chatroom/environment.h"

#include <clocale>

#include "base/platform/windows_version.h"

namespace vel_chatroom {

namespace {
// Chinese (Simplified): the locale the first enter sets for every category.
const char kProcessLocale[] = "chs";
}  // namespace

std::string OsVersionName() { return xbase::platform::WindowsVersionName(OsVersionNumber()); }

void SetProcessLocale() { std::setlocale(LC_ALL, kProcessLocale); }

namespace internal {

bool IsFullPathText(const std::string& text) { return text.find('\\') != std::string::npos; }

}  // namespace internal

}  // namespace vel_chatroom
