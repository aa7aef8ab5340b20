#include "chatroom/environment.h"

#include <clocale>

namespace vel_chatroom {

namespace {
// Chinese (Simplified): the locale the first enter sets for every category.
const char kProcessLocale[] = "chs";
}  // namespace

void SetProcessLocale() { std::setlocale(LC_ALL, kProcessLocale); }

namespace internal {

bool IsFullPathText(const std::string& text) { return text.find('\\') != std::string::npos; }

}  // namespace internal

}  // namespace vel_chatroom
