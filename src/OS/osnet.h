// Network utilities: the questions the system asks about its own network
// interfaces (usable interfaces by logical index, their IPv4 and MAC
// addresses), the local address used to reach a destination (route look-up
// over netlink), host-name resolution, address text and the byte order of
// floating-point protocol fields.
//
// IPv4 addresses are unsigned 32-bit values in network byte order throughout.
// All queries are read-only and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// Nothing to set up on this system; kept for the servers that call them.
int socket_init();
int socket_term();

// Dotted decimal text of *address, at most size - 1 characters, always
// terminated (nothing is written when size is 0). Returns text.
char* osnet_inet_ntoa(const uint32_t* address, char* text, unsigned size);

// Logical interface index: 0 is the first interface in kernel-index order
// whose flags include IFF_LOOPBACK or IFF_MULTICAST, 1 the second, and so on.
constexpr unsigned kOsnetUsableFlags = 0x1008;

// IPv4 address of the interface with that logical index; 0 when there is no
// such interface; 0xFFFFFFFF when its address cannot be read or is 0.
uint32_t osnet_inet_addr_by_index(int index);

// First IPv4 address of a host name or dotted address; 0xFFFFFFFF when it
// does not resolve to an IPv4 address.
uint32_t osnet_inet_addr_by_name(const char* name);

// 0 with mac filled, 1 when the interface exists but its hardware address
// cannot be read, 2 when there is no interface with that logical index
// (mac is then left as it was).
int osnet_mac_addr(int index, uint8_t mac[6]);

// Preferred source address of the route to destination; 0 when the route
// carries none; 0xFFFFFFFF on failure.
uint32_t osnet_lookup_route(uint32_t destination);

// Floating-point values between host order and network order (big-endian);
// unchanged on a big-endian host.
float htonf(float value);
float ntohf(float value);
double htond(double value);
double ntohd(double value);

// ---- parts of the above, exposed for tests

// One interface as the kernel lists it.
struct OsnetInterface {
  unsigned kernelIndex = 0;
  char name[16] = {};       // IFNAMSIZ
  unsigned flags = 0;
  bool flagsKnown = false;  // false when the flags query failed
};

// Position in list (any order) of the interface with the given logical
// index: the usable interfaces are counted in kernel-index order; an
// interface whose flags are unknown is skipped. -1 when there is none.
int osnet_pick_logical(const OsnetInterface* list, size_t count, int index);

// Size of the route request.
constexpr size_t kOsnetRouteRequestSize = 36;

// Route request for destination (netlink header in host order, destination
// as given). Returns kOsnetRouteRequestSize.
size_t osnet_build_route_request(uint8_t* out, uint32_t destination);

// Results of decoding a route reply.
enum OsnetRouteResult {
  kOsnetRouteFound = 0,     // *source set (0 when the route carries none)
  kOsnetRouteError = 1,     // an error message, or a message cut short
  kOsnetRouteNotFound = 2,  // no route message for the destination
};

// Decodes a netlink reply of length bytes: every message and attribute is
// bounded by what is left of the reply.
OsnetRouteResult osnet_parse_route_reply(const uint8_t* reply, size_t length,
                                         uint32_t destination, uint32_t* source);
