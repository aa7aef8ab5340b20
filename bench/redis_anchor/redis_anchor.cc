// vel_redis_anchor: what one Redis can do on this machine, for the Redis
// engine's figures to be read against. One publisher sends pipelined
// PUBLISH commands to a channel with N subscribers; the subscribers sit in
// this process, spread over a few threads, each an epoll loop reading its
// connections through a hiredis reader that builds no reply objects (it
// only counts). Prints deliveries/s (published x receivers) and, with
// --redis-pid, the Redis process's CPU over the run. It starts no Redis.

#include <hiredis/hiredis.h>
#include <hiredis/read.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/command_line.h"
#include "load/system_limits.h"

namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int kConnectTimeoutMs = 3000;
// Serves twice: the longest a subscriber thread sleeps before it looks at the stop flag, and the
// pause between checks while the last deliveries drain.
constexpr int kPollMs = 10;
constexpr size_t kReadChunk = 64 * 1024;
// Once publishing ends, deliveries that stop coming for this long are not
// waited for any more.
constexpr int64_t kQuietNs = 2 * kNsPerSecond;
constexpr char kChannel[] = "vel:anchor:channel";

const char kUsage[] =
    "Usage: vel_redis_anchor --redis HOST:PORT [options]\n"
    "One publisher, N subscribers on one channel of a running Redis: pipelined\n"
    "PUBLISH for a while, every message counted at every subscriber.\n"
    "\n"
    "  --redis HOST:PORT    the Redis server (required)\n"
    "  --subscribers N      subscriber connections (default 100)\n"
    "  --threads T          threads reading them (default 4)\n"
    "  --duration S         seconds of publishing (default 5)\n"
    "  --size B             payload bytes (default 100)\n"
    "  --pipeline P         PUBLISH commands per batch; two batches are in\n"
    "                       flight (default 512)\n"
    "  --redis-pid PID      sample that process's CPU time over the run\n"
    "  --json               the result as one JSON object on stdout\n"
    "  --help               this text\n"
    "\n"
    "Redis must not cut slow subscribers off: run it with\n"
    "client-output-buffer-limit pubsub 0 0 0.\n";

struct Options {
  std::string host;
  int port = 0;
  uint32_t subscribers = 100;
  uint32_t threads = 4;
  double duration = 5;
  uint32_t size = 100;
  uint32_t pipeline = 512;
  int redis_pid = 0;
  bool json = false;
};

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

// Reply objects that are never built: every callback hands back the same
// marker, so the reader parses and allocates nothing per message.
char g_marker;
// The marker must not be null: hiredis takes a null from a create callback for an allocation
// failure and stops parsing.
void* MarkString(const redisReadTask*, char*, size_t) { return &g_marker; }
void* MarkArray(const redisReadTask*, int) { return &g_marker; }
void* MarkInteger(const redisReadTask*, long long) { return &g_marker; }
void* MarkNil(const redisReadTask*) { return &g_marker; }
// The reader may hand the marker back here when it is freed in the middle of a reply; the marker
// is static storage, so nothing is released.
void FreeNothing(void*) {}
redisReplyObjectFunctions g_counting = {MarkString, MarkArray, MarkInteger, MarkNil, FreeNothing};

using Context = std::unique_ptr<redisContext, decltype(&redisFree)>;

// Returns an empty Context and fills error on failure. hiredis reports a failed connect in a
// context with err set, and returns null when it cannot allocate one, so both are checked; the
// text is copied before the failed context is freed.
Context Connect(const Options& o, std::string* error) {
  timeval tv{kConnectTimeoutMs / 1000, (kConnectTimeoutMs % 1000) * 1000};
  Context c(redisConnectWithTimeout(o.host.c_str(), o.port, tv), &redisFree);
  if (!c || c->err != 0) {
    *error = "cannot connect to " + o.host + ":" + std::to_string(o.port) + ": " +
             (c ? c->errstr : "out of memory");
    return Context(nullptr, &redisFree);
  }
  return c;
}

// One thread's subscribers: their connections in one epoll set, the
// messages counted as they are parsed.
class SubscriberGroup {
 public:
  // Expects the thread to be joined or never started: destroying a joinable std::thread ends the
  // process. The readers are raw pointers and freed here, while the contexts close their own
  // sockets.
  ~SubscriberGroup() {
    for (redisReader* r : readers_) redisReaderFree(r);
    if (epoll_fd_ >= 0) close(epoll_fd_);
  }

  // Takes a connection already subscribed.
  bool Add(Context c, std::string* error) {
    if (epoll_fd_ < 0) epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The event carries the index this connection is about to get. contexts_ and readers_ grow
    // together and never shrink, so the index stays valid for both.
    ev.data.u32 = static_cast<uint32_t>(contexts_.size());
    if (epoll_fd_ < 0 || epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c->fd, &ev) != 0) {
      *error = "epoll for a subscriber failed";
      return false;
    }
    readers_.push_back(redisReaderCreateWithFunctions(&g_counting));
    contexts_.push_back(std::move(c));
    return true;
  }

  // Call after the last Add: the thread uses the vectors without a lock. The stop flag has to
  // outlive the thread.
  void Start(const std::atomic<bool>* stop) {
    thread_ = std::thread([this, stop] { Run(stop); });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  uint64_t messages() const { return messages_.load(std::memory_order_relaxed); }
  int64_t last_ns() const { return last_ns_.load(std::memory_order_relaxed); }
  bool failed() const { return failed_.load(std::memory_order_relaxed); }

 private:
  // Each turn reads once from every ready connection and parses what came. The loop ends at the
  // first check after stop is set, so messages still unread then are not counted.
  void Run(const std::atomic<bool>* stop) {
    std::vector<epoll_event> events(contexts_.size());
    std::vector<char> chunk(kReadChunk);
    uint64_t counted = 0;  // this thread's figure; published after each turn
    while (!stop->load(std::memory_order_relaxed)) {
      const int n = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), kPollMs);
      for (int k = 0; k < n; ++k) {
        const uint32_t i = events[k].data.u32;
        // At most 64 KiB per connection and turn. Epoll is level-triggered here, so whatever
        // remains is reported again next turn, and one busy connection cannot hold up the others.
        const ssize_t got = read(contexts_[i]->fd, chunk.data(), chunk.size());
        if (got <= 0) {
          failed_.store(true, std::memory_order_relaxed);
          // A closed socket stays readable and would wake every turn, so it leaves the set; its
          // context stays, keeping the indexes right.
          epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, contexts_[i]->fd, nullptr);
          continue;
        }
        redisReader* reader = readers_[i];
        // The reader keeps an incomplete message between reads. GetReply gives REDIS_OK with a
        // null reply when it needs more bytes, so two and a half messages count as two now and the
        // third once its rest is fed.
        redisReaderFeed(reader, chunk.data(), static_cast<size_t>(got));
        void* reply = nullptr;
        while (redisReaderGetReply(reader, &reply) == REDIS_OK && reply != nullptr) ++counted;
      }
      if (n > 0) {
        messages_.store(counted, std::memory_order_relaxed);
        // Taken after parsing, so the measured time can end at the last data and not at the end of
        // the quiet wait.
        last_ns_.store(NowNs(), std::memory_order_relaxed);
      }
    }
  }

  int epoll_fd_ = -1;
  std::vector<Context> contexts_;
  std::vector<redisReader*> readers_;
  std::thread thread_;
  std::atomic<uint64_t> messages_{0};
  std::atomic<int64_t> last_ns_{0};
  std::atomic<bool> failed_{false};
};

bool ParseOptions(int argc, char** argv, Options* o, bool* help, std::string* error) {
  std::string redis;
  const std::map<std::string, toolcli::ValueSetter> options = {
      {"--redis",
       [&](const std::string& v) {
         redis = v;
         return toolcli::ValidHostPort(v);
       }},
      {"--subscribers", toolcli::Unsigned32(&o->subscribers, 1, 10000)},
      {"--threads", toolcli::Unsigned32(&o->threads, 1, 64)},
      {"--duration", [&](const std::string& v) { return toolcli::ParsePositive(v, 3600, &o->duration); }},
      {"--size", toolcli::Unsigned32(&o->size, 1, 1 << 20)},
      {"--pipeline", toolcli::Unsigned32(&o->pipeline, 1, 100000)},
      {"--redis-pid",
       [&](const std::string& v) {
         uint64_t pid = 0;
         // Zero is refused because it stands for no process in Options, and the INT32_MAX bound
         // makes the cast to int fit.
         if (!toolcli::ParseUnsigned(v, INT32_MAX, &pid) || pid == 0) return false;
         o->redis_pid = static_cast<int>(pid);
         return true;
       }},
  };
  const std::map<std::string, bool*> flags = {{"--help", help}, {"-h", help}, {"--json", &o->json}};
  if (!toolcli::ParseCommandLine(argc, argv, flags, options, error)) return false;
  if (*help) return true;
  if (redis.empty()) {
    *error = "give the Redis server with --redis HOST:PORT";
    return false;
  }
  const size_t colon = redis.rfind(':');
  o->host = redis.substr(0, colon);
  o->port = std::atoi(redis.c_str() + colon + 1);
  // No more threads than subscribers, so no group stays empty: 2 subscribers with 4 threads run 2.
  // An empty group would have no epoll set, and its loop would spin on a failing epoll_wait.
  o->threads = std::min(o->threads, o->subscribers);
  return true;
}

// The order matters: all subscriptions are confirmed before the first PUBLISH, so each message is
// owed to the full set, and the groups are joined before the stop flag and the contexts go away.
int Run(const Options& o) {
  std::string error;
  std::vector<std::unique_ptr<SubscriberGroup>> groups;
  for (uint32_t t = 0; t < o.threads; ++t) groups.push_back(std::make_unique<SubscriberGroup>());
  for (uint32_t i = 0; i < o.subscribers; ++i) {
    Context c = Connect(o, &error);
    if (!c) break;
    redisReply* reply = static_cast<redisReply*>(redisCommand(c.get(), "SUBSCRIBE %s", kChannel));
    const bool subscribed = reply != nullptr && reply->type == REDIS_REPLY_ARRAY;
    if (reply != nullptr) freeReplyObject(reply);
    if (!subscribed) {
      error = "SUBSCRIBE failed: " + std::string(c->errstr);
      break;
    }
    // Round-robin: 10 subscribers on 4 threads make groups of 3, 3, 2 and 2.
    if (!groups[i % o.threads]->Add(std::move(c), &error)) break;
  }
  // A break above leaves error filled, so the publisher is then not connected and one test covers
  // both failures.
  Context publisher = error.empty() ? Connect(o, &error) : Context(nullptr, &redisFree);
  if (!publisher) {
    std::fprintf(stderr, "vel_redis_anchor: %s\n", error.c_str());
    return 1;
  }
  std::atomic<bool> stop{false};
  for (auto& g : groups) g->Start(&stop);

  const std::string payload(o.size, 'x');
  const vel_load::ProcessSample redis_start = vel_load::SampleProcess(o.redis_pid);
  const int64_t start_ns = NowNs();
  const int64_t end_ns = start_ns + static_cast<int64_t>(o.duration * kNsPerSecond);
  uint64_t published = 0;
  uint64_t receivers = 0;  // the PUBLISH replies' sum: deliveries owed
  bool ok = true;
  const auto append_batch = [&] {
    for (uint32_t k = 0; k < o.pipeline; ++k) {
      // Only queues the command in the context's output buffer; redisGetReply sends the queue when
      // it has no reply at hand. %b takes a pointer and a size_t length, in that order.
      redisAppendCommand(publisher.get(), "PUBLISH %s %b", kChannel, payload.data(), payload.size());
    }
  };
  const auto read_batch = [&] {
    for (uint32_t k = 0; k < o.pipeline && ok; ++k) {
      void* raw = nullptr;
      // After a failure here the context is unusable, so ok ends this batch and the publishing
      // loop.
      if (redisGetReply(publisher.get(), &raw) != REDIS_OK || raw == nullptr) {
        ok = false;
        break;
      }
      redisReply* reply = static_cast<redisReply*>(raw);
      // PUBLISH answers with the number of clients the message was sent to: 512 replies of 100 add
      // 51200. An error reply adds nothing, though it counts as published.
      if (reply->type == REDIS_REPLY_INTEGER) receivers += static_cast<uint64_t>(reply->integer);
      freeReplyObject(reply);
      ++published;
    }
  };
  // Two batches in flight: the next is written before the last is read.
  append_batch();
  while (ok && NowNs() < end_ns) {
    append_batch();
    read_batch();
  }
  // Each turn of the loop appends one batch and reads one, so the replies of one batch are still
  // outstanding here.
  if (ok) read_batch();
  const int64_t published_ns = NowNs();

  uint64_t counted = 0;
  int64_t last_ns = 0;
  int64_t last_change_ns = published_ns;
  for (;;) {
    uint64_t now_counted = 0;
    for (auto& g : groups) {
      now_counted += g->messages();
      last_ns = std::max(last_ns, g->last_ns());
    }
    const int64_t now = NowNs();
    // Progress restarts the quiet period, so a slow drain is waited out and only a stall of two
    // seconds gives up.
    if (now_counted != counted) last_change_ns = now;
    counted = now_counted;
    if (counted >= receivers || now - last_change_ns >= kQuietNs) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
  // Sampled after the drain, so the CPU spent on late deliveries is included.
  const vel_load::ProcessSample redis_end = vel_load::SampleProcess(o.redis_pid);
  stop.store(true);
  bool lost_subscriber = false;
  for (auto& g : groups) {
    g->Join();
    lost_subscriber = lost_subscriber || g->failed();
  }

  // Runs to the last delivery, or to the last PUBLISH reply if that came later: 1000000 deliveries
  // in 5 s give 200000 per second.
  const double seconds = static_cast<double>(std::max(last_ns, published_ns) - start_ns) / kNsPerSecond;
  const double rate = seconds > 0 ? static_cast<double>(counted) / seconds : 0;
  const double publish_seconds = static_cast<double>(published_ns - start_ns) / kNsPerSecond;
  // -1 marks a missing sample: the text output leaves the figure out and the JSON prints -1.000.
  const double redis_cpu =
      redis_start.ok && redis_end.ok ? redis_end.cpu_seconds - redis_start.cpu_seconds : -1;
  if (o.json) {
    std::printf("{\"subscribers\":%u,\"threads\":%u,\"size\":%u,\"pipeline\":%u,\"published\":%llu,"
                "\"publish_seconds\":%.3f,\"publishes_per_second\":%.1f,\"deliveries\":%llu,"
                "\"deliveries_expected\":%llu,\"seconds\":%.3f,\"deliveries_per_second\":%.1f,"
                "\"redis_cpu_s\":%.3f}\n",
                o.subscribers, o.threads, o.size, o.pipeline, static_cast<unsigned long long>(published),
                publish_seconds, publish_seconds > 0 ? published / publish_seconds : 0.0,
                static_cast<unsigned long long>(counted), static_cast<unsigned long long>(receivers),
                seconds, rate, redis_cpu);
  } else {
    std::printf("vel_redis_anchor: %llu PUBLISH in %.3f s to %u subscribers; %llu of %llu deliveries "
                "in %.3f s: %.0f/s",
                static_cast<unsigned long long>(published), publish_seconds, o.subscribers,
                static_cast<unsigned long long>(counted), static_cast<unsigned long long>(receivers),
                seconds, rate);
    if (redis_cpu >= 0) std::printf("; Redis CPU %.2f s", redis_cpu);
    std::printf("\n");
  }
  if (!ok) std::fprintf(stderr, "vel_redis_anchor: the publisher lost Redis: %s\n", publisher->errstr);
  if (lost_subscriber) std::fprintf(stderr, "vel_redis_anchor: a subscriber was cut off\n");
  if (counted < receivers) {
    std::fprintf(stderr, "vel_redis_anchor: %llu deliveries did not come\n",
                 static_cast<unsigned long long>(receivers - counted));
  }
  // Success needs an intact publisher, no subscriber lost, every owed delivery counted and at
  // least one owed; a run that reached nobody exits 1.
  return ok && !lost_subscriber && counted >= receivers && receivers > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  bool help = false;
  std::string error;
  if (!ParseOptions(argc, argv, &o, &help, &error)) {
    std::fprintf(stderr, "vel_redis_anchor: %s\nTry vel_redis_anchor --help.\n", error.c_str());
    return 2;
  }
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::string limit_error;
  // One connection per subscriber and one for the publisher: the default 100 asks for 101.
  if (!vel_load::RaiseFileLimit(o.subscribers + 1, o.threads, "vel_redis_anchor", "--subscribers",
                                &limit_error)) {
    std::fprintf(stderr, "vel_redis_anchor: %s\n", limit_error.c_str());
    return 1;
  }
  return Run(o);
}
