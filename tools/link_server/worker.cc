/*
 * Runs the event loop side of one link thread. Bytes from a socket pass through ReadConnection()
 * and Receive() into the link's input, where CutFrames() takes over; bytes to send pass through
 * QueueBytes() into its output, which Flush() writes, usually from TurnEnd(). The reactor's hooks
 * call TurnEnd() and TimeoutMs(), which also drive held-back answers and login deadlines.
 * CloseLink() only marks a link dead and TurnEnd() frees it later, so a Connection pointer
 * outlives the close within a turn, and code that may have closed a link checks `dead` before
 * going on.
 */
#include "link_server/worker.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "link_server/link_server.h"
#include "link_server/net/sockets.h"

namespace link_server {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Bytes one link may read in one turn before the others get theirs.
constexpr size_t kReadBudget = 4 * kReadChunk;
// Output past this is written at once rather than at the turn's end, so a
// burst (a flood) drains while it is produced.
constexpr size_t kEarlyWriteBytes = 256 * 1024;

// This worker's part of a server-wide count, rounded up.
size_t Share(uint32_t total, uint32_t workers) {
  // Rounding up keeps a small total from becoming 0, which would mean no limit: 10 over 4 workers
  // gives (10 + 3) / 4 = 3 each. The shares may therefore add up to more than the total.
  if (total == 0 || workers == 0) return 0;
  return (static_cast<size_t>(total) + workers - 1) / workers;
}

}  // namespace

LinkWatcher::~LinkWatcher() = default;

Connection::~Connection() = default;

void LinkWatcher::OnReady(uint32_t events) { link_->worker->OnConnectionReady(link_, events); }

Worker::Worker(LinkServer* server, uint32_t index)
    : server_(server), index_(index), reactor_("vel-link-" + std::to_string(index)),
      pending_share_(Share(server->options().limits.max_pending, server->thread_count())) {}

Worker::~Worker() {
  // The loop thread has to be finished before connections_ is walked here. Links closed earlier
  // carry fd -1 and are skipped.
  reactor_.Quit();
  reactor_.Join();
  for (auto& entry : connections_) {
    if (entry.second->fd >= 0) close(entry.second->fd);
  }
}

bool Worker::Open(std::string* error) {
  if (!reactor_.Open(error)) return false;
  Reactor::Hooks hooks;
  hooks.turn_end = [this] { TurnEnd(); };
  hooks.timeout_ms = [this] { return TimeoutMs(); };
  reactor_.set_hooks(hooks);
  return true;
}

LinkRef Worker::Ref(const Connection* c) const {
  LinkRef ref;
  ref.node = server_->node();
  ref.link = c->id;
  return ref;
}

Connection* Worker::Find(uint64_t id) {
  // A dead link counts as gone, although it stays in the map until the turn's end.
  auto it = connections_.find(id);
  return it == connections_.end() || it->second->dead ? nullptr : it->second.get();
}

void Worker::Adopt(int fd, uint64_t id, uint32_t address) {
  auto owned = std::make_unique<Connection>(this, id, fd, address);
  Connection* c = owned.get();
  c->close_at = server_->faults().close_after;
  // Nothing is counted or listed yet, so a failure gives back just the descriptor and the
  // address's slot.
  if (!reactor_.Watch(fd, EPOLLIN, &c->watcher)) {
    close(fd);
    server_->addresses().Release(address);
    return;
  }
  ++link_count_;
  connections_[id] = std::move(owned);
  // The oldest link still without a login makes room: an honest client
  // logs in within milliseconds, one that never does is the likely holder.
  if (pending_share_ != 0 && pending_.size() >= pending_share_) {
    // Closing takes the oldest link off pending_ through LeavePending(): with a share of 3 and 3
    // waiting, 2 remain and the new link makes 3 again.
    CloseForLimit(pending_.front(), LimitKind::kMaxPending, [this] {
      return std::to_string(pending_.size()) + " links of thread " + std::to_string(index_) +
             " not logged in";
    });
  }
  c->pending = true;
  // With a login timeout of 0 this deadline is already past, but ClosePendingPastTime() and
  // TimeoutMs() both ignore deadlines then.
  c->pending_until_ms = MonotonicNowMs() + server_->options().limits.login_timeout_ms;
  // List iterators stay valid while other links come and go, so LeavePending() can erase this
  // entry without a search.
  c->pending_at = pending_.insert(pending_.end(), c);
  pending_count_.store(pending_.size(), std::memory_order_relaxed);
}

void Worker::LeavePending(Connection* c) {
  // The flag guards the stored iterator: a second call, say at the close of a link that already
  // left the list, must not erase it again.
  if (!c->pending) return;
  c->pending = false;
  pending_.erase(c->pending_at);
  pending_count_.store(pending_.size(), std::memory_order_relaxed);
}

void Worker::ClosePendingPastTime(int64_t now_ms) {
  if (server_->options().limits.login_timeout_ms == 0) return;
  // One time limit for all: the list is in deadline order.
  while (!pending_.empty() && pending_.front()->pending_until_ms <= now_ms) {
    // The close removes this link from the front of the list, which is what moves the loop on.
    Connection* c = pending_.front();
    CloseForLimit(c, LimitKind::kLoginTimeout, [this] {
      return "no login within " + std::to_string(server_->options().limits.login_timeout_ms) +
             " ms";
    });
  }
}

size_t Worker::InputLimit(const Connection* c) const {
  const size_t limit = server_->options().limits.max_input_bytes;
  // With the default limit of 4,194,308 bytes, a link gets 65,536 before its login and the full
  // limit after it.
  return c->pending ? std::min<size_t>(limit, kPendingInputBytes) : limit;
}

bool Worker::Receive(uint64_t id, const char* data, size_t size) {
  Connection* c = Find(id);
  if (c == nullptr) return false;
  const size_t at = c->input.size();
  c->input.append(data, size);
  // Only the new bytes are decrypted. Input may still hold an unfinished frame from earlier reads,
  // and running the cipher over it again would garble it and put the keystream out of step.
  if (c->keyed) c->decryptor.Apply(&c->input[at], size);
  CutFrames(c);
  return !c->dead;
}

void Worker::OnConnectionReady(Connection* c, uint32_t events) {
  if (c->dead) return;
  // Hang-ups and errors go through the read path too, so that recv() delivers any last bytes and
  // then the reason for the close.
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) ReadConnection(c);
  if (!c->dead && (events & EPOLLOUT)) Flush(c);
}

void Worker::ReadConnection(Connection* c) {
  const uint64_t id = c->id;
  char chunk[kReadChunk];
  size_t budget = kReadBudget;
  for (;;) {
    ssize_t n = recv(c->fd, chunk, sizeof(chunk), 0);
    if (n > 0) {
      if (!Receive(id, chunk, static_cast<size_t>(n))) return;  // a frame closed the link
      // A short read took all there was; past the budget the next turn
      // reads on (the descriptor stays ready).
      if (static_cast<size_t>(n) < sizeof(chunk) || budget <= static_cast<size_t>(n)) return;
      // With full chunks the budget goes 256, 192, 128, 64 KiB and the fourth read ends the turn.
      budget -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    CloseLink(id, n == 0 ? "peer closed" : std::strerror(errno));
    return;
  }
}

void Worker::QueueBytes(Connection* c, std::string bytes, bool delayed) {
  if (c->dead) return;
  LiveFaults& faults = server_->faults();
  const uint32_t delay = faults.delay_ms;
  const uint32_t jitter = faults.jitter_ms;
  if (delayed && (delay != 0 || jitter != 0)) {
    // With a delay of 100 ms and a jitter of 50, an answer falls due 100 to 150 ms from now, or
    // later if the one ahead of it does.
    int64_t due = MonotonicNowMs() + delay;
    if (jitter != 0) due += faults.Uniform(jitter);
    // Never before the answer queued ahead of it: a link keeps its order.
    if (!c->delayed.empty()) due = std::max(due, c->delayed.back().due_ms);
    // Held bytes are still unencrypted; SendDueDelayed() passes them back here with `delayed`
    // false, and they are encrypted then.
    c->delayed.push_back({due, std::move(bytes)});
    delaying_.insert(c);
    return;
  }
  // Encrypt at the moment the bytes join the stream: the keystream follows
  // the order of the bytes on the wire.
  if (c->keyed) c->encryptor.Apply(&bytes[0], bytes.size());
  AppendOutput(c, bytes);
}

void Worker::AppendOutput(Connection* c, const std::string& bytes) {
  if (c->dead) return;
  c->output += bytes;
  stats_.output_bytes.Add(static_cast<int64_t>(bytes.size()));
  if (c->watching_output) {
    // The socket is full; writability brings the next write.
    if (c->output.size() > server_->options().limits.max_output_bytes) CutAtOutputCap(c);
    return;
  }
  if (c->output.size() >= kEarlyWriteBytes) {
    Flush(c);
    return;
  }
  // The flag keeps a link in queued_ once, however many frames the turn produces for it.
  if (!c->queued) {
    c->queued = true;
    queued_.push_back(c);
  }
}

void Worker::Flush(Connection* c) {
  if (c->dead || c->output.empty()) return;
  bool blocked = false;
  const size_t before = c->output.size();
  const bool written = WriteSome(c->fd, &c->output, &blocked);
  // The difference is negative by what was written: 1,000 bytes before and 400 left adds -600.
  stats_.output_bytes.Add(static_cast<int64_t>(c->output.size()) - static_cast<int64_t>(before));
  if (!written) {
    CloseLink(c->id, std::strerror(errno));
    return;
  }
  if (c->output.size() > server_->options().limits.max_output_bytes) {
    CutAtOutputCap(c);
    return;
  }
  // All written: the capacity (a login answer, a burst) goes back.
  if (c->output.empty()) std::string().swap(c->output);
  // EPOLLOUT is watched only while the socket is full; an idle writable socket would otherwise
  // wake the loop again and again.
  if (blocked != c->watching_output) {
    c->watching_output = blocked;
    reactor_.Rewatch(c->fd, EPOLLIN | (blocked ? EPOLLOUT : 0u), &c->watcher);
  }
}

void Worker::TurnEnd() {
  // Due answers come first, so that what they add to queued_ is written in this same turn.
  if (!delaying_.empty() || !pending_.empty()) {
    const int64_t now = MonotonicNowMs();
    if (!delaying_.empty()) SendDueDelayed(now);
    ClosePendingPastTime(now);
  }
  // One write per link per turn, whatever the turn queued for it.
  for (size_t i = 0; i < queued_.size(); ++i) {
    Connection* c = queued_[i];
    c->queued = false;
    if (!c->watching_output) Flush(c);
  }
  queued_.clear();
  if (!reap_) return;
  // Dead links are freed only now, after queued_ is cleared, because it may still have pointed to
  // them. CloseLink() already took them out of delaying_ and pending_.
  reap_ = false;
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->second->dead) {
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

int Worker::TimeoutMs() {
  if (!queued_.empty()) return 0;
  int64_t timeout = -1;
  if (delaying_.empty() && pending_.empty()) return -1;
  const int64_t now = MonotonicNowMs();
  if (!pending_.empty() && server_->options().limits.login_timeout_ms != 0) {
    timeout = std::max<int64_t>(0, pending_.front()->pending_until_ms - now);
  }
  for (Connection* c : delaying_) {
    for (const auto* queue : {&c->delayed, &c->held_acks}) {
      if (queue->empty()) continue;
      int64_t wait = std::max<int64_t>(0, queue->front().due_ms - now);
      // The nearest deadline wins: a login due in 900 ms and an answer due in 120 give 120. If
      // nothing has a deadline, the result stays -1.
      if (timeout < 0 || wait < timeout) timeout = wait;
    }
  }
  return static_cast<int>(timeout);
}

void Worker::SendDueDelayed(int64_t now_ms) {
  // Works on a copy, because both this loop and a close inside QueueBytes() erase from delaying_.
  std::vector<Connection*> links(delaying_.begin(), delaying_.end());
  for (Connection* c : links) {
    for (auto* queue : {&c->delayed, &c->held_acks}) {
      while (!c->dead && !queue->empty() && queue->front().due_ms <= now_ms) {
        // The entry is taken off the queue before QueueBytes() runs, since a close in there clears
        // the queue.
        std::string bytes = std::move(queue->front().bytes);
        queue->pop_front();
        QueueBytes(c, std::move(bytes), false);
      }
    }
    if (c->dead || (c->delayed.empty() && c->held_acks.empty())) delaying_.erase(c);
  }
}

void Worker::ReleaseMember(Connection* c) {
  if (!c->logged_in) return;
  // Cleared before the engine is told, so that a repeated call cannot make the member leave twice.
  c->logged_in = false;
  server_->engine().Leave(c->room_id, c->account, Ref(c));
}

void Worker::CloseLink(uint64_t id, const char* why) {
  Connection* c = Find(id);
  if (c == nullptr) return;
  ReleaseMember(c);
  // What the turn produced before the close still goes out, as far as the
  // socket takes it.
  if (!c->output.empty() && !c->watching_output) {
    bool blocked = false;
    WriteSome(c->fd, &c->output, &blocked);
  }
  stats_.output_bytes.Add(-static_cast<int64_t>(c->output.size()));
  c->output.clear();
  // Logged before the peer can see the close: whatever the peer does next
  // (a new link, on another thread) comes after it in the log.
  if (server_->log().is_open()) {
    Json::Value details(Json::objectValue);
    details["reason"] = why;
    server_->log().Event(id, "close", details);
  }
  reactor_.Unwatch(c->fd);
  close(c->fd);
  // The system may hand the same number to a new socket at once; -1 keeps the destructor from
  // closing that one.
  c->fd = -1;
  c->dead = true;
  c->delayed.clear();
  c->held_acks.clear();
  c->held_frames.clear();
  c->held_bytes = 0;
  delaying_.erase(c);
  LeavePending(c);
  server_->addresses().Release(c->address);
  reap_ = true;
  --link_count_;
  if (!server_->options().quiet) {
    server_->NoteLink("link " + std::to_string(id) + " closed: " + why);
  }
}

void Worker::CloseForLimit(Connection* c, LimitKind kind,
                           const std::function<std::string()>& detail, const char* why) {
  // Noted before the close, so `detail` sees the state that tripped the limit, such as a pending
  // count that still includes this link.
  server_->NoteLimit(kind, c->id, [&] {
    return "link " + std::to_string(c->id) + " from " + AddressText(c->address) + " closed: " +
           detail();
  });
  CloseLink(c->id, why != nullptr ? why : LimitName(kind));
}

void Worker::CutAtOutputCap(Connection* c) {
  stats_.output_cap_cuts.Add();
  const size_t unread = c->output.size();
  CloseForLimit(
      c, LimitKind::kMaxOutputBytes, [unread] { return std::to_string(unread) + " bytes unread"; },
      "client does not read");
}

void Worker::CloseAll(const char* why) {
  std::vector<uint64_t> open;
  for (const auto& entry : connections_) {
    if (!entry.second->dead) open.push_back(entry.first);
  }
  // The map has no fixed order; sorting closes the links in ascending id order.
  std::sort(open.begin(), open.end());
  for (uint64_t id : open) CloseLink(id, why);
  // Called directly, so that closed links are freed and queued output written without waiting for
  // the loop to end a turn.
  TurnEnd();
}

bool Worker::CutLink(uint64_t id) {
  Connection* c = Find(id);
  if (c == nullptr || !c->logged_in) return false;
  Json::Value details(Json::objectValue);
  details["account"] = c->account;
  // Logged ahead of CloseLink(), so the log shows the fault before the "close" event it causes.
  server_->log().Event(id, "fault-cut", details);
  CloseLink(id, "random cut");
  return true;
}

std::vector<Connection*> Worker::ConnectionsOf(const std::string& account) {
  std::vector<Connection*> result;
  for (auto& entry : connections_) {
    Connection* c = entry.second.get();
    if (!c->dead && c->logged_in && c->account == account) result.push_back(c);
  }
  // An account may have several links, returned in id order. The pointers must not be kept past
  // the turn, whose end frees links that died.
  std::sort(result.begin(), result.end(),
            [](const Connection* a, const Connection* b) { return a->id < b->id; });
  return result;
}

std::vector<uint64_t> Worker::LoggedInLinks() {
  std::vector<uint64_t> result;
  for (const auto& entry : connections_) {
    if (!entry.second->dead && entry.second->logged_in) result.push_back(entry.first);
  }
  // Sorted, so the same set of links gives the same list whatever the hash order. Ids, unlike
  // pointers, can be kept: CutLink() looks them up again and returns false for a link that is
  // gone.
  std::sort(result.begin(), result.end());
  return result;
}

}  // namespace link_server
