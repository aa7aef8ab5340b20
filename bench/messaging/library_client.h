#ifndef BENCH_MESSAGING_LIBRARY_CLIENT_H_
#define BENCH_MESSAGING_LIBRARY_CLIENT_H_

// The library as an application uses it, through its C interface only: the
// application thread sends, the room thread's acknowledgement callback
// reports to a Waiter.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "bench_support.h"

namespace bench {

// Registers the callbacks it needs once the library is initialised; one
// per process (the callbacks are the process's).
class LibraryClient {
 public:
  // `token_tool` mints enter requests at `log_level` (the enter request
  // carries the library's log level; the first enter's counts).
  LibraryClient(const std::string& token_tool, int log_level, size_t attach_bytes);
  LibraryClient(const LibraryClient&) = delete;
  LibraryClient& operator=(const LibraryClient&) = delete;

  // An enter request for a new account alone in `server_room`.
  std::string MintEnterRequest(uint16_t port, const std::string& account,
                               uint64_t server_room) const;
  // Enters `room` and waits for its login; µs from the call to step 5.
  double Enter(int64_t room, const std::string& request);
  // One message of the attachment's size, a fresh client_msg_id each.
  void Send(int64_t room);

  Waiter* acks() { return &acks_; }
  // Messages sent so far (every one should come back acknowledged once).
  uint64_t sent() const { return serial_; }
  // Acknowledgements other than 200 so far, as "N × CODE" words.
  std::string FailedAcks();
  uint64_t failed_acks();
  // Messages the receive callback has seen, and the seconds from the first
  // to the last.
  uint64_t received(double* seconds);

 private:
  static void OnEnter(int64_t room, int step, int code, const char*, const char*,
                      const void* self);
  static void OnAck(int64_t room, int code, const char*, const char*, const void* self);
  static void OnReceive(int64_t room, const char*, const char*, const void* self);

  const std::string token_tool_;
  const int log_level_;
  const std::string attach_;
  uint64_t serial_ = 0;    // the application thread's
  std::string message_;    // the application thread's, reused
  Waiter acks_;

  std::mutex mu_;  // Guards the fields below.
  std::condition_variable entered_cv_;
  std::map<int64_t, int> entered_;  // room -> the code of its step 5
  std::map<int64_t, Clock::time_point> entered_at_;
  std::map<int, uint64_t> failed_;  // code -> acknowledgements with it
  uint64_t received_ = 0;
  Clock::time_point first_received_;
  Clock::time_point last_received_;
};

}  // namespace bench

#endif  // BENCH_MESSAGING_LIBRARY_CLIENT_H_
