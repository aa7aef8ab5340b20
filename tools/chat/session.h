// vel_chat's interactive mode: enter one room, then read lines from stdin
// as messages and commands until /quit, the end of input, or the room ends.
#ifndef TOOLS_CHAT_SESSION_H_
#define TOOLS_CHAT_SESSION_H_

#include <string>
#include <vector>

#include "chat/options.h"
#include "chat/room_client.h"
#include "chat/transcript.h"

namespace chat {

int RunSession(const Options& options);

// Runs one typed line against the room: a message, or a command whose
// answer arrives through the transcript. False for /quit.
bool RunLine(const std::string& line, RoomClient* room, Transcript* transcript);

// Splits at blanks; the text after the first `keep_rest_after` words stays
// one piece.
std::vector<std::string> SplitWords(const std::string& line, size_t keep_rest_after);

}  // namespace chat

#endif  // TOOLS_CHAT_SESSION_H_
