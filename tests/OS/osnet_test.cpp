// Network utilities: address text, floating-point byte order, interfaces by
// logical index, name resolution and the route look-up with its netlink
// codec. The queries are read-only; they pass in a network namespace that
// has only the loopback interface as well as on a host with real ones.
#include "OS/osnet.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

uint32_t Ip(char const* dotted) {
  in_addr a;
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return a.s_addr;
}

template <typename T>
std::vector<uint8_t> MemoryBytes(T value) {
  std::vector<uint8_t> b(sizeof value);
  memcpy(b.data(), &value, sizeof value);
  return b;
}

// Number of interfaces the kernel lists.
size_t KernelInterfaces() {
  size_t n = 0;
  if (struct if_nameindex* names = if_nameindex()) {
    for (struct if_nameindex* p = names; p->if_index != 0; ++p) ++n;
    if_freenameindex(names);
  }
  return n;
}

TEST(OsnetText, DottedAddressCutToTheBuffer) {
  uint32_t a = Ip("192.168.100.200");
  struct Case {
    unsigned size;
    char const* text;
  } const cases[] = {{64, "192.168.100.200"}, {16, "192.168.100.200"}, {15, "192.168.100.20"},
                     {8, "192.168"},          {1, ""}};
  for (auto const& k : cases) {
    char buf[80];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(osnet_inet_ntoa(&a, buf, k.size), buf);
    EXPECT_STREQ(buf, k.text) << k.size;
    EXPECT_EQ(buf[k.size], 'x') << "wrote past size " << k.size;
  }
  char untouched[4] = {'x', 'x', 'x', 'x'};
  osnet_inet_ntoa(&a, untouched, 0);
  EXPECT_EQ(untouched[0], 'x');
  uint32_t zero = 0;
  char buf[16];
  EXPECT_STREQ(osnet_inet_ntoa(&zero, buf, sizeof buf), "0.0.0.0");
}

TEST(OsnetFloat, NetworkOrderIsBigEndianInMemory) {
  EXPECT_EQ(MemoryBytes(htonf(1.0f)), (std::vector<uint8_t>{0x3F, 0x80, 0x00, 0x00}));
  EXPECT_EQ(MemoryBytes(htonf(-2.5f)), (std::vector<uint8_t>{0xC0, 0x20, 0x00, 0x00}));
  EXPECT_EQ(MemoryBytes(htond(1.0)),
            (std::vector<uint8_t>{0x3F, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(MemoryBytes(htond(-0.1)),
            (std::vector<uint8_t>{0xBF, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}));
  for (float f : {0.0f, 1.0f, -3.25e7f, 1.17549435e-38f})
    EXPECT_EQ(ntohf(htonf(f)), f);
  for (double d : {0.0, 1.0, -123456.789, 2.2250738585072014e-308})
    EXPECT_EQ(ntohd(htond(d)), d);
}

TEST(OsnetInterfaces, LogicalIndexSkipsUnusableAndSurvivesIndexGaps) {
  auto itf = [](unsigned k, char const* name, unsigned flags, bool known = true) {
    OsnetInterface i;
    i.kernelIndex = k;
    snprintf(i.name, sizeof i.name, "%s", name);
    i.flags = flags;
    i.flagsKnown = known;
    return i;
  };
  // Listed out of order; kernel indexes 3 and 4 are gone.
  std::vector<OsnetInterface> list = {
      itf(6, "tun0", 0x11),                   // point-to-point, no multicast: unusable
      itf(2, "eth0", 0x1043),
      itf(9, "eth2", 0x1003),
      itf(1, "lo", 0x49),                     // loopback
      itf(7, "gone", 0x1043, false),          // flags could not be read
      itf(5, "eth1", 0x1043),
  };
  struct Case {
    int logical;
    char const* name;
  } const cases[] = {{0, "lo"}, {1, "eth0"}, {2, "eth1"}, {3, "eth2"}, {4, nullptr}, {-1, nullptr}};
  for (auto const& k : cases) {
    int at = osnet_pick_logical(list.data(), list.size(), k.logical);
    if (!k.name) {
      EXPECT_EQ(at, -1) << k.logical;
    } else {
      ASSERT_GE(at, 0) << k.logical;
      EXPECT_STREQ(list[static_cast<size_t>(at)].name, k.name) << k.logical;
    }
  }
  EXPECT_EQ(osnet_pick_logical(nullptr, 0, 0), -1);
}

// The loopback interface is always usable, so one logical index carries
// 127.0.0.1 with an all-zero hardware address; past the last one there is
// nothing, and the MAC buffer is left alone.
TEST(OsnetInterfaces, FindsLoopbackAndEndsAfterTheLast) {
  int count = 0;
  int loopback = -1;
  while (count < 1000) {
    uint32_t a = osnet_inet_addr_by_index(count);
    if (a == 0) break;
    if (a == Ip("127.0.0.1") && loopback < 0) loopback = count;
    ++count;
  }
  ASSERT_LT(count, 1000);
  ASSERT_GE(loopback, 0) << "no logical interface with 127.0.0.1 among " << count;
  EXPECT_LE(static_cast<size_t>(count), KernelInterfaces());

  uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(osnet_mac_addr(loopback, mac), 0);
  EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6), std::vector<uint8_t>(6, 0));

  uint8_t kept[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(osnet_mac_addr(count, kept), 2);
  EXPECT_EQ(osnet_mac_addr(-1, kept), 2);
  EXPECT_EQ(std::vector<uint8_t>(kept, kept + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(osnet_inet_addr_by_index(-1), 0u);
}

TEST(OsnetNames, DottedAddressesResolveWithoutANameServer) {
  EXPECT_EQ(osnet_inet_addr_by_name("127.0.0.1"), Ip("127.0.0.1"));
  EXPECT_EQ(osnet_inet_addr_by_name("10.1.2.3"), Ip("10.1.2.3"));
  EXPECT_EQ(osnet_inet_addr_by_name("255.255.255.254"), Ip("255.255.255.254"));
  EXPECT_EQ(osnet_inet_addr_by_name(nullptr), 0xFFFFFFFFu);
  EXPECT_EQ(osnet_inet_addr_by_name(""), 0xFFFFFFFFu);
  // From the hosts file.
  uint32_t local = osnet_inet_addr_by_name("localhost");
  EXPECT_EQ(MemoryBytes(local)[0], 127) << std::hex << local;
}

// Resolution keeps no state shared between callers: threads resolving
// different addresses at once each get their own.
TEST(OsnetNames, ResolvesInSeveralThreadsAtOnce) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 1; t <= 4; ++t) {
    threads.emplace_back([t, &wrong] {
      std::string dotted = "127.0." + std::to_string(t) + ".1";
      in_addr want;
      inet_pton(AF_INET, dotted.c_str(), &want);
      for (int i = 0; i < 300; ++i)
        if (osnet_inet_addr_by_name(dotted.c_str()) != want.s_addr) ++wrong;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- route look-up

uint16_t H16(uint8_t const* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
uint32_t H32(uint8_t const* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

TEST(OsnetRoute, RequestLayout) {
  uint8_t req[kOsnetRouteRequestSize + 4];
  memset(req, 0xEE, sizeof req);
  uint32_t dst = Ip("10.20.30.40");
  ASSERT_EQ(osnet_build_route_request(req, dst), 36u);
  EXPECT_EQ(H32(req), 36u);            // message length
  EXPECT_EQ(H16(req + 4), 26);         // get route
  EXPECT_EQ(H16(req + 6), 1);          // request
  EXPECT_EQ(H32(req + 8), 0u);         // sequence
  EXPECT_EQ(H32(req + 12), 0u);        // port
  EXPECT_EQ(req[16], AF_INET);
  EXPECT_EQ(req[17], 32);              // destination prefix length
  for (int i = 18; i < 28; ++i) EXPECT_EQ(req[i], 0) << i;
  EXPECT_EQ(H16(req + 28), 8);         // attribute length
  EXPECT_EQ(H16(req + 30), 1);         // destination
  EXPECT_EQ(H32(req + 32), dst);
  EXPECT_EQ(req[36], 0xEE);            // nothing past the request
}

// Builds netlink replies in host order.
class Reply {
 public:
  // Starts a message; attributes follow until the next one.
  Reply& Message(uint16_t type, uint8_t family = AF_INET) {
    messages.push_back({b.size(), 0});
    Put32(0);   // length, filled in by Bytes
    Put16(type);
    Put16(0);
    Put32(0);
    Put32(0);
    if (type == 24) {   // new route: the route message
      b.push_back(family);
      b.push_back(32);
      b.resize(b.size() + 10, 0);
    } else {
      b.resize(b.size() + 4, 0);   // an error code
    }
    return *this;
  }
  Reply& Attr(uint16_t type, uint32_t value, uint16_t len = 8) {
    size_t at = b.size();
    Put16(len);
    Put16(type);
    Put32(value);
    b.resize(at + std::min<size_t>((len + 3u) & ~3u, 8), 0);   // a longer length overstates
    return *this;
  }
  // Overrides the length field of the last message.
  Reply& Length(uint32_t len) {
    messages.back().second = len;
    return *this;
  }
  std::vector<uint8_t> Bytes() {
    for (size_t i = 0; i < messages.size(); ++i) {
      size_t end = i + 1 < messages.size() ? messages[i + 1].first : b.size();
      uint32_t len = messages[i].second ? messages[i].second
                                        : static_cast<uint32_t>(end - messages[i].first);
      memcpy(b.data() + messages[i].first, &len, 4);
    }
    return b;
  }

 private:
  void Put16(uint16_t v) {
    uint8_t t[2];
    memcpy(t, &v, 2);
    b.insert(b.end(), t, t + 2);
  }
  void Put32(uint32_t v) {
    uint8_t t[4];
    memcpy(t, &v, 4);
    b.insert(b.end(), t, t + 4);
  }
  std::vector<uint8_t> b;
  std::vector<std::pair<size_t, uint32_t>> messages;   // start, forced length
};

TEST(OsnetRoute, DecodesReplies) {
  uint32_t dst = Ip("10.20.30.40"), src = Ip("10.20.0.1"), other = Ip("10.9.9.9");
  constexpr uint16_t kNew = 24, kErr = 2, kDone = 3, kDst = 1, kSrc = 7, kOif = 4;
  struct Case {
    char const* what;
    std::vector<uint8_t> reply;
    OsnetRouteResult result;
    uint32_t source;
  };
  std::vector<Case> cases = {
      {"source", Reply().Message(kNew).Attr(kOif, 2).Attr(kDst, dst).Attr(kSrc, src).Bytes(),
       kOsnetRouteFound, src},
      {"source first", Reply().Message(kNew).Attr(kSrc, src).Attr(kDst, dst).Bytes(),
       kOsnetRouteFound, src},
      {"no source", Reply().Message(kNew).Attr(kDst, dst).Bytes(), kOsnetRouteFound, 0},
      {"second message", Reply().Message(kDone).Message(kNew).Attr(kDst, dst).Attr(kSrc, src).Bytes(),
       kOsnetRouteFound, src},
      {"other destination", Reply().Message(kNew).Attr(kDst, other).Attr(kSrc, src).Bytes(),
       kOsnetRouteNotFound, 0},
      {"other family", Reply().Message(kNew, AF_INET6).Attr(kDst, dst).Attr(kSrc, src).Bytes(),
       kOsnetRouteNotFound, 0},
      {"error", Reply().Message(kErr).Bytes(), kOsnetRouteError, 0},
      {"empty", {}, kOsnetRouteNotFound, 0},
      {"short header", std::vector<uint8_t>(15, 0), kOsnetRouteError, 0},
      {"length past the data", Reply().Message(kNew).Attr(kDst, dst).Length(200).Bytes(),
       kOsnetRouteError, 0},
      {"length below a header", Reply().Message(kNew).Attr(kDst, dst).Length(8).Bytes(),
       kOsnetRouteError, 0},
      {"attribute length 2", Reply().Message(kNew).Attr(kDst, dst, 2).Bytes(), kOsnetRouteNotFound, 0},
      {"attribute past the message", Reply().Message(kNew).Attr(kSrc, src).Attr(kDst, dst, 300).Bytes(),
       kOsnetRouteNotFound, 0},
      {"short destination", Reply().Message(kNew).Attr(kDst, dst, 6).Bytes(), kOsnetRouteNotFound, 0},
  };
  for (auto const& k : cases) {
    std::vector<uint8_t> exact(k.reply);   // exactly as long, for the sanitizer
    exact.shrink_to_fit();
    uint32_t source = 0xABCDEF01;
    EXPECT_EQ(osnet_parse_route_reply(exact.data(), exact.size(), dst, &source), k.result) << k.what;
    if (k.result == kOsnetRouteFound) {
      EXPECT_EQ(source, k.source) << k.what;
    }
  }
}

// Loopback destinations leave through the loopback interface from
// 127.0.0.1, with or without other interfaces.
TEST(OsnetRoute, LooksUpLoopbackRoutes) {
  EXPECT_EQ(osnet_lookup_route(Ip("127.0.0.1")), Ip("127.0.0.1"));
  EXPECT_EQ(osnet_lookup_route(Ip("127.0.0.9")), Ip("127.0.0.1"));
  if (KernelInterfaces() == 1) {
    // Only the loopback interface: nothing else is reachable.
    testing::internal::CaptureStderr();
    EXPECT_EQ(osnet_lookup_route(Ip("10.9.9.9")), 0xFFFFFFFFu);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error in netlink package\n");
  }
}

TEST(Osnet, SocketInitAndTermHaveNothingToDo) {
  EXPECT_EQ(socket_init(), 0);
  EXPECT_EQ(socket_term(), 0);
}

}  // namespace
