#ifndef LINK_SERVER_LIMITS_LIMIT_LOG_H_
#define LINK_SERVER_LIMITS_LIMIT_LOG_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace link_server {

// What a limit did to a link. The first four refuse a link as it is
// accepted; the others close a link that was open.
enum class LimitKind {
  kMaxLinks,            // refused: links open across the server at the limit
  kMaxLinksPerAddress,  // refused: links open from the address at the limit
  kBadLoginsRefused,    // refused: the address used up its bad-login budget
  kDescriptors,         // refused: out of descriptors, shed through the reserve
  kLoginTimeout,        // closed: not logged in within the time limit
  kMaxPending,          // closed: the oldest link not logged in, to make room
  kMaxInputBytes,       // closed: a frame or held input past the input limit
  kBadLoginsClosed,     // closed: its login was refused past the budget
  kMaxOutputBytes,      // closed: its unread output passed the output limit
};
constexpr int kLimitKinds = 9;

// True for the kinds counted as links refused at accept.
inline bool IsRefusal(LimitKind kind) { return static_cast<int>(kind) < 4; }
// The option that acts ("max-links", "login-timeout", ...).
const char* LimitName(LimitKind kind);
// Its metrics label value ("max_links", "login_timeout", ...).
const char* LimitLabel(LimitKind kind);

// Counts every time a limit acts and tells stderr about it without
// flooding it: one line per kind at most every kLineIntervalMs, the first
// at once, each saying how many more of its kind came since the last one.
// Any thread.
class LimitLog {
 public:
  static constexpr int64_t kLineIntervalMs = 10000;

  // Counts one event of `kind`; true when its line is due now, with
  // *more: the events of the kind left out since its last line. The caller
  // builds the line's text only then (a flood costs a count, no text).
  bool Take(LimitKind kind, int64_t now_ms, uint64_t* more);
  // The due line on stderr: `detail` says what happened to whom ("link
  // from 127.0.0.2 refused: ...").
  void Print(LimitKind kind, const std::string& detail, uint64_t more);
  uint64_t count(LimitKind kind) const {
    return counts_[static_cast<int>(kind)].load(std::memory_order_relaxed);
  }

 private:
  std::atomic<uint64_t> counts_[kLimitKinds] = {};
  std::mutex lock_;  // Guards last_line_ms_, printed_ and quiet_since_.
  int64_t last_line_ms_[kLimitKinds] = {};
  bool printed_[kLimitKinds] = {};
  uint64_t quiet_since_[kLimitKinds] = {};  // events since the kind's last line
};

// A token bucket for lines that come once per link (opened, closed): up to
// kBurst at once, kPerSecond after that; what it holds back is counted and
// named in the next line it lets through. Any thread.
class LineBudget {
 public:
  static constexpr double kBurst = 100;
  static constexpr double kPerSecond = 20;

  // True when a line may be printed now; *held_back: lines dropped since
  // the last one let through.
  bool Take(int64_t now_ms, uint64_t* held_back);

 private:
  std::mutex lock_;  // Guards the rest.
  double tokens_ = kBurst;
  int64_t refilled_ms_ = 0;
  uint64_t held_back_ = 0;
};

}  // namespace link_server

#endif  // LINK_SERVER_LIMITS_LIMIT_LOG_H_
