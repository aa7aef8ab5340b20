#ifndef LINK_SERVER_OPS_SERVER_SIGNALS_H_
#define LINK_SERVER_OPS_SERVER_SIGNALS_H_

#include <string>

namespace link_server {
namespace ops {

// The signals that steer a running server, read from a signalfd that the
// main loop watches, so that nothing runs in a signal handler: SIGTERM and
// SIGINT ask for a drain and a clean exit, SIGHUP for the wire log to be
// reopened. SIGPIPE is ignored (writes use MSG_NOSIGNAL anyway).
class ServerSignals {
 public:
  ServerSignals() = default;
  ~ServerSignals();
  ServerSignals(const ServerSignals&) = delete;
  ServerSignals& operator=(const ServerSignals&) = delete;

  // Blocks the signals in the calling thread, and so in every thread it
  // starts afterwards, and opens the descriptor. Call before any thread
  // starts: a thread that had them unblocked would take them instead.
  bool Open(std::string* error);
  int fd() const { return fd_; }
  // The next pending signal's number, or 0 when none is pending.
  int Take();

 private:
  int fd_ = -1;
};

}  // namespace ops
}  // namespace link_server

#endif  // LINK_SERVER_OPS_SERVER_SIGNALS_H_
