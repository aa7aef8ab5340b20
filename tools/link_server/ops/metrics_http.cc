/*
 * Serves the metrics page over HTTP on the loopback address through libmicrohttpd. The library
 * runs its own thread, which enters at OnRequest() and passes through the object pointer to
 * Answer(); that checks method and path and calls the render callback for each accepted request.
 * The callback therefore runs on the library's thread, not on the one that called Start().
 */
#include "link_server/ops/metrics_http.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace link_server {
namespace ops {

namespace {

// Scrapers are few; a stuck one must not hold a connection for long.
constexpr unsigned kMaxConnections = 16;
constexpr unsigned kConnectionTimeoutSeconds = 10;

constexpr char kMetricsPath[] = "/metrics";
constexpr char kContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// Marks a request whose headers were seen: the answer comes on the call
// after, as libmicrohttpd expects.
char g_seen_headers;

MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char* /*version*/, const char* /*upload_data*/,
                     size_t* upload_data_size, void** state) {
  // A body is neither expected nor read.
  *upload_data_size = 0;
  return static_cast<MetricsHttp*>(cls)->Answer(connection, url, method, state) ? MHD_YES
                                                                                : MHD_NO;
}

MHD_Result Reply(MHD_Connection* connection, unsigned status, const std::string& body,
                 const char* content_type) {
  // The library may send the body after this function has returned, when the caller's temporary
  // string is gone, so it must take a copy.
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
  // HTTP requires a 405 answer to list the methods that are allowed.
  if (status == MHD_HTTP_METHOD_NOT_ALLOWED) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  }
  MHD_Result queued = MHD_queue_response(connection, status, response);
  // Gives up this function's reference only; a queued response is kept alive by the library until
  // sent. It is needed when queueing fails too, or the response would leak.
  MHD_destroy_response(response);
  return queued;
}

}  // namespace

MetricsHttp::~MetricsHttp() { Stop(); }

bool MetricsHttp::Start(uint16_t port, Render render, std::string* error) {
  // Stored before the daemon starts, because a request can reach Answer() before
  // MHD_start_daemon() returns.
  render_ = std::move(render);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket address option takes precedence over the port argument, and it is what limits the
  // listener to this machine. The options are variadic, so the two limits must really be unsigned
  // int, as the library reads them.
  daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, port, nullptr,
                             nullptr, &OnRequest, this, MHD_OPTION_SOCK_ADDR, &address,
                             MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
                             MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds,
                             MHD_OPTION_END);
  if (daemon_ == nullptr) {
    *error = "cannot serve metrics on 127.0.0.1:" + std::to_string(port) + ": " +
             std::strerror(errno);
    return false;
  }
  // For port 0 this finds the port the system chose; if the library cannot tell, the requested one
  // is kept.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info != nullptr ? info->port : port;
  return true;
}

void MetricsHttp::Stop() {
  // Makes a second call, or one without a successful Start(), do nothing; the destructor relies on
  // this.
  if (daemon_ == nullptr) return;
  // Returns once the library's thread has ended, so no request can use the callback or this object
  // afterwards.
  MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

bool MetricsHttp::Answer(void* connection_ptr, const char* url, const char* method,
                         void** state) {
  auto* connection = static_cast<MHD_Connection*>(connection_ptr);
  // The library calls at least twice per request, with *state null the first time. Any non-null
  // pointer would mark it; the variable's content is never used.
  if (*state == nullptr) {
    *state = &g_seen_headers;
    return true;
  }
  const char* const kText = "text/plain; charset=utf-8";
  // HEAD takes the same path as GET, and the library leaves out the body itself.
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
      std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
    return Reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", kText) == MHD_YES;
  }
  if (std::strcmp(url, kMetricsPath) != 0) {
    return Reply(connection, MHD_HTTP_NOT_FOUND, "not found; try /metrics\n", kText) == MHD_YES;
  }
  return Reply(connection, MHD_HTTP_OK, render_(), kContentType) == MHD_YES;
}

}  // namespace ops
}  // namespace link_server
