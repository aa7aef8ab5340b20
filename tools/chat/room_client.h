// One entered room as the application sees it: every export that acts on a
// room, with its JSON parameters built from plain values. Results arrive
// through the transcript's callbacks. Called from the application's thread.
#ifndef TOOLS_CHAT_ROOM_CLIENT_H_
#define TOOLS_CHAT_ROOM_CLIENT_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "chat/transcript.h"

namespace chat {

class RoomClient {
 public:
  RoomClient(Transcript* transcript, int64_t room) : transcript_(transcript), room_(room) {}

  int64_t room() const { return room_; }

  // vel_chatroom_enter, then waits for the login (true) or a final failure.
  // timeout_ms 0 waits for the library's own verdict however long its
  // retries take; `stop`, when given, is asked every fraction of a second
  // and ends the wait when true. On success `login` gets the enter result.
  bool Enter(const std::string& request, const std::string& enter_info, int timeout_ms,
             std::string* why, const std::function<bool()>& stop = nullptr,
             std::string* login = nullptr);
  // vel_chatroom_exit, then waits for the exit callback.
  // `reason` gets the exit reason the callback reported.
  bool Exit(int timeout_ms, int* reason = nullptr);

  // Messages; the text goes into "msg_attach". Returns the client message
  // id the message carries.
  std::string SendText(const std::string& text);
  std::string SendNotification(const std::string& text);

  void Members(int type, int64_t offset, int limit);
  void History(uint64_t start, int limit);
  void Info();
  void MembersByIds(const std::vector<std::string>& ids);
  void SetAttribute(const std::string& account, int attribute, bool opt,
                    const std::string& notify_ext);
  void Kick(const std::string& account, const std::string& notify_ext);
  void TempMute(const std::string& account, int64_t seconds, bool notify,
                const std::string& notify_ext);

 private:
  std::string Send(int type, const std::string& text);

  Transcript* transcript_;
  const int64_t room_;
  int sent_ = 0;  // messages sent, for their client ids
};

// Proxy types of the library: 0 none, 1 HTTP, 4 SOCKS4, 5 SOCKS4a, 6 SOCKS5.
// Accepts the number or the name ("none", "http", "socks4", "socks4a",
// "socks5"); -1 when unknown.
int ProxyTypeFromText(const std::string& text);

}  // namespace chat

#endif  // TOOLS_CHAT_ROOM_CLIENT_H_
