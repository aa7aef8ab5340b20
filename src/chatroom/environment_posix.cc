#include "chatroom/environment.h"

namespace vel_chatroom {

// There is no "chs" locale here, and a library leaves its host's locale alone.
void SetProcessLocale() {}

namespace internal {

// '/' plays the backslash's part.
bool IsFullPathText(const std::string& text) { return text.find('/') != std::string::npos; }

}  // namespace internal

}  // namespace vel_chatroom
