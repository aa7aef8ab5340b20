#ifndef LINK_SERVER_ENGINE_REDIS_REDIS_CONNECTION_H_
#define LINK_SERVER_ENGINE_REDIS_REDIS_CONNECTION_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "link_server/net/reactor.h"

struct redisAsyncContext;
struct redisReply;

namespace link_server {

// One asynchronous hiredis connection driven by a Reactor: its socket is
// watched by the reactor, and every call happens on the reactor's thread.
// Commands are pipelined; their replies come in order.
class RedisConnection : public Reactor::Watcher {
 public:
  // The reply, or null when the connection went before it came.
  using OnReply = std::function<void(redisReply* reply)>;

  explicit RedisConnection(Reactor* reactor);
  ~RedisConnection() override;
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Starts connecting (without blocking). `on_connected` once the socket is
  // up (commands may be queued before it), `on_lost(why)` once when the
  // attempt fails or the connection drops; neither after Close().
  void Connect(const std::string& host, uint16_t port, std::function<void()> on_connected,
               std::function<void(const std::string&)> on_lost);
  // Ends the connection at once: unanswered commands get a null reply.
  void Close();
  bool open() const { return context_ != nullptr && !closing_; }

  // Queues a command. False (and `reply` is not called) when the
  // connection is not open.
  bool Command(const std::vector<std::string>& args, OnReply reply);
  // Monotonic milliseconds at which the oldest command still waiting was
  // sent; 0 when none waits.
  int64_t OldestWaitSince() const { return sent_ms_.empty() ? 0 : sent_ms_.front(); }

  // Pub/sub: once subscribed, the connection takes no other commands.
  // Every push (subscribe and unsubscribe confirmations, messages) goes to
  // the handler, set before the first Subscribe.
  void SetPushHandler(std::function<void(redisReply* push)> handler) {
    on_push_ = std::move(handler);
  }
  bool Subscribe(const std::string& channel);
  bool Unsubscribe(const std::string& channel);

  void OnReady(uint32_t events) override;

 private:
  static void OnConnected(const redisAsyncContext* context, int status);
  static void OnDisconnected(const redisAsyncContext* context, int status);
  static void OnCommandReply(redisAsyncContext* context, void* reply, void* data);
  static void OnPush(redisAsyncContext* context, void* reply, void* data);
  static void AddRead(void* data);
  static void DelRead(void* data);
  static void AddWrite(void* data);
  static void DelWrite(void* data);
  static void Cleanup(void* data);
  void UpdateWatch();
  void Lost(const std::string& why);

  Reactor* const reactor_;
  redisAsyncContext* context_ = nullptr;
  bool closing_ = false;  // Close() is freeing the context
  int fd_ = -1;           // watched descriptor; -1: none
  bool reading_ = false;
  bool writing_ = false;
  std::function<void()> on_connected_;
  std::function<void(const std::string&)> on_lost_;
  std::function<void(redisReply*)> on_push_;
  std::deque<int64_t> sent_ms_;  // commands in flight, oldest first
};

// Monotonic milliseconds (deadlines, reconnect times).
int64_t SteadyMs();

// Reply helpers.
bool IsError(const redisReply* reply);
std::string ReplyText(const redisReply* reply);  // string, status or error text
int64_t ReplyInteger(const redisReply* reply);   // integers and decimal strings

}  // namespace link_server

#endif  // LINK_SERVER_ENGINE_REDIS_REDIS_CONNECTION_H_
