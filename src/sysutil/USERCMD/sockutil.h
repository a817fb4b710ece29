// TCP socket helpers. Addresses and ports in network byte order. Any
// thread; the caller owns the sockets returned.
#pragma once

#include <netinet/in.h>

#include <cstdint>

// IPv4 socket address of address:port.
sockaddr_in sockutil_endpoint(uint32_t address, uint16_t port);

// TCP socket connected to address:port; -1 when the connect fails.
int sockutil_connect(uint32_t address, uint16_t port);
// TCP socket bound to any address and the port, listening (backlog 128);
// -1 on failure.
int sockutil_listen(uint16_t port);
// The same, bound to one address.
int sockutil_listen_on(uint32_t address, uint16_t port);
// Local port of the socket; 65535 when it cannot be read.
uint16_t sockutil_port(int socket);
// Local IPv4 address of the socket; 0xFFFFFFFF when it cannot be read.
uint32_t sockutil_address(int socket);
