// The soak: many rooms through the netfault network for minutes while the
// faults of the netfault scenarios (jitter, loss, partitions both ways and
// one way, a rebooting server host, a narrow link) come and go at random.
// Counts what was sent, acknowledged and delivered, samples this process's
// memory, threads and descriptors, and passes only with nothing delivered
// twice, nothing lost, memory flat after the warm-up and every thread and
// descriptor given back at clean-up. Run by scripts/soak.sh.
//
// Exit status: 0 pass, 1 fail, 77 the network cannot be built here.
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/link_server_process.h"
#include "support/netfault_network.h"
#include "support/netfault_server.h"
#include "vel_chatroom/vel_chatroom.h"

namespace {

using Clock = std::chrono::steady_clock;

// Five times faster: the connect's 2-second wait (400 ms) stays above the
// jittery link's slowest round trip, and the 45-second heartbeat budget is
// 9 s of real time.
constexpr double kTimeScale = 5;
// Library seconds, like kStuckSeconds below: Library() divides by kTimeScale, so 45 becomes 9000
// ms of real time.
constexpr double kHeartbeatBudgetSeconds = 45;
// SendDue skips a room that has this many messages unanswered, so a partition cannot pile up an
// unbounded backlog in one room.
constexpr int kMessagesInFlight = 4;     // per room
// The mean gap, in real milliseconds: SendDue draws each gap between 500 and 1499 ms, so the rooms
// drift apart instead of sending in step.
constexpr int kSendPeriodMs = 1000;      // per room
constexpr int kLogLevel = 3;             // warnings: the soak writes a lot
constexpr int64_t kServerRoomBase = 5000;
constexpr int kNotLoggedIn = 20001;
// A room that answers "not logged in" this long (library seconds) without
// any link condition is stuck: the application leaves and enters it anew.
constexpr double kStuckSeconds = 120;

// Set by SIGINT and SIGTERM: the soak ends early, cleaning up as usual.
volatile std::sig_atomic_t stop_requested = 0;

// A signal handler may do very little safely, so it just sets the flag; the main loop in Run sees
// it within one round and goes on to drain, verify and clean up.
void RequestStop(int) { stop_requested = 1; }

// Steady clock, so a change of the system time cannot shorten or stretch a fault or a wait. The
// values mean something only relative to each other.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

// VEL_SOAK_TRACE=1: every room event on stderr, for reading a failure.
bool Tracing() {
  // The environment is read once, at the first call, and the answer kept; the initialisation of a
  // function's static is thread-safe, which matters because library callbacks trace too.
  static const bool on = [] {
    const char* set = std::getenv("VEL_SOAK_TRACE");
    return set != nullptr && *set != '\0' && std::strcmp(set, "0") != 0;
  }();
  return on;
}

// VEL_SOAK_LOG_LEVEL=N: the library's log level (default: warnings).
std::string LogLevel() {
  const char* set = std::getenv("VEL_SOAK_LOG_LEVEL");
  return set != nullptr && *set != '\0' ? set : std::to_string(kLogLevel);
}

// The time is cut to its last seven digits to keep lines short, so it wraps about every 2.8 hours.
// Room 0 stands for the network, as Fault and EndFault use it.
void Trace(int64_t room, const std::string& what) {
  if (Tracing()) std::cerr << "trace " << NowMs() % 10000000 << " room " << room << " " << what << "\n";
}

// Turns library seconds into real time: Library(65) is 65 * 1000 / 5 = 13000 ms. Waits that depend
// on the library's own timers go through here, so they follow kTimeScale when it changes.
std::chrono::milliseconds Library(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 / kTimeScale));
}

// The kernel writes the line as a label, blanks, a number and "kB"; atol skips the blanks and
// stops at the unit. Returns -1 when the line is not found, which Run's growth check treats as no
// measurement if it is the warm-up sample.
long ResidentKib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Bytes the allocator has handed out and not had back: flat while RSS grows
// means memory kept by the allocator, not by the library.
long HeapInUseKib() {
  const struct mallinfo2 info = mallinfo2();
  // Large blocks that the allocator maps on their own are counted in hblkhd and not in uordblks,
  // so both are needed for the total.
  return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

// Counts the entries of a folder whose names do not begin with a dot, or returns -1 if it cannot
// be opened. Under /proc/self each entry of "task" is a thread and each entry of "fd" an open
// descriptor.
int CountEntries(const char* folder) {
  int count = 0;
  DIR* dir = opendir(folder);
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
  closedir(dir);
  // While the fd folder is being read, the descriptor reading it is listed too; without the
  // subtraction each count would be one too high.
  return count - (std::strcmp(folder, "/proc/self/fd") == 0 ? 1 : 0);  // opendir's own
}

int Threads() { return CountEntries("/proc/self/task"); }
int Descriptors() { return CountEntries("/proc/self/fd"); }

// One local room: an account in a server room shared with one other room.
struct Room {
  // Equal to the room's index in rooms_ plus one. Find and Verify compute the index from it.
  int64_t id = 0;
  int64_t server_room = 0;
  std::string account;
  // Set by OnEnter at a login answered with 200; cleared by OnLink on a loss or a give-up and by
  // EnterDue for a stuck room. SendDue sends only while it is true.
  bool up = false;              // logged in
  bool needs_enter = true;      // never entered, or the library gave up
  // Tells EnterDue that the library already knows this room, so it must be left before it is
  // entered again.
  bool entered_once = false;
  int64_t enter_after_ms = 0;   // a given-up room waits for its answers
  int64_t refused_since_ms = 0; // first of the 20001 answers in a row, or 0
  int64_t next_send_ms = 0;
  int64_t next_seq = 0;
  // Raised by SendDue before the send and lowered by Answer at the first answer to a message. It
  // limits sending, delays a re-entry, and Drain waits for it to reach 0.
  int in_flight = 0;
  // SendDue appends one element here and one to codes for each sequence number, so both have
  // next_seq elements and can be indexed by the same number.
  std::vector<uint8_t> acks;    // per sequence number: answers seen
  std::vector<int> codes;       // per sequence number: first answer's code
  std::map<int64_t, std::vector<uint8_t>> received;  // sender room -> per seq
};

// Totals over all rooms, changed under Soak::mu_. A message adds to acked_ok or acked_failed at
// its first answer; later answers go to duplicate_acks.
struct Counters {
  uint64_t sent = 0;
  uint64_t acked_ok = 0;
  uint64_t acked_failed = 0;
  std::map<int, uint64_t> failure_codes;
  uint64_t duplicate_acks = 0;
  uint64_t duplicate_deliveries = 0;
  uint64_t delivered = 0;
  uint64_t relogins = 0;
  uint64_t losses_noticed = 0;
  uint64_t gave_up = 0;
  uint64_t unanswered_at_exit = 0;
  uint64_t stuck = 0;
};

// Run's thread drives everything: it enters rooms, sends, deals faults and samples, while the
// static callbacks record what the library reports, possibly on other threads. They meet in rooms_
// and counters_ under mu_. That mutex is not recursive and a callback may run inside a library
// call, so mu_ must not be held while calling vel_chatroom functions.
class Soak {
 public:
  Soak(int minutes, int rooms, unsigned seed) : minutes_(minutes), random_(seed) {
    // Rooms come in pairs that share a server room: ids 1 and 2 are ann0 and bob0 in 5000, ids 3
    // and 4 are ann1 and bob1 in 5001. An odd count would leave the last room without a partner,
    // which Verify looks up.
    for (int i = 0; i < rooms; ++i) {
      Room room;
      room.id = i + 1;
      room.server_room = kServerRoomBase + i / 2;
      room.account = (i % 2 == 0 ? "ann" : "bob") + std::to_string(i / 2);
      rooms_.push_back(room);
    }
  }

  int Run();

 private:
  // The callbacks are plain functions and are registered with a null user pointer, so they reach
  // the object through this. Run sets it before registering them.
  static Soak* self_;
  // Thread-local, so a callback sees it set only when it runs on the sending thread, inside the
  // send call. Answers that arrive on other threads see null.
  static thread_local Room* sending_;  // the room inside vel_chatroom_send_msg

  static void OnEnter(int64_t room, int step, int code, const char*, const char*, const void*);
  static void OnLink(int64_t room, int condition, const char*, const void*);
  static void OnAck(int64_t room, int code, const char* result, const char*, const void*);
  static void OnReceive(int64_t room, const char* result, const char*, const void*);
  static void OnExit(int64_t room, int code, int reason, const char*, const void*);

  // Ids start at 1, so 0 and unknown ids give null. The pointer stays valid because rooms_ is not
  // resized after the constructor.
  Room* Find(int64_t id) { return id >= 1 && id <= static_cast<int64_t>(rooms_.size()) ? &rooms_[id - 1] : nullptr; }
  static bool ParseId(const std::string& id, int64_t* room, int64_t* seq);
  void Answer(Room* room, int64_t seq, int code);
  bool StartServer();
  std::string MintRequest(const Room& room);
  void SendDue();
  void EnterDue();
  void Fault();
  void EndFault();
  bool Drain(std::chrono::milliseconds wait);
  int Verify();

  const int minutes_;
  // Drawn from by SendDue, Fault and Run, all on one thread, so it needs no lock. Since sends and
  // faults share it, timing decides which of them takes which draw, and an equal seed does not
  // give an identical run.
  std::mt19937 random_;
  std::vector<Room> rooms_;
  std::mutex mu_;  // Guards rooms_' mutable state and counters_.
  std::condition_variable cv_;
  Counters counters_;
  // Raised by OnExit for every exit, also those of rooms left and entered again; Run therefore
  // resets it before the final exits. Guarded by mu_.
  int exits_ = 0;

  testsupport::TempDir home_;
  netfault::Network net_;
  netfault::Server server_;
  // 0 for the first start; Run then stores the port the server got, so that a restart after a
  // reboot comes back at the same one.
  uint16_t port_ = 0;
  // Also shows whether the first round was dealt: Fault fills first_round_ only while both it and
  // this map are empty.
  std::map<std::string, int> faults_;  // fault name -> times chosen
  std::vector<std::string> first_round_;  // kinds still to come in the first round
  // "none" means that no fault is active, but it is also a kind that Fault can deal: a quiet
  // spell, which needs no EndFault.
  std::string fault_ = "none";
  int64_t fault_ends_ms_ = 0;
};

Soak* Soak::self_ = nullptr;
thread_local Room* Soak::sending_ = nullptr;

bool Soak::ParseId(const std::string& id, int64_t* room, int64_t* seq) {
  // "r<room>-<seq>"
  if (id.size() < 4 || id[0] != 'r') return false;
  // For "r12-7" the dash is at 3: the room is the two characters from 1, "12", and the sequence
  // number is what follows, "7".
  size_t dash = id.find('-');
  if (dash == std::string::npos) return false;
  *room = std::atoll(id.substr(1, dash - 1).c_str());
  *seq = std::atoll(id.substr(dash + 1).c_str());
  return true;
}

void Soak::OnEnter(int64_t id, int step, int code, const char*, const char*, const void*) {
  Trace(id, "enter step " + std::to_string(step) + " code " + std::to_string(code));
  // Step 5 carries the login's result; the earlier steps are just traced.
  if (step != 5) return;
  std::lock_guard<std::mutex> hold(self_->mu_);
  Room* room = self_->Find(id);
  if (room == nullptr) return;
  if (code == 200) {
    // A login of a room that has already sent something counts as a relogin. One that comes before
    // the first message does not, even if it is not the room's first login.
    if (room->acks.size() > 0 || room->next_seq > 0) ++self_->counters_.relogins;
    room->up = true;
    room->refused_since_ms = 0;
  }
  self_->cv_.notify_all();
}

void Soak::OnLink(int64_t id, int condition, const char*, const void*) {
  Trace(id, "link condition " + std::to_string(condition));
  std::lock_guard<std::mutex> hold(self_->mu_);
  Room* room = self_->Find(id);
  if (room == nullptr) return;
  // Any link condition restarts the stuck clock: a room counts as stuck only when it is refused
  // for long with the link reported as fine.
  room->refused_since_ms = 0;
  // On a loss the library logs in again by itself, so needs_enter stays as it is. Clearing up
  // makes each outage count once: a failed reconnection reports condition 1 again, but then the
  // room is already down.
  if (condition == 1) {
    if (room->up) ++self_->counters_.losses_noticed;
    room->up = false;
  } else if (condition == 2) {
    // The library gave up on this enter: the application enters again.
    ++self_->counters_.gave_up;
    room->up = false;
    room->needs_enter = true;
    // Its messages in flight still get their answers (resent twice, 15 s
    // apart) before the room is left.
    room->enter_after_ms = NowMs() + Library(kHeartbeatBudgetSeconds + 20).count();
  }
}

// Books one answer; the caller holds mu_. The first answer to a sequence number settles its code
// and frees its place in flight. Any further one is just counted as a duplicate, so in_flight
// cannot be lowered twice for one message.
void Soak::Answer(Room* room, int64_t seq, int code) {
  if (code != 200) Trace(room->id, "ack seq " + std::to_string(seq) + " code " + std::to_string(code));
  if (seq < 0 || seq >= static_cast<int64_t>(room->acks.size())) return;
  if (room->acks[seq]++ > 0) {
    ++counters_.duplicate_acks;
    return;
  }
  room->codes[seq] = code;
  --room->in_flight;
  // Keeps the start of an unbroken run of "not logged in" answers: the first one sets the time,
  // later ones leave it, and an answer with any other code clears it. EnterDue compares its age
  // with kStuckSeconds.
  if (code == kNotLoggedIn) {
    if (room->refused_since_ms == 0) room->refused_since_ms = NowMs();
  } else {
    room->refused_since_ms = 0;
  }
  if (code == 200) {
    ++counters_.acked_ok;
  } else {
    ++counters_.acked_failed;
    ++counters_.failure_codes[code];
  }
}

// Finds the message an answer belongs to, first by the client_msg_id in the result, then by the
// send in progress on this thread. The JSON is parsed before mu_ is taken, to keep the lock short.
void Soak::OnAck(int64_t id, int code, const char* result, const char*, const void*) {
  std::string client_id;
  if (result != nullptr) {
    Json::Value value;
    std::istringstream in(result);
    Json::CharReaderBuilder builder;
    std::string errors;
    if (Json::parseFromStream(builder, in, &value, &errors) && value.isObject()) {
      client_id = value.get("client_msg_id", "").asString();
    }
  }
  std::lock_guard<std::mutex> hold(self_->mu_);
  int64_t room_id = 0;
  int64_t seq = -1;
  if (!client_id.empty() && ParseId(client_id, &room_id, &seq) && room_id == id) {
    // The message being sent has the number next_seq - 1, because SendDue raises next_seq before
    // it calls the library.
    if (Room* room = self_->Find(id)) self_->Answer(room, seq, code);
  } else if (sending_ != nullptr && sending_->id == id) {
    // A local refusal names no message: it is the one being sent now.
    self_->Answer(sending_, sending_->next_seq - 1, code);
  } else {
    std::cerr << "soak: an acknowledgement (" << code << ") naming no message of room " << id
              << "\n";
    // An answer that fits no message is counted as a duplicate, so that Verify fails the run
    // instead of passing over it.
    ++self_->counters_.duplicate_acks;
  }
  self_->cv_.notify_all();
}

void Soak::OnReceive(int64_t id, const char* result, const char*, const void*) {
  if (result == nullptr) return;
  Json::Value value;
  std::istringstream in(result);
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!Json::parseFromStream(builder, in, &value, &errors) || !value.isObject()) return;
  int64_t sender = 0;
  int64_t seq = -1;
  if (!ParseId(value.get("client_msg_id", "").asString(), &sender, &seq)) return;
  std::lock_guard<std::mutex> hold(self_->mu_);
  Room* room = self_->Find(id);
  if (room == nullptr || seq < 0) return;
  // Keyed by the sender's room, as the sequence numbers of different senders overlap. The list
  // grows to the highest number seen, and gaps stay 0 until their message arrives, so deliveries
  // may come in any order.
  std::vector<uint8_t>& seen = room->received[sender];
  if (seen.size() <= static_cast<size_t>(seq)) seen.resize(seq + 1, 0);
  if (seen[seq]++ > 0) {
    ++self_->counters_.duplicate_deliveries;
  } else {
    ++self_->counters_.delivered;
  }
}

void Soak::OnExit(int64_t id, int code, int reason, const char*, const void*) {
  Trace(id, "exit code " + std::to_string(code) + " reason " + std::to_string(reason));
  std::lock_guard<std::mutex> hold(self_->mu_);
  ++self_->exits_;
  self_->cv_.notify_all();
}

bool Soak::StartServer() {
  // SQLite: what was acknowledged outlives the host's reboot.
  return server_.Start(net_.server_ns(), home_.path() + "/wire.jsonl",
                       {"--data", home_.path() + "/rooms", "--history", "1000000"}, port_);
}

// Runs the token tool as a separate process and returns the enter request it prints, without the
// line end. An empty string means failure, and EnterDue then tries again in a later round.
std::string Soak::MintRequest(const Room& room) {
  std::string output;
  if (!testsupport::RunForOutput(
          {testsupport::ToolPath("vel_enter_token", "VEL_ENTER_TOKEN"), "--link", server_.link(),
           "--account", room.account, "--token", "token-" + room.account, "--room",
           std::to_string(room.server_room), "--log-level", LogLevel(),
           "--rsa-modulus", VEL_RSA_TEST_MODULUS},
          &output)) {
    return "";
  }
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

// Chooses the rooms to enter under the lock, then enters them without it, because running the tool
// takes time and the library may call back from within exit or enter.
void Soak::EnterDue() {
  std::vector<Room*> due;
  {
    std::lock_guard<std::mutex> hold(mu_);
    const int64_t now = NowMs();
    for (Room& room : rooms_) {
      // Stuck means logged in by the library's account, yet refused for more than 120 library
      // seconds, 24 s of real time. Clearing up stops new sends, so the messages in flight can be
      // answered before the room is left.
      if (room.up && room.refused_since_ms != 0 &&
          now - room.refused_since_ms > Library(kStuckSeconds).count()) {
        Trace(room.id, "stuck");
        ++counters_.stuck;
        room.up = false;
        room.refused_since_ms = 0;
        room.needs_enter = true;
        room.enter_after_ms = now + Library(kHeartbeatBudgetSeconds + 20).count();
      }
      // Entered at once if nothing is in flight, otherwise at the latest when enter_after_ms has
      // passed. What is still unanswered then is counted, and a late answer is still accepted by
      // Answer.
      if (room.needs_enter && (room.in_flight == 0 || now >= room.enter_after_ms)) {
        room.needs_enter = false;
        if (room.entered_once) counters_.unanswered_at_exit += room.in_flight;
        due.push_back(&room);
      }
    }
  }
  for (Room* room : due) {
    Trace(room->id, room->entered_once ? "exit and enter again" : "enter");
    // A room the library gave up on is left before it is entered anew.
    if (room->entered_once) vel_chatroom_exit(room->id);
    room->entered_once = true;
    std::string request = MintRequest(*room);
    if (request.empty() || !vel_chatroom_enter(room->id, request.c_str(), nullptr)) {
      std::cerr << "soak: cannot enter room " << room->id << "\n";
      std::lock_guard<std::mutex> hold(mu_);
      room->needs_enter = true;
    }
  }
}

// Sends at most one message per room and call. The message is booked and its text built under mu_,
// but the library is called after the lock is released, since a local refusal runs OnAck on this
// same thread.
void Soak::SendDue() {
  const int64_t now = NowMs();
  for (Room& room : rooms_) {
    std::string text;
    {
      std::lock_guard<std::mutex> hold(mu_);
      if (!room.up || room.in_flight >= kMessagesInFlight || room.next_send_ms > now) continue;
      room.next_send_ms = now + kSendPeriodMs / 2 + static_cast<int64_t>(random_() % kSendPeriodMs);
      // The number, its slots in acks and codes and the place in flight must exist before the
      // send: the answer may come before the call returns, and Answer ignores a number outside
      // acks.
      const int64_t seq = room.next_seq++;
      room.acks.push_back(0);
      room.codes.push_back(0);
      ++room.in_flight;
      ++counters_.sent;
      Json::Value message;
      message["msg_type"] = 0;
      message["client_msg_id"] = "r" + std::to_string(room.id) + "-" + std::to_string(seq);
      message["msg_attach"] = "soak message " + std::to_string(seq) + " of " + room.account;
      Json::StreamWriterBuilder writer;
      writer["indentation"] = "";
      text = Json::writeString(writer, message);
    }
    Trace(room.id, "send seq " + std::to_string(room.next_seq - 1));
    sending_ = &room;
    vel_chatroom_send_msg(room.id, text.c_str());
    sending_ = nullptr;
  }
}

// Picks the next fault, applies it and sets when it ends; the main loop calls EndFault after that
// time. A fault that cannot be set is reported, and the run goes on.
void Soak::Fault() {
  static const char* const kFaults[] = {"none",      "jitter",     "loss",   "partition",
                                        "to-client", "reboot",     "narrow"};
  constexpr size_t kKinds = sizeof(kFaults) / sizeof(kFaults[0]);
  // The first round deals every kind once, in random order: the warm-up has
  // then been through every path the run takes. Later ones are drawn freely.
  if (first_round_.empty() && faults_.empty()) {
    for (size_t i = 0; i < kKinds; ++i) first_round_.push_back(kFaults[i]);
    std::shuffle(first_round_.begin(), first_round_.end(), random_);
  }
  if (!first_round_.empty()) {
    fault_ = first_round_.back();
    first_round_.pop_back();
  } else {
    fault_ = kFaults[random_() % kKinds];
  }
  ++faults_[fault_];
  const int64_t now = NowMs();
  // Partitions outlast the heartbeat budget; the others last a few seconds.
  const int64_t lasting = 2000 + static_cast<int64_t>(random_() % 6000);
  // 1.4 times 45 library seconds is about 12.6 s of real time against a budget of 9 s, so the
  // library has time to notice the loss and to try reconnecting before the heal.
  const int64_t partition = Library(kHeartbeatBudgetSeconds * 1.4).count();
  bool ok = true;
  if (fault_ == "jitter") {
    ok = net_.SetShape({100, 25, 0});
    fault_ends_ms_ = now + lasting;
  } else if (fault_ == "loss") {
    ok = net_.Drop(netfault::Direction::kBoth, 5);
    fault_ends_ms_ = now + lasting;
  } else if (fault_ == "partition") {
    ok = net_.Drop(netfault::Direction::kBoth, 100);
    fault_ends_ms_ = now + partition;
  } else if (fault_ == "to-client") {
    ok = net_.Drop(netfault::Direction::kToClient, 100);
    fault_ends_ms_ = now + partition;
  } else if (fault_ == "reboot") {
    std::string error;
    // The packets to the client are dropped before the kill, so that no FIN or RST of the dying
    // server reaches it. The drop remains until EndFault heals the network.
    ok = net_.Drop(netfault::Direction::kToClient, 100);
    server_.Kill();
    ok = ok && net_.RebootServerHost(&error) && StartServer();
    if (!ok) std::cerr << "soak: the server did not come back: " << error << "\n";
    fault_ends_ms_ = now + 1000;
  } else if (fault_ == "narrow") {
    ok = net_.SetShape({10, 0, 24000});
    fault_ends_ms_ = now + lasting;
  } else {
    // A quiet spell of 1 to 4 s. Since fault_ is "none", this time acts only through next_fault,
    // which Run derives from it.
    fault_ends_ms_ = now + lasting / 2;
  }
  if (!ok) std::cerr << "soak: fault " << fault_ << " could not be set\n";
  Trace(0, "fault " + fault_);
}

// Undoes every kind of fault without asking which one was active, and starts the server if it is
// not running. Run can therefore also call it after the loop, whatever state the loop was left in.
void Soak::EndFault() {
  Trace(0, "fault ends");
  net_.Heal();
  net_.SetShape({});
  if (!server_.running()) StartServer();
  fault_ = "none";
}

// Waits until no room has a message in flight, or until the time is up, and returns whether all
// were answered. OnAck wakes it after each answer.
bool Soak::Drain(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> hold(mu_);
  return cv_.wait_for(hold, wait, [&] {
    for (const Room& room : rooms_) {
      if (room.in_flight > 0) return false;
    }
    return true;
  });
}

// Compares each message's answers with the server's history and the partner's deliveries. The
// caller holds mu_, so it must not be locked here, and the server must still be running to answer
// "history".
int Soak::Verify() {
  // Lost: never answered, or acknowledged with 200 and not stored.
  // Duplicates: answered twice, delivered twice, or stored twice.
  uint64_t lost = 0;
  uint64_t unanswered = 0;
  uint64_t stored_twice = 0;
  uint64_t not_delivered = 0;
  std::map<int64_t, std::map<std::string, int>> stored;  // server room -> id -> count
  for (const Room& room : rooms_) {
    // Two rooms share a server room, so its history is fetched for the first of them and reused
    // for the second.
    if (stored.count(room.server_room) != 0) continue;
    std::string line = server_.Control("history " + std::to_string(room.server_room));
    if (line.rfind("ok ", 0) != 0) {
      std::cerr << "soak: history of room " << room.server_room << ": " << line << "\n";
      // Leaves an empty history, so the partner room does not ask again. Messages of this room
      // acknowledged with 200 then count as lost, and a failed query cannot pass the run.
      stored[room.server_room];
      continue;
    }
    Json::Value ids;
    std::istringstream in(line.substr(3));
    Json::CharReaderBuilder builder;
    std::string errors;
    Json::parseFromStream(builder, in, &ids, &errors);
    std::map<std::string, int>& counts = stored[room.server_room];
    for (const Json::Value& id : ids) ++counts[id.asString()];
  }
  for (const Room& room : rooms_) {
    const std::map<std::string, int>& counts = stored[room.server_room];
    // Flipping the lowest bit of the index gives the partner: room 1 has index 0 and partner index
    // 1, room 2 the reverse.
    const Room& other = rooms_[(room.id - 1) ^ 1];
    for (size_t seq = 0; seq < room.acks.size(); ++seq) {
      const std::string id = "r" + std::to_string(room.id) + "-" + std::to_string(seq);
      auto found = counts.find(id);
      const int copies = found == counts.end() ? 0 : found->second;
      if (copies > 1) ++stored_twice;
      if (room.acks[seq] == 0) {
        // The first 20 ids are printed, so that a large failure does not flood the output; the
        // counters still include the rest.
        if (++unanswered <= 20) std::cout << "unanswered_id " << id << "\n";
        ++lost;
      } else if (room.codes[seq] == 200 && copies == 0) {
        std::cout << "acknowledged_not_stored_id " << id << "\n";
        ++lost;
      }
      auto got = other.received.find(room.id);
      if (room.codes[seq] == 200 &&
          (got == other.received.end() || got->second.size() <= seq || got->second[seq] == 0)) {
        // Reported but not part of the verdict: the other member may have been offline when the
        // message was passed on.
        ++not_delivered;
      }
    }
  }
  std::cout << "stored_twice " << stored_twice << "\nunanswered " << unanswered
            << "\nlost " << lost << "\nnot_delivered_to_other_member " << not_delivered << "\n";
  const uint64_t duplicates =
      counters_.duplicate_acks + counters_.duplicate_deliveries + stored_twice;
  std::cout << "duplicates " << duplicates << "\n";
  return duplicates == 0 && lost == 0 ? 0 : 1;
}

int Soak::Run() {
  std::string missing = netfault::MissingPrerequisite();
  if (!missing.empty()) {
    std::cout << "soak skipped: " << missing << "\n";
    return 77;
  }
  netfault::RemoveStale();
  std::string error;
  if (!net_.Start(&error)) {
    std::cerr << "soak: " << error << "\n";
    return 1;
  }
  if (!StartServer()) {
    std::cerr << "soak: the server did not start\n";
    return 1;
  }
  port_ = server_.port();
  self_ = this;
  // Set before vel_chatroom_init and before this run enters any room, so that the library's timers
  // and Library() use the same scale.
  setenv("VEL_CHATROOM_TIME_SCALE", std::to_string(kTimeScale).c_str(), 1);
  // The baselines are taken with the network and the server already up but before the library is
  // initialised, so a difference at the end points to the time between.
  const int threads_before = Threads();
  const int fds_before = Descriptors();
  if (!net_.EnterClient()) {
    std::cerr << "soak: cannot enter the client namespace\n";
    return 1;
  }
  vel_chatroom_init();
  vel_chatroom_reg_enter_cb(nullptr, OnEnter, nullptr);
  vel_chatroom_reg_link_condition_cb(nullptr, OnLink, nullptr);
  vel_chatroom_reg_send_msg_arc_cb(nullptr, OnAck, nullptr);
  vel_chatroom_reg_receive_msg_cb(nullptr, OnReceive, nullptr);
  vel_chatroom_reg_exit_cb(nullptr, OnExit, nullptr);

  const int64_t start = NowMs();
  const int64_t end = start + static_cast<int64_t>(minutes_) * 60000;
  // Warm-up: the first round of faults (every kind once) and the relogins
  // after it, or a tenth of the run (at most 3 min) when that is longer; at
  // most half the run.
  int64_t warm = -1;
  // For 30 minutes the least is 180 s, which is both the tenth and the cap, and the most is 900 s;
  // for 10 minutes they are 60 s and 300 s.
  const int64_t warm_least = start + std::min<int64_t>(180000, (end - start) / 10);
  const int64_t warm_most = start + (end - start) / 2;
  long rss_warm = -1;
  long rss_peak = 0;
  int threads_peak = 0;
  int64_t next_fault = start + 5000;
  int64_t next_sample = start;
  while (NowMs() < end && stop_requested == 0) {
    EnterDue();
    SendDue();
    const int64_t now = NowMs();
    if (fault_ != "none" && now >= fault_ends_ms_) EndFault();
    // No fault begins in the last 30 s, so even a partition of about 12.6 s ends before the loop
    // does.
    if (fault_ == "none" && now >= next_fault && now < end - 30000) {
      // An empty first_round_ alone could also mean that no fault was dealt yet, hence the look at
      // faults_. This point is reached when the fault after the first round is due; 20 s more let
      // the relogins settle.
      if (warm < 0 && first_round_.empty() && !faults_.empty()) {
        warm = std::min(warm_most, std::max(warm_least, now + 20000));
      }
      Fault();
      next_fault = fault_ends_ms_ + 1000 + static_cast<int64_t>(random_() % 4000);
    }
    if (now >= next_sample) {
      long rss = ResidentKib();
      rss_peak = std::max(rss_peak, rss);
      threads_peak = std::max(threads_peak, Threads());
      // Taken once, at the first sample past the warm-up, or past half the run while the first
      // round is still unfinished. A run stopped earlier keeps -1, and the growth check below is
      // skipped.
      if (rss_warm < 0 && now >= (warm < 0 ? warm_most : warm)) rss_warm = rss;
      std::lock_guard<std::mutex> hold(mu_);
      std::cout << "sample t=" << (now - start) / 1000 << "s rss_kib " << rss << " heap_kib "
                << HeapInUseKib() << " threads "
                << Threads() << " fds " << Descriptors() << " sent " << counters_.sent
                << " ok " << counters_.acked_ok << " failed " << counters_.acked_failed
                << " fault " << fault_ << std::endl;
      next_sample = now + 10000;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EndFault();
  // Everything in flight gets its answer: resent twice, 15 s apart, at worst.
  const bool drained = Drain(Library(120));
  std::this_thread::sleep_for(Library(10));  // deliveries still on their way
  const long rss_final = ResidentKib();
  int rooms_down = 0;
  {
    std::lock_guard<std::mutex> hold(mu_);
    for (const Room& room : rooms_) rooms_down += room.up ? 0 : 1;
  }
  int exits_expected = 0;
  {
    std::lock_guard<std::mutex> hold(mu_);
    // Exits of rooms that were re-entered during the run are already in the count; with them the
    // wait below would end too early.
    exits_ = 0;
  }
  for (Room& room : rooms_) {
    vel_chatroom_exit(room.id);
    ++exits_expected;
  }
  {
    std::unique_lock<std::mutex> hold(mu_);
    cv_.wait_for(hold, std::chrono::seconds(20), [&] { return exits_ >= exits_expected; });
  }
  vel_chatroom_cleanup();
  net_.LeaveClient();
  // Threads ending after clean-up returned are given a moment to go.
  int threads_after = Threads();
  // Waits at most 50 times 100 ms, 5 s, and stops as soon as the count is back at its baseline.
  for (int i = 0; i < 50 && threads_after != threads_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    threads_after = Threads();
  }
  const int fds_after = Descriptors();

  std::lock_guard<std::mutex> hold(mu_);
  std::cout << "minutes " << minutes_ << "\nrooms " << rooms_.size() << "\ntime_scale "
            << kTimeScale << "\nsent " << counters_.sent << "\nacked_200 " << counters_.acked_ok
            << "\nacked_failure " << counters_.acked_failed << "\n";
  for (const auto& [code, n] : counters_.failure_codes) std::cout << "failure_code_" << code << " " << n << "\n";
  std::cout << "delivered_to_other_member " << counters_.delivered << "\nduplicate_acks "
            << counters_.duplicate_acks << "\nduplicate_deliveries "
            << counters_.duplicate_deliveries << "\nlink_losses_noticed "
            << counters_.losses_noticed << "\nrelogins " << counters_.relogins
            << "\nenters_given_up " << counters_.gave_up << "\nunanswered_when_left "
            << counters_.unanswered_at_exit << "\nrooms_stuck_not_logged_in_without_a_link_condition " << counters_.stuck
            << "\nrooms_not_logged_in_at_end " << rooms_down
            << "\ndrained " << (drained ? 1 : 0) << "\n";
  for (const auto& [name, n] : faults_) std::cout << "fault_" << name << " " << n << "\n";
  int verdict = Verify();
  std::cout << "rss_warm_kib " << rss_warm << "\nrss_final_kib " << rss_final
            << "\nrss_peak_kib " << rss_peak << "\nthreads_before " << threads_before
            << "\nthreads_peak " << threads_peak << "\nthreads_after " << threads_after
            << "\nfds_before " << fds_before << "\nfds_after " << fds_after << "\n";
  // Integer arithmetic for 1.2 times: a warm-up value of 50000 KiB allows up to 60000. The
  // comparison uses the final value, not the peak.
  if (rss_warm > 0 && rss_final > rss_warm * 12 / 10) {
    std::cout << "FAIL: resident memory grew past 1.2 x the warm-up's\n";
    verdict = 1;
  }
  if (threads_after != threads_before || fds_after != fds_before) {
    std::cout << "FAIL: threads or descriptors not given back\n";
    verdict = 1;
  }
  if (!drained) {
    std::cout << "FAIL: messages still unanswered at the end\n";
    verdict = 1;
  }
  std::cout << (verdict == 0 ? "PASS" : "FAIL") << std::endl;
  server_.Stop();
  net_.Stop();
  return verdict;
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a socket whose peer is gone, as after a killed server, would otherwise end the
  // process; with the signal ignored the write fails with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGINT, RequestStop);
  std::signal(SIGTERM, RequestStop);
  int minutes = 30;
  int rooms = 50;
  unsigned seed = static_cast<unsigned>(time(nullptr));
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--minutes") {
      minutes = std::atoi(argv[i + 1]);
    } else if (option == "--rooms") {
      rooms = std::atoi(argv[i + 1]);
    } else if (option == "--seed") {
      seed = static_cast<unsigned>(std::strtoul(argv[i + 1], nullptr, 10));
    } else {
      std::cerr << "usage: vel_netfault_soak [--minutes N] [--rooms N (even)] [--seed N]\n";
      return 2;
    }
  }
  if (minutes < 1 || rooms < 2 || rooms % 2 != 0) {
    std::cerr << "vel_netfault_soak: --minutes at least 1, --rooms even and at least 2\n";
    return 2;
  }
  // Printed first, since the default comes from the clock and a failed run could not otherwise be
  // started again with the same seed.
  std::cout << "seed " << seed << std::endl;
  Soak soak(minutes, rooms, seed);
  return soak.Run();
}
