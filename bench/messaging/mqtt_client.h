#ifndef BENCH_MESSAGING_MQTT_CLIENT_H_
#define BENCH_MESSAGING_MQTT_CLIENT_H_

// The libmosquitto baseline against a mosquitto broker of our own: QoS 1
// publishes acknowledged by PUBACK, the same text as the library's message.

#include <mosquitto.h>
#include <poll.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bench_support.h"

namespace bench {

// A mosquitto broker on a free loopback port, no persistence and no
// in-flight or queue limits, as a child process; `prefix` (taskset and its
// CPUs, or nothing) goes before its command line.
class Broker {
 public:
  Broker(const std::string& program, const std::vector<std::string>& prefix,
         const std::string& work_dir);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;
  uint16_t port() const { return port_; }

 private:
  uint16_t port_ = 0;
  Child child_;
};

// A client with libmosquitto's network thread (mosquitto_loop_start): the
// application thread publishes, the network thread writes it and reports
// the PUBACK to `waiter` from the publish callback.
class MqttThreaded {
 public:
  MqttThreaded(uint16_t port, const std::string& id, Waiter* waiter);
  ~MqttThreaded();
  MqttThreaded(const MqttThreaded&) = delete;
  MqttThreaded& operator=(const MqttThreaded&) = delete;
  void Publish(const std::string& payload);

 private:
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnPublish(mosquitto*, void* self, int mid);

  mosquitto* mosq_ = nullptr;
  Waiter* waiter_;
  Waiter connack_;
  int connack_rc_ = -1;  // written by the network thread before connack_ counts
};

// Clients driven by the one thread that calls Pipelined, through
// mosquitto_loop_read, _write and _misc on their sockets: libmosquitto's
// single-thread loop, no network thread and no hand-over between threads.
class MqttLoopGroup {
 public:
  MqttLoopGroup(uint16_t port, const std::string& id, int clients);
  ~MqttLoopGroup();
  MqttLoopGroup(const MqttLoopGroup&) = delete;
  MqttLoopGroup& operator=(const MqttLoopGroup&) = delete;
  // Publishes `count` messages round-robin over the clients, at most
  // `window` per client unacknowledged (topped up after every turn of the
  // loop); returns acknowledged messages per second.
  double Pipelined(const std::string& payload, uint64_t count, uint64_t window);

 private:
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnPublish(mosquitto*, void* self, int mid);
  // One poll of every socket and the reads and writes it allows.
  void Turn(int timeout_ms);

  std::vector<mosquitto*> clients_;
  std::vector<pollfd> fds_;  // Turn's, kept between turns
  int connected_ = 0;  // CONNACKs with 0; the loop's thread only
  uint64_t acked_ = 0;
};

}  // namespace bench

#endif  // BENCH_MESSAGING_MQTT_CLIENT_H_
