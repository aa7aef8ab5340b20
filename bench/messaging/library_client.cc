/*
 * Drives the chat library through its C callbacks and turns their asynchronous answers into
 * results that can be waited for or counted. A caller mints a request in a child process, enters a
 * room with it, then sends. Logins, failures and arrivals go into fields guarded by mu_, while
 * acks_ counts the answers a sender waits for.
 */
#include "library_client.h"

#include <unistd.h>

#include "vel_chatroom/vel_chatroom.h"

namespace bench {
namespace {

constexpr int kStepLogin = 5;
constexpr int kOk = 200;

}  // namespace

LibraryClient::LibraryClient(const std::string& token_tool, int log_level, size_t attach_bytes)
    : token_tool_(token_tool), log_level_(log_level), attach_(attach_bytes, 'm') {
  // The callbacks get this object's address back as their last argument, so it must stay alive and
  // unmoved while they can still run.
  vel_chatroom_reg_enter_cb(nullptr, OnEnter, this);
  vel_chatroom_reg_send_msg_arc_cb(nullptr, OnAck, this);
  vel_chatroom_reg_receive_msg_cb(nullptr, OnReceive, this);
}

std::string LibraryClient::MintEnterRequest(uint16_t port, const std::string& account,
                                            uint64_t server_room) const {
  Child token;
  Spawn(&token,
        {token_tool_, "--link", "127.0.0.1:" + std::to_string(port), "--account", account,
         "--token", "token-" + account, "--room", std::to_string(server_room), "--log-level",
         std::to_string(log_level_), "--data-folder", "vel_bench", "--rsa-modulus",
         VEL_RSA_TEST_MODULUS, "--rsa-version", "0"},
        false);
  token.CloseInput();
  std::string line;
  if (!token.ReadLine(&line, kChildAnswerMs)) Fail("vel_enter_token printed nothing");
  token.Wait();
  return line;
}

double LibraryClient::Enter(int64_t room, const std::string& request) {
  const Clock::time_point start = Clock::now();
  if (!vel_chatroom_enter(room, request.c_str(), R"({"nick":"bench"})")) Fail("enter refused");
  std::unique_lock<std::mutex> hold(mu_);
  // The predicate reads the map, so a login that finished before the wait began is still seen.
  // Entries are not erased: use each room id for one Enter.
  if (!entered_cv_.wait_for(hold, std::chrono::seconds(20),
                            [&] { return entered_.count(room) != 0; })) {
    Fail("no login result for room " + std::to_string(room));
  }
  if (entered_[room] != kOk) {
    Fail("login of room " + std::to_string(room) + " failed with " +
         std::to_string(entered_[room]));
  }
  // The end time was stamped in OnEnter, which keeps this thread's wake-up out of the figure.
  return Micros(entered_at_[room] - start);
}

void LibraryClient::Send(int64_t room) {
  message_.assign(R"({"msg_type":0,"msg_attach":")");
  message_.append(attach_);
  message_.append(R"(","client_msg_id":"bench-)");
  // Incrementing first makes the first id bench-1 and keeps serial_ equal to the number of sends.
  message_.append(std::to_string(++serial_));
  message_.append("\"}");
  vel_chatroom_send_msg(room, message_.c_str());
}

std::string LibraryClient::FailedAcks() {
  std::lock_guard<std::mutex> hold(mu_);
  std::string text;
  for (const auto& entry : failed_) {
    if (!text.empty()) text += ", ";
    // With 3 answers of code 416 and 1 of 500 the text is "3 × 416, 1 × 500", in code order.
    text += std::to_string(entry.second) + " × " + std::to_string(entry.first);
  }
  return text;
}

uint64_t LibraryClient::failed_acks() {
  std::lock_guard<std::mutex> hold(mu_);
  uint64_t total = 0;
  for (const auto& entry : failed_) total += entry.second;
  return total;
}

// N messages span N - 1 gaps, so a rate divides by one less than the count; with none or one, the
// seconds are 0.
uint64_t LibraryClient::received(double* seconds) {
  std::lock_guard<std::mutex> hold(mu_);
  *seconds = std::chrono::duration<double>(last_received_ - first_received_).count();
  return received_;
}

void LibraryClient::OnEnter(int64_t room, int step, int code, const char*, const char*,
                            const void* self) {
  if (step != kStepLogin) return;
  auto* client = static_cast<LibraryClient*>(const_cast<void*>(self));
  // Stamped before locking, so waiting for the mutex does not lengthen the login time.
  const Clock::time_point now = Clock::now();
  {
    std::lock_guard<std::mutex> hold(client->mu_);
    client->entered_[room] = code;
    client->entered_at_[room] = now;
  }
  client->entered_cv_.notify_all();
}

void LibraryClient::OnAck(int64_t, int code, const char*, const char*, const void* self) {
  auto* client = static_cast<LibraryClient*>(const_cast<void*>(self));
  // The failure is recorded before acks_ is raised, so a sender woken by that count already finds
  // it. Failed answers count too, or a full window would never drain.
  if (code != kOk) {
    std::lock_guard<std::mutex> hold(client->mu_);
    ++client->failed_[code];
  }
  client->acks_.Add(1);
}

void LibraryClient::OnReceive(int64_t, const char*, const char*, const void* self) {
  auto* client = static_cast<LibraryClient*>(const_cast<void*>(self));
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> hold(client->mu_);
  if (client->received_++ == 0) client->first_received_ = now;
  client->last_received_ = now;
}

}  // namespace bench
