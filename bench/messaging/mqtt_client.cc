/*
 * Runs a mosquitto broker as a child process and offers two ways of publishing to it at QoS 1. One
 * client leaves its socket to libmosquitto's own thread and reports each PUBACK to a Waiter; the
 * other polls a group of connections on the caller's thread and keeps plain counters. The broker
 * has to be up before either client is constructed, since both connect at once and fail if no
 * CONNACK arrives within ten seconds.
 */
#include "mqtt_client.h"

#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace bench {
namespace {

constexpr int kKeepAliveSeconds = 60;
// At QoS 1 libmosquitto calls the publish callback when the PUBACK arrives, which is what both
// clients count as an answer.
constexpr int kQos = 1;

}  // namespace

Broker::Broker(const std::string& program, const std::vector<std::string>& prefix,
               const std::string& work_dir) {
  // Listening picks the port and stores it in port_; closing the socket again lets the broker bind
  // that number, which it learns from the configuration file.
  close(Listen(&port_));
  const std::string conf = work_dir + "/mosquitto.conf";
  FILE* file = std::fopen(conf.c_str(), "w");
  if (file == nullptr) Fail("cannot write " + conf);
  // TCP_NODELAY as vel_link_server sets it: otherwise PUBACKs after the
  // first wait on Nagle until the client's delayed ACK, some 40 ms. Our
  // own user: started as root the broker would switch users, which clears
  // the signal that stops it should we fail half-way.
  const passwd* user = getpwuid(getuid());
  // Zero lifts the broker's limits on in-flight and queued messages, so it neither throttles nor
  // drops what a wide window sends.
  std::fprintf(file,
               "listener %u 127.0.0.1\nallow_anonymous true\npersistence false\n"
               "max_inflight_messages 0\nmax_queued_messages 0\nset_tcp_nodelay true\n"
               "log_dest none\nuser %s\n",
               static_cast<unsigned>(port_), user != nullptr ? user->pw_name : "mosquitto");
  std::fclose(file);
  // The prefix comes first so that a command such as taskset can launch the broker; an empty one
  // leaves the plain command line.
  std::vector<std::string> args = prefix;
  args.insert(args.end(), {program, "-c", conf});
  Spawn(&child_, args, true);
  // A successful connection is the sign that the broker is listening. With 100 tries 50 ms apart
  // it gets about five seconds.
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

Broker::~Broker() { StopChild(&child_); }

MqttThreaded::MqttThreaded(uint16_t port, const std::string& id, Waiter* waiter)
    : waiter_(waiter) {
  mosq_ = mosquitto_new(id.c_str(), true, this);
  if (mosq_ == nullptr) Fail("mosquitto_new failed");
  mosquitto_connect_callback_set(mosq_, OnConnect);
  mosquitto_publish_callback_set(mosq_, OnPublish);
  if (mosquitto_connect(mosq_, "127.0.0.1", port, kKeepAliveSeconds) != MOSQ_ERR_SUCCESS) {
    Fail("mosquitto_connect failed");
  }
  // The handshake is completed by the thread started here, so the wait for the CONNACK must come
  // after it.
  mosquitto_loop_start(mosq_);
  if (connack_.WaitFor(1, std::chrono::seconds(10)) < 1 || connack_rc_ != 0) Fail("no CONNACK");
}

// The order matters: without force, stopping the loop joins a thread that ends only after the
// disconnect, and the client may be destroyed only once that thread is gone.
MqttThreaded::~MqttThreaded() {
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

void MqttThreaded::Publish(const std::string& payload) {
  if (mosquitto_publish(mosq_, nullptr, "bench/rt", static_cast<int>(payload.size()),
                        payload.data(), kQos, false) != MOSQ_ERR_SUCCESS) {
    Fail("mosquitto_publish failed");
  }
}

void MqttThreaded::OnConnect(mosquitto*, void* self, int rc) {
  auto* client = static_cast<MqttThreaded*>(self);
  // Stored before the count is raised, because the constructor reads the code as soon as it wakes.
  client->connack_rc_ = rc;
  client->connack_.Add(1);
}

void MqttThreaded::OnPublish(mosquitto*, void* self, int) {
  static_cast<MqttThreaded*>(self)->waiter_->Add(1);
}

// No thread is started, so CONNACKs are handled only while Turn runs. Callbacks therefore run on
// the caller's thread and the counters need no lock.
MqttLoopGroup::MqttLoopGroup(uint16_t port, const std::string& id, int clients) {
  for (int i = 0; i < clients; ++i) {
    // The index keeps client ids distinct; a broker drops an existing connection when another
    // arrives with the same id.
    const std::string name = id + "-" + std::to_string(i);
    mosquitto* mosq = mosquitto_new(name.c_str(), true, this);
    if (mosq == nullptr) Fail("mosquitto_new failed");
    mosquitto_connect_callback_set(mosq, OnConnect);
    mosquitto_publish_callback_set(mosq, OnPublish);
    // The window is ours; libmosquitto's own (20) would queue behind it.
    mosquitto_max_inflight_messages_set(mosq, 0);
    if (mosquitto_connect(mosq, "127.0.0.1", port, kKeepAliveSeconds) != MOSQ_ERR_SUCCESS) {
      Fail("mosquitto_connect failed");
    }
    clients_.push_back(mosq);
  }
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(10);
  while (connected_ < clients && Clock::now() < give_up) Turn(100);
  if (connected_ < clients) Fail("no CONNACK");
}

MqttLoopGroup::~MqttLoopGroup() {
  for (mosquitto* mosq : clients_) {
    mosquitto_disconnect(mosq);
    mosquitto_destroy(mosq);
  }
}

// Publishes count messages to the clients in turn and returns the rate up to the last PUBACK. The
// window is per client but enforced as a sum: 64 with 10 clients allows 640 outstanding, and 3
// PUBACKs then let 3 more go out.
double MqttLoopGroup::Pipelined(const std::string& payload, uint64_t count, uint64_t window) {
  // acked_ runs on across calls, so progress is measured from its value at the start.
  const uint64_t base = acked_;
  const uint64_t limit = window * clients_.size();
  const Clock::time_point start = Clock::now();
  const Clock::time_point give_up = start + std::chrono::seconds(60);
  uint64_t sent = 0;
  while (acked_ - base < count) {
    while (sent < count && sent - (acked_ - base) < limit) {
      mosquitto* mosq = clients_[sent % clients_.size()];
      if (mosquitto_publish(mosq, nullptr, "bench/pipe", static_cast<int>(payload.size()),
                            payload.data(), kQos, false) != MOSQ_ERR_SUCCESS) {
        Fail("mosquitto_publish failed");
      }
      ++sent;
    }
    Turn(1000);
    if (Clock::now() > give_up) Fail("PUBACKs missing");
  }
  return static_cast<double>(count) /
         std::chrono::duration<double>(Clock::now() - start).count();
}

void MqttLoopGroup::Turn(int timeout_ms) {
  std::vector<pollfd>& fds = fds_;
  fds.resize(clients_.size());
  for (size_t i = 0; i < clients_.size(); ++i) {
    short events = POLLIN;
    // Write readiness is requested only when output is pending; an idle socket is nearly always
    // writable and would make poll return at once.
    if (mosquitto_want_write(clients_[i])) events |= POLLOUT;
    fds[i] = {mosquitto_socket(clients_[i]), events, 0};
  }
  // An interrupted poll just ends this turn; the callers loop and check their own deadlines.
  if (poll(fds.data(), fds.size(), timeout_ms) < 0) return;
  for (size_t i = 0; i < clients_.size(); ++i) {
    int rc = MOSQ_ERR_SUCCESS;
    if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) rc = mosquitto_loop_read(clients_[i], 1);
    if (rc == MOSQ_ERR_SUCCESS && (fds[i].revents & POLLOUT)) {
      rc = mosquitto_loop_write(clients_[i], 1);
    }
    // Runs even when the poll timed out, since this call handles the keep-alive pings.
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(clients_[i]);
    if (rc != MOSQ_ERR_SUCCESS) Fail(std::string("libmosquitto: ") + mosquitto_strerror(rc));
  }
}

void MqttLoopGroup::OnConnect(mosquitto*, void* self, int rc) {
  // A refused connection is not counted, so the constructor gives up at its deadline.
  if (rc == 0) ++static_cast<MqttLoopGroup*>(self)->connected_;
}

void MqttLoopGroup::OnPublish(mosquitto*, void* self, int) {
  ++static_cast<MqttLoopGroup*>(self)->acked_;
}

}  // namespace bench
