#include "base/time/time.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "base/platform/platform.h"

namespace xbase {

namespace {

constexpr char kTimeScaleVariable[] = "VEL_CHATROOM_TIME_SCALE";

double ReadScale() {
  std::string text;
  if (!platform::GetEnv(kTimeScaleVariable, &text)) return 1.0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || !std::isfinite(v) || v <= 0) return 1.0;
  return v;
}

double Scale() {
  static const double scale = ReadScale();
  return scale;
}

// The origin of the scaled clock: real times at the first reading.
struct Origin {
  int64_t monotonic_us;
  int64_t unix_us;
};
const Origin& ClockOrigin() {
  static const Origin origin{platform::MonotonicMicros(), platform::UnixMicros()};
  return origin;
}

// Scaled microseconds since the origin.
int64_t ScaledMicros() {
  double elapsed = static_cast<double>(platform::MonotonicMicros() - ClockOrigin().monotonic_us);
  return static_cast<int64_t>(elapsed * TimeScale());
}

// Library milliseconds, 64 bits wide: the tick counter before it is cut to
// 32 bits. Starts one second in, so that a tick is never the "none" value 0.
int64_t ScaledMilliseconds() { return ScaledMicros() / 1000 + 1000; }

}  // namespace

double TimeScale() { return Scale(); }

uint32_t TickCount() { return static_cast<uint32_t>(ScaledMilliseconds()); }

// The tick counter with its wraps counted, taken from the same reading rather
// than by comparing with the previous tick: two threads reading the tick and
// then taking turns would otherwise see time go back and count a false wrap,
// jumping the clock 49 days ahead and firing every pending timer at once.
MonotonicTime MonotonicTime::Now() { return MonotonicTime(ScaledMilliseconds() * 1000); }

int64_t UnixTimeSeconds() { return (ClockOrigin().unix_us + ScaledMicros()) / 1000000; }

int64_t RealWaitMilliseconds(int64_t library_ms) {
  if (library_ms <= 0) return 0;
  return static_cast<int64_t>(std::ceil(static_cast<double>(library_ms) / TimeScale()));
}

}  // namespace xbase
