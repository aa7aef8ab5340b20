#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/log/log_impl.h"
#include "base/text/utf.h"
#include "base/time/time.h"

// Runs with the library clock 100 times faster than real time: a window of
// repeats ends after some 10 real milliseconds.
namespace xbase {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits until the library clock has moved past the repeat window.
void WaitOutTheWindow() {
  const MonotonicTime start = MonotonicTime::Now();
  const Duration window = Duration::FromMicroseconds(kLogRepeatWindowMicros);
  for (int i = 0; i < 1000 && MonotonicTime::Now() - start <= window; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(MonotonicTime::Now() - start, window);
}

TEST(LogRepeatScaledTest, TheSummaryComesWhenTheWindowEnds) {
  ASSERT_GE(TimeScale(), 10.0);
  std::string dir = (std::filesystem::temp_directory_path() / "log_repeat.XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  dir += "/";
  {
    Log_Impl log;
    log.SetDirectory(Utf8ToWide(dir).c_str());
    log.SetFileName(L"vel_chatroom");
    log.SetFlags(kLogFlagNoDatePrefix);
    log.SetLevel(kLogTrace);
    const uint32_t kFlood = kLogRepeatBurst + 30;
    const MonotonicTime flood_start = MonotonicTime::Now();
    for (uint32_t i = 0; i < kFlood; ++i) log.Write(kLogProgress, nullptr, 0, "core is nil");
    // Where a line costs milliseconds (an emulated system), the flood itself
    // outlasts the sped-up window and the case cannot be set up.
    if (MonotonicTime::Now() - flood_start >= Duration::FromMicroseconds(kLogRepeatWindowMicros)) {
      std::filesystem::remove_all(dir);
      GTEST_SKIP() << "the flood took longer than one repeat window here";
    }
    WaitOutTheWindow();
    // The next line of any site writes the summary first; the site itself
    // starts a new window with a whole line.
    log.Write(kLogProgress, nullptr, 0, "another line");
    log.Write(kLogProgress, nullptr, 0, "core is nil");

    std::string expected;
    for (uint32_t i = 0; i < kLogRepeatBurst; ++i) expected += "core is nil\n";
    expected += "core is nil ... repeated 30 times\nanother line\ncore is nil\n";
    EXPECT_EQ(ReadAll(dir + "vel_chatroom.log"), expected);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace xbase
