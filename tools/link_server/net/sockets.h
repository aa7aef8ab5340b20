#ifndef LINK_SERVER_NET_SOCKETS_H_
#define LINK_SERVER_NET_SOCKETS_H_

#include <cstdint>
#include <string>

namespace link_server {

bool SetNonBlocking(int fd);

// The largest listen backlog the system grants (net.core.somaxconn).
int ListenBacklog();

// A non-blocking listening TCP socket on host:port with the system's
// largest backlog; *bound receives the port in use. -1 with *error set.
int Listen(const std::string& host, uint16_t port, uint16_t* bound, std::string* error);

// Writes as much of *pending as the socket takes, in one call (a second
// only after EINTR or a short write). False on a hard error; *blocked
// tells whether the socket is full.
bool WriteSome(int fd, std::string* pending, bool* blocked);

// Processors this process may run on.
unsigned UsableCpus();

}  // namespace link_server

#endif  // LINK_SERVER_NET_SOCKETS_H_
