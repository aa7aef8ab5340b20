#ifndef LINK_SERVER_OPS_METRICS_HTTP_H_
#define LINK_SERVER_OPS_METRICS_HTTP_H_

#include <cstdint>
#include <functional>
#include <string>

struct MHD_Daemon;

namespace link_server {
namespace ops {

// The metrics page over HTTP on 127.0.0.1 only (libmicrohttpd): GET
// /metrics is answered with what `render` returns at that moment, on
// libmicrohttpd's own thread, so `render` must be safe to call there.
// Other paths get 404, other methods 405.
class MetricsHttp {
 public:
  using Render = std::function<std::string()>;

  MetricsHttp() = default;
  ~MetricsHttp();
  MetricsHttp(const MetricsHttp&) = delete;
  MetricsHttp& operator=(const MetricsHttp&) = delete;

  // Port 0: a free one. False with *error set when it cannot listen.
  bool Start(uint16_t port, Render render, std::string* error);
  // The port in use once started.
  uint16_t port() const { return port_; }
  // Ends the HTTP thread; no call to `render` is running or comes after.
  void Stop();

  // libmicrohttpd's request callback (metrics_http.cc); false drops the
  // connection.
  bool Answer(void* connection, const char* url, const char* method, void** state);

 private:
  MHD_Daemon* daemon_ = nullptr;
  Render render_;
  uint16_t port_ = 0;
};

}  // namespace ops
}  // namespace link_server

#endif  // LINK_SERVER_OPS_METRICS_HTTP_H_
