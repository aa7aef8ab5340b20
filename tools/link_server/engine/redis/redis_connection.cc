/*
 * Drives one hiredis asynchronous context from the Reactor's epoll events. hiredis says through
 * hooks whether it wants to read or write, UpdateWatch turns that into a watch on the socket, and
 * OnReady passes the events back to hiredis, which then runs the reply callbacks. A connection
 * ends either by Close, which is silent towards on_lost, or by Lost, which reports once. There is
 * no locking here, so calls and events must stay on one thread.
 */
#include "link_server/engine/redis/redis_connection.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace link_server {

namespace {

std::string ContextError(const redisAsyncContext* context, const char* otherwise) {
  if (context != nullptr && context->errstr != nullptr && context->errstr[0] != '\0') {
    return context->errstr;
  }
  return otherwise;
}

}  // namespace

// Counts from an arbitrary start and is unaffected by changes of the wall clock, so values are
// only good for differences.
int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Null counts as an error because hiredis passes a null reply to callbacks whose connection has
// gone.
bool IsError(const redisReply* reply) {
  return reply == nullptr || reply->type == REDIS_REPLY_ERROR;
}

std::string ReplyText(const redisReply* reply) {
  if (reply == nullptr) return std::string();
  switch (reply->type) {
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      // Built from the length, so values with zero bytes inside come through whole.
      return std::string(reply->str, reply->len);
    case REDIS_REPLY_INTEGER:
      return std::to_string(reply->integer);
    default:
      return std::string();
  }
}

// Numbers held as strings are parsed too, so "42" gives 42. Null, other reply types and text
// without a leading number all give 0, which callers cannot tell from a real zero.
int64_t ReplyInteger(const redisReply* reply) {
  if (reply == nullptr) return 0;
  if (reply->type == REDIS_REPLY_INTEGER) return reply->integer;
  if (reply->type == REDIS_REPLY_STRING) return std::strtoll(reply->str, nullptr, 10);
  return 0;
}

RedisConnection::RedisConnection(Reactor* reactor) : reactor_(reactor) {}

RedisConnection::~RedisConnection() { Close(); }

void RedisConnection::Connect(const std::string& host, uint16_t port,
                              std::function<void()> on_connected,
                              std::function<void(const std::string&)> on_lost) {
  Close();
  on_connected_ = std::move(on_connected);
  on_lost_ = std::move(on_lost);
  redisAsyncContext* context = redisAsyncConnect(host.c_str(), port);
  if (context == nullptr) {
    // The loss is reported from within Connect, so on_lost can run before this call returns.
    Lost("out of memory");
    return;
  }
  if (context->err != 0) {
    const std::string why = ContextError(context, "cannot connect");
    redisAsyncFree(context);
    Lost(why);
    return;
  }
  // Set before the hooks are installed, since they end in UpdateWatch, which takes the socket from
  // context_. Both data pointers are needed: callbacks find this object through the context, hooks
  // receive ev.data.
  context_ = context;
  context->data = this;
  context->ev.data = this;
  context->ev.addRead = &RedisConnection::AddRead;
  context->ev.delRead = &RedisConnection::DelRead;
  context->ev.addWrite = &RedisConnection::AddWrite;
  context->ev.delWrite = &RedisConnection::DelWrite;
  context->ev.cleanup = &RedisConnection::Cleanup;
  redisAsyncSetConnectCallback(context, &RedisConnection::OnConnected);
  redisAsyncSetDisconnectCallback(context, &RedisConnection::OnDisconnected);
  // A non-blocking connect finishes when the socket turns writable.
  writing_ = true;
  UpdateWatch();
}

void RedisConnection::Close() {
  // While the context is being freed, waiting callbacks run and may call Close again; closing_
  // makes that inner call return instead of freeing twice.
  if (context_ == nullptr || closing_) return;
  closing_ = true;
  on_connected_ = nullptr;
  on_lost_ = nullptr;
  // Runs every waiting callback with a null reply, then frees the context.
  redisAsyncContext* context = context_;
  redisAsyncFree(context);
  context_ = nullptr;
  closing_ = false;
  sent_ms_.clear();
  reading_ = writing_ = false;
  UpdateWatch();
}

// False means the command was not queued and `reply` will not be called. Lengths go along with the
// pointers, so arguments may hold any bytes.
bool RedisConnection::Command(const std::vector<std::string>& args, OnReply reply) {
  if (!open()) return false;
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  argv.reserve(args.size());
  lengths.reserve(args.size());
  for (const std::string& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  // The callback travels through the C interface as a plain pointer. OnCommandReply deletes it
  // after acceptance; a refused command is deleted here.
  auto* pending = new OnReply(std::move(reply));
  if (redisAsyncCommandArgv(context_, &RedisConnection::OnCommandReply, pending,
                            static_cast<int>(args.size()), argv.data(),
                            lengths.data()) != REDIS_OK) {
    delete pending;
    return false;
  }
  // One entry per accepted command, oldest first, and OnCommandReply takes one off for each reply.
  // Subscriptions add none, because their replies go to OnPush.
  sent_ms_.push_back(SteadyMs());
  return true;
}

bool RedisConnection::Subscribe(const std::string& channel) {
  if (!open()) return false;
  const char* argv[] = {"SUBSCRIBE", channel.data()};
  const size_t lengths[] = {9, channel.size()};
  return redisAsyncCommandArgv(context_, &RedisConnection::OnPush, this, 2, argv, lengths) ==
         REDIS_OK;
}

bool RedisConnection::Unsubscribe(const std::string& channel) {
  if (!open()) return false;
  const char* argv[] = {"UNSUBSCRIBE", channel.data()};
  const size_t lengths[] = {11, channel.size()};
  // The confirmation comes to the channel's own callback.
  return redisAsyncCommandArgv(context_, nullptr, nullptr, 2, argv, lengths) == REDIS_OK;
}

void RedisConnection::OnReady(uint32_t events) {
  if (context_ == nullptr) return;
  // Hang-ups and errors are handed over as reads, so that hiredis meets the failure on the socket
  // and ends the connection itself.
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) redisAsyncHandleRead(context_);
  // Reading may have ended the connection.
  if (context_ != nullptr && (events & (EPOLLOUT | EPOLLERR))) redisAsyncHandleWrite(context_);
}

void RedisConnection::OnConnected(const redisAsyncContext* context, int status) {
  auto* self = static_cast<RedisConnection*>(context->data);
  if (status != REDIS_OK) {
    // hiredis frees the context after this callback.
    const std::string why = ContextError(context, "cannot connect");
    // Cleared before Lost, so that UpdateWatch sees no socket and drops the watch on the old one.
    self->context_ = nullptr;
    self->sent_ms_.clear();
    self->Lost(why);
    return;
  }
  if (self->on_connected_) self->on_connected_();
}

void RedisConnection::OnDisconnected(const redisAsyncContext* context, int status) {
  auto* self = static_cast<RedisConnection*>(context->data);
  if (self->closing_) return;  // our own Close()
  // hiredis frees the context after this callback.
  self->context_ = nullptr;
  self->sent_ms_.clear();
  self->Lost(status == REDIS_OK ? "closed" : ContextError(context, "connection lost"));
}

void RedisConnection::OnCommandReply(redisAsyncContext* context, void* reply, void* data) {
  auto* self = static_cast<RedisConnection*>(context->data);
  auto* pending = static_cast<OnReply*>(data);
  if (!self->sent_ms_.empty()) self->sent_ms_.pop_front();
  // Moved out and deleted before the call, so nothing is left to release whatever the callback
  // does. The reply belongs to hiredis and is valid only during the callback; anything kept longer
  // must be copied.
  OnReply callback = std::move(*pending);
  delete pending;
  if (callback) callback(static_cast<redisReply*>(reply));
}

void RedisConnection::OnPush(redisAsyncContext*, void* reply, void* data) {
  auto* self = static_cast<RedisConnection*>(data);
  // Null when the connection goes: Lost() tells that once.
  if (reply != nullptr && self->on_push_) self->on_push_(static_cast<redisReply*>(reply));
}

void RedisConnection::Lost(const std::string& why) {
  reading_ = writing_ = false;
  UpdateWatch();
  // Taken out of the member before it runs, so one loss is told once and a callback that sets a
  // new on_lost_ does not overwrite the function being executed.
  auto on_lost = std::move(on_lost_);
  on_lost_ = nullptr;
  on_connected_ = nullptr;
  if (on_lost) on_lost(why);
}

// This hook and the next three only record what hiredis wants. Repeated calls are harmless, since
// each sets a flag and UpdateWatch works from the flags.
void RedisConnection::AddRead(void* data) {
  auto* self = static_cast<RedisConnection*>(data);
  self->reading_ = true;
  self->UpdateWatch();
}

void RedisConnection::DelRead(void* data) {
  auto* self = static_cast<RedisConnection*>(data);
  self->reading_ = false;
  self->UpdateWatch();
}

void RedisConnection::AddWrite(void* data) {
  auto* self = static_cast<RedisConnection*>(data);
  self->writing_ = true;
  self->UpdateWatch();
}

void RedisConnection::DelWrite(void* data) {
  auto* self = static_cast<RedisConnection*>(data);
  self->writing_ = false;
  self->UpdateWatch();
}

// hiredis calls this while freeing the context, before it closes the socket, so the descriptor
// leaves the reactor while it is still open.
void RedisConnection::Cleanup(void* data) {
  auto* self = static_cast<RedisConnection*>(data);
  self->reading_ = self->writing_ = false;
  self->UpdateWatch();
}

// Brings the reactor in line with the flags; fd_ is the descriptor watched now, or -1. If the
// socket changes from 7 to 9, 7 is unwatched and 9 watched. When only writing ends, the watch on
// the same socket is changed to EPOLLIN.
void RedisConnection::UpdateWatch() {
  const int fd = context_ != nullptr ? context_->c.fd : -1;
  const uint32_t events = (reading_ ? EPOLLIN : 0u) | (writing_ ? EPOLLOUT : 0u);
  if (fd_ >= 0 && (fd != fd_ || events == 0)) {
    reactor_->Unwatch(fd_);
    fd_ = -1;
  }
  if (fd < 0 || events == 0) return;
  if (fd_ < 0) {
    // fd_ is set only when the watch succeeds, so after a failure the next update tries again.
    if (reactor_->Watch(fd, events, this)) fd_ = fd;
  } else {
    reactor_->Rewatch(fd, events, this);
  }
}

}  // namespace link_server
