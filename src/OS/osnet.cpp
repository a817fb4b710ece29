// Network utilities over the Linux socket interface (read-only queries).
#include "OS/osnet.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/core/sys/zel_assert.h"

namespace {

// Values of the netlink and route interface used below: message types, the request flag, the two
// route attributes read, and the fixed sizes of the netlink header (16 bytes) and the route
// message (12 bytes) that every offset is measured from.
constexpr uint16_t kRtmGetRoute = 26;
constexpr uint16_t kRtmNewRoute = 24;
constexpr uint16_t kNlmsgError = 2;
constexpr uint16_t kNlmFRequest = 1;
constexpr uint16_t kRtaDst = 1;
constexpr uint16_t kRtaPrefSrc = 7;
constexpr size_t kNlmsgHeader = 16;
constexpr size_t kRtmsgSize = 12;
// The reply is read as one datagram of at most this size; a message that claims more bytes than
// arrived fails the parser's len > left check.
constexpr size_t kReplyMax = 1024;

// Rounds up to the 4-byte alignment of netlink messages and attributes: 5 gives 8, 8 stays 8.
size_t Align4(size_t n) { return (n + 3) & ~static_cast<size_t>(3); }

// Netlink headers are in host byte order.
uint32_t Host32(uint8_t const* p) {
  // Copying through memcpy reads the field from any byte offset without an unaligned access.
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
uint16_t Host16(uint8_t const* p) {
  uint16_t v;
  memcpy(&v, p, sizeof v);
  return v;
}
void PutHost32(uint8_t* p, uint32_t v) { memcpy(p, &v, sizeof v); }
void PutHost16(uint8_t* p, uint16_t v) { memcpy(p, &v, sizeof v); }

// Closes a descriptor when the scope ends.
struct Fd {
  // -1 means no descriptor; FindInterface stores the socket after construction, so the destructor
  // still closes it on every return path.
  int fd;
  explicit Fd(int fd) : fd(fd) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(Fd const&) = delete;
  Fd& operator=(Fd const&) = delete;
};

// Lists the kernel's interfaces with their flags (queried through sock).
// Walks the whole list, so gaps in the kernel indexes (interfaces that were
// removed) do not hide the interfaces after them.
std::vector<OsnetInterface> ListInterfaces(int sock) {
  std::vector<OsnetInterface> list;
  struct if_nameindex* names = if_nameindex();
  if (!names) return list;
  // The kernel's list ends with an entry of index 0; a failed if_nameindex returned an empty list
  // above, so no logical index is then found.
  for (struct if_nameindex* n = names; n->if_index != 0 && n->if_name; ++n) {
    OsnetInterface itf;
    itf.kernelIndex = n->if_index;
    snprintf(itf.name, sizeof itf.name, "%s", n->if_name);
    struct ifreq req;
    memset(&req, 0, sizeof req);
    memcpy(req.ifr_name, itf.name, sizeof req.ifr_name);
    // A failed flags query leaves flagsKnown false; the interface stays listed but
    // osnet_pick_logical never counts it.
    if (ioctl(sock, SIOCGIFFLAGS, &req) == 0) {
      itf.flags = static_cast<unsigned short>(req.ifr_flags);
      itf.flagsKnown = true;
    }
    list.push_back(itf);
  }
  if_freenameindex(names);
  return list;
}

// Opens the query socket and finds the interface of a logical index.
// Returns 0 with the name filled, 2 when there is no such interface, 1
// when the query socket could not be opened.
int FindInterface(int index, Fd& sockOut, char (&name)[IFNAMSIZ]) {
  int sock;
  Check((sock = socket(AF_INET, SOCK_DGRAM, 0)) >= 0);
  if (sock < 0) return 1;
  // Handed to the caller's Fd at once, so it is closed whichever way this function returns.
  sockOut.fd = sock;
  std::vector<OsnetInterface> list = ListInterfaces(sock);
  // at is a position in list, not a kernel index.
  int at = osnet_pick_logical(list.data(), list.size(), index);
  if (at < 0) return 2;
  memcpy(name, list[static_cast<size_t>(at)].name, IFNAMSIZ);
  // Forces termination even if the copied name filled the buffer.
  name[IFNAMSIZ - 1] = '\0';
  return 0;
}

template <typename T>
T SwapToNet(T value) {
  // Byte reversal is its own inverse, so one swap serves both directions.
  if constexpr (std::endian::native == std::endian::big) {
    return value;
  } else if constexpr (sizeof(T) == 4) {
    return std::bit_cast<T>(__builtin_bswap32(std::bit_cast<uint32_t>(value)));
  } else {
    return std::bit_cast<T>(__builtin_bswap64(std::bit_cast<uint64_t>(value)));
  }
}

}  // namespace

int socket_init() { return 0; }
int socket_term() { return 0; }

char* osnet_inet_ntoa(const uint32_t* address, char* text, unsigned size) {
  if (!text || size == 0) return text;
  if (!address) {
    text[0] = '\0';
    return text;
  }
  uint8_t b[4];
  memcpy(b, address, sizeof b);   // network order: first byte first
  snprintf(text, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

int osnet_pick_logical(const OsnetInterface* list, size_t count, int index) {
  if (!list || index < 0) return -1;
  std::vector<size_t> order;
  for (size_t i = 0; i < count; ++i)
    if (list[i].flagsKnown && (list[i].flags & kOsnetUsableFlags)) order.push_back(i);
  // index counts usable interfaces only, so it is checked against the filtered count before
  // sorting.
  if (static_cast<size_t>(index) >= order.size()) return -1;
  // Sorting positions by kernel index makes the result independent of list order: usable kernel
  // indexes 3, 1, 2 at positions 0, 1, 2 sort to 1, 2, 0, and logical index 0 answers position 1.
  std::sort(order.begin(), order.end(),
            [list](size_t a, size_t b) { return list[a].kernelIndex < list[b].kernelIndex; });
  return static_cast<int>(order[static_cast<size_t>(index)]);
}

uint32_t osnet_inet_addr_by_index(int index) {
  Fd sock(-1);
  char name[IFNAMSIZ];
  // A missing interface and an unopened socket both give 0.
  if (FindInterface(index, sock, name) != 0) return 0;
  struct ifreq req;
  memset(&req, 0, sizeof req);
  memcpy(req.ifr_name, name, sizeof req.ifr_name);
  req.ifr_addr.sa_family = AF_INET;
  // 0xFFFFFFFF marks an unreadable address, apart from 0 for no interface.
  if (ioctl(sock.fd, SIOCGIFADDR, &req) != 0) return 0xFFFFFFFFu;
  sockaddr_in sin;
  memcpy(&sin, &req.ifr_addr, sizeof sin);
  if (sin.sin_family != AF_INET || sin.sin_addr.s_addr == 0) return 0xFFFFFFFFu;
  return sin.sin_addr.s_addr;
}

uint32_t osnet_inet_addr_by_name(const char* name) {
  if (!name || !*name) return 0xFFFFFFFFu;
  addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &result) != 0 || !result) return 0xFFFFFFFFu;
  uint32_t address = 0xFFFFFFFFu;
  // The first IPv4 entry holding a whole sockaddr_in wins; with none, 0xFFFFFFFF stays.
  for (addrinfo* a = result; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr && a->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sin;
      memcpy(&sin, a->ai_addr, sizeof sin);
      address = sin.sin_addr.s_addr;
      break;
    }
  }
  freeaddrinfo(result);
  return address;
}

int osnet_mac_addr(int index, uint8_t mac[6]) {
  Fd sock(-1);
  char name[IFNAMSIZ];
  if (FindInterface(index, sock, name) != 0) return 2;
  struct ifreq req;
  memset(&req, 0, sizeof req);
  memcpy(req.ifr_name, name, sizeof req.ifr_name);
  // The interface exists but its hardware address cannot be read: 1, mac untouched.
  if (ioctl(sock.fd, SIOCGIFHWADDR, &req) != 0) return 1;
  if (mac) memcpy(mac, req.ifr_hwaddr.sa_data, 6);
  return 0;
}

size_t osnet_build_route_request(uint8_t* out, uint32_t destination) {
  // out must hold kOsnetRouteRequestSize bytes: 16 header + 12 route message + 8 destination
  // attribute = 36, all zero first so unset fields read 0.
  memset(out, 0, kOsnetRouteRequestSize);
  PutHost32(out + 0, kOsnetRouteRequestSize);
  PutHost16(out + 4, kRtmGetRoute);
  PutHost16(out + 6, kNlmFRequest);
  out[kNlmsgHeader + 0] = AF_INET;   // family
  out[kNlmsgHeader + 1] = 32;        // destination prefix length
  uint8_t* attr = out + kNlmsgHeader + kRtmsgSize;
  // Attribute length 8: its 4-byte header plus the 4-byte address, copied as given (network
  // order).
  PutHost16(attr + 0, 8);
  PutHost16(attr + 2, kRtaDst);
  memcpy(attr + 4, &destination, 4);
  return kOsnetRouteRequestSize;
}

OsnetRouteResult osnet_parse_route_reply(const uint8_t* reply, size_t length,
                                         uint32_t destination, uint32_t* source) {
  // A null reply of length 0 skips the loop and answers NotFound.
  if (!reply && length) return kOsnetRouteError;
  size_t at = 0;
  while (at < length) {
    size_t left = length - at;
    if (left < kNlmsgHeader) return kOsnetRouteError;
    uint8_t const* msg = reply + at;
    size_t len = Host32(msg);
    // A message longer than what remains means the reply was cut short.
    if (len < kNlmsgHeader || len > left) return kOsnetRouteError;
    uint16_t type = Host16(msg + 4);
    if (type == kNlmsgError) return kOsnetRouteError;
    if (type == kRtmNewRoute && len >= kNlmsgHeader + kRtmsgSize &&
        msg[kNlmsgHeader] == AF_INET) {
      bool haveDst = false;
      uint32_t dst = 0, src = 0;
      size_t a = kNlmsgHeader + kRtmsgSize;
      // a stays at most len, so len - a never wraps; each attribute is bounded by what is left of
      // this message.
      while (len - a >= 4) {
        size_t alen = Host16(msg + a);
        uint16_t atype = Host16(msg + a + 2);
        // A malformed attribute ends this message's attributes but not the walk over the reply.
        if (alen < 4 || alen > len - a) break;
        if (alen >= 8 && atype == kRtaDst) {
          memcpy(&dst, msg + a + 4, 4);
          haveDst = true;
        } else if (alen >= 8 && atype == kRtaPrefSrc) {
          memcpy(&src, msg + a + 4, 4);
        }
        size_t step = Align4(alen);
        // A step reaching the message's end means this was the last attribute.
        if (step >= len - a) break;
        a += step;
      }
      // Only a route whose destination attribute matches counts; without a preferred-source
      // attribute src stays 0 and the result is still Found.
      if (haveDst && dst == destination) {
        if (source) *source = src;
        return kOsnetRouteFound;
      }
    }
    size_t step = Align4(len);
    // A step reaching the reply's end means this was the last message.
    if (step >= left) break;
    at += step;
  }
  return kOsnetRouteNotFound;
}

uint32_t osnet_lookup_route(uint32_t destination) {
  // Fd closes the netlink socket on every return below.
  Fd sock(socket(AF_NETLINK, SOCK_DGRAM, 0));
  if (sock.fd < 0) {
    fprintf(stderr, "socket() failed with errno: %d\n", errno);
    return 0xFFFFFFFFu;
  }
  uint8_t request[kOsnetRouteRequestSize];
  size_t n = osnet_build_route_request(request, destination);
  if (send(sock.fd, request, n, 0) < 0) {
    fprintf(stderr, "send() failed with errno: %d\n", errno);
    return 0xFFFFFFFFu;
  }
  uint8_t reply[kReplyMax];
  ssize_t got;
  // Retries a receive interrupted by a signal; other errors fail.
  do {
    got = recv(sock.fd, reply, sizeof reply, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    fprintf(stderr, "recv() failed with errno: %d\n", errno);
    return 0xFFFFFFFFu;
  }
  uint32_t source = 0;
  // An error message, a cut-short reply or no matching route all give 0xFFFFFFFF.
  if (osnet_parse_route_reply(reply, static_cast<size_t>(got), destination, &source) !=
      kOsnetRouteFound) {
    fprintf(stderr, "error in netlink package\n");
    return 0xFFFFFFFFu;
  }
  return source;
}

// Each direction is the same swap, so host-to-network and network-to-host share it.
float htonf(float value) { return SwapToNet(value); }
float ntohf(float value) { return SwapToNet(value); }
double htond(double value) { return SwapToNet(value); }
double ntohd(double value) { return SwapToNet(value); }
