// The cost of one progress line (level 5) with logging at level 5, where it
// is formatted and written, against level 3, where it is filtered out, and
// of a line the repeat rule only counts.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/log/log.h"

namespace xbase {
namespace {

// A fresh folder for the log file, removed at exit.
const std::string& LogFolder() {
  static const std::string folder = [] {
    char name[] = "/tmp/vel_log_bench_XXXXXX";
    const char* made = mkdtemp(name);
    std::string path = made != nullptr ? made : "/tmp";
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(LogFolder(), ignored);
    });
    return path;
  }();
  return folder;
}

void PointLogAtFolder() {
  static bool done = [] {
    std::wstring folder(LogFolder().begin(), LogFolder().end());
    folder += L"/";
    GetLog()->SetDirectory(folder.c_str());
    GetLog()->SetFileName(L"vel_bench");
    return true;
  }();
  (void)done;
}

// A new call site every line: the log's repeat rule (a site's lines past
// its burst in a second are only counted) never applies, so at level 5 each
// line is formatted and written.
void BM_LogProgressLine(benchmark::State& state) {
  PointLogAtFolder();
  GetLog()->SetLevel(static_cast<uint32_t>(state.range(0)));
  int64_t room = 880001;
  int serial = 0;
  for (auto _ : state) {
    ++serial;
    if (GetLog()->GetLevel() >= kLogProgress) {
      GetLog()->Write(kLogProgress, __FILE__, serial, "Send Packet : SID %d CID %d SER %d, room(%lld)",
                      13, 6, serial, static_cast<long long>(room));
    }
  }
  GetLog()->SetLevel(kLogWarning);
}
BENCHMARK(BM_LogProgressLine)->ArgName("threshold")->Arg(5)->Arg(3);

// One call site: past the burst its lines are counted, not written.
void BM_LogRepeatedLine(benchmark::State& state) {
  PointLogAtFolder();
  GetLog()->SetLevel(kLogProgress);
  int serial = 0;
  for (auto _ : state) {
    XLOG(kLogProgress, "Send Packet : SID %d CID %d SER %d", 13, 6, ++serial);
  }
  GetLog()->SetLevel(kLogWarning);
}
BENCHMARK(BM_LogRepeatedLine);

}  // namespace
}  // namespace xbase
