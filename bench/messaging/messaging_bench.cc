// vel_messaging_bench: end-to-end messaging figures of the shared library
// against the reference link server, each next to baselines measured in the
// same process and run: a raw TCP client of the same byte sizes against
// vel_raw_echo, and libmosquitto at QoS 1 against a mosquitto broker.
//
// The three clients are driven alike: the application thread sends and
// waits on a condition variable that the thread receiving the answer
// notifies, and stamps the time before the send and after the wake-up. The
// measures take turns in rounds so that all see the machine in the same
// states. The peers (link server, broker, echo) are processes of their own,
// pinned to --server-cpus when given; the client's CPU (this process's user
// and system time) is taken for every figure. Prints one JSON object on
// stdout, progress on stderr.
//
// Uses only the public C interface. Enter requests are minted by the
// vel_enter_token tool in a child process.

#include <mosquitto.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "library_client.h"
#include "mqtt_client.h"
#include "raw_client.h"
#include "vel_chatroom/vel_chatroom.h"

namespace bench {
namespace {

constexpr const char kUsage[] =
    "usage: vel_messaging_bench [--log-level N] [--round-trips N] [--pipelined N]\n"
    "  [--window N] [--rounds N] [--idle-rooms N] [--idle-seconds N] [--flood N]\n"
    "  [--context] [--server-cpus LIST] [--work-dir DIR]";

// Settings of one run.
struct Settings {
  std::string server = VEL_BENCH_LINK_SERVER;
  std::string token = VEL_BENCH_ENTER_TOKEN;
  std::string broker = VEL_BENCH_MOSQUITTO;
  std::string echo = VEL_BENCH_RAW_ECHO;
  std::string work_dir = "/tmp";
  int log_level = 3;
  int round_trips = 10000;  // per client, over all rounds
  int pipelined = 50000;    // per client, over all rounds
  int window = 64;          // unacknowledged messages per link
  int rounds = 5;
  int idle_rooms = 50;
  int idle_seconds = 16;    // more than the library's 15-second network check
  int flood = 100000;
  bool context = false;     // also ten rooms pipelined and the server's flood
  // CPUs of the peers (a taskset list); empty: not pinned. The client is
  // pinned by whoever starts this program.
  std::string server_cpus;
};

constexpr size_t kAttachBytes = 100;  // the message's text
constexpr int kCalibrationMessages = 200;
constexpr std::chrono::seconds kIdleSettle{2};
constexpr int kWarmUpMessages = 500;
constexpr int kTenRooms = 10;
constexpr int64_t kRoom = 1;
constexpr int64_t kCalibrationRoom = 900;
constexpr uint64_t kFirstServerRoom = 1000;

// One client's figures over all rounds of one measure.
struct Series {
  std::vector<double> samples;    // round trips, µs
  std::vector<double> per_round;  // the round's p50 (µs) or rate (/s)
  double cpu_us = 0;
  uint64_t messages = 0;
  double seconds = 0;             // pipelined: time spent sending
};

using Measure = std::function<void(Series*)>;

// Runs every measure once per round, the order turned by one each round,
// charging each with the process CPU its turns took.
std::vector<Series> InRounds(int rounds, const std::vector<Measure>& measures) {
  std::vector<Series> series(measures.size());
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < measures.size(); ++k) {
      const size_t m = (static_cast<size_t>(r) + k) % measures.size();
      const double before = ProcessCpuMicros();
      measures[m](&series[m]);
      series[m].cpu_us += ProcessCpuMicros() - before;
    }
  }
  return series;
}

Measure RoundTripMeasure(Waiter* waiter, int count, std::function<void()> send) {
  return [=](Series* s) {
    std::vector<double> round = RoundTrips(waiter, count, send);
    s->per_round.push_back(Percentile(round, 0.5));
    s->samples.insert(s->samples.end(), round.begin(), round.end());
    s->messages += static_cast<uint64_t>(count);
  };
}

// A windowed measure from its rate function.
Measure RateMeasure(uint64_t count, std::function<double()> run) {
  return [=](Series* s) {
    const double rate = run();
    s->per_round.push_back(rate);
    s->seconds += static_cast<double>(count) / rate;
    s->messages += count;
  };
}

// --------------------------------------------------------------- JSON

std::string Num(double v) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.6g", v);
  return text;
}

std::string List(const std::vector<double>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + Num(values[i]);
  return text + "]";
}

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string LatencyJson(const Series& s) {
  return "{\"p50_us\":" + Num(Percentile(s.samples, 0.5)) +
         ",\"p99_us\":" + Num(Percentile(s.samples, 0.99)) +
         ",\"round_p50_us\":" + List(s.per_round) +
         ",\"cpu_us_per_msg\":" + Num(s.cpu_us / static_cast<double>(s.messages)) +
         ",\"messages\":" + std::to_string(s.messages) + "}";
}

std::string RateJson(const Series& s) {
  return "{\"per_second\":" + Num(static_cast<double>(s.messages) / s.seconds) +
         ",\"round_per_second\":" + List(s.per_round) +
         ",\"cpu_us_per_msg\":" + Num(s.cpu_us / static_cast<double>(s.messages)) +
         ",\"messages\":" + std::to_string(s.messages) + "}";
}

std::string Trio(const std::vector<Series>& s, std::string (*json)(const Series&)) {
  return "{\"library\":" + json(s[0]) + ",\"raw\":" + json(s[1]) +
         ",\"mosquitto\":" + json(s[2]) + "}";
}

void Progress(const char* what, const std::vector<Series>& s, bool latency) {
  auto figure = [&](const Series& x) {
    return latency ? Percentile(x.samples, 0.5)
                   : static_cast<double>(x.messages) / x.seconds;
  };
  std::fprintf(stderr, "  %s: library %.6g, raw %.6g, mosquitto %.6g %s\n", what, figure(s[0]),
               figure(s[1]), figure(s[2]), latency ? "µs p50" : "/s");
}

// ------------------------------------------- relay: bytes of one message

// Forwards one connection to the link server and counts bytes both ways.
class Relay {
 public:
  explicit Relay(uint16_t target) : target_(target) {
    listen_fd_ = Listen(&port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
  }
  uint16_t port() const { return port_; }
  uint64_t up() const { return up_.load(); }
  uint64_t down() const { return down_.load(); }

 private:
  void Run() {
    pollfd accept_poll{listen_fd_, POLLIN, 0};
    while (!stop_ && poll(&accept_poll, 1, 100) == 0) {
    }
    if (stop_) return;
    int client = accept(listen_fd_, nullptr, nullptr);
    int server = Connect(target_);
    char buffer[65536];
    while (!stop_ && client >= 0 && server >= 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (poll(fds, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        ssize_t n = recv(fds[i].fd, buffer, sizeof(buffer), 0);
        if (n <= 0) {
          stop_ = true;
          break;
        }
        WriteAll(i == 0 ? server : client, buffer, static_cast<size_t>(n));
        (i == 0 ? up_ : down_).fetch_add(static_cast<uint64_t>(n));
      }
    }
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }

  uint16_t target_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> up_{0};
  std::atomic<uint64_t> down_{0};
  std::thread thread_;
};

int Positive(const std::string& option, const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value <= 0 || value > 100000000) {
    Fail(option + " needs a positive number, not \"" + text + "\"");
  }
  return static_cast<int>(value);
}

Settings ParseSettings(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail("option " + arg + " needs a value\n" + kUsage);
      return argv[++i];
    };
    if (arg == "--work-dir") s.work_dir = value();
    else if (arg == "--log-level") s.log_level = std::atoi(value().c_str());
    else if (arg == "--round-trips") s.round_trips = Positive(arg, value());
    else if (arg == "--pipelined") s.pipelined = Positive(arg, value());
    else if (arg == "--window") s.window = Positive(arg, value());
    else if (arg == "--rounds") s.rounds = Positive(arg, value());
    else if (arg == "--idle-rooms") s.idle_rooms = Positive(arg, value());
    else if (arg == "--idle-seconds") s.idle_seconds = Positive(arg, value());
    else if (arg == "--flood") s.flood = Positive(arg, value());
    else if (arg == "--server-cpus") s.server_cpus = value();
    else if (arg == "--context") s.context = true;
    else Fail("unknown option " + arg + "\n" + kUsage);
  }
  if (s.log_level < 0 || s.log_level > 6) Fail("--log-level is 0 to 6");
  if (s.round_trips < s.rounds || s.pipelined < s.rounds) {
    Fail("--round-trips and --pipelined need at least one message per round");
  }
  if (s.context && s.idle_rooms < kTenRooms) Fail("--context needs --idle-rooms 10 or more");
  return s;
}

// One run: the peers, the library and the figures gathered so far, as the
// fields of one JSON object.
class Session {
 public:
  explicit Session(const Settings& s) : s_(s), lib_(s.token, s.log_level, kAttachBytes) {}

  // Starts the link server, learns the wire sizes through a relay, then
  // starts the echo and the broker and enters the measured room.
  void Start();
  void MeasureRoundTrips();
  void MeasurePipelined();
  // The other rooms entered one after another, each alone in its server
  // room; then the process left idle with all of them logged in.
  void MeasureEntersAndIdle();
  // Ten rooms pipelined, and the server's flood to one room.
  void MeasureContext();
  // The JSON object on stdout; everything stopped.
  void Finish();

 private:
  void Field(const std::string& name, const std::string& value) {
    json_ += (json_.empty() ? "{" : ",") + Quoted(name) + ":" + value;
  }
  std::vector<std::string> Pinned() const {
    if (s_.server_cpus.empty()) return {};
    return {"/usr/bin/taskset", "-c", s_.server_cpus};
  }

  const Settings& s_;
  Child server_;
  uint16_t port_ = 0;
  size_t request_bytes_ = 0;
  size_t answer_bytes_ = 0;
  // libmosquitto carries the library's message text as its payload.
  const std::string payload_ = R"({"msg_type":0,"msg_attach":")" +
                               std::string(kAttachBytes, 'm') + R"(","client_msg_id":"bench-1"})";
  LibraryClient lib_;
  std::unique_ptr<RawEcho> echo_;
  std::unique_ptr<Broker> broker_;
  std::string json_;
};

void Session::Start() {
  std::vector<std::string> args = Pinned();
  args.insert(args.end(), {s_.server, "--host", "127.0.0.1", "--port", "0", "--control", "stdin",
                           "--quiet"});
  Spawn(&server_, args, false);
  std::string line;
  if (!server_.ReadLine(&line, kChildAnswerMs) || line.rfind("port ", 0) != 0) Fail("link server did not start");
  port_ = static_cast<uint16_t>(std::atoi(line.c_str() + 5));
  {
    Relay relay(port_);
    lib_.Enter(kCalibrationRoom, lib_.MintEnterRequest(relay.port(), "bench-calibration", 9000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the login's follow-ups
    const uint64_t up = relay.up();
    const uint64_t down = relay.down();
    RoundTrips(lib_.acks(), kCalibrationMessages, [&] { lib_.Send(kCalibrationRoom); });
    request_bytes_ = (relay.up() - up) / kCalibrationMessages;
    answer_bytes_ = (relay.down() - down) / kCalibrationMessages;
    vel_chatroom_exit(kCalibrationRoom);
  }
  if (request_bytes_ == 0 || answer_bytes_ == 0) Fail("no bytes seen through the relay");
  echo_ = std::make_unique<RawEcho>(s_.echo, Pinned(), request_bytes_, answer_bytes_);
  broker_ = std::make_unique<Broker>(s_.broker, Pinned(), s_.work_dir);
  lib_.Enter(kRoom, lib_.MintEnterRequest(port_, "bench-1", kFirstServerRoom));

  int major = 0, minor = 0, revision = 0;
  mosquitto_lib_version(&major, &minor, &revision);
  Field("log_level", std::to_string(s_.log_level));
  Field("libmosquitto", Quoted(std::to_string(major) + "." + std::to_string(minor) + "." +
                               std::to_string(revision)));
  Field("rounds", std::to_string(s_.rounds));
  Field("window", std::to_string(s_.window));
  Field("request_bytes", std::to_string(request_bytes_));
  Field("answer_bytes", std::to_string(answer_bytes_));
  std::fprintf(stderr, "log level %d, %d rounds\n", s_.log_level, s_.rounds);
}

void Session::MeasureRoundTrips() {
  Waiter raw_answers;
  Waiter pubacks;
  RawLinks raw(echo_->port(), request_bytes_, answer_bytes_, 1, &raw_answers);
  MqttThreaded mqtt(broker_->port(), "vel-bench-rt", &pubacks);
  auto lib_send = [&] { lib_.Send(kRoom); };
  auto raw_send = [&] { raw.Send(0); };
  auto mqtt_send = [&] { mqtt.Publish(payload_); };
  RoundTrips(lib_.acks(), kWarmUpMessages, lib_send);
  RoundTrips(&raw_answers, kWarmUpMessages, raw_send);
  RoundTrips(&pubacks, kWarmUpMessages, mqtt_send);
  const int chunk = s_.round_trips / s_.rounds;
  std::vector<Series> rt = InRounds(s_.rounds, {RoundTripMeasure(lib_.acks(), chunk, lib_send),
                                                RoundTripMeasure(&raw_answers, chunk, raw_send),
                                                RoundTripMeasure(&pubacks, chunk, mqtt_send)});
  Progress("round trip", rt, true);
  Field("round_trip", Trio(rt, LatencyJson));
}

void Session::MeasurePipelined() {
  // One room, one link, one client, `window` unacknowledged each;
  // libmosquitto in its single-thread loop.
  Waiter raw_answers;
  RawLinks raw(echo_->port(), request_bytes_, answer_bytes_, 1, &raw_answers);
  MqttLoopGroup mqtt(broker_->port(), "vel-bench-pipe", 1);
  const uint64_t window = static_cast<uint64_t>(s_.window);
  auto lib_run = [&](uint64_t count) {
    return Windowed(lib_.acks(), count, window, [&](uint64_t) { lib_.Send(kRoom); });
  };
  auto raw_run = [&](uint64_t count) {
    return Windowed(&raw_answers, count, window, [&](uint64_t) { raw.Send(0); });
  };
  auto mqtt_run = [&](uint64_t count) { return mqtt.Pipelined(payload_, count, window); };
  lib_run(kWarmUpMessages);
  raw_run(kWarmUpMessages);
  mqtt_run(kWarmUpMessages);
  const uint64_t chunk = static_cast<uint64_t>(s_.pipelined / s_.rounds);
  std::vector<Series> pipe = InRounds(
      s_.rounds, {RateMeasure(chunk, [&] { return lib_run(chunk); }),
                  RateMeasure(chunk, [&] { return raw_run(chunk); }),
                  RateMeasure(chunk, [&] { return mqtt_run(chunk); })});
  Progress("pipelined", pipe, false);
  Field("pipelined", Trio(pipe, RateJson));
}

void Session::MeasureEntersAndIdle() {
  std::vector<std::string> requests;
  for (int i = 1; i < s_.idle_rooms; ++i) {
    requests.push_back(lib_.MintEnterRequest(port_, "bench-" + std::to_string(kRoom + i),
                                             kFirstServerRoom + static_cast<uint64_t>(i)));
  }
  std::vector<double> enters;
  const double before = ProcessCpuMicros();
  for (int i = 1; i < s_.idle_rooms; ++i) enters.push_back(lib_.Enter(kRoom + i, requests[i - 1]));
  const double enter_cpu = ProcessCpuMicros() - before;
  if (!enters.empty()) {
    Field("enter", "{\"rooms\":" + std::to_string(enters.size()) +
                       ",\"p50_us\":" + Num(Percentile(enters, 0.5)) +
                       ",\"max_us\":" + Num(Percentile(enters, 1.0)) + ",\"cpu_us_per_enter\":" +
                       Num(enter_cpu / static_cast<double>(enters.size())) + "}");
  }
  std::this_thread::sleep_for(kIdleSettle);  // the last logins' follow-ups
  const double idle_before = ProcessCpuMicros();
  const Clock::time_point idle_start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(s_.idle_seconds));
  const double idle_cpu = ProcessCpuMicros() - idle_before;
  const double seconds = std::chrono::duration<double>(Clock::now() - idle_start).count();
  const double percent = 100.0 * idle_cpu / (seconds * 1e6);
  std::fprintf(stderr, "  idle with %d rooms: %.3f %% of one core\n", s_.idle_rooms, percent);
  Field("idle", "{\"rooms\":" + std::to_string(s_.idle_rooms) + ",\"seconds\":" + Num(seconds) +
                    ",\"cpu_us\":" + Num(idle_cpu) + ",\"cpu_percent\":" + Num(percent) + "}");
}

void Session::MeasureContext() {
  {
    // Ten rooms (ten links, ten clients) in turn, `window` per link.
    Waiter raw_answers;
    RawLinks raw(echo_->port(), request_bytes_, answer_bytes_, kTenRooms, &raw_answers);
    MqttLoopGroup mqtt(broker_->port(), "vel-bench-ten", kTenRooms);
    const uint64_t chunk = static_cast<uint64_t>(s_.pipelined / s_.rounds);
    const uint64_t window = static_cast<uint64_t>(s_.window);
    const uint64_t wide = window * kTenRooms;
    auto lib_run = [&] {
      return Windowed(lib_.acks(), chunk, wide,
                      [&](uint64_t i) { lib_.Send(kRoom + static_cast<int64_t>(i % kTenRooms)); });
    };
    auto raw_run = [&] {
      return Windowed(&raw_answers, chunk, wide, [&](uint64_t i) { raw.Send(i % kTenRooms); });
    };
    auto mqtt_run = [&] { return mqtt.Pipelined(payload_, chunk, window); };
    std::vector<Series> ten = InRounds(s_.rounds, {RateMeasure(chunk, lib_run),
                                                   RateMeasure(chunk, raw_run),
                                                   RateMeasure(chunk, mqtt_run)});
    Progress("ten rooms", ten, false);
    Field("ten_rooms", Trio(ten, RateJson));
  }
  // The server pushes to the last room, alone in its server room, with no
  // pause; counted at the receive callback.
  const uint64_t flood_room = kFirstServerRoom + static_cast<uint64_t>(s_.idle_rooms - 1);
  const double before = ProcessCpuMicros();
  const std::string reply = Command(&server_, "flood " + std::to_string(flood_room) + " " +
                                                  std::to_string(s_.flood) + " " +
                                                  std::to_string(kAttachBytes));
  if (reply.rfind("ok", 0) != 0) Fail("flood refused: " + reply);
  double seconds = 0;
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(60);
  while (lib_.received(&seconds) < static_cast<uint64_t>(s_.flood) && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double cpu = ProcessCpuMicros() - before;
  const uint64_t received = lib_.received(&seconds);
  Field("received",
        "{\"sent\":" + std::to_string(s_.flood) + ",\"received\":" + std::to_string(received) +
            ",\"per_second\":" +
            Num(received > 1 && seconds > 0 ? static_cast<double>(received - 1) / seconds : 0) +
            ",\"cpu_us_per_msg\":" + Num(received ? cpu / static_cast<double>(received) : 0) +
            "}");
}

void Session::Finish() {
  Field("sent", std::to_string(lib_.sent()));
  Field("acks", std::to_string(lib_.acks()->done()));
  Field("acks_failed", std::to_string(lib_.failed_acks()));
  Field("acks_failed_codes", Quoted(lib_.FailedAcks()));
  std::printf("%s}\n", json_.c_str());
  std::fflush(stdout);
  broker_.reset();
  echo_.reset();
  vel_chatroom_cleanup();
  StopChild(&server_);
}

int Run(const Settings& s) {
  vel_chatroom_init();
  mosquitto_lib_init();
  {
    Session session(s);
    session.Start();
    session.MeasureRoundTrips();
    session.MeasurePipelined();
    session.MeasureEntersAndIdle();
    if (s.context) session.MeasureContext();
    session.Finish();
  }
  mosquitto_lib_cleanup();
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  return bench::Run(bench::ParseSettings(argc, argv));
}
