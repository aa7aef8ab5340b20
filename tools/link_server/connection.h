#ifndef LINK_SERVER_CONNECTION_H_
#define LINK_SERVER_CONNECTION_H_

#include <cstdint>
#include <list>
#include <string>

#include "common/rc4.h"
#include "link_server/net/reactor.h"

namespace link_server {

class Worker;
struct Connection;

// A link's entry in its worker's reactor, apart from the link so that
// Connection has no virtual members and so no type checks in the sanitizer
// build: links come and go while descriptors are out
// (LINK_SERVER_NO_TYPE_CHECK), and this class goes without them too.
class LinkWatcher : public Reactor::Watcher {
 public:
  LINK_SERVER_NO_TYPE_CHECK explicit LinkWatcher(Connection* link) : link_(link) {}
  LINK_SERVER_NO_TYPE_CHECK ~LinkWatcher() override;
  LINK_SERVER_NO_TYPE_CHECK void OnReady(uint32_t events) override;

 private:
  Connection* const link_;
};

// One client link, owned by one worker and touched only on its thread. The
// first frame arrives in clear; after it both directions run one RC4
// keystream each.
struct Connection {
  Connection(Worker* owner, uint64_t link_id, int socket, uint32_t peer)
      : worker(owner), id(link_id), address(peer), fd(socket) {}
  LINK_SERVER_NO_TYPE_CHECK ~Connection();  // ends the watcher's life unchecked too
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  LinkWatcher watcher{this};  // what the reactor holds of the link
  Worker* const worker;
  const uint64_t id;
  const uint32_t address;  // the peer's IPv4 address, host order
  int fd = -1;
  bool keyed = false;
  // Both buffers give their memory back whenever they run empty: an idle
  // link holds no buffer at all.
  std::string input;   // received bytes not yet cut into frames (decrypted once keyed)
  std::string output;  // bytes for the socket, encrypted where they must be
  vel_tools::Rc4 encryptor;  // the output stream
  vel_tools::Rc4 decryptor;  // the input stream
  uint32_t frames_received = 0;
  uint32_t close_at = 0;  // frames_received at which the link is closed; 0 never
  bool dead = false;      // closed; freed at the end of the loop turn
  bool queued = false;    // output waits for the turn's end (in the worker's list)
  bool watching_output = false;  // the socket was full: writability is watched
  // A login waits for the room state: the chatroom frames after it wait
  // too (decrypted, in order), so that they see its outcome.
  bool awaiting_login = false;
  std::list<std::string> held_frames;
  size_t held_bytes = 0;  // the bytes of held_frames, held against the input limit
  // Not logged in yet: the link counts against the pending limits, and
  // pending_at is its place in the worker's list, oldest first.
  bool pending = false;
  std::list<Connection*>::iterator pending_at;
  int64_t pending_until_ms = 0;  // monotonic; the login time limit
  // Set by a successful login.
  bool logged_in = false;
  int64_t room_id = 0;
  std::string account;
  std::string client_type;
  // Answers held back by the delay fault, oldest first. Lists, not deques:
  // an empty list allocates nothing, where each deque keeps a block.
  struct Delayed {
    int64_t due_ms;
    std::string bytes;
  };
  std::list<Delayed> delayed;
  // Message acknowledgements held back by their own delay, oldest first.
  std::list<Delayed> held_acks;
};

}  // namespace link_server

#endif  // LINK_SERVER_CONNECTION_H_
