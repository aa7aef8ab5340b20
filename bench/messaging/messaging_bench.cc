// vel_messaging_bench: end-to-end messaging figures of the shared library
// against the reference link server, each next to baselines measured in the
// same run: a raw TCP client of the same byte sizes and libmosquitto at
// QoS 1 against a local mosquitto broker. Prints Markdown table rows.
//
// Uses only the public C interface. Enter requests are minted by the
// vel_enter_token tool in a child process.

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vel_chatroom/vel_chatroom.h"

namespace {

using Clock = std::chrono::steady_clock;

// Settings of one run.
struct Settings {
  std::string server = VEL_BENCH_LINK_SERVER;
  std::string token = VEL_BENCH_ENTER_TOKEN;
  std::string broker = VEL_BENCH_MOSQUITTO;
  std::string work_dir = "/tmp";
  int log_level = 3;
  int round_trips = 5000;
  int pipelined = 20000;
  int flood = 100000;
  int enters = 30;
  int attach_bytes = 100;
  bool only_messages = false;  // round trip and pipelined rates only
  // CPUs for the server and the broker (taskset list); empty: not pinned.
  // The client side is pinned by whoever starts this program.
  std::string server_cpus;
};

// The server's and the broker's command line, pinned when asked.
std::vector<std::string> Pinned(const Settings& s, std::vector<std::string> args) {
  if (!s.server_cpus.empty()) args.insert(args.begin(), {"/usr/bin/taskset", "-c", s.server_cpus});
  return args;
}

// CPU time this process (the client side) has used, in microseconds.
double ProcessCpuMicros() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto micros = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// Client CPU per message of one measured run.
template <typename Run>
auto Measured(int messages, double* cpu_per_message, Run run) {
  const double before = ProcessCpuMicros();
  auto result = run();
  *cpu_per_message = (ProcessCpuMicros() - before) / messages;
  return result;
}

double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

double Percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  size_t index = static_cast<size_t>(fraction * (samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "vel_messaging_bench: %s\n", why.c_str());
  std::exit(1);
}

// ---------------------------------------------------------------- sockets

int Listen(uint16_t* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0) {
    Fail("cannot listen on loopback");
  }
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

uint16_t FreePort() {
  uint16_t port = 0;
  close(Listen(&port));
  return port;
}

int Connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// ------------------------------------------------------- child processes

struct Child {
  pid_t pid = -1;
  int in = -1;   // its stdin
  int out = -1;  // its stdout
  std::string pending;

  bool ReadLine(std::string* line) {
    for (;;) {
      size_t eol = pending.find('\n');
      if (eol != std::string::npos) {
        *line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        return true;
      }
      char buffer[4096];
      ssize_t n = read(out, buffer, sizeof(buffer));
      if (n <= 0) return false;
      pending.append(buffer, static_cast<size_t>(n));
    }
  }
  std::string Command(const std::string& line) {
    std::string text = line + "\n";
    if (write(in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
    std::string reply;
    ReadLine(&reply);
    return reply;
  }
  void Stop() {
    if (pid < 0) return;
    if (in >= 0) close(in);
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    if (out >= 0) close(out);
    pid = -1;
  }
};

Child Spawn(const std::vector<std::string>& args, bool quiet_stderr) {
  int in_pipe[2];
  int out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) Fail("pipe");
  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    if (quiet_stderr) {
      int null_fd = open("/dev/null", O_WRONLY);
      dup2(null_fd, 2);
    }
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  child.in = in_pipe[1];
  child.out = out_pipe[0];
  return child;
}

std::string MintEnterRequest(const Settings& s, uint16_t port, const std::string& account,
                             uint64_t server_room) {
  Child token = Spawn({s.token, "--link", "127.0.0.1:" + std::to_string(port), "--account",
                       account, "--token", "token-" + account, "--room",
                       std::to_string(server_room), "--log-level", std::to_string(s.log_level),
                       "--data-folder", "vel_bench", "--rsa-modulus", VEL_RSA_TEST_MODULUS,
                       "--rsa-version", "0"},
                      false);
  close(token.in);
  token.in = -1;
  std::string line;
  if (!token.ReadLine(&line)) Fail("vel_enter_token printed nothing");
  int status = 0;
  waitpid(token.pid, &status, 0);
  close(token.out);
  return line;
}

// ----------------------------------------------------- library callbacks

// What the callbacks saw; shared with the measuring thread.
struct Observed {
  std::mutex mu;  // Guards the fields below and pairs with cv.
  std::condition_variable cv;
  std::map<int64_t, int> entered;  // room -> step 5 code
  std::map<int64_t, Clock::time_point> entered_at;
  std::atomic<uint64_t> acks{0};
  std::atomic<uint64_t> acks_failed{0};
  std::map<int, uint64_t> failed_codes;
  std::atomic<Clock::rep> last_ack{0};  // time_since_epoch of the latest ack
  // The measuring thread is woken only once acks reaches this; waking it
  // per acknowledgement would make it compete with the library's threads.
  std::atomic<uint64_t> notify_at{UINT64_MAX};
  std::atomic<uint64_t> received{0};
  Clock::time_point first_received;
  Clock::time_point last_received;
};

// Raises `latest` to `value` (acknowledgements of several rooms race).
void StoreLatest(std::atomic<Clock::rep>* latest, Clock::rep value) {
  Clock::rep seen = latest->load();
  while (value > seen && !latest->compare_exchange_weak(seen, value)) {
  }
}



Observed g_observed;

Clock::time_point LastAck() {
  return Clock::time_point(Clock::duration(g_observed.last_ack.load()));
}

void OnEnter(int64_t room_id, int step, int code, const char*, const char*, const void*) {
  if (step != 5) return;
  Clock::time_point now = Clock::now();
  {
    std::lock_guard<std::mutex> hold(g_observed.mu);
    g_observed.entered[room_id] = code;
    g_observed.entered_at[room_id] = now;
  }
  g_observed.cv.notify_all();
}

void OnAck(int64_t, int code, const char*, const char*, const void*) {
  StoreLatest(&g_observed.last_ack, Clock::now().time_since_epoch().count());
  if (code != 200) {
    g_observed.acks_failed.fetch_add(1);
    std::lock_guard<std::mutex> hold(g_observed.mu);
    ++g_observed.failed_codes[code];
  }
  uint64_t acks = g_observed.acks.fetch_add(1) + 1;
  if (acks >= g_observed.notify_at.load()) {
    { std::lock_guard<std::mutex> hold(g_observed.mu); }
    g_observed.cv.notify_all();
  }
}

void OnReceive(int64_t, const char*, const char*, const void*) {
  Clock::time_point now = Clock::now();
  uint64_t seen = g_observed.received.fetch_add(1);
  std::lock_guard<std::mutex> hold(g_observed.mu);
  if (seen == 0) g_observed.first_received = now;
  g_observed.last_received = now;
}

// Enters `room` and returns the time to step 5 in microseconds.
double EnterRoom(const Settings& s, uint16_t port, int64_t room, uint64_t server_room) {
  std::string request = MintEnterRequest(s, port, "bench-" + std::to_string(room), server_room);
  Clock::time_point start = Clock::now();
  if (!vel_chatroom_enter(room, request.c_str(), R"({"nick":"bench"})")) Fail("enter refused");
  std::unique_lock<std::mutex> hold(g_observed.mu);
  if (!g_observed.cv.wait_for(hold, std::chrono::seconds(20),
                              [&] { return g_observed.entered.count(room) != 0; })) {
    Fail("no login result for room " + std::to_string(room));
  }
  if (g_observed.entered[room] != 200) {
    Fail("login of room " + std::to_string(room) + " failed with " +
         std::to_string(g_observed.entered[room]));
  }
  return Micros(g_observed.entered_at[room] - start);
}

std::string MessageJson(const std::string& attach, uint64_t n) {
  return R"({"msg_type":0,"msg_attach":")" + attach + R"(","client_msg_id":"bench-)" +
         std::to_string(n) + "\"}";
}

// Sends one message at a time and returns the round trips in microseconds.
std::vector<double> LibraryRoundTrips(int64_t room, const std::string& attach, int count,
                                      uint64_t* serial) {
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    std::string msg = MessageJson(attach, ++*serial);
    const uint64_t before = g_observed.acks.load();
    g_observed.notify_at.store(before + 1);
    Clock::time_point start = Clock::now();
    vel_chatroom_send_msg(room, msg.c_str());
    std::unique_lock<std::mutex> hold(g_observed.mu);
    if (!g_observed.cv.wait_for(hold, std::chrono::seconds(20),
                                [&] { return g_observed.acks.load() > before; })) {
      Fail("no acknowledgement");
    }
    samples.push_back(Micros(LastAck() - start));
  }
  return samples;
}

// Sends `count` messages round-robin over `rooms` without waiting and
// returns acknowledged messages per second.
double LibraryPipelined(const std::vector<int64_t>& rooms, const std::string& attach, int count,
                        uint64_t* serial) {
  std::vector<std::string> msgs;
  msgs.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) msgs.push_back(MessageJson(attach, ++*serial));
  const uint64_t target = g_observed.acks.load() + static_cast<uint64_t>(count);
  g_observed.notify_at.store(target);
  Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    vel_chatroom_send_msg(rooms[static_cast<size_t>(i) % rooms.size()], msgs[i].c_str());
  }
  std::unique_lock<std::mutex> hold(g_observed.mu);
  if (!g_observed.cv.wait_for(hold, std::chrono::seconds(120),
                              [&] { return g_observed.acks.load() >= target; })) {
    Fail("pipelined acknowledgements missing");
  }
  return count / std::chrono::duration<double>(LastAck() - start).count();
}

// ------------------------------------------- relay: bytes of one message

// Forwards one connection to the link server and counts bytes both ways.
class Relay {
 public:
  explicit Relay(uint16_t target) : target_(target) { listen_fd_ = Listen(&port_); }
  ~Relay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listen_fd_);
  }
  uint16_t port() const { return port_; }
  void Start() { thread_ = std::thread([this] { Run(); }); }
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
    int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    char buffer[65536];
    while (!stop_) {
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
    close(client);
    close(server);
  }

  uint16_t target_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> up_{0};
  std::atomic<uint64_t> down_{0};
  std::thread thread_;
};

// ------------------------------------------------------ raw TCP baseline

// Answers every `request`-byte frame with an `answer`-byte frame.
class RawServer {
 public:
  RawServer(size_t request, size_t answer) : request_(request), answer_(answer) {
    listen_fd_ = Listen(&port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~RawServer() {
    stop_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    for (std::thread& t : links_) t.join();
    close(listen_fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void Run() {
    for (;;) {
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0 || stop_) {
        if (fd >= 0) close(fd);
        return;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      links_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    std::vector<char> in(65536);
    std::string answers;
    size_t partial = 0;
    for (;;) {
      ssize_t n = recv(fd, in.data(), in.size(), 0);
      if (n <= 0) break;
      partial += static_cast<size_t>(n);
      size_t frames = partial / request_;
      partial %= request_;
      if (frames == 0) continue;
      answers.assign(frames * answer_, 'a');
      if (!WriteAll(fd, answers.data(), answers.size())) break;
    }
    close(fd);
  }

  size_t request_;
  size_t answer_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> links_;
};

std::vector<double> RawRoundTrips(uint16_t port, size_t request, size_t answer, int count) {
  int fd = Connect(port);
  std::string out(request, 'r');
  std::string in(answer, '\0');
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    Clock::time_point start = Clock::now();
    if (!WriteAll(fd, out.data(), out.size()) || !ReadAll(fd, &in[0], in.size())) {
      Fail("raw round trip failed");
    }
    samples.push_back(Micros(Clock::now() - start));
  }
  close(fd);
  return samples;
}

// `links` connections, each writing its share of `count` frames one write
// per frame while a reader takes the answers. Returns answers per second.
double RawPipelined(uint16_t port, size_t request, size_t answer, int count, int links) {
  std::vector<int> fds;
  for (int i = 0; i < links; ++i) fds.push_back(Connect(port));
  std::vector<std::thread> threads;
  Clock::time_point start = Clock::now();
  for (int i = 0; i < links; ++i) {
    const int share = count / links;
    int fd = fds[static_cast<size_t>(i)];
    threads.emplace_back([fd, share, request] {
      std::string out(request, 'r');
      for (int k = 0; k < share; ++k) WriteAll(fd, out.data(), out.size());
    });
    threads.emplace_back([fd, share, answer] {
      std::vector<char> in(65536);
      size_t left = static_cast<size_t>(share) * answer;
      while (left > 0) {
        ssize_t n = recv(fd, in.data(), std::min(left, in.size()), 0);
        if (n <= 0) Fail("raw pipelined read failed");
        left -= static_cast<size_t>(n);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (int fd : fds) close(fd);
  return (count / links) * links / seconds;
}

// ---------------------------------------------------- libmosquitto baseline

struct MqttClient {
  mosquitto* mosq = nullptr;
  std::mutex mu;  // Guards the fields below.
  std::condition_variable cv;
  bool connected = false;
  uint64_t acked = 0;
  uint64_t notify_at = 1;  // the waiter is woken when acked reaches this
  Clock::time_point last_ack;
};

void OnMqttConnect(mosquitto*, void* user, int rc) {
  auto* client = static_cast<MqttClient*>(user);
  {
    std::lock_guard<std::mutex> hold(client->mu);
    client->connected = rc == 0;
  }
  client->cv.notify_all();
}

void OnMqttPublish(mosquitto*, void* user, int) {
  Clock::time_point now = Clock::now();
  auto* client = static_cast<MqttClient*>(user);
  bool notify;
  {
    std::lock_guard<std::mutex> hold(client->mu);
    ++client->acked;
    client->last_ack = now;
    notify = client->acked >= client->notify_at;
  }
  if (notify) client->cv.notify_all();
}

class Broker {
 public:
  Broker(const Settings& s) {
    port_ = FreePort();
    std::string conf = s.work_dir + "/mosquitto.conf";
    FILE* file = std::fopen(conf.c_str(), "w");
    if (file == nullptr) Fail("cannot write " + conf);
    std::fprintf(file,
                 "listener %u 127.0.0.1\nallow_anonymous true\npersistence false\n"
                 "max_inflight_messages 0\nmax_queued_messages 0\nlog_dest none\n",
                 static_cast<unsigned>(port_));
    std::fclose(file);
    child_ = Spawn(Pinned(s, {s.broker, "-c", conf}), true);
    for (int i = 0; i < 100; ++i) {
      int fd = Connect(port_);
      if (fd >= 0) {
        close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Fail("mosquitto did not start");
  }
  ~Broker() { child_.Stop(); }
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  Child child_;
};

std::unique_ptr<MqttClient> MqttConnect(uint16_t port, int id, bool wide) {
  auto client = std::make_unique<MqttClient>();
  std::string name = "vel-bench-" + std::to_string(id);
  client->mosq = mosquitto_new(name.c_str(), true, client.get());
  mosquitto_connect_callback_set(client->mosq, OnMqttConnect);
  mosquitto_publish_callback_set(client->mosq, OnMqttPublish);
  // 0: no limit on messages in flight.
  if (wide) mosquitto_max_inflight_messages_set(client->mosq, 0);
  if (mosquitto_connect(client->mosq, "127.0.0.1", port, 60) != MOSQ_ERR_SUCCESS) {
    Fail("mosquitto_connect failed");
  }
  mosquitto_loop_start(client->mosq);
  std::unique_lock<std::mutex> hold(client->mu);
  if (!client->cv.wait_for(hold, std::chrono::seconds(10), [&] { return client->connected; })) {
    Fail("no CONNACK");
  }
  return client;
}

void MqttClose(MqttClient* client) {
  mosquitto_disconnect(client->mosq);
  mosquitto_loop_stop(client->mosq, false);
  mosquitto_destroy(client->mosq);
}

std::vector<double> MqttRoundTrips(uint16_t port, const std::string& payload, int count) {
  auto client = MqttConnect(port, 0, false);
  std::vector<double> samples;
  for (int i = 0; i < count; ++i) {
    std::unique_lock<std::mutex> hold(client->mu);
    uint64_t before = client->acked;
    client->notify_at = before + 1;
    hold.unlock();
    Clock::time_point start = Clock::now();
    mosquitto_publish(client->mosq, nullptr, "bench/rt", static_cast<int>(payload.size()),
                      payload.data(), 1, false);
    hold.lock();
    if (!client->cv.wait_for(hold, std::chrono::seconds(10),
                             [&] { return client->acked > before; })) {
      Fail("no PUBACK");
    }
    samples.push_back(Micros(client->last_ack - start));
  }
  MqttClose(client.get());
  return samples;
}

double MqttPipelined(uint16_t port, const std::string& payload, int count, int links,
                     bool wide = true) {
  std::vector<std::unique_ptr<MqttClient>> clients;
  for (int i = 0; i < links; ++i) clients.push_back(MqttConnect(port, 100 + i, wide));
  const int share = count / links;
  for (auto& client : clients) {
    std::lock_guard<std::mutex> hold(client->mu);
    client->notify_at = static_cast<uint64_t>(share);
  }
  Clock::time_point start = Clock::now();
  for (int k = 0; k < share; ++k) {
    for (auto& client : clients) {
      mosquitto_publish(client->mosq, nullptr, "bench/pipe", static_cast<int>(payload.size()),
                        payload.data(), 1, false);
    }
  }
  Clock::time_point last = start;
  for (auto& client : clients) {
    std::unique_lock<std::mutex> hold(client->mu);
    if (!client->cv.wait_for(hold, std::chrono::seconds(120),
                             [&] { return client->acked >= static_cast<uint64_t>(share); })) {
      Fail("PUBACKs missing");
    }
    last = std::max(last, client->last_ack);
  }
  for (auto& client : clients) MqttClose(client.get());
  return share * links / std::chrono::duration<double>(last - start).count();
}

// ------------------------------------------------------------------ report

void Row(const char* what, const std::string& library, const std::string& raw,
         const std::string& mqtt, const std::string& note) {
  std::printf("| %s | %s | %s | %s | %s |\n", what, library.c_str(), raw.c_str(), mqtt.c_str(),
              note.c_str());
  std::fflush(stdout);
}

std::string Us(double v) {
  char text[32];
  std::snprintf(text, sizeof(text), v < 100 ? "%.1f µs" : "%.0f µs", v);
  return text;
}

std::string Rate(double v) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.0f /s", v);
  return text;
}

// A figure with the client's CPU per message beside it.
std::string WithCpu(const std::string& figure, double cpu_micros) {
  char text[48];
  std::snprintf(text, sizeof(text), " (CPU %.0f µs/msg)", cpu_micros);
  return figure + text;
}

std::string Ratio(double a, double b) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f", b == 0 ? 0 : a / b);
  return text;
}

Settings ParseSettings(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail("option " + arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--work-dir") {
      s.work_dir = value();
    } else if (arg == "--log-level") {
      s.log_level = std::atoi(value().c_str());
    } else if (arg == "--round-trips") {
      s.round_trips = std::atoi(value().c_str());
    } else if (arg == "--pipelined") {
      s.pipelined = std::atoi(value().c_str());
    } else if (arg == "--flood") {
      s.flood = std::atoi(value().c_str());
    } else if (arg == "--enters") {
      s.enters = std::atoi(value().c_str());
    } else if (arg == "--server-cpus") {
      s.server_cpus = value();
    } else if (arg == "--only-messages") {
      s.only_messages = true;
    } else {
      Fail("unknown option " + arg);
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s = ParseSettings(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  const std::string attach(static_cast<size_t>(s.attach_bytes), 'm');

  Child server = Spawn(Pinned(s, {s.server, "--host", "127.0.0.1", "--port", "0", "--control",
                                  "stdin", "--quiet"}),
                       false);
  std::string line;
  if (!server.ReadLine(&line) || line.rfind("port ", 0) != 0) Fail("link server did not start");
  const uint16_t port = static_cast<uint16_t>(std::atoi(line.c_str() + 5));

  vel_chatroom_init();
  vel_chatroom_reg_enter_cb(nullptr, OnEnter, nullptr);
  vel_chatroom_reg_send_msg_arc_cb(nullptr, OnAck, nullptr);
  vel_chatroom_reg_receive_msg_cb(nullptr, OnReceive, nullptr);
  uint64_t serial = 0;

  // Bytes one message and its acknowledgement take on the wire, seen
  // through a counting relay.
  size_t request_bytes = 0;
  size_t answer_bytes = 0;
  {
    Relay relay(port);
    relay.Start();
    EnterRoom(s, relay.port(), 900, 9000);
    const int kCalibration = 200;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    uint64_t up = relay.up();
    uint64_t down = relay.down();
    LibraryRoundTrips(900, attach, kCalibration, &serial);
    request_bytes = (relay.up() - up) / kCalibration;
    answer_bytes = (relay.down() - down) / kCalibration;
    vel_chatroom_exit(900);
  }
  std::string sizes = "request " + std::to_string(request_bytes) + " B, answer " +
                      std::to_string(answer_bytes) + " B on the wire";
  const std::string payload = MessageJson(attach, 1);

  RawServer raw(request_bytes, answer_bytes);
  Broker broker(s);

  // Round trip.
  EnterRoom(s, port, 1, 1000);
  LibraryRoundTrips(1, attach, 500, &serial);  // warm-up
  double lib_cpu = 0, raw_cpu = 0, mqtt_cpu = 0;
  std::vector<double> library_rt = Measured(s.round_trips, &lib_cpu, [&] {
    return LibraryRoundTrips(1, attach, s.round_trips, &serial);
  });
  RawRoundTrips(raw.port(), request_bytes, answer_bytes, 500);
  std::vector<double> raw_rt = Measured(s.round_trips, &raw_cpu, [&] {
    return RawRoundTrips(raw.port(), request_bytes, answer_bytes, s.round_trips);
  });
  MqttRoundTrips(broker.port(), payload, 500);
  std::vector<double> mqtt_rt = Measured(s.round_trips, &mqtt_cpu, [&] {
    return MqttRoundTrips(broker.port(), payload, s.round_trips);
  });
  const double lib50 = Percentile(library_rt, 0.5);
  const double raw50 = Percentile(raw_rt, 0.5);
  const double mqtt50 = Percentile(mqtt_rt, 0.5);
  const std::string level = "log level " + std::to_string(s.log_level);
  Row(("round trip p50, " + level).c_str(), WithCpu(Us(lib50), lib_cpu),
      WithCpu(Us(raw50), raw_cpu), WithCpu(Us(mqtt50), mqtt_cpu),
      "library/raw " + Ratio(lib50, raw50) + " (target ≤ 3), library/mosquitto " +
          Ratio(lib50, mqtt50) + " (target ≤ 1); " + sizes);
  Row(("round trip p99, " + level).c_str(), Us(Percentile(library_rt, 0.99)),
      Us(Percentile(raw_rt, 0.99)), Us(Percentile(mqtt_rt, 0.99)), "");

  // Pipelined, one room.
  LibraryPipelined({1}, attach, 2000, &serial);  // warm-up
  const double lib_pipe = Measured(s.pipelined, &lib_cpu, [&] {
    return LibraryPipelined({1}, attach, s.pipelined, &serial);
  });
  const double raw_pipe = Measured(s.pipelined, &raw_cpu, [&] {
    return RawPipelined(raw.port(), request_bytes, answer_bytes, s.pipelined, 1);
  });
  const double mqtt_pipe = Measured(s.pipelined, &mqtt_cpu, [&] {
    return MqttPipelined(broker.port(), payload, s.pipelined, 1);
  });
  const double mqtt_window = MqttPipelined(broker.port(), payload, s.pipelined, 1, false);
  Row(("pipelined, one room, " + level).c_str(), WithCpu(Rate(lib_pipe), lib_cpu),
      WithCpu(Rate(raw_pipe), raw_cpu), WithCpu(Rate(mqtt_pipe), mqtt_cpu),
      "library/raw " + Ratio(lib_pipe, raw_pipe) + " (target ≥ 0.2), library/mosquitto " +
          Ratio(lib_pipe, mqtt_pipe) + " (target > 1); libmosquitto with its default window" +
          " of 20: " + Rate(mqtt_window) + " (library/that " + Ratio(lib_pipe, mqtt_window) + ")");

  if (!s.only_messages) {
    // Pipelined, ten rooms (each alone in its own server room).
    std::vector<int64_t> rooms;
    for (int64_t r = 11; r <= 20; ++r) {
      EnterRoom(s, port, r, 1000 + static_cast<uint64_t>(r));
      rooms.push_back(r);
    }
    LibraryPipelined(rooms, attach, 2000, &serial);  // warm-up
    const double lib10 = Measured(s.pipelined, &lib_cpu, [&] {
      return LibraryPipelined(rooms, attach, s.pipelined, &serial);
    });
    const double raw10 = Measured(s.pipelined, &raw_cpu, [&] {
      return RawPipelined(raw.port(), request_bytes, answer_bytes, s.pipelined, 10);
    });
    const double mqtt10 = Measured(s.pipelined, &mqtt_cpu, [&] {
      return MqttPipelined(broker.port(), payload, s.pipelined, 10);
    });
    Row(("pipelined, ten rooms / ten links, " + level).c_str(), WithCpu(Rate(lib10), lib_cpu),
        WithCpu(Rate(raw10), raw_cpu), WithCpu(Rate(mqtt10), mqtt_cpu),
        "library/raw " + Ratio(lib10, raw10) + ", library/mosquitto " + Ratio(lib10, mqtt10));

    // Received: the server pushes without pause to a room alone in its
    // server room.
    EnterRoom(s, port, 30, 3000);
    std::string reply = server.Command("flood 3000 " + std::to_string(s.flood) + " " +
                                       std::to_string(s.attach_bytes));
    if (reply.rfind("ok", 0) != 0) Fail("flood refused: " + reply);
    for (int i = 0; i < 1200 && g_observed.received.load() < static_cast<uint64_t>(s.flood);
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    uint64_t received = g_observed.received.load();
    double seconds;
    {
      std::lock_guard<std::mutex> hold(g_observed.mu);
      seconds = std::chrono::duration<double>(g_observed.last_received -
                                              g_observed.first_received).count();
    }
    Row(("received, server pushing without pause, " + level).c_str(),
        Rate(received > 1 ? (received - 1) / seconds : 0), "", "",
        std::to_string(received) + " of " + std::to_string(s.flood) +
            " messages delivered to the receive callback");

    // Enter latency, one room after another.
    std::vector<double> enters;
    for (int i = 0; i < s.enters; ++i) {
      enters.push_back(EnterRoom(s, port, 100 + i, 5000 + static_cast<uint64_t>(i)));
    }
    Row(("enter to step 5, " + level).c_str(),
        "p50 " + Us(Percentile(enters, 0.5)) + ", max " + Us(Percentile(enters, 1.0)), "", "",
        std::to_string(s.enters) + " rooms entered one after another");
  }
  if (g_observed.acks_failed.load() != 0) {
    std::string codes;
    for (const auto& entry : g_observed.failed_codes) {
      codes += std::to_string(entry.second) + " × " + std::to_string(entry.first) + " ";
    }
    Row("acknowledgements not 200", std::to_string(g_observed.acks_failed.load()), "", "", codes);
  }

  vel_chatroom_cleanup();
  server.Stop();
  return 0;
}
