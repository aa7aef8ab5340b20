// Scale: many rooms entered at once in one process against the reference
// server. Reports the time to enter them all, the threads and the resident
// memory each room costs. Exits non-zero when a room does not log in.
//
//   vel_scale_bench [--rooms N] [--log-level N] [--wait-seconds N]
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api_load/load_support.h"
#include "vel_chatroom/vel_chatroom.h"

namespace {

using Clock = std::chrono::steady_clock;

// A room counts as logged in when step 5 arrives with code 200. Any other code at step 5 counts as
// refused, and OnEnter ignores the other steps.
constexpr int kStepLogin = 5;
constexpr int kOk = 200;
// Room i of the loop has client id 1 + i and server room 5000 + i. main subtracts kFirstRoom to
// get from a callback's room id back to the index i.
constexpr int64_t kFirstRoom = 1;
constexpr uint64_t kFirstServerRoom = 5000;

// Login results as they arrive, from the rooms' threads.
struct Logins {
  std::mutex mu;  // Guards the fields below.
  std::condition_variable cv;
  std::map<int64_t, Clock::time_point> done;  // room -> when step 5 came with 200
  std::map<int64_t, int> refused;             // room -> step 5 code other than 200
};

void OnEnter(int64_t room, int step, int code, const char*, const char*, const void* user_data) {
  if (step != kStepLogin) return;
  auto* logins = static_cast<Logins*>(const_cast<void*>(user_data));
  // The time is read before the lock is taken, so waiting behind other rooms' callbacks does not
  // add to this room's latency.
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard<std::mutex> hold(logins->mu);
    if (code == kOk) {
      // emplace keeps the first time if a room reports step 5 with 200 again, so a later login
      // cannot stretch the measured latency.
      logins->done.emplace(room, now);
    } else {
      logins->refused[room] = code;
    }
  }
  logins->cv.notify_all();
}

std::string CpuModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      size_t colon = line.find(':');
      // Skips the colon and the blank after it: "model name : X" gives "X". The first matching
      // line is enough, so the other cores are not read.
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown CPU";
}

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rooms = 200;
  int log_level = 5;
  int wait_seconds = 120;
  // Arguments are read as name and value pairs. An unknown name is skipped together with its
  // value.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--rooms") == 0) rooms = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--log-level") == 0) log_level = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--wait-seconds") == 0) wait_seconds = std::atoi(argv[i + 1]);
  }
  // The program name plus whole pairs makes argc odd, so an even argc means a name without a
  // value. atoi gives 0 for text that is not a number, which the rooms test also turns away.
  if (rooms <= 0 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: %s [--rooms N] [--log-level N] [--wait-seconds N]\n", argv[0]);
    return 2;
  }

  loadtest::TempHome home;
  loadtest::ServerProcess server;
  if (home.path().empty() || !server.Start(VEL_LINK_SERVER_PATH, {})) {
    std::fprintf(stderr, "cannot start the reference server\n");
    return 1;
  }
  // Requests are minted before the library starts its threads.
  std::vector<std::string> requests;
  for (int i = 0; i < rooms; ++i) {
    requests.push_back(loadtest::MintEnterRequest(VEL_ENTER_TOKEN_PATH, VEL_RSA_TEST_MODULUS,
                                                  server.port(), "member" + std::to_string(i),
                                                  kFirstServerRoom + i, log_level));
    if (requests.back().empty()) {
      std::fprintf(stderr, "cannot mint an enter request\n");
      return 1;
    }
  }

  std::thread([] {}).join();  // runtime helper threads start with the first thread
  // Taken before vel_chatroom_init, this is the count the process has to return to after the
  // clean-up.
  const int threads_at_start = loadtest::ThreadCount();
  Logins logins;
  vel_chatroom_init();
  vel_chatroom_reg_enter_cb(nullptr, OnEnter, &logins);
  // The per-room figures start from here, after init, so threads and memory the library takes for
  // itself are not charged to the rooms.
  const int threads_before = loadtest::ThreadCount();
  const long rss_before = loadtest::ResidentKib();

  // Sized in full before the first enter and used by the main thread alone, so it needs no lock.
  // The callbacks write to logins instead.
  std::vector<Clock::time_point> entered(rooms);
  const Clock::time_point start = Clock::now();
  int refused_at_once = 0;
  for (int i = 0; i < rooms; ++i) {
    // Read before the call, so a room's latency includes the time spent inside vel_chatroom_enter.
    entered[i] = Clock::now();
    if (!vel_chatroom_enter(kFirstRoom + i, requests[i].c_str(), nullptr)) ++refused_at_once;
  }
  const Clock::time_point calls_done = Clock::now();
  bool all = false;
  {
    std::unique_lock<std::mutex> hold(logins.mu);
    // A refusal counts as an answer too, so the wait ends once the answers add up instead of
    // running to the timeout because one room was turned away.
    all = logins.cv.wait_for(hold, std::chrono::seconds(wait_seconds), [&] {
      return static_cast<int>(logins.done.size() + logins.refused.size()) >= rooms;
    });
    // With 200 rooms, 199 logins and 1 refusal end the wait with true, but this test still makes
    // the run fail.
    all = all && static_cast<int>(logins.done.size()) == rooms;
  }
  const Clock::time_point end = Clock::now();
  // Let the rooms' first heartbeats and log writes settle before measuring.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int threads_after = loadtest::ThreadCount();
  const long rss_after = loadtest::ResidentKib();

  std::vector<double> latencies;
  Clock::time_point last = start;
  {
    std::lock_guard<std::mutex> hold(logins.mu);
    // The rooms are still alive here and may report again, so the maps are read under the lock.
    for (const auto& done : logins.done) {
      latencies.push_back(Ms(done.second - entered[done.first - kFirstRoom]));
      last = std::max(last, done.second);
    }
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    // Takes the sorted value at the rounded-down rank. With 200 latencies, p50 is index 99 (0.5 *
    // 199 = 99.5) and p99 is index 197 (197.01).
    return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(q * (latencies.size() - 1))];
  };

  const Clock::time_point cleanup_start = Clock::now();
  vel_chatroom_cleanup();
  const double cleanup_ms = Ms(Clock::now() - cleanup_start);
  int threads_left = loadtest::ThreadCount();
  // Polls for up to about 5 seconds (500 times 10 ms), since ended threads may take a moment to
  // drop out of the count.
  for (int i = 0; i < 500 && threads_left != threads_at_start; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    threads_left = loadtest::ThreadCount();
  }
  const int server_status = server.Stop();

  utsname system{};
  uname(&system);
  std::printf("machine: %s, %u hardware threads, %s %s\n", CpuModel().c_str(),
              std::thread::hardware_concurrency(), system.sysname, system.release);
  std::printf("rooms: %d entered at once, log level %d\n", rooms, log_level);
  std::printf("logged in: %zu of %d (refused at once: %d, refused at login: %zu)\n",
              latencies.size(), rooms, refused_at_once, logins.refused.size());
  std::printf("time to enter all: %.1f ms (last step 5 %.1f ms after the first enter)\n",
              Ms(end - start), Ms(last - start));
  std::printf("the %d enter calls returned after %.1f ms\n", rooms, Ms(calls_done - start));
  std::printf("enter to step 5 per room: p50 %.1f ms, p99 %.1f ms, max %.1f ms\n", at(0.5),
              at(0.99), latencies.empty() ? 0.0 : latencies.back());
  std::printf("threads: %d after init, %d with the rooms: %.2f per room\n", threads_before,
              threads_after, static_cast<double>(threads_after - threads_before) / rooms);
  std::printf("resident memory: %ld KiB before, %ld KiB after: %.1f KiB per room\n", rss_before,
              rss_after, static_cast<double>(rss_after - rss_before) / rooms);
  std::printf("clean-up: %.1f ms, threads left %d (at start %d), server exit %d\n", cleanup_ms,
              threads_left, threads_at_start, server_status);
  // The thread count must match the start exactly and the server must exit with 0. Otherwise the
  // run fails even if all rooms logged in.
  const bool clean = threads_left == threads_at_start && server_status == 0;
  return all && clean ? 0 : 1;
}
