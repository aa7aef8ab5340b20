/*
 * Keeps chat room state in Redis for one server node and passes stored messages and kicks on to a
 * listener. Public calls post a task to a single reactor thread, which runs a Lua script over the
 * command connection and turns its reply into a result for the caller's callback. A second
 * connection subscribes to one channel per room that has links here, and its pushes are put in
 * sequence order, with gaps read back from the room's stream. Failures are only marked where they
 * are noticed; Tick closes and reconnects later. Start must come before the calls, and Flush ends
 * the thread.
 */
#include "link_server/engine/redis/redis_room_engine.h"

#include <hiredis/hiredis.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <utility>

#include "biz_chatroom/protocol/protocol_ids.h"
#include "link_server/engine/room_state.h"

namespace link_server {

namespace {

namespace msg_tag = xbiz::msg_tag;

// Between two connection attempts while Redis cannot be reached.
constexpr int64_t kReconnectMs = 500;

// A node id that no other node is likely to hold: 32 random bits, never 0.
uint32_t RandomNode() {
  // A failed or short getrandom falls back to the clock mixed with the process id. The loop draws
  // again if either way gives 0.
  uint32_t node = 0;
  while (node == 0) {
    if (getrandom(&node, sizeof(node), 0) != sizeof(node)) {
      node = static_cast<uint32_t>(SteadyMs()) ^ static_cast<uint32_t>(getpid());
    }
  }
  return node;
}

// Gives null for a null reply, a reply that is not an array and an index past the end, so lookups
// into nested replies can be chained without checks between them.
const redisReply* Element(const redisReply* reply, size_t i) {
  if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY || i >= reply->elements) {
    return nullptr;
  }
  return reply->element[i];
}

std::string Text(const redisReply* reply, size_t i) { return ReplyText(Element(reply, i)); }
int64_t Integer(const redisReply* reply, size_t i) { return ReplyInteger(Element(reply, i)); }

// Numeric fields of a flat (field, value) array into a map; *mute_until gets
// the "mu" field.
xbiz::Property FieldsMap(const redisReply* fields, int64_t* mute_until = nullptr) {
  // Pairs are read two at a time, so an odd last element is ignored. A reply that is not an array
  // gives an empty map.
  xbiz::Property map;
  if (fields == nullptr || fields->type != REDIS_REPLY_ARRAY) return map;
  for (size_t i = 0; i + 1 < fields->elements; i += 2) {
    const std::string field = ReplyText(fields->element[i]);
    // The mute deadline never enters the map, even when the caller passes no place for it.
    if (field == "mu") {
      if (mute_until != nullptr) *mute_until = ReplyInteger(fields->element[i + 1]);
      continue;
    }
    char* end = nullptr;
    const unsigned long tag = std::strtoul(field.c_str(), &end, 10);
    // Names that are not wholly a number are skipped: "12" becomes tag 12, while "12a" stops at
    // the "a". The empty name needs its own test, because strtoul leaves end at the terminator
    // there too.
    if (field.empty() || *end != '\0') continue;
    map.Put(static_cast<uint32_t>(tag), ReplyText(fields->element[i + 1]));
  }
  return map;
}

// The member map as answers show it.
xbiz::Property MemberFrom(const redisReply* fields, bool online, int64_t now_ms) {
  // Builds a temporary member and lets RoomState format it, so that the mute deadline is weighed
  // against now_ms by the same code that RoomState offers for its own members.
  RoomState::Member member;
  member.info = FieldsMap(fields, &member.temp_mute_until_ms);
  if (online) member.link.link = 1;
  return RoomState::MemberInfo(member, now_ms);
}

// "TIME-SEQ" into its sequence.
uint64_t SeqOf(const std::string& id) {
  // "1700-42" gives 42. An id without a dash gives 0.
  const size_t dash = id.find('-');
  return dash == std::string::npos ? 0 : std::strtoull(id.c_str() + dash + 1, nullptr, 10);
}

// Both numbers come from the stream id: for "1700-42" strtoull stops at the dash, so time_ms is
// 1700 and seq is 42.
MessagePtr MessageFrom(const std::string& id, xbiz::Property map) {
  auto message = std::make_shared<StoredMessage>();
  message->seq = SeqOf(id);
  message->time_ms = std::strtoull(id.c_str(), nullptr, 10);
  message->msg = std::move(map);
  return message;
}

// Scripts name a link by two texts, node and link. If either is empty the default LinkRef is
// returned, which callers then compare with node_ to see whether the link is held here.
LinkRef RefOf(const std::string& node, const std::string& link) {
  LinkRef ref;
  if (node.empty() || link.empty()) return ref;
  ref.node = static_cast<uint32_t>(std::strtoul(node.c_str(), nullptr, 10));
  ref.link = std::strtoull(link.c_str(), nullptr, 10);
  return ref;
}

// A MessagePack array of strings (what the scripts' cmsgpack.pack makes
// of a table of strings) into its texts; false when damaged or anything
// else.
bool SplitEvent(const char* data, size_t size, std::vector<std::string>* parts) {
  // `at` is the read position and never passes size, so the unsigned `size - at` used in the
  // checks cannot wrap around.
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  size_t at = 0;
  // A big-endian length of `bytes` bytes at `at`.
  auto length = [&](size_t bytes, size_t* out) {
    if (size - at < bytes) return false;
    size_t value = 0;
    // The bytes 0x01 0x02 give 1 * 256 + 2 = 258.
    for (size_t i = 0; i < bytes; ++i) value = (value << 8) | p[at + i];
    at += bytes;
    *out = value;
    return true;
  };
  if (size == 0) return false;
  const unsigned char head = p[at++];
  size_t count = 0;
  // The short array form holds its count in the low four bits: 0x93 announces 3 elements. 0xdc and
  // 0xdd are followed by a 2-byte or 4-byte count.
  if ((head & 0xf0) == 0x90) {
    count = head & 0x0f;
  } else if (head == 0xdc) {
    if (!length(2, &count)) return false;
  } else if (head == 0xdd) {
    if (!length(4, &count)) return false;
  } else {
    return false;
  }
  // Checked before the reserve below, so a damaged count cannot ask for far more memory than the
  // event itself could justify.
  if (count > size) return false;  // every element takes a byte at least
  parts->reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (at >= size) return false;
    const unsigned char kind = p[at++];
    size_t bytes = 0;
    // The short string form holds its length in the low five bits: 0xa5 is followed by 5 bytes.
    // The longer string and binary forms carry 1, 2 or 4 length bytes and are read alike.
    if ((kind & 0xe0) == 0xa0) {
      bytes = kind & 0x1f;
    } else if (kind == 0xd9 || kind == 0xc4) {
      if (!length(1, &bytes)) return false;
    } else if (kind == 0xda || kind == 0xc5) {
      if (!length(2, &bytes)) return false;
    } else if (kind == 0xdb || kind == 0xc6) {
      if (!length(4, &bytes)) return false;
    } else {
      return false;
    }
    if (size - at < bytes) return false;
    parts->emplace_back(data + at, bytes);
    at += bytes;
  }
  // Bytes left over after the last element make the whole event invalid. The caller must not use
  // *parts after a false, since it may be partly filled.
  return at == size;
}

// "vel:{ROOM}:ch" into ROOM.
bool RoomOfChannel(const std::string& channel, int64_t* room_id) {
  // The inverse of Prefix plus "ch": "vel:{42}:ch" gives 42. What follows the number has to be
  // exactly "}:ch", so other channel names are turned away.
  if (channel.compare(0, 5, "vel:{") != 0) return false;
  char* end = nullptr;
  *room_id = std::strtoll(channel.c_str() + 5, &end, 10);
  return end != nullptr && std::string(end) == "}:ch";
}

}  // namespace

// Reads the first line of the password file, if one is named, and builds the engine. Redis is not
// contacted until Start. An empty password_file leaves the password empty, and the connections
// then skip AUTH.
std::unique_ptr<RedisRoomEngine> RedisRoomEngine::Open(const RedisSettings& settings,
                                                       uint32_t history, std::string* error) {
  std::string password;
  if (!settings.password_file.empty()) {
    std::ifstream file(settings.password_file);
    if (!file || !std::getline(file, password) || password.empty()) {
      *error = "cannot read a password from " + settings.password_file;
      return nullptr;
    }
  }
  return std::unique_ptr<RedisRoomEngine>(
      new RedisRoomEngine(settings, history, std::move(password)));
}

// Both connections share the one reactor, so their callbacks run on the same thread and can change
// the same room table without a lock.
RedisRoomEngine::RedisRoomEngine(const RedisSettings& settings, uint32_t history,
                                 std::string password)
    : settings_(settings),
      history_limit_(history),
      password_(std::move(password)),
      node_(RandomNode()),
      node_text_(std::to_string(node_)),
      reactor_("vel-redis"),
      commands_(&reactor_),
      subscriber_(&reactor_) {}

// The reactor thread has to be gone before the members its callbacks use are destroyed. Flush
// returns at once if it already ran or Start never got through.
RedisRoomEngine::~RedisRoomEngine() { Flush(); }

// Hooks and the push handler are set before the thread starts, as they are used on that thread.
// Once the reactor is open the result is true even if Redis cannot be reached: Tick goes on
// trying, and calls meanwhile report the engine as unavailable.
bool RedisRoomEngine::Start(std::string* error) {
  if (!reactor_.Open(error)) return false;
  Reactor::Hooks hooks;
  hooks.turn_end = [this] { Tick(); };
  hooks.timeout_ms = [this] { return TimeoutMs(); };
  reactor_.set_hooks(hooks);
  subscriber_.SetPushHandler([this](redisReply* push) { OnPush(push); });
  reactor_.Start();
  started_ = true;
  reactor_.Post([this] { ConnectCommands(); });
  // A node starts serving once Redis answered (or did not, in time): its
  // first logins then find the rooms rather than a 500.
  std::unique_lock<std::mutex> hold(first_lock_);
  // The predicate covers an attempt that ended before the wait began, as well as spurious
  // wake-ups.
  first_done_.wait_for(hold, std::chrono::milliseconds(settings_.timeout_ms),
                       [this] { return first_attempt_over_; });
  return true;
}

// Reached from both outcomes, a ready subscriber and Fail. The first one releases Start and later
// calls change nothing.
void RedisRoomEngine::EndFirstAttempt() {
  std::lock_guard<std::mutex> hold(first_lock_);
  if (first_attempt_over_) return;
  first_attempt_over_ = true;
  first_done_.notify_all();
}

// Shuts the engine down in three steps: wait for a last PING, up to the timeout, close both
// connections on the reactor's thread, then stop and join that thread. Clearing started_ first
// makes a second call, such as the destructor's, do nothing.
void RedisRoomEngine::Flush() {
  if (!started_) return;
  started_ = false;
  // The leaves of the links the server just closed go out first: a PING
  // answered means Redis ran everything sent before it.
  auto flushed = std::make_shared<bool>(false);
  // The flag is set under the mutex that the waiting thread holds while it tests it, so the
  // notification cannot fall between the test and the wait.
  auto mark = [this, flushed] {
    std::lock_guard<std::mutex> hold(first_lock_);
    *flushed = true;
    first_done_.notify_all();
  };
  reactor_.Post([this, mark] {
    // With no usable connection there is nothing to wait for, so the mark is set at once and
    // shutdown does not sit out the timeout.
    if (!ready_ || !commands_.Command({"PING"}, [mark](redisReply*) { mark(); })) mark();
  });
  {
    std::unique_lock<std::mutex> hold(first_lock_);
    first_done_.wait_for(hold, std::chrono::milliseconds(settings_.timeout_ms),
                         [flushed] { return *flushed; });
  }
  // Whatever still waits answers 500 now.
  reactor_.RunSync([this] {
    // A RedisConnection may be used on the reactor's thread alone, hence RunSync. It has finished
    // before Quit, so the null replies are delivered while the engine is still whole.
    commands_.Close();
    subscriber_.Close();
  });
  reactor_.Quit();
  reactor_.Join();
}

// Room 42 gives "vel:{42}:". Redis Cluster hashes just the part in braces, so all keys with this
// prefix share a slot. RoomOfChannel parses the same form, so the two must change together.
std::string RedisRoomEngine::Prefix(int64_t room_id) {
  return "vel:{" + std::to_string(room_id) + "}:";
}

// The calls further down hand their work over here. Their tasks therefore run on the reactor's
// thread, the one that owns local_ and the connection flags.
void RedisRoomEngine::Post(std::function<void()> task) {
  // Link threads flush the wake-up at their turn's end.
  reactor_.PostDeferred(std::move(task));
}

// --- Connections -------------------------------------------------------------

void RedisRoomEngine::ConnectCommands() {
  // Sends AUTH, the script loads and a PING in one pipeline without waiting between them. Replies
  // keep the order of the commands, so the PING's answer comes after the outcome of each step
  // before it is known.
  connecting_ = true;
  commands_.Connect(
      settings_.host, settings_.port,
      [this] {
        if (!password_.empty()) {
          commands_.Command({"AUTH", password_}, [this](redisReply* reply) {
            if (IsError(reply)) Fail("AUTH: " + ReplyText(reply));
          });
        }
        // Loaded on every new connection, because a restarted Redis no longer has them. The hash
        // that comes back is kept at the script's enum value, where Script looks it up.
        for (size_t i = 0; i < shas_.size(); ++i) {
          const RoomScript script = static_cast<RoomScript>(i);
          commands_.Command({"SCRIPT", "LOAD", RoomScriptText(script)},
                            [this, i, script](redisReply* reply) {
                              if (IsError(reply) || reply->type != REDIS_REPLY_STRING) {
                                Fail(std::string("loading the ") + RoomScriptName(script) +
                                     " script: " + ReplyText(reply));
                                return;
                              }
                              shas_[i] = ReplyText(reply);
                            });
        }
        // A good PING alone does not prove that the earlier steps worked. OnCommandsReady checks
        // drop_connections_, which Fail has set if one of them did not.
        commands_.Command({"PING"}, [this](redisReply* reply) {
          if (!IsError(reply)) OnCommandsReady();
        });
      },
      [this](const std::string& why) {
        // Cleared so that Tick may start another attempt once the reconnect time has come.
        connecting_ = false;
        Fail(why);
      });
}

// Opens the engine for calls, then catches up on what an outage held back: the outage notice,
// presence, unsent leaves and the subscriber connection.
void RedisRoomEngine::OnCommandsReady() {
  if (drop_connections_) return;  // a step before failed
  connecting_ = false;
  ready_ = true;
  // down_since_ms_ is 0 unless Fail recorded an outage, so a first connect that works reports
  // nothing.
  if (down_since_ms_ != 0 && listener_ != nullptr) {
    listener_->OnEngineOutage(false, "redis " + settings_.host + ":" +
                                         std::to_string(settings_.port) +
                                         " reachable again after " +
                                         std::to_string(SteadyMs() - down_since_ms_) + " ms");
  }
  down_since_ms_ = 0;
  // Due at once, so the next Tick refreshes presence that may have run out while Redis was away.
  refresh_at_ms_ = SteadyMs();
  std::vector<UnsentLeave> leaves;
  // Swapped out before the loop, because SendLeave can fail at once and append to unsent_leaves_,
  // which would upset a loop running over that same vector.
  leaves.swap(unsent_leaves_);
  for (const UnsentLeave& leave : leaves) SendLeave(leave.room_id, leave.account, leave.link);
  if (!subscriber_ready_ && !subscriber_connecting_) ConnectSubscriber();
}

// Brings up the push connection and subscribes it to the rooms in local_. Losing it does not go
// through Fail, so calls over the command connection continue.
void RedisRoomEngine::ConnectSubscriber() {
  subscriber_connecting_ = true;
  subscriber_.Connect(
      settings_.host, settings_.port,
      [this] {
        // Kept as a lambda because it runs either directly or after AUTH is answered. The
        // connection takes no ordinary commands once subscribed, so AUTH has to come first.
        auto subscribe_all = [this] {
          subscriber_connecting_ = false;
          subscriber_ready_ = true;
          // Start is released here rather than when the command connection is ready, so the node
          // can also receive pushes by then.
          EndFirstAttempt();
          // The ids are copied first, since the loop below may erase rooms from local_.
          std::vector<int64_t> rooms;
          for (auto& entry : local_) rooms.push_back(entry.first);
          for (int64_t id : rooms) {
            LocalRoom& room = local_[id];
            // A new connection has no subscriptions, whatever the state left from the old one
            // says. Subscribe acts on kNone alone, so without this reset the room would stay
            // silent.
            room.subscription = LocalRoom::Subscription::kNone;
            if (room.links.empty()) {
              local_.erase(id);
            } else {
              Subscribe(id, &room);
            }
          }
        };
        if (password_.empty()) {
          subscribe_all();
          return;
        }
        subscriber_.Command({"AUTH", password_}, [this, subscribe_all](redisReply* reply) {
          if (IsError(reply)) {
            Fail("AUTH: " + ReplyText(reply));
            return;
          }
          subscribe_all();
        });
      },
      [this](const std::string& why) {
        subscriber_connecting_ = false;
        subscriber_ready_ = false;
        // The subscriptions went with the connection. Messages missed from here on are fetched by
        // the Fill that follows the next confirmation.
        for (auto& entry : local_) entry.second.subscription = LocalRoom::Subscription::kNone;
        // Pushes may have been missed: the resubscription reads each room's
        // gap back from the stream. Commands go on meanwhile (Redis drops a
        // subscriber that falls behind; that is no outage).
        resubscribe_at_ms_ = SteadyMs() + kReconnectMs;
        // Without a ready command connection this is part of an outage that Fail reports, so no
        // separate note is given.
        if (listener_ != nullptr && ready_) {
          listener_->OnEngineNote("redis subscription lost (" + why + "); subscribing again");
        }
      });
}

// Marks the connections for dropping but closes nothing, because it is often called from inside a
// connection's own callback. TimeoutMs returns 0 while the mark is set, so Tick does the closing
// without delay.
void RedisRoomEngine::Fail(const std::string& why) {
  EndFirstAttempt();
  ready_ = false;
  drop_connections_ = true;
  reconnect_at_ms_ = SteadyMs() + kReconnectMs;
  // Reported once per outage. Further failures find down_since_ms_ set and stay quiet until
  // OnCommandsReady clears it.
  if (down_since_ms_ == 0) {
    down_since_ms_ = SteadyMs();
    if (listener_ != nullptr) {
      listener_->OnEngineOutage(true, "redis " + settings_.host + ":" +
                                          std::to_string(settings_.port) +
                                          " unreachable: " + why);
    }
  }
}

// Finds the earliest time at which Tick has work, or -1 when nothing is due. Each condition here
// mirrors one in Tick; if they differ, the reactor either sleeps past the work or wakes for
// nothing.
int RedisRoomEngine::TimeoutMs() {
  const int64_t now = SteadyMs();
  int64_t due = -1;
  auto consider = [&](int64_t at) {
    // A time of 0 means not set and is passed over.
    if (at <= 0) return;
    if (due < 0 || at < due) due = at;
  };
  if (drop_connections_) return 0;
  if (!ready_ && !connecting_) consider(reconnect_at_ms_);
  if (ready_ && !subscriber_ready_ && !subscriber_connecting_) consider(resubscribe_at_ms_);
  if (ready_) consider(refresh_at_ms_);
  const int64_t oldest = commands_.OldestWaitSince();
  // With a 2000 ms timeout, a command sent at 10000 is due at 12000, so at 11500 the reactor
  // sleeps for at most 500 ms.
  if (oldest != 0) consider(oldest + settings_.timeout_ms);
  if (due < 0) return -1;
  // A time already past becomes 0, because a negative result would mean no deadline.
  return static_cast<int>(std::max<int64_t>(0, due - now));
}

// Runs at the end of each reactor turn. The order matters: the timeout check may call Fail, the
// drop is then handled in the same pass, and reconnecting comes after the old connections are
// closed.
void RedisRoomEngine::Tick() {
  const int64_t now = SteadyMs();
  const int64_t oldest = commands_.OldestWaitSince();
  if (oldest != 0 && now - oldest >= settings_.timeout_ms) {
    Fail("no answer in " + std::to_string(settings_.timeout_ms) + " ms");
  }
  if (drop_connections_) {
    // Outside hiredis's callbacks: the waiting commands answer 500 now.
    drop_connections_ = false;
    // Cleared before Close, whose null replies may lead to new scripts. Those are then answered
    // with null at once instead of going to a connection that is being closed.
    ready_ = false;
    // Close does not call the lost callbacks, so the flags they would have reset are reset here by
    // hand.
    connecting_ = false;
    subscriber_ready_ = false;
    subscriber_connecting_ = false;
    commands_.Close();
    subscriber_.Close();
    for (auto& entry : local_) entry.second.subscription = LocalRoom::Subscription::kNone;
    resubscribe_at_ms_ = 0;
  }
  if (!ready_ && !connecting_ && now >= reconnect_at_ms_) ConnectCommands();
  if (ready_ && !subscriber_ready_ && !subscriber_connecting_ && now >= resubscribe_at_ms_) {
    ConnectSubscriber();
  }
  if (ready_ && now >= refresh_at_ms_) {
    // Three refreshes fit into one lifetime: 30 seconds of presence are renewed every 10000 ms, so
    // one late or lost refresh does not let it expire. The minimum of 1 keeps the next time in the
    // future.
    refresh_at_ms_ = now + std::max<int64_t>(1, settings_.presence_ttl_seconds * 1000 / 3);
    Refresh();
  }
}

// Runs a loaded script with one key, the room's hash, and the prefix as first argument: for room 7
// that is "vel:{7}:room", then "vel:{7}:", then args. The callback runs once, with null for an
// engine that is not ready, a script error or a lost connection alike.
void RedisRoomEngine::Script(RoomScript script, int64_t room_id, std::vector<std::string> args,
                             RedisConnection::OnReply reply) {
  if (!ready_) {
    // This runs the callback before Script returns, so callers must not count on it coming later.
    reply(nullptr);
    return;
  }
  const std::string prefix = Prefix(room_id);
  std::vector<std::string> command = {"EVALSHA", shas_[static_cast<size_t>(script)], "1",
                                      prefix + "room", prefix};
  command.insert(command.end(), std::make_move_iterator(args.begin()),
                 std::make_move_iterator(args.end()));
  // Shared because two places need it: the reply lambda and the fallback below for a command that
  // was refused.
  auto shared = std::make_shared<RedisConnection::OnReply>(std::move(reply));
  const bool sent = commands_.Command(command, [this, script, shared](redisReply* answer) {
    if (answer != nullptr && answer->type == REDIS_REPLY_ERROR) {
      const std::string text = ReplyText(answer);
      // Redis lost its scripts (a restart, SCRIPT FLUSH): reconnecting
      // loads them again.
      if (text.compare(0, 8, "NOSCRIPT") == 0) Fail("scripts gone");
      // A text equal to the last one noted is not noted again, which keeps a script that fails on
      // each call from flooding the listener.
      if (listener_ != nullptr && text != last_error_) {
        last_error_ = text;
        listener_->OnEngineNote(std::string("redis ") + RoomScriptName(script) +
                                " script failed: " + text);
      }
      (*shared)(nullptr);
      return;
    }
    (*shared)(answer);
  });
  if (!sent) (*shared)(nullptr);
}

// --- This node's rooms ---------------------------------------------------------

RedisRoomEngine::LocalRoom& RedisRoomEngine::Local(int64_t room_id) { return local_[room_id]; }

// Drops a link from this node's table without telling Redis. Tidy may then erase the room, so a
// LocalRoom reference taken earlier must not be used afterwards.
void RedisRoomEngine::ForgetLink(int64_t room_id, uint64_t link) {
  auto room = local_.find(room_id);
  if (room == local_.end()) return;
  room->second.links.erase(link);
  Tidy(room_id);
}

// Lets go of a room with no links left. An active subscription is ended first and the entry stays
// as kLeaving until Redis confirms, so that a member entering meanwhile finds the right state.
void RedisRoomEngine::Tidy(int64_t room_id) {
  auto found = local_.find(room_id);
  if (found == local_.end() || !found->second.links.empty()) return;
  LocalRoom& room = found->second;
  switch (room.subscription) {
    case LocalRoom::Subscription::kNone:
      local_.erase(found);
      return;
    case LocalRoom::Subscription::kActive:
      if (subscriber_.Unsubscribe(Prefix(room_id) + "ch")) {
        room.subscription = LocalRoom::Subscription::kLeaving;
      } else {
        // The unsubscribe could not be sent, so no confirmation will come to remove the entry
        // later.
        local_.erase(found);
      }
      return;
    case LocalRoom::Subscription::kPending:
    case LocalRoom::Subscription::kLeaving:
      return;  // the confirmation tidies up
  }
}

// Does nothing unless the room is at kNone and the subscriber is up. Otherwise a later step takes
// over: subscribe_all after a connect, or the unsubscribe confirmation for a room that was
// leaving.
void RedisRoomEngine::Subscribe(int64_t room_id, LocalRoom* room) {
  if (room->subscription != LocalRoom::Subscription::kNone || !subscriber_ready_) return;
  if (subscriber_.Subscribe(Prefix(room_id) + "ch")) {
    room->subscription = LocalRoom::Subscription::kPending;
  }
}

// Handles pushes of the form kind, channel, payload. Confirmations move the room's subscription
// state on, and messages are unpacked for OnEvent. Channels that do not parse and messages for
// rooms not in local_ are ignored.
void RedisRoomEngine::OnPush(redisReply* push) {
  const std::string kind = Text(push, 0);
  int64_t room_id = 0;
  if (!RoomOfChannel(Text(push, 1), &room_id)) return;
  auto found = local_.find(room_id);
  if (kind == "subscribe") {
    if (found == local_.end()) return;
    found->second.subscription = LocalRoom::Subscription::kActive;
    // What was stored while this node was not subscribed is in the stream.
    if (found->second.known) Fill(room_id);
    // The last member may have left while the subscription was pending, when Tidy had to hold
    // back.
    Tidy(room_id);
    return;
  }
  if (kind == "unsubscribe") {
    if (found == local_.end()) return;
    found->second.subscription = LocalRoom::Subscription::kNone;
    if (found->second.links.empty()) {
      local_.erase(found);
    } else {
      Subscribe(room_id, &found->second);  // a member came meanwhile
    }
    return;
  }
  if (kind != "message" || found == local_.end()) return;
  const redisReply* payload = Element(push, 2);
  std::vector<std::string> parts;
  // The payload is taken with its length, since packed data may contain zero bytes.
  if (payload == nullptr || payload->type != REDIS_REPLY_STRING ||
      !SplitEvent(payload->str, payload->len, &parts) || parts.empty()) {
    return;
  }
  OnEvent(room_id, parts);
}

// The first part gives the kind: "m" has a stream id and then tag and value pairs, "k" has issuer,
// node, link, account and reason, "x" has an issuer and then triples of node, link and account.
void RedisRoomEngine::OnEvent(int64_t room_id, const std::vector<std::string>& parts) {
  LocalRoom& room = local_[room_id];
  const std::string& kind = parts[0];
  if (kind == "m" && parts.size() >= 2) {
    xbiz::Property map;
    for (size_t i = 2; i + 1 < parts.size(); i += 2) {
      map.Put(static_cast<uint32_t>(std::strtoul(parts[i].c_str(), nullptr, 10)), parts[i + 1]);
    }
    OnStoredPush(room_id, &room, MessageFrom(parts[1], std::move(map)));
    return;
  }
  // Kicks by another node of this node's links; the issuer kicks its own.
  auto kick = [&](const std::string& issuer, const std::string& node, const std::string& link,
                  const std::string& account, uint32_t reason) {
    // Events reach each subscribed node, so links of other nodes are passed over here.
    if (node != node_text_ || issuer == node_text_) return;
    const LinkRef ref = RefOf(node, link);
    if (listener_ != nullptr) listener_->OnKick(room_id, ref, account, reason);
    ForgetLink(room_id, ref.link);
  };
  if (kind == "k" && parts.size() == 6) {
    kick(parts[1], parts[2], parts[3], parts[4],
         static_cast<uint32_t>(std::strtoul(parts[5].c_str(), nullptr, 10)));
  } else if (kind == "x" && parts.size() >= 2) {
    // ForgetLink may erase the room during this loop. Each round finds it again by id and does not
    // touch the `room` reference above.
    for (size_t i = 2; i + 2 < parts.size(); i += 3) {
      kick(parts[1], parts[i], parts[i + 1], parts[i + 2], kExitRoomInvalid);
    }
  }
}

// Keeps messages in sequence. With last_seq at 10, message 11 is delivered, 10 is dropped, and 13
// is held while Fill reads what is missing.
void RedisRoomEngine::OnStoredPush(int64_t room_id, LocalRoom* room, MessagePtr message) {
  // Without a position there is no gap to judge, so the first message heard is delivered and
  // becomes the starting point.
  if (!room->known) {
    Deliver(room_id, room, message);
    return;
  }
  if (room->filling) {
    room->held.push_back(std::move(message));
    return;
  }
  if (message->seq <= room->last_seq) return;  // read back already
  if (message->seq == room->last_seq + 1) {
    Deliver(room_id, room, message);
    return;
  }
  room->held.push_back(std::move(message));
  // Fill ends by going through `held`, so this message is delivered there unless the read already
  // brought it.
  Fill(room_id);
}

// Moves the room's position to this message and hands it to this node's links, except those of the
// sending account. Callers must pass sequences in rising order, as last_seq is set without a
// check.
void RedisRoomEngine::Deliver(int64_t room_id, LocalRoom* room, const MessagePtr& message) {
  room->known = true;
  room->last_seq = message->seq;
  room->last_id = std::to_string(message->time_ms) + "-" + std::to_string(message->seq);
  // Tested after the position has moved, so a room without links still keeps its place in the
  // stream.
  if (listener_ == nullptr || room->links.empty()) return;
  const std::string from = message->msg.Get(msg_tag::kFromId);
  std::vector<LinkRef> recipients;
  recipients.reserve(room->links.size());
  for (const auto& link : room->links) {
    if (link.second == from) continue;
    LinkRef ref;
    ref.node = node_;
    ref.link = link.first;
    recipients.push_back(ref);
  }
  if (!recipients.empty()) listener_->OnMessage(room_id, message, recipients);
}

// Reads the messages after last_id from the stream, then delivers those held meanwhile. The
// filling flag allows one read per room at a time, and OnStoredPush holds new messages while it is
// set.
void RedisRoomEngine::Fill(int64_t room_id) {
  LocalRoom& room = local_[room_id];
  if (room.filling) return;
  room.filling = true;
  auto finish = [this, room_id](redisReply* reply) {
    // Looked up again because the room may have been erased while the read was under way.
    auto found = local_.find(room_id);
    if (found == local_.end()) return;
    LocalRoom& filled = found->second;
    filled.filling = false;
    if (reply != nullptr && reply->type == REDIS_REPLY_ARRAY) {
      for (size_t i = 0; i < reply->elements; ++i) {
        const redisReply* entry = reply->element[i];
        MessagePtr message = MessageFrom(Text(entry, 0), FieldsMap(Element(entry, 1)));
        // Skips whatever is not newer than the position, so nothing read twice is delivered twice.
        if (message->seq > filled.last_seq) Deliver(room_id, &filled, message);
      }
    }
    // What came meanwhile; a gap left now was trimmed from the stream.
    std::deque<MessagePtr> held = std::move(filled.held);
    filled.held.clear();
    for (MessagePtr& message : held) {
      // If the position was 10, 13 was held and the read brought 11 to 13, the held 13 is skipped.
      // If the read failed, 13 is delivered and the position jumps over the gap.
      if (message->seq > filled.last_seq) Deliver(room_id, &filled, message);
    }
  };
  // The "(" makes the start exclusive: "(1700-42" begins with the entry after that one.
  const std::string from = "(" + room.last_id;
  if (!ready_ ||
      !commands_.Command({"XRANGE", Prefix(room_id) + "log", from, "+", "COUNT",
                          std::to_string(history_limit_)},
                         finish)) {
    // Without this call the filling flag would stay set and the room's messages would be held from
    // then on.
    finish(nullptr);
  }
}

// Renews this node's presence with one script per room that has links. A reply of 0 leads to
// Reassert, while a null reply is left for the next round.
void RedisRoomEngine::Refresh() {
  const std::string ttl = std::to_string(settings_.presence_ttl_seconds * 1000ull);
  for (const auto& entry : local_) {
    if (entry.second.links.empty()) continue;
    const int64_t room_id = entry.first;
    Script(RoomScript::kRefresh, room_id, {node_text_, ttl}, [this, room_id](redisReply* reply) {
      // Expired during an outage, made anew, or lost by Redis.
      if (reply != nullptr && reply->type == REDIS_REPLY_INTEGER && reply->integer == 0) {
        Reassert(room_id);
      }
    });
  }
}

// Reports each link of the room to Redis again. An answer of 1 keeps the link; another answer
// removes it here and asks the listener to drop it.
void RedisRoomEngine::Reassert(int64_t room_id) {
  auto found = local_.find(room_id);
  if (found == local_.end()) return;
  const std::string ttl = std::to_string(settings_.presence_ttl_seconds * 1000ull);
  // A callback that runs inside this loop gets null and returns before ForgetLink, so the links
  // are not changed while they are being walked.
  for (const auto& link : found->second.links) {
    const uint64_t id = link.first;
    Script(RoomScript::kPresent, room_id, {link.second, node_text_, std::to_string(id), ttl},
           [this, room_id, id](redisReply* reply) {
             if (reply == nullptr || ReplyInteger(reply) == 1) return;  // retried next time
             LinkRef ref;
             ref.node = node_;
             ref.link = id;
             ForgetLink(room_id, id);
             if (listener_ != nullptr) listener_->OnDropLink(ref, "room state lost the link");
           });
  }
}

// --- Calls -----------------------------------------------------------------------

void RedisRoomEngine::OpenRoom(int64_t room_id) {
  Post([this, room_id] {
    if (!ready_) return;
    // HSETNX and SADD change nothing for a room that already exists, so opening it again does no
    // harm. While Redis is away the call is skipped and no one is told. The vel:rooms set is what
    // Rooms lists.
    commands_.Command({"HSETNX", Prefix(room_id) + "room", "made", "1"}, nullptr);
    commands_.Command({"SADD", "vel:rooms", std::to_string(room_id)}, nullptr);
  });
}

void RedisRoomEngine::Enter(EnterRequest request, Done<EnterResult> done) {
  Post([this, request = std::move(request), done = std::move(done)] {
    const int64_t room_id = request.room_id;
    // Subscribed before the enter is stored, so that no message after it
    // is missed (a gap is read back from the stream).
    Subscribe(room_id, &Local(room_id));
    // The display fields follow their own count: two fields are sent as "2" and then four texts,
    // tag and value in turn.
    std::vector<std::string> args = {std::to_string(room_id),
                                     request.account,
                                     node_text_,
                                     std::to_string(request.link.link),
                                     std::to_string(request.now_ms),
                                     std::to_string(settings_.presence_ttl_seconds * 1000ull),
                                     std::to_string(request.display.size())};
    for (const auto& field : request.display) {
      args.push_back(std::to_string(field.first));
      args.push_back(field.second);
    }
    Script(RoomScript::kEnter, room_id, std::move(args),
           [this, request, done](redisReply* reply) {
             EnterResult result;
             const int64_t code = Integer(reply, 0);
             // Just two codes are taken as real answers. A null or unexpected reply counts as
             // unavailable, while a refusal carries the reason from the script.
             if (reply == nullptr || (code != kEngineOk && code != kEngineForbidden)) {
               result.code = kEngineUnavailable;
               result.why = "room state unavailable";
               // The room entry was made before the script ran. If no other link uses it, it has
               // to go again.
               Tidy(request.room_id);
               done(std::move(result));
               return;
             }
             if (code != kEngineOk) {
               result.code = static_cast<uint16_t>(code);
               result.why = Text(reply, 1);
               Tidy(request.room_id);
               done(std::move(result));
               return;
             }
             result.replaced = RefOf(Text(reply, 1), Text(reply, 2));
             // A temporary RoomState that serves to format the room's info from the reply; the
             // engine does not keep it.
             RoomState room;
             room.InitNew(request.room_id);
             const std::string creator = Text(reply, 3);
             if (!creator.empty()) room.info.Put(xbiz::room_tag::kCreatorId, creator);
             room.online = static_cast<int32_t>(Integer(reply, 4));
             result.room_info = room.Info();
             result.my_info = MemberFrom(Element(reply, 5), true, request.now_ms);
             LocalRoom& local = Local(request.room_id);
             // Recorded after Redis has accepted the enter, so a refused link never receives
             // messages.
             local.links[request.link.link] = request.account;
             // A room already known keeps its position. Setting it to the id in this reply could
             // skip messages that are still held or being read.
             if (!local.known) {
               const std::string last = Text(reply, 6);
               local.known = true;
               local.last_id = last;
               local.last_seq = SeqOf(last);
               // The subscription may have begun after the enter: what came
               // between is read back.
               if (local.subscription == LocalRoom::Subscription::kActive) {
                 Fill(request.room_id);
               }
             }
             // Done after the new link was added, so the room does not look empty in between and
             // its subscription is kept.
             if (result.replaced.node == node_) ForgetLink(request.room_id, result.replaced.link);
             done(std::move(result));
           });
  });
}

// The link is forgotten here first, so it gets no more messages whether or not Redis can be told
// now.
void RedisRoomEngine::Leave(int64_t room_id, const std::string& account, const LinkRef& link) {
  Post([this, room_id, account, link] {
    ForgetLink(room_id, link.link);
    SendLeave(room_id, account, link.link);
  });
}

void RedisRoomEngine::SendLeave(int64_t room_id, const std::string& account, uint64_t link) {
  Script(RoomScript::kLeave, room_id, {account, node_text_, std::to_string(link)},
         [this, room_id, account, link](redisReply* reply) {
           // Not heard by Redis: sent again once it is back, or the node's
           // refreshes would keep the link online.
           if (reply == nullptr) unsent_leaves_.push_back({room_id, account, link});
         });
}

// Takes an account's link offline and returns that link to the caller. Answers other than
// kEngineOk are reported as not found, and a null reply as unavailable.
void RedisRoomEngine::TakeOffline(int64_t room_id, const std::string& account, uint32_t reason,
                                  Done<OfflineResult> done) {
  Post([this, room_id, account, reason, done = std::move(done)] {
    Script(RoomScript::kTakeOffline, room_id, {account, node_text_, std::to_string(reason)},
           [this, room_id, done](redisReply* reply) {
             OfflineResult result;
             if (reply == nullptr) {
               result.code = kEngineUnavailable;
             } else if (Integer(reply, 0) != kEngineOk) {
               result.code = kEngineNotFound;
             } else {
               result.link = RefOf(Text(reply, 1), Text(reply, 2));
               if (result.link.node == node_) ForgetLink(room_id, result.link.link);
             }
             done(std::move(result));
           });
  });
}

// The reply holds a found flag, the creator, the closed flag as text and the online count. As in
// Enter, a temporary RoomState formats them.
void RedisRoomEngine::RoomInfo(int64_t room_id, Done<RoomInfoResult> done) {
  Post([this, room_id, done = std::move(done)] {
    Script(RoomScript::kRoomInfo, room_id, {}, [room_id, done](redisReply* reply) {
      RoomInfoResult result;
      if (reply == nullptr) {
        result.code = kEngineUnavailable;
      } else if (Integer(reply, 0) != 1) {
        result.code = kEngineNotFound;
      } else {
        RoomState room;
        room.InitNew(room_id);
        const std::string creator = Text(reply, 1);
        if (!creator.empty()) room.info.Put(xbiz::room_tag::kCreatorId, creator);
        room.closed = Text(reply, 2) == "1";
        room.online = static_cast<int32_t>(Integer(reply, 3));
        result.info = room.Info();
      }
      done(std::move(result));
    });
  });
}

void RedisRoomEngine::CloseRoom(int64_t room_id, Done<CloseResult> done) {
  Post([this, room_id, done = std::move(done)] {
    Script(RoomScript::kClose, room_id, {node_text_}, [this, room_id, done](redisReply* reply) {
      CloseResult result;
      if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY) {
        result.code = kEngineUnavailable;
        done(std::move(result));
        return;
      }
      // The reply is one flat list of node, link and account, so 6 elements are two members. Links
      // of other nodes are returned too, but just this node's own are removed from local_.
      for (size_t i = 0; i + 2 < reply->elements; i += 3) {
        Presence member;
        member.link = RefOf(Text(reply, i), Text(reply, i + 1));
        member.account = Text(reply, i + 2);
        if (member.link.node == node_) ForgetLink(room_id, member.link.link);
        result.was_online.push_back(std::move(member));
      }
      done(std::move(result));
    });
  });
}

// Lists the rooms, then asks for one summary each and answers when the last has come. `done` runs
// once on each path: a refused command never calls its reply, so the call at the end covers that
// case.
void RedisRoomEngine::Rooms(Done<RoomsResult> done) {
  Post([this, done = std::move(done)] {
    RoomsResult failed;
    failed.code = kEngineUnavailable;
    if (!ready_ ||
        !commands_.Command({"SMEMBERS", "vel:rooms"}, [this, done, failed](redisReply* reply) {
          if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY) {
            done(failed);
            return;
          }
          auto gathered = std::make_shared<RoomsResult>();
          auto left = std::make_shared<size_t>(reply->elements);
          // With no rooms no summary callback would ever run, so the answer has to be given here.
          if (*left == 0) {
            done(*gathered);
            return;
          }
          for (size_t i = 0; i < reply->elements; ++i) {
            const int64_t room_id = std::strtoll(Text(reply, i).c_str(), nullptr, 10);
            Script(RoomScript::kSummary, room_id, {},
                   [room_id, gathered, left, done](redisReply* summary) {
                     if (summary == nullptr) {
                       // One failed summary marks the whole result as unavailable, but it still
                       // counts down, or the caller would wait forever.
                       gathered->code = kEngineUnavailable;
                     } else {
                       RoomSummary room;
                       room.id = room_id;
                       room.online = static_cast<int32_t>(Integer(summary, 0));
                       room.members = static_cast<uint64_t>(Integer(summary, 1));
                       room.messages = static_cast<uint64_t>(Integer(summary, 2));
                       room.closed = Integer(summary, 3) == 1;
                       gathered->rooms.push_back(room);
                     }
                     // The counter holds the full number before the loop begins, so summaries
                     // answered at once cannot end the list early.
                     if (--*left == 0) {
                       // SMEMBERS returns the ids in no set order.
                       std::sort(gathered->rooms.begin(), gathered->rooms.end(),
                                 [](const RoomSummary& a, const RoomSummary& b) {
                                   return a.id < b.id;
                                 });
                       done(*gathered);
                     }
                   });
          }
        })) {
      done(failed);
    }
  });
}

void RedisRoomEngine::OnlineMembers(int64_t room_id, uint32_t type, uint64_t offset,
                                    uint32_t limit, int64_t now_ms, Done<MembersResult> done) {
  Post([this, room_id, type, offset, limit, now_ms, done = std::move(done)] {
    Script(RoomScript::kOnline, room_id,
           {std::to_string(type), std::to_string(offset), std::to_string(limit)},
           [now_ms, done](redisReply* reply) {
             MembersResult result;
             if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY) {
               result.code = kEngineUnavailable;
             } else {
               // Each element is one member's flat field array, and all are shown as online.
               for (size_t i = 0; i < reply->elements; ++i) {
                 result.members.push_back(MemberFrom(reply->element[i], true, now_ms));
               }
             }
             done(std::move(result));
           });
  });
}

void RedisRoomEngine::Members(int64_t room_id, std::vector<std::string> ids, int64_t now_ms,
                              Done<MembersResult> done) {
  Post([this, room_id, ids = std::move(ids), now_ms, done = std::move(done)] {
    Script(RoomScript::kMembers, room_id, ids, [now_ms, done](redisReply* reply) {
      MembersResult result;
      if (reply == nullptr || reply->type != REDIS_REPLY_ARRAY) {
        result.code = kEngineUnavailable;
      } else {
        // The reply alternates between a member's field array and an online flag, in steps of two.
        for (size_t i = 0; i + 1 < reply->elements; i += 2) {
          result.members.push_back(
              MemberFrom(reply->element[i], Integer(reply, i + 1) == 1, now_ms));
        }
      }
      done(std::move(result));
    });
  });
}

// Answered from local_ without asking Redis, so it covers this node's links alone. An unknown room
// gives an empty list, not an error.
void RedisRoomEngine::OnlineLinks(int64_t room_id, Done<LinksResult> done) {
  Post([this, room_id, done = std::move(done)] {
    LinksResult result;
    auto found = local_.find(room_id);
    if (found != local_.end()) {
      for (const auto& link : found->second.links) {
        LinkRef ref;
        ref.node = node_;
        ref.link = link.first;
        result.links.push_back(ref);
      }
    }
    done(std::move(result));
  });
}

// The reply holds a code, the member's fields, an online flag and the node and link of a
// connection the change took offline. Those last two may be empty, which RefOf allows for.
void RedisRoomEngine::SetAttribute(int64_t room_id, const std::string& account,
                                   int32_t attribute, bool on, int64_t now_ms,
                                   Done<MemberChange> done) {
  Post([this, room_id, account, attribute, on, now_ms, done = std::move(done)] {
    Script(RoomScript::kSetAttribute, room_id,
           {account, std::to_string(attribute), on ? "1" : "0", std::to_string(now_ms),
            node_text_},
           [this, room_id, now_ms, done](redisReply* reply) {
             MemberChange change;
             if (reply == nullptr) {
               change.code = kEngineUnavailable;
             } else {
               change.code = static_cast<uint16_t>(Integer(reply, 0));
             }
             if (change.code == kEngineOk) {
               change.member = MemberFrom(Element(reply, 1), Integer(reply, 2) == 1, now_ms);
               change.taken_offline = RefOf(Text(reply, 3), Text(reply, 4));
               if (change.taken_offline.node == node_) {
                 ForgetLink(room_id, change.taken_offline.link);
               }
             }
             done(std::move(change));
           });
  });
}

void RedisRoomEngine::TempMute(int64_t room_id, const std::string& account, uint64_t seconds,
                               int64_t now_ms, Done<MemberChange> done) {
  Post([this, room_id, account, seconds, now_ms, done = std::move(done)] {
    Script(RoomScript::kTempMute, room_id,
           {account, std::to_string(seconds), std::to_string(now_ms)},
           [seconds, now_ms, done](redisReply* reply) {
             MemberChange change;
             change.code = reply == nullptr ? kEngineUnavailable
                                            : static_cast<uint16_t>(Integer(reply, 0));
             if (change.code == kEngineOk) {
               // The caller's own duration is handed back; it is not read from the reply.
               change.rest_seconds = seconds;
               change.member = MemberFrom(Element(reply, 1), Integer(reply, 2) == 1, now_ms);
             }
             done(std::move(change));
           });
  });
}

// Stores a message through a script that answers with a one-letter kind. The result carries the
// message under its stream id, for a new message and a duplicate alike.
void RedisRoomEngine::StoreMessage(StoreRequest request, Done<StoreResult> done) {
  Post([this, request = std::move(request), done = std::move(done)]() mutable {
    // The engine stamps these; the sender's own values never count.
    for (uint32_t tag : {msg_tag::kResendFlag, msg_tag::kFromNick, msg_tag::kFromAvator,
                         msg_tag::kFromExt, msg_tag::kTime}) {
      request.msg.Erase(tag);
    }
    const std::string client_msg_id = request.msg.Get(msg_tag::kClientMsgId);
    // Eight fixed arguments come first, then a tag and a value for each field, which is why the
    // reserve below adds twice the field count.
    std::vector<std::string> args = {request.account,
                                     node_text_,
                                     std::to_string(request.link.link),
                                     request.resend ? "1" : "0",
                                     client_msg_id,
                                     std::to_string(request.now_ms),
                                     std::to_string(settings_.dedupe_seconds),
                                     std::to_string(history_limit_)};
    args.reserve(args.size() + 2 * request.msg.size());
    for (const auto& field : request.msg.props()) {
      args.push_back(std::to_string(field.first));
      args.push_back(field.second);
    }
    // Moved after the arguments have been copied out of it, and kept until the reply for use when
    // that brings no fields.
    auto asked = std::make_shared<xbiz::Property>(std::move(request.msg));
    Script(RoomScript::kStore, request.room_id, std::move(args),
           [asked, done](redisReply* reply) {
             StoreResult result;
             // A null reply matches none of the kinds below and so ends as kUnavailable.
             const std::string kind = Text(reply, 0);
             if (kind == "s" || kind == "d") {
               result.status = kind == "s" ? StoreStatus::kStored : StoreStatus::kDuplicate;
               const redisReply* fields = Element(reply, 2);
               xbiz::Property map = fields != nullptr && fields->elements != 0
                                        ? FieldsMap(fields)
                                        : *asked;  // its entry left the stream
               result.message = MessageFrom(Text(reply, 1), std::move(map));
             } else if (kind == "u") {
               result.status = StoreStatus::kMuted;
             } else if (kind == "n") {
               result.status = StoreStatus::kNotInRoom;
             } else {
               result.status = StoreStatus::kUnavailable;
             }
             done(std::move(result));
           });
  });
}

void RedisRoomEngine::History(int64_t room_id, uint64_t before_ms, uint32_t limit,
                              Done<MembersResult> done) {
  Post([this, room_id, before_ms, limit, done = std::move(done)] {
    // A limit of 0 asks for the full history and larger ones are cut: with a history of 200, a
    // limit of 500 becomes 200 and 50 stays 50.
    const uint32_t count = limit == 0 ? history_limit_ : std::min(limit, history_limit_);
    Script(RoomScript::kHistory, room_id, {std::to_string(before_ms), std::to_string(count)},
           [done](redisReply* reply) {
             MembersResult result;
             if (reply == nullptr) {
               result.code = kEngineUnavailable;
             } else if (Integer(reply, 0) != kEngineOk) {
               result.code = kEngineNotFound;
             } else {
               const redisReply* entries = Element(reply, 1);
               for (size_t i = 0; entries != nullptr && i < entries->elements; ++i) {
                 // Each entry is an id followed by its fields. The id is left out, so the caller
                 // gets the field maps alone.
                 result.members.push_back(FieldsMap(Element(entries->element[i], 1)));
               }
             }
             done(std::move(result));
           });
  });
}

}  // namespace link_server
