#ifndef LOAD_LOAD_LINK_H_
#define LOAD_LOAD_LINK_H_

#include <cstdint>
#include <memory>
#include <string>

#include "common/rc4.h"

namespace vel_load {

// Messages sent on one link and not yet acknowledged: their serial numbers
// and send times, oldest first. A ring that grows by doubling; one entry
// with the default window.
class InflightQueue {
 public:
  void Push(uint16_t serial, int64_t sent_ns);
  // Removes the entry with this serial (normally the oldest) and gives its
  // send time; false when no message with it is in flight.
  bool Take(uint16_t serial, int64_t* sent_ns);
  uint32_t size() const { return size_; }
  void Clear();

 private:
  struct Entry {
    uint16_t serial;
    int64_t sent_ns;
  };
  Entry& At(uint32_t k) { return slots_[(head_ + k) & (capacity_ - 1)]; }

  std::unique_ptr<Entry[]> slots_;
  uint32_t capacity_ = 0;  // a power of two
  uint32_t head_ = 0;
  uint32_t size_ = 0;
};

enum class LinkState : uint8_t {
  kIdle,        // not opened yet
  kConnecting,  // TCP connect in progress
  kLoggingIn,   // session-key request with the login inside sent
  kLoggedIn,
  kClosed,
};

// One client link, owned by one reactor thread: the socket, both RC4
// directions and small buffers. Input holds only the decrypted tail of a
// frame not yet complete; output holds encrypted bytes the socket has not
// taken yet, written once per loop turn.
struct Link {
  int fd = -1;
  uint32_t index = 0;  // over the whole run; names the account and the room
  LinkState state = LinkState::kIdle;
  bool dirty = false;     // output queued this turn; on the reactor's flush list
  bool writable = false;  // the socket took everything offered so far
  uint16_t serial = 0;
  uint64_t next_message = 0;
  int64_t last_send_ns = 0;
  InflightQueue inflight;
  vel_tools::Rc4 tx;
  vel_tools::Rc4 rx;
  std::string input;
  std::string output;
};

}  // namespace vel_load

#endif  // LOAD_LOAD_LINK_H_
