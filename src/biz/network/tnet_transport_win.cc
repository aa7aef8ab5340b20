// The transport kit's system part on Winsock: socket errors (WSA codes)
// and the wake-up pair.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "biz/network/tnet_transport.h"
#include "biz/network/transport_platform.h"

namespace xbiz {
namespace tinynet {

namespace internal {

const int kErrorAlready = WSAEALREADY;
const int kErrorNoThread = WSAENOBUFS;
const int kErrorInvalid = WSAEINVAL;
const int kErrorNotConnected = WSAENOTCONN;
const int kErrorIsConnected = WSAEISCONN;
// A Winsock connect that has started reports "would block".
const int kErrorInProgress = WSAEWOULDBLOCK;
const int kErrorBadDescriptor = WSAEBADF;
const int kErrorEnded = WSAESHUTDOWN;
const int kErrorWouldBlock = WSAEWOULDBLOCK;
const int kErrorRefused = WSAECONNREFUSED;
const int kErrorTimedOut = WSAETIMEDOUT;
const int kErrorNotSupported = WSAEOPNOTSUPP;

void SetSocketError(int error) { WSASetLastError(error); }

// A UDP socket connected to itself on loopback, so that the network
// thread's poll can wait on it beside the TCP socket. Keeps one Winsock
// start-up, released by CloseWakePair.
bool OpenWakePair(int* read_end, int* write_end) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  bool ok = s != INVALID_SOCKET;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  int length = sizeof(address);
  ok = ok && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ok = ok && getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ok = ok && connect(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  u_long non_blocking = 1;
  ok = ok && ioctlsocket(s, FIONBIO, &non_blocking) == 0;
  if (!ok) {
    int error = WSAGetLastError();
    if (s != INVALID_SOCKET) closesocket(s);
    WSACleanup();
    WSASetLastError(error);
    return false;
  }
  // One socket serves both ends; the core closes each end it is given, so
  // the second end is a duplicate.
  WSAPROTOCOL_INFOW info;
  SOCKET twin = INVALID_SOCKET;
  if (WSADuplicateSocketW(s, GetCurrentProcessId(), &info) == 0) {
    twin = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                      WSA_FLAG_NO_HANDLE_INHERIT);
  }
  if (twin == INVALID_SOCKET) {
    int error = WSAGetLastError();
    closesocket(s);
    WSACleanup();
    WSASetLastError(error);
    return false;
  }
  ioctlsocket(twin, FIONBIO, &non_blocking);
  *read_end = static_cast<int>(s);
  *write_end = static_cast<int>(twin);
  return true;
}

}  // namespace internal

int tnet_geterrno() { return WSAGetLastError(); }
bool tnet_error_would_block(int error) { return error == WSAEWOULDBLOCK; }
bool tnet_error_in_progress(int error) { return error == WSAEINPROGRESS || error == WSAEALREADY; }

}  // namespace tinynet
}  // namespace xbiz
