#ifndef LINK_SERVER_LINK_SERVER_H_
#define LINK_SERVER_LINK_SERVER_H_

#include <json/json.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/marshal/pack.h"
#include "base/memory/ref_ptr.h"
#include "biz_chatroom/protocol/frame_header.h"
#include "link_server/room_model.h"
#include "link_server/server_key.h"
#include "link_server/server_options.h"
#include "link_server/wire_log.h"

namespace xbase {
class Encrypt_Impl;
}

namespace link_server {

// Result codes this server answers with besides success.
constexpr uint16_t kResBadRequest = 400;
constexpr uint16_t kResForbidden = 403;
constexpr uint16_t kResNotFound = 404;  // also: a command this server does not know
constexpr uint16_t kResMuted = 13004;

// Exit reasons sent with a kick-out (cid 3).
constexpr uint32_t kExitRoomInvalid = 1;
constexpr uint32_t kExitKickedByManager = 2;
constexpr uint32_t kExitMultiSpotLogin = 3;
constexpr uint32_t kExitInBlacklist = 5;

// One client link. The first frame arrives in clear; after it both
// directions run one RC4 keystream each.
struct Connection {
  uint64_t id = 0;
  int fd = -1;
  bool keyed = false;
  std::string input;   // received bytes not yet cut into frames (decrypted once keyed)
  std::string output;  // encrypted bytes the socket has not taken yet
  xbase::RefPtr<xbase::Encrypt_Impl> encryptor;
  xbase::RefPtr<xbase::Encrypt_Impl> decryptor;
  uint32_t frames_received = 0;
  uint32_t close_at = 0;  // frames_received at which the link is closed; 0 never
  bool dead = false;      // closed; removed at the end of the loop pass
  // Set by a successful login.
  bool logged_in = false;
  int64_t room_id = 0;
  std::string account;
  std::string client_type;
  // Answers held back by the delay fault, oldest first.
  struct Delayed {
    int64_t due_ms;
    std::string bytes;
  };
  std::deque<Delayed> delayed;
  // Message acknowledgements held back by their own delay, oldest first.
  std::deque<Delayed> held_acks;
};

// The reference link server: one thread, one poll loop over non-blocking
// sockets (listener, control channel, every client link).
class LinkServer {
 public:
  explicit LinkServer(const ServerOptions& options);
  ~LinkServer();
  LinkServer(const LinkServer&) = delete;
  LinkServer& operator=(const LinkServer&) = delete;

  // Loads keys and accounts, opens the log, binds the listener (and the
  // control port). False with *error set on any failure.
  bool Start(std::string* error);
  uint16_t port() const { return port_; }
  int32_t control_port() const { return control_port_; }

  // Runs until a stop is requested (signal, "quit" on the control channel,
  // or stdin closing when it is the control channel). Returns the exit code.
  int Run(int stop_fd);

 private:
  struct ControlClient {
    int fd = -1;
    std::string input;
    std::string output;
  };

  // Event loop (link_server.cc).
  void Accept();
  void AcceptControl();
  void ReadConnection(Connection* c);
  void FlushConnection(Connection* c);
  // Closes at once; the object stays (marked dead) until the loop pass ends,
  // so that callers up the stack may still look at it.
  void CloseConnection(uint64_t id, const char* why);
  void ReapConnections();
  void ReleaseMember(Connection* c);
  void SendDueDelayed(int64_t now_ms);
  int PollTimeoutMs(int64_t now_ms) const;
  Connection* FindConnection(uint64_t id);
  std::vector<Connection*> ConnectionsOf(const std::string& account);

  // Frames (link_frames.cc).
  void CutFrames(Connection* c);
  void HandleFrame(Connection* c, const char* bytes, uint32_t size);
  bool HandleSessionKey(Connection* c, const xbiz::LinkFrame& frame, const xbase::Unpack& body);
  void Dispatch(Connection* c, const xbiz::LinkFrame& frame, const xbase::Unpack& body);
  void LogRecv(Connection* c, const xbiz::LinkFrame& frame, const Json::Value& record);
  // Sends `body` under `frame` (res is always carried). Bodies of frames
  // that pack to 1,024 bytes or more are compressed.
  void SendFrame(Connection* c, xbiz::LinkFrame frame, const xbase::Marshallable& body,
                 const Json::Value& record);
  // The answer to `request`: same service, command and serial number.
  // Honours the no-answer and delay faults.
  void SendAnswer(Connection* c, const xbiz::LinkFrame& request, uint16_t res,
                  const xbase::Marshallable& body, const Json::Value& record);
  // A room-wide push (message, kick-out), direct or wrapped in a
  // notification.
  void SendPush(Connection* c, uint8_t cid, const xbase::Marshallable& body,
                const Json::Value& record, bool allow_notify);
  void QueueBytes(Connection* c, std::string bytes, bool delayed);
  void SendMalformed(Connection* c);
  // `count` bytes from the fault generator straight onto the wire, neither
  // a frame nor encrypted: a stream the client cannot cut.
  void SendGarbage(Connection* c, uint32_t count);
  // A length prefix naming 2^28 - 1 bytes and a valid header after it:
  // more than any client takes in one frame.
  void SendOversizedPrefix(Connection* c);
  // True on `permille` draws in 1,000 from the fault generator.
  bool Chance(uint32_t permille);
  // The random cut fault: closes a logged-in link when one is due and
  // draws the next moment.
  void CutDueLink(int64_t now_ms);
  void ScheduleCut(int64_t now_ms);

  // Chatroom commands (chatroom_commands.cc).
  void OnLogin(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body);
  void OnLogout(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body);
  void OnSendMessage(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body);
  void OnGetMembers(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body);
  void OnGetHistory(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body);
  void OnSetMemberAttribute(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body);
  void OnCloseRoom(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body);
  void OnGetRoomInfo(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body);
  void OnGetMembersByIds(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body);
  void OnKickMember(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body);
  void OnTempMute(Connection* c, const xbiz::LinkFrame& f, const xbase::Unpack& body);
  uint16_t JudgeLogin(const xbiz::Property& login, Room* room, std::string* why) const;
  // Sends the kick-out frame and takes the member offline.
  void KickOut(Room* room, const std::string& account, uint32_t reason);
  // The logged-in room of `c`, or null.
  Room* RoomOf(Connection* c);
  // The connection's room; without one the request is answered with 403
  // and null is returned.
  Room* RoomOrRefuse(Connection* c, const xbiz::LinkFrame& f);

  // Control channel (control_channel.cc). Returns the reply lines.
  std::string Control(const std::string& line);
  // Pushes `count` messages to every online member of the room at once
  // (flood.cc). Returns the reply line.
  std::string Flood(int64_t room_id, uint32_t count, uint32_t attach_bytes);

  void Note(const std::string& text) const;

  ServerOptions options_;
  FaultSettings& faults_;
  std::vector<std::unique_ptr<ServerKey>> keys_;
  std::map<std::string, std::string> accounts_;  // account id -> token
  bool accounts_loaded_ = false;
  WireLog log_;
  RoomRegistry rooms_;
  int listen_fd_ = -1;
  int control_fd_ = -1;
  uint16_t port_ = 0;
  int32_t control_port_ = -1;
  bool stdin_open_ = false;
  std::string stdin_input_;
  bool stop_ = false;
  uint64_t next_connection_id_ = 1;
  uint64_t next_notify_id_ = 1;
  std::map<uint64_t, std::unique_ptr<Connection>> connections_;
  std::vector<ControlClient> control_clients_;
  std::mt19937 random_;  // the random faults' draws; seeded from faults_.seed
  // What the random faults did, for the status command.
  int64_t next_cut_ms_ = 0;  // monotonic; 0 while the cut fault is off
  uint64_t acks_dropped_ = 0;
  uint64_t links_cut_ = 0;
  uint64_t messages_dropped_ = 0;
};

// Wall-clock milliseconds since 1970 (message times, enter times).
int64_t NowMs();
// Monotonic milliseconds (fault delays).
int64_t MonotonicNowMs();

}  // namespace link_server

#endif  // LINK_SERVER_LINK_SERVER_H_
