#ifndef BASE_TIME_TIME_H_
#define BASE_TIME_TIME_H_

#include <cstdint>

namespace xbase {

// Signed 64-bit count of microseconds.
class Duration {
 public:
  constexpr Duration() = default;
  static constexpr Duration FromMicroseconds(int64_t us) { return Duration(us); }
  static constexpr Duration FromMilliseconds(int64_t ms) { return Duration(ms * 1000); }
  static constexpr Duration FromSeconds(int64_t s) { return Duration(s * 1000000); }

  constexpr int64_t InMicroseconds() const { return us_; }
  // Whole milliseconds, rounding up.
  constexpr int64_t InMillisecondsRoundedUp() const { return (us_ + 999) / 1000; }
  constexpr bool is_zero() const { return us_ == 0; }

  constexpr Duration operator+(Duration o) const { return Duration(us_ + o.us_); }
  constexpr Duration operator-(Duration o) const { return Duration(us_ - o.us_); }
  constexpr bool operator<(Duration o) const { return us_ < o.us_; }
  constexpr bool operator<=(Duration o) const { return us_ <= o.us_; }
  constexpr bool operator>(Duration o) const { return us_ > o.us_; }
  constexpr bool operator>=(Duration o) const { return us_ >= o.us_; }
  constexpr bool operator==(Duration o) const { return us_ == o.us_; }
  constexpr bool operator!=(Duration o) const { return us_ != o.us_; }

 private:
  constexpr explicit Duration(int64_t us) : us_(us) {}
  int64_t us_ = 0;
};

// A Duration since an arbitrary origin; 0 means "none". Millisecond
// resolution, never goes backwards, runs VEL_CHATROOM_TIME_SCALE times faster
// than real time.
class MonotonicTime {
 public:
  constexpr MonotonicTime() = default;
  static MonotonicTime Now();
  static constexpr MonotonicTime FromMicroseconds(int64_t us) { return MonotonicTime(us); }

  constexpr int64_t InMicroseconds() const { return us_; }
  constexpr bool is_null() const { return us_ == 0; }

  constexpr MonotonicTime operator+(Duration d) const {
    return MonotonicTime(us_ + d.InMicroseconds());
  }
  constexpr Duration operator-(MonotonicTime o) const {
    return Duration::FromMicroseconds(us_ - o.us_);
  }
  constexpr bool operator<(MonotonicTime o) const { return us_ < o.us_; }
  constexpr bool operator<=(MonotonicTime o) const { return us_ <= o.us_; }
  constexpr bool operator>(MonotonicTime o) const { return us_ > o.us_; }
  constexpr bool operator>=(MonotonicTime o) const { return us_ >= o.us_; }
  constexpr bool operator==(MonotonicTime o) const { return us_ == o.us_; }
  constexpr bool operator!=(MonotonicTime o) const { return us_ != o.us_; }

 private:
  constexpr explicit MonotonicTime(int64_t us) : us_(us) {}
  int64_t us_ = 0;
};

// The library clock's speed factor (VEL_CHATROOM_TIME_SCALE, read once;
// default 1).
double TimeScale();

// The 32-bit millisecond tick counter of the library clock (wraps).
uint32_t TickCount();

// Seconds since 1970 on the library clock: real time at the first reading,
// then advancing at the scaled rate.
int64_t UnixTimeSeconds();

// Real milliseconds to wait for `library_ms` of library time (rounded up,
// so that a wait never ends early).
int64_t RealWaitMilliseconds(int64_t library_ms);

}  // namespace xbase

#endif  // BASE_TIME_TIME_H_
