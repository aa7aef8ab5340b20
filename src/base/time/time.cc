#include "base/time/time.h"

#include <cmath>
#include <cstdlib>
#include <mutex>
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

std::mutex g_wrap_lock;  // Guards g_last_tick and g_wrap_offset.
uint32_t g_last_tick = 0;
int64_t g_wrap_offset = 0;

}  // namespace

double TimeScale() { return Scale(); }

uint32_t TickCount() {
  // Starts one second in, so that a reading is never the "none" value 0.
  return static_cast<uint32_t>(ScaledMicros() / 1000 + 1000);
}

MonotonicTime MonotonicTime::Now() {
  uint32_t tick = TickCount();
  std::lock_guard<std::mutex> hold(g_wrap_lock);
  if (tick < g_last_tick) g_wrap_offset += int64_t{1} << 32;
  g_last_tick = tick;
  return MonotonicTime((static_cast<int64_t>(tick) + g_wrap_offset) * 1000);
}

int64_t UnixTimeSeconds() { return (ClockOrigin().unix_us + ScaledMicros()) / 1000000; }

int64_t RealWaitMilliseconds(int64_t library_ms) {
  if (library_ms <= 0) return 0;
  return static_cast<int64_t>(std::ceil(static_cast<double>(library_ms) / TimeScale()));
}

}  // namespace xbase
