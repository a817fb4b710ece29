// TCP socket helpers.
#include "sysutil/USERCMD/sockutil.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "OS/linuxhlp.h"

// Copies both values as given, so they must already be in network byte order.
sockaddr_in sockutil_endpoint(uint32_t address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = port;
  return a;
}

namespace {

// Also false for a non-IPv4 local name, so no fields of another address family are read.
bool LocalName(int socket, sockaddr_in* a) {
  socklen_t len = sizeof *a;
  return getsockname(socket, reinterpret_cast<sockaddr*>(a), &len) == 0 && a->sin_family == AF_INET;
}

}  // namespace

int sockutil_connect(uint32_t address, uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) return -1;
  sockaddr_in a = sockutil_endpoint(address, port);
  // A failed connect closes the socket; the caller owns a descriptor only on success.
  if (wrap_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

int sockutil_listen(uint16_t port) { return sockutil_listen_on(htonl(INADDR_ANY), port); }

int sockutil_listen_on(uint32_t address, uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) return -1;
  sockaddr_in a = sockutil_endpoint(address, port);
  // Either call failing closes the socket, so no half-prepared socket is returned.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 128) != 0) {
    close(s);
    return -1;
  }
  return s;
}

uint16_t sockutil_port(int socket) {
  sockaddr_in a{};
  // 65535 is 0xFFFF, the same in either byte order, so it needs no conversion.
  return LocalName(socket, &a) ? a.sin_port : 65535;
}

uint32_t sockutil_address(int socket) {
  sockaddr_in a{};
  return LocalName(socket, &a) ? a.sin_addr.s_addr : 0xFFFFFFFFu;
}
