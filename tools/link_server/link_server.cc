/*
 * Runs the main thread of a link server: it sets up keys, accounts, engine and workers, accepts
 * client sockets, and carries what the room engine produces to the threads that own the
 * recipients. Start must succeed before Run, which watches the signals, listener, control port and
 * stdin in one reactor and finishes with Shutdown. A link's id alone fixes its worker, through (id
 * - 1) % worker count, so workers_ must keep its size while links exist. Worker state is reached
 * through tasks on the worker's reactor: PostDeferred to queue work, RunSync where the main thread
 * needs the outcome before it goes on.
 */
#include "link_server/link_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "base/platform/platform.h"
#include "link_server/builtin_key.h"
#include "link_server/engine/engine_factory.h"
#include "link_server/net/sockets.h"
#include "link_server/worker.h"

namespace link_server {

// Whole milliseconds, the remainder cut off: 1,999 microseconds give 1.
int64_t NowMs() { return xbase::platform::UnixMicros() / 1000; }

// The deadlines kept here (the accept pause and the next cut) are set from and compared with this
// clock only, so a change of the system's wall clock moves neither.
int64_t MonotonicNowMs() { return xbase::platform::MonotonicMicros() / 1000; }

namespace {

// While out of descriptors with no reserve left, the listener rests this
// long between tries rather than spinning on a ready backlog.
constexpr int64_t kAcceptPauseMs = 100;

// The soft descriptor limit raised to the hard one; the limit in force.
uint64_t RaiseDescriptorLimit() {
  // If the limit cannot be read, 1024 is assumed. If it can be read but not raised, the soft limit
  // stays in force and is what gets returned, so the caller sizes itself by what it really has.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  // No limit at all is reported as UINT32_MAX, a finite number that the caller can still do
  // arithmetic on.
  return limit.rlim_cur == RLIM_INFINITY ? UINT32_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

// Holds one descriptor slot and nothing else; /dev/null is opened because it needs no other
// resource. Gives -1 when even this one slot cannot be had.
int OpenReserveDescriptor() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

// A descriptor of the main loop and what to do when it is ready.
class LinkServer::Watch : public Reactor::Watcher {
 public:
  // The callback is not told its descriptor, so it must capture what it needs. The object must
  // outlive its registration, since the reactor is handed a plain pointer to it.
  explicit Watch(std::function<void(uint32_t)> on_ready) : on_ready_(std::move(on_ready)) {}
  void OnReady(uint32_t events) override { on_ready_(events); }

 private:
  std::function<void(uint32_t)> on_ready_;
};

// One connection on the control port. It is owned by control_clients_, and a negative fd marks it
// as finished, to be swept out at the end of the reactor's turn.
struct LinkServer::ControlClient : public Reactor::Watcher {
  ControlClient(LinkServer* owner, int socket) : server(owner), fd(socket) {}
  void OnReady(uint32_t events) override { server->OnControlClient(this, events); }
  LinkServer* const server;
  int fd = -1;
  // Bytes received but not yet run as commands; after each read only an unfinished last line is
  // left here.
  std::string input;
  // Replies the socket has not taken yet.
  std::string output;
  // Mirrors whether EPOLLOUT is being watched, so that the reactor is called only when that
  // changes.
  bool watching_output = false;
};

// Only stores settings; Start does everything that can fail. faults_ is built from options_, which
// relies on options_ being declared before it in the class.
LinkServer::LinkServer(const ServerOptions& options)
    : options_(options), faults_(options_.faults), main_("main") {}

// Also runs after a Start that failed part way, hence the tests on each descriptor. After a full
// Run the workers have already been told to quit and been joined, so both calls must bear being
// repeated.
LinkServer::~LinkServer() {
  // The metrics page reads the workers: it ends first.
  metrics_.reset();
  // All workers are told to quit before any is joined, so they wind down side by side, and none is
  // destroyed until every thread has ended.
  for (auto& worker : workers_) worker->reactor().Quit();
  for (auto& worker : workers_) worker->reactor().Join();
  workers_.clear();
  for (auto& client : control_clients_) {
    if (client->fd >= 0) close(client->fd);
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  if (control_fd_ >= 0) close(control_fd_);
  if (reserve_fd_ >= 0) close(reserve_fd_);
}

void LinkServer::Note(const std::string& text) const {
  if (!options_.quiet) std::fprintf(stderr, "vel_link_server: %s\n", text.c_str());
}

// Take refuses a line once the rate is used up and counts it; the next line let through reports
// that count, so a reader can tell that lines are missing.
void LinkServer::NoteLink(const std::string& text) {
  if (options_.quiet) return;
  uint64_t held_back = 0;
  if (!link_notes_.Take(MonotonicNowMs(), &held_back)) return;
  if (held_back == 0) {
    Note(text);
  } else {
    Note(text + " (" + std::to_string(held_back) + " such lines left out before it)");
  }
}

void LinkServer::LogLimit(LimitKind kind, uint64_t link, const std::string& detail) {
  Json::Value details(Json::objectValue);
  details["limit"] = LimitName(kind);
  details["detail"] = detail;
  log_.Event(link, "limit", details);
}

// Without an accounts file every login passes. With one, the account must be listed and the token
// must match exactly, so a file holding only comments refuses everybody.
bool LinkServer::AccountAllowed(const std::string& account, const std::string& token) const {
  if (!accounts_loaded_) return true;
  auto it = accounts_.find(account);
  return it != accounts_.end() && it->second == token;
}

// The first failure returns false and leaves what was already opened to the destructor. The order
// matters: the listener and workers exist before the engine starts, because its callbacks index
// workers_, and the metrics page comes last because it reads the workers.
bool LinkServer::Start(std::string* error) {
  // (name, PEM text) of every key, the primary one first.
  std::vector<std::pair<std::string, std::string>> pems;
  if (options_.key_file.empty()) {
    // A text without a PEM private key marker counts as no key, which gives a message naming the
    // option to use instead of a parsing error.
    if (std::string(kBuiltinKeyPem).find("PRIVATE KEY") == std::string::npos) {
      *error = "no built-in key in this build; give --key PEM";
      return false;
    }
    pems.emplace_back("built-in key", kBuiltinKeyPem);
  }
  // keys_ keeps this order: the built-in key or the --key file first, then the extra files as
  // given.
  std::vector<std::string> files;
  if (!options_.key_file.empty()) files.push_back(options_.key_file);
  files.insert(files.end(), options_.extra_key_files.begin(), options_.extra_key_files.end());
  for (const std::string& file : files) {
    std::string pem;
    if (!ReadFile(file, &pem)) {
      *error = "cannot read key file " + file;
      return false;
    }
    pems.emplace_back(file, pem);
  }
  for (const auto& pem : pems) {
    auto key = std::make_unique<ServerKey>();
    std::string why;
    // One bad key stops the start; the message is prefixed with the key's source so that the right
    // file can be found.
    if (!key->LoadPem(pem.second, &why)) {
      *error = pem.first + ": " + why;
      return false;
    }
    keys_.push_back(std::move(key));
  }

  if (!options_.accounts_file.empty()) {
    std::string text;
    if (!ReadFile(options_.accounts_file, &text)) {
      *error = "cannot read accounts file " + options_.accounts_file;
      return false;
    }
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
      // Counts skipped lines too, so the number in an error message matches the line in the file.
      ++number;
      std::istringstream words(line);
      std::string account, token, extra;
      // Blank lines and lines whose first word begins with # are skipped; leading spaces do not
      // matter.
      if (!(words >> account) || account[0] == '#') continue;
      words >> token;
      if (words >> extra) {
        *error = options_.accounts_file + ":" + std::to_string(number) +
                 ": expected \"ACCOUNT TOKEN\"";
        return false;
      }
      // When an account is listed twice, the later line wins.
      accounts_[account] = token;
    }
    accounts_loaded_ = true;
  }

  engine_ = MakeRoomEngine(options_, error);
  if (!engine_) return false;
  // Set before the engine starts, so that its first event already has somewhere to go. node_ is
  // read here too, since the callbacks compare each link's node with it.
  engine_->SetListener(this);
  node_ = engine_->node();

  if (!options_.log_file.empty() && !log_.Open(options_.log_file, error)) return false;

  listen_fd_ = Listen(options_.host, options_.port, &port_, error);
  if (listen_fd_ < 0) return false;
  if (options_.control_port >= 0) {
    uint16_t bound = 0;
    // Bound to loopback only, whatever host the client listener uses. The port reported back is
    // the one kept.
    control_fd_ = Listen("127.0.0.1", static_cast<uint16_t>(options_.control_port), &bound, error);
    if (control_fd_ < 0) return false;
    control_port_ = bound;
  }
  if (!main_.Open(error)) return false;

  const uint64_t descriptors = RaiseDescriptorLimit();
  if (options_.limits.max_links != 0) {
    max_links_ = options_.limits.max_links;
  } else {
    // Large limits keep a fixed headroom for descriptors that are not links; small ones give half
    // to links. The two forms meet without a jump: when descriptors is exactly twice the headroom,
    // half of it is the headroom itself.
    max_links_ = static_cast<uint32_t>(std::min<uint64_t>(
        UINT32_MAX, descriptors > 2 * kDescriptorHeadroom ? descriptors - kDescriptorHeadroom
                                                          : descriptors / 2));
  }
  addresses_ = std::make_unique<AddressTable>(max_links_, options_.limits.max_links_per_address,
                                              options_.limits.bad_logins_per_minute,
                                              options_.limits.limit_loopback);
  // Taken while descriptors are still plentiful, since ShedOneLink needs it once they have run
  // out.
  reserve_fd_ = OpenReserveDescriptor();

  const uint32_t threads = options_.threads != 0 ? options_.threads : UsableCpus();
  thread_count_ = threads;
  // Every worker is opened and stored before the first thread starts, so running threads see
  // workers_ complete and can read it without a lock.
  for (uint32_t i = 0; i < threads; ++i) {
    auto worker = std::make_unique<Worker>(this, i);
    if (!worker->Open(error)) return false;
    workers_.push_back(std::move(worker));
  }
  for (auto& worker : workers_) worker->reactor().Start();
  // The log is open: an engine that cannot reach its store yet says so there.
  if (!engine_->Start(error)) return false;
  if (options_.metrics_port >= 0 && !StartMetrics(error)) return false;

  if (options_.control_stdin) {
    stdin_open_ = true;
    // Stdin shares the main loop, so a read with nothing waiting must return at once instead of
    // stalling accepts and signals.
    SetNonBlocking(STDIN_FILENO);
  }
  return true;
}

Worker* LinkServer::WorkerOf(uint64_t link) const {
  // Ids start at 1, hence the minus one. With 4 workers, links 1 to 4 go to workers 0 to 3 and
  // link 5 goes back to worker 0.
  return workers_[(link - 1) % workers_.size()].get();
}

int LinkServer::Run(ops::ServerSignals* signals) {
  auto watch = [this](int fd, std::function<void(uint32_t)> on_ready) {
    // Stored through unique_ptr so that the address given to the reactor stays valid when the
    // vector grows.
    watches_.push_back(std::make_unique<Watch>(std::move(on_ready)));
    return main_.Watch(fd, EPOLLIN, watches_.back().get());
  };
  watch(signals->fd(), [this, signals](uint32_t) {
    // Takes signals until 0 says none is left, since one wake-up may stand for several.
    for (int signal; (signal = signals->Take()) != 0;) OnSignal(signal);
  });
  watch(listen_fd_, [this](uint32_t) { Accept(); });
  // Must directly follow the listener's watch call, while its watcher is still the last in the
  // list. It is kept so that accepting can be paused and resumed.
  listen_watch_ = watches_.back().get();
  if (control_fd_ >= 0) watch(control_fd_, [this](uint32_t) { AcceptControl(); });
  if (stdin_open_ && !watch(STDIN_FILENO, [this](uint32_t) { ReadStdin(); })) {
    // Not a pipe, socket or terminal (a file, /dev/null): it is all there.
    while (stdin_open_) ReadStdin();
  }
  Reactor::Hooks hooks;
  // Asked for a wait time so that the loop wakes for a pause or a cut that falls due even when no
  // descriptor is ready.
  hooks.timeout_ms = [this] { return TimeoutMs(); };
  hooks.turn_end = [this] {
    const int64_t now = MonotonicNowMs();
    if (accept_paused_until_ms_ != 0 && now >= accept_paused_until_ms_ && listen_fd_ >= 0) {
      accept_paused_until_ms_ = 0;
      main_.Rewatch(listen_fd_, EPOLLIN, listen_watch_);
    }
    // Called on every turn, so a cut fault switched on by a control command is picked up at the
    // end of that same turn.
    CutDueLink(now);
    // Finished clients are freed here and not in OnControlClient, which is still running inside
    // the client object when it marks it.
    control_clients_.erase(
        std::remove_if(control_clients_.begin(), control_clients_.end(),
                       [](const std::unique_ptr<ControlClient>& c) { return c->fd < 0; }),
        control_clients_.end());
  };
  main_.set_hooks(hooks);
  main_.Run();
  Shutdown();
  return 0;
}

void LinkServer::Shutdown() {
  // Stop accepting first: a client that reconnects now is refused at once
  // and moves on to its next link server.
  if (listen_fd_ >= 0) {
    // Unwatched before the close, while the number still refers to the listener. Setting it to -1
    // then keeps the destructor from closing a number that may have been reused.
    main_.Unwatch(listen_fd_);
    close(listen_fd_);
    listen_fd_ = -1;
  }
  // Clean exit: every link is closed (and logged) on its own thread, then
  // the threads end, then what the engine holds is made durable.
  for (auto& worker : workers_) {
    Worker* w = worker.get();
    // Waits for each worker in turn, and must come before Quit, as a stopped reactor would not run
    // the task. The engine is flushed only after the joins, when no worker can add to it.
    w->reactor().RunSync([w] { w->CloseAll("shutdown"); });
  }
  for (auto& worker : workers_) worker->reactor().Quit();
  for (auto& worker : workers_) worker->reactor().Join();
  engine_->Flush();
}

int LinkServer::TimeoutMs() {
  // The earlier of two deadlines, where 0 means not set. With a cut due at 5000, a pause ending at
  // 4200 and the clock at 4150, the answer is 50. A deadline already past gives 0, which keeps it
  // apart from the -1 used for nothing due.
  int64_t due = next_cut_ms_;
  if (accept_paused_until_ms_ != 0 && (due == 0 || accept_paused_until_ms_ < due)) {
    due = accept_paused_until_ms_;
  }
  if (due == 0) return -1;
  return static_cast<int>(std::max<int64_t>(0, due - MonotonicNowMs()));
}

void LinkServer::PauseAccepting(int64_t now_ms) {
  // A pause already running keeps its end; further failures do not push it back.
  if (accept_paused_until_ms_ != 0) return;
  accept_paused_until_ms_ = now_ms + kAcceptPauseMs;
  // Watched for nothing: the backlog waits in the kernel meanwhile.
  main_.Rewatch(listen_fd_, 0, listen_watch_);
}

// The error comes in by value because the calls below overwrite errno, and the original cause is
// what the notes report.
void LinkServer::ShedOneLink(int error) {
  const int64_t now = MonotonicNowMs();
  // The reserve may have been lost in an earlier round, so it is first sought again.
  if (reserve_fd_ < 0) reserve_fd_ = OpenReserveDescriptor();
  if (reserve_fd_ < 0) {
    NoteLimit(LimitKind::kDescriptors, 0, [&] {
      return std::string("accept: ") + std::strerror(error) +
             "; no reserve descriptor, accepting paused";
    });
    PauseAccepting(now);
    return;
  }
  // The order is what makes this work: giving up the reserve frees one slot, accept4 uses it to
  // take a pending link, and closing that link frees the slot for a new reserve.
  close(reserve_fd_);
  reserve_fd_ = -1;
  sockaddr_in peer{};
  socklen_t len = sizeof(peer);
  const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) {
    close(fd);
    NoteLimit(LimitKind::kDescriptors, 0, [&] {
      return "link from " + AddressText(ntohl(peer.sin_addr.s_addr)) + " refused: " +
             std::strerror(error) + " (" + std::to_string(addresses_->open()) + " links open)";
    });
  }
  reserve_fd_ = OpenReserveDescriptor();
  // Nothing to take, or the reserve is gone to someone else: rest a while.
  if (fd < 0 || reserve_fd_ < 0) PauseAccepting(now);
}

void LinkServer::Accept() {
  // Empties the backlog in one turn. A link refused by the address table does not end the loop,
  // but running out of descriptors does, after one link has been shed.
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len,
                     SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        ShedOneLink(errno);
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        Note(std::string("accept: ") + std::strerror(errno));
      }
      return;
    }
    const uint32_t address = ntohl(peer.sin_addr.s_addr);
    uint32_t open_from = 0;
    // Judged before an id is given out, so refused links use up no ids and do not disturb the even
    // dealing to workers.
    const AddressTable::Verdict verdict =
        addresses_->Admit(address, MonotonicNowMs(), &open_from);
    if (verdict != AddressTable::Verdict::kAdmit) {
      close(fd);
      RefuseAtAccept(verdict, address, open_from);
      continue;
    }
    int one = 1;
    // Turns off Nagle's algorithm, so small packets go out without waiting for earlier ones to be
    // acknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const uint64_t id = next_link_id_++;
    links_accepted_.Add();
    Worker* worker = WorkerOf(id);
    // Built only for someone to read: a flood of links pays for none of it.
    if (log_.is_open() || !options_.quiet) {
      const std::string from = AddressText(address) + ":" + std::to_string(ntohs(peer.sin_port));
      Json::Value details(Json::objectValue);
      details["peer"] = from;
      details["thread"] = worker->index();
      // Logged before the link is handed over, so that its "open" entry comes ahead of what its
      // worker logs about it.
      log_.Event(id, "open", details);
      NoteLink("link " + std::to_string(id) + " from " + from);
    }
    // Woken once for all the links of this turn.
    worker->reactor().PostDeferred(
        [worker, fd, id, address] { worker->Adopt(fd, id, address); });
  }
}

void LinkServer::RefuseAtAccept(AddressTable::Verdict verdict, uint32_t address,
                                uint32_t open_from) {
  // Called only inside the detail callbacks, so the address text is built only when NoteLimit has
  // a line to write.
  auto from = [address] { return "link from " + AddressText(address) + " refused: "; };
  switch (verdict) {
    case AddressTable::Verdict::kMaxLinks:
      NoteLimit(LimitKind::kMaxLinks, 0, [&] {
        return from() + std::to_string(max_links_) + " links open in all";
      });
      break;
    case AddressTable::Verdict::kMaxLinksPerAddress:
      NoteLimit(LimitKind::kMaxLinksPerAddress, 0, [&] {
        return from() + std::to_string(open_from) + " links open from it";
      });
      break;
    case AddressTable::Verdict::kBadLogins:
      NoteLimit(LimitKind::kBadLoginsRefused, 0, [&] {
        return from() + "more than " + std::to_string(options_.limits.bad_logins_per_minute) +
               " refused logins a minute from it";
      });
      break;
    case AddressTable::Verdict::kAdmit:
      break;
  }
}

void LinkServer::AcceptControl() {
  for (;;) {
    int fd = accept4(control_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    control_clients_.push_back(std::make_unique<ControlClient>(this, fd));
    if (!main_.Watch(fd, EPOLLIN, control_clients_.back().get())) {
      close(fd);
      // The descriptor is closed already; the mark lets the sweep at the turn's end drop the
      // entry.
      control_clients_.back()->fd = -1;
    }
  }
}

void LinkServer::ReadStdin() {
  char chunk[4096];
  // One chunk per call. Text after the last newline waits in stdin_input_ for the next read.
  ssize_t n = read(STDIN_FILENO, chunk, sizeof(chunk));
  if (n > 0) {
    stdin_input_.append(chunk, static_cast<size_t>(n));
    size_t eol;
    while ((eol = stdin_input_.find('\n')) != std::string::npos) {
      std::string reply = Control(stdin_input_.substr(0, eol));
      Reactor::FlushWakes();  // what the command queued goes out before the reply
      stdin_input_.erase(0, eol + 1);
      std::fputs(reply.c_str(), stdout);
      std::fflush(stdout);
    }
  } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
    // The controlling process went away: nothing can steer us any more.
    if (stdin_open_) main_.Unwatch(STDIN_FILENO);
    // Also ends the loop in Run that reads a plain file to its end.
    stdin_open_ = false;
    main_.Quit();
  }
}

void LinkServer::OnControlClient(ControlClient* client, uint32_t events) {
  // The client may have been closed earlier in this turn while an event for it was still to come.
  if (client->fd < 0) return;
  bool gone = false;
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
    char chunk[4096];
    // Hang-ups and errors are read as well, because recv then tells the cause: 0 for an orderly
    // end, an error otherwise.
    ssize_t n = recv(client->fd, chunk, sizeof(chunk), 0);
    if (n > 0) {
      client->input.append(chunk, static_cast<size_t>(n));
      size_t eol;
      // Runs whole lines only. If "sta" and then "tus\nqu" arrive, the second read runs "status"
      // and keeps "qu".
      while ((eol = client->input.find('\n')) != std::string::npos) {
        client->output += Control(client->input.substr(0, eol));
        // Sends the wake-ups for work the command deferred to the workers; without it they would
        // wait while further lines are run.
        Reactor::FlushWakes();
        client->input.erase(0, eol + 1);
      }
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      gone = true;
    }
  }
  bool blocked = false;
  // Also reached when only EPOLLOUT fired, which is how a reply too large for the socket buffer
  // goes out in pieces.
  if (!gone && !WriteSome(client->fd, &client->output, &blocked)) gone = true;
  if (gone) {
    main_.Unwatch(client->fd);
    close(client->fd);
    client->fd = -1;  // dropped at the turn's end
    return;
  }
  // EPOLLOUT is watched only while output is stuck; a socket with room is nearly always writable
  // and would wake the loop on every turn.
  if (blocked != client->watching_output) {
    client->watching_output = blocked;
    main_.Rewatch(client->fd, EPOLLIN | (blocked ? EPOLLOUT : 0u), client);
  }
}

void LinkServer::ScheduleCut(int64_t now_ms) {
  // Read once, so that the test and the draw use the same value even if the setting changes in
  // between.
  const uint32_t mean = faults_.cut_links_ms;
  if (mean == 0) {
    next_cut_ms_ = 0;
    return;
  }
  // Uniform over twice the mean: moments nobody can predict, a rate one can.
  next_cut_ms_ = now_ms + 1 + faults_.Uniform(2 * mean);
}

void LinkServer::CutDueLink(int64_t now_ms) {
  if (faults_.cut_links_ms == 0) {
    next_cut_ms_ = 0;
    return;
  }
  // On the first turn with the fault on, this only draws a moment; that moment lies ahead, so the
  // next test returns.
  if (next_cut_ms_ == 0) ScheduleCut(now_ms);
  if (now_ms < next_cut_ms_) return;
  // The next moment is drawn before looking for links. Otherwise a server with no logged-in link
  // would keep an overdue moment, and the loop would spin on a timeout of 0.
  ScheduleCut(now_ms);
  std::vector<uint64_t> candidates;
  for (auto& worker : workers_) {
    Worker* w = worker.get();
    // RunSync waits for each worker before asking the next, so the tasks can fill the local vector
    // by reference without a lock.
    w->reactor().RunSync([w, &candidates] {
      std::vector<uint64_t> links = w->LoggedInLinks();
      candidates.insert(candidates.end(), links.begin(), links.end());
    });
  }
  if (candidates.empty()) return;
  const uint64_t id = candidates[faults_.UniformIndex(candidates.size())];
  Worker* w = WorkerOf(id);
  bool cut = false;
  w->reactor().RunSync([w, id, &cut] { cut = w->CutLink(id); });
  // The link may have closed between the listing and the cut, so only a cut the worker confirms is
  // counted.
  if (cut) ++links_cut_;
}

void LinkServer::OnMessage(int64_t room_id, const MessagePtr& message,
                           const std::vector<LinkRef>& recipients) {
  // The recipients, by worker. Called under the room's lock: only queuing.
  thread_local std::vector<std::vector<uint64_t>> by_worker;
  // Kept per thread so that the lists are not set up anew for each message; after a thread's first
  // call the size already fits.
  by_worker.resize(workers_.size());
  for (const LinkRef& link : recipients) {
    if (link.node != node_) continue;  // another node's link: its node delivers
    // The same rule as WorkerOf. With 3 workers, links 2, 5 and 7 go to workers 1, 1 and 0, so
    // worker 1 gets a single task for two links.
    by_worker[(link.link - 1) % workers_.size()].push_back(link.link);
  }
  for (size_t i = 0; i < by_worker.size(); ++i) {
    // Workers with no recipient are not woken.
    if (by_worker[i].empty()) continue;
    Worker* w = workers_[i].get();
    w->reactor().PostDeferred(
        [w, room_id, message, links = std::move(by_worker[i])] {
          w->Deliver(room_id, message, links);
        });
    // A vector that was moved from is valid but has no promised content, so it is emptied before
    // the next message reuses it.
    by_worker[i].clear();
  }
}

void LinkServer::OnKick(int64_t room_id, const LinkRef& link, const std::string& account,
                        uint32_t reason) {
  // Goes the same way as kicks asked for by workers, so the check on the node is made in one
  // place.
  PostKick(link, room_id, account, reason);
}

void LinkServer::OnDropLink(const LinkRef& link, const char* why) {
  if (!link || link.node != node_) return;
  Worker* w = WorkerOf(link.link);
  // The pointer is captured, not the text, so `why` must stay valid until the worker runs the
  // task, as a string literal does.
  w->reactor().PostDeferred([w, id = link.link, why] { w->CloseLink(id, why); });
}

void LinkServer::OnEngineOutage(bool down, const std::string& text) {
  std::fprintf(stderr, "vel_link_server: %s\n", text.c_str());
  Json::Value details(Json::objectValue);
  details["text"] = text;
  // Logged under link 0, an id no client link gets because numbering starts at 1.
  log_.Event(0, down ? "engine-down" : "engine-up", details);
}

void LinkServer::OnEngineNote(const std::string& text) {
  std::fprintf(stderr, "vel_link_server: %s\n", text.c_str());
  Json::Value details(Json::objectValue);
  details["text"] = text;
  log_.Event(0, "engine-note", details);
}

void LinkServer::PostKick(const LinkRef& link, int64_t room, const std::string& account,
                          uint32_t reason) {
  // An empty reference or a link of another node is ignored: its number means nothing here and
  // could match one of this server's own links.
  if (!link || link.node != node_) return;
  // Kick runs later on the worker's thread, so the account is copied into the task and the
  // caller's string may go away.
  Worker* w = WorkerOf(link.link);
  w->reactor().PostDeferred(
      [w, id = link.link, room, account, reason] { w->Kick(id, room, account, reason); });
}

}  // namespace link_server
