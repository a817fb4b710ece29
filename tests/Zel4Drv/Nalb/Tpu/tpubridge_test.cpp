// The TPU bridge on loopback: datagrams of the accepted peer (address and
// port) pass unchanged through the other socket, cut to 511 bytes; other
// senders and empty datagrams are dropped without a line; a port that
// cannot be bound stops the task at once.
#include "Zel4Drv/Nalb/Tpu/tpubridge.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/log_records.h"

namespace {

using tpu::Bridge;
using tpu::BridgeStep;

// Builds an IPv4 address with the port in network byte order; port 0 asks bind to choose a free
// port.
sockaddr_in Loop(uint16_t port, const char* address = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// A UDP peer on a loopback address and a port of its own.
struct Peer {
  // Binds to port 0 on the given address, then getsockname reads back the kernel's chosen port
  // into addr, which the fixture hands to the bridges as peer addresses. ok holds only if socket,
  // bind and getsockname all succeeded.
  explicit Peer(const char* address = "127.0.0.1") {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loop(0, address);
    ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof addr;
    ok = ok && getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  }
  // fd stays -1 when socket() failed, so nothing is closed then.
  ~Peer() {
    if (fd >= 0) close(fd);
  }
  void SendTo(uint16_t port, const std::string& data) const {
    sockaddr_in to = Loop(port);
    ASSERT_EQ(sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(data.size()));
  }
  // The next datagram within ms, with its sender's port ("" and 0 when none).
  std::string Receive(uint16_t* fromPort, int ms = 1000) const {
    // Polling first bounds the wait to ms; fromPort is cleared before it so a timeout reports port
    // 0.
    pollfd p{fd, POLLIN, 0};
    *fromPort = 0;
    if (poll(&p, 1, ms) <= 0) return "";
    // 2048 bytes holds the largest case (1400), so any cut the tests see comes from the bridge,
    // not from this read.
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A failed read is reported like a timeout: "" with port 0.
    if (n < 0) return "";
    *fromPort = ntohs(from.sin_port);
    return std::string(buf, static_cast<size_t>(n));
  }
  int fd = -1;
  bool ok = false;
  // The bound address and the kernel-chosen port, filled in by the constructor.
  sockaddr_in addr{};
};

// The local port a bridge's socket was bound to, which is the source port its forwarded datagrams
// carry.
uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// False on timeout or poll error; used so Execute is only called with a datagram already waiting.
bool Readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

// Members are built in declaration order, so mc and tpuPeer are bound and their addr filled before
// the two bridges copy those addresses. mc2tpu accepts mc and addresses tpuPeer; tpu2mc is the
// mirror.
class TpuBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mc.ok && tpuPeer.ok);
    // Drops records left by earlier tests so log checks see only this test's lines.
    logs.Forget();
  }
  zeltest::LogRecords logs;
  Peer mc, tpuPeer;
  // Port 0: each bridge takes a free port of its own.
  Bridge mc2tpu{0, Loop(0), "lo", mc.addr, tpuPeer.addr};
  // The mirror of mc2tpu: accepts tpuPeer and addresses mc.
  Bridge tpu2mc{0, Loop(0), "lo", tpuPeer.addr, mc.addr};
};

// Execute reads from its own bridge's socket and sends through the socket passed in, so each
// forwarded datagram arrives from the other bridge's port.
TEST_F(TpuBridge, PassesTheAcceptedPeersDatagramsUnchangedCutTo511) {
  ASSERT_TRUE(mc2tpu.Usable() && tpu2mc.Usable());
  struct Case {
    size_t size;
    size_t passed;
  } const cases[] = {{1, 1}, {300, 300}, {511, 511}, {512, 511}, {1400, 511}};
  for (const Case& c : cases) {
    std::string data(c.size, 0);
    // Each byte is i * 7 + size, so cases differ; for size 300, byte 1 is 307, stored as 51 in a
    // char.
    for (size_t i = 0; i < c.size; ++i) data[i] = static_cast<char>(i * 7 + c.size);
    mc.SendTo(PortOf(mc2tpu.Socket()), data);
    ASSERT_TRUE(Readable(mc2tpu.Socket(), 1000));
    EXPECT_EQ(mc2tpu.Execute(tpu2mc.Socket()), BridgeStep::Forwarded) << c.size;
    uint16_t from = 0;
    EXPECT_EQ(tpuPeer.Receive(&from), data.substr(0, c.passed)) << c.size;
    EXPECT_EQ(from, PortOf(tpu2mc.Socket())) << "sent through the other bridge's socket";
  }
  // And back the other way.
  tpuPeer.SendTo(PortOf(tpu2mc.Socket()), "status");
  // The reverse direction: tpu2mc reads the datagram and sends it through mc2tpu's socket to mc.
  ASSERT_TRUE(Readable(tpu2mc.Socket(), 1000));
  EXPECT_EQ(tpu2mc.Execute(mc2tpu.Socket()), BridgeStep::Forwarded);
  uint16_t from = 0;
  EXPECT_EQ(mc.Receive(&from), "status");
  EXPECT_EQ(from, PortOf(mc2tpu.Socket()));
}

TEST_F(TpuBridge, OtherSendersAndEmptyDatagramsAreDroppedSilently) {
  ASSERT_TRUE(mc2tpu.Usable() && tpu2mc.Usable());
  Peer samePortElsewhere("127.0.0.2");   // another address
  Peer otherPort;                         // the main computer's address, another port
  ASSERT_TRUE(samePortElsewhere.ok && otherPort.ok);
  struct Case {
    const Peer* from;
    std::string data;
    const char* what;
  } const cases[] = {
      {&otherPort, "x", "same address, other port"},
      {&samePortElsewhere, "x", "other address"},
      {&tpuPeer, "x", "the other side's peer"},
      {&mc, "", "empty datagram"},
  };
  for (const Case& c : cases) {
    // Every case sends to mc2tpu; only mc, with data, would be forwarded.
    c.from->SendTo(PortOf(mc2tpu.Socket()), c.data);
    ASSERT_TRUE(Readable(mc2tpu.Socket(), 1000)) << c.what;
    // Each datagram is consumed by its Execute, so none is left queued for the next case.
    EXPECT_EQ(mc2tpu.Execute(tpu2mc.Socket()), BridgeStep::Dropped) << c.what;
  }
  uint16_t from = 0;
  // A short wait suffices: all four datagrams were already handled, so anything forwarded would be
  // queued by now.
  EXPECT_EQ(tpuPeer.Receive(&from, 100), "");
  EXPECT_EQ(from, 0);
  // Flush writes out buffered lines first, so the checks below see every line the drops could have
  // produced.
  Log::Flush(10000);
  for (const auto& r : logs.Records()) EXPECT_EQ(r.text.find("sendto"), std::string::npos) << r.text;
  EXPECT_EQ(logs.Count("recvfrom"), 0);
}

TEST(TpuBridgeTask, APortInUseStopsTheTaskAfterItsErrorLine) {
  zeltest::LogRecords logs;
  logs.Forget();
  // holder keeps this port bound, so the bridge's bind to the same address and port fails.
  Peer holder;   // holds a port the bridge asks for
  ASSERT_TRUE(holder.ok);
  tpu::TpuNetPlan plan;
  // Ports 1 and 2 only fill the plan; the bridge fails at its bind before it forwards anything.
  plan.mc = Loop(1);
  plan.tpu = Loop(2);
  plan.lanPort = ntohs(holder.addr.sin_port);
  plan.pppPort = 0;
  snprintf(plan.lanDevice, sizeof plan.lanDevice, "lo");
  snprintf(plan.pppDevice, sizeof plan.pppDevice, "lo");
  new tpu::LorvanBridgeTask(plan);   // ends itself
  // Blocks until the failure line is logged, so the checks below run after the task has reported.
  ASSERT_TRUE(logs.WaitFor("LorvanBridge", "mc2tpu bridge failed to initialize"));
  Log::Flush(10000);
  auto const lines = logs.From("LorvanBridge");
  // Exactly the bind error and the failure line: no line after them and no "running".
  ASSERT_EQ(lines.size(), 2u) << logs.All();
  EXPECT_EQ(lines[0].sev, Log::Error);
  // rfind with position 0 matches only at the start, so this is a starts-with check.
  EXPECT_EQ(lines[0].text.rfind("bind() to port " + std::to_string(plan.lanPort) + " {", 0), 0u) << lines[0].text;
  EXPECT_EQ(logs.Count("running"), 0);
}

TEST(TpuBridgePlan, SettingsOrTheNetworkPlansDefaults) {
  // Cleared first so FromSettings falls back to its defaults for every setting.
  for (const char* n : {"ZEL_TPU_ADDRESS", "ZEL_TPU_LAN_PORT", "ZEL_TPU_PPP_PORT", "ZEL_TPU_MC_PORT",
                        "ZEL_TPU_PEER_PORT", "ZEL_TPU_LAN_DEVICE", "ZEL_TPU_PPP_DEVICE"})
    unsetenv(n);
  tpu::TpuNetPlan p = tpu::TpuNetPlan::FromSettings();
  EXPECT_EQ(ntohl(p.tpu.sin_addr.s_addr), 0xC0A8FE02u);
  EXPECT_EQ(ntohs(p.tpu.sin_port), 5513);
  EXPECT_EQ(ntohs(p.mc.sin_port), 5512);
  EXPECT_EQ(p.lanPort, 5513);
  EXPECT_EQ(p.pppPort, 5512);
  EXPECT_STREQ(p.lanDevice, "lan");
  EXPECT_STREQ(p.pppDevice, "ppp0");
  setenv("ZEL_TPU_ADDRESS", "127.0.0.9", 1);
  setenv("ZEL_TPU_LAN_PORT", "70000", 1);   // unusable: default kept
  setenv("ZEL_TPU_PPP_DEVICE", "lo", 1);
  // Only the three variables just set differ; an out-of-range port keeps its default.
  p = tpu::TpuNetPlan::FromSettings();
  EXPECT_EQ(ntohl(p.tpu.sin_addr.s_addr), 0x7F000009u);
  EXPECT_EQ(p.lanPort, 5513);
  EXPECT_STREQ(p.pppDevice, "lo");
  // Unset so later tests in the process see the defaults again.
  for (const char* n : {"ZEL_TPU_ADDRESS", "ZEL_TPU_LAN_PORT", "ZEL_TPU_PPP_DEVICE"}) unsetenv(n);
}

}  // namespace
