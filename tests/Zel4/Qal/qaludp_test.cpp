// QAL over UDP on loopback sockets (the tests run in their own network
// namespace): requests and replies with sequence numbers, keep-alives and
// the time multicast, forgetting silent clients, dropping datagrams longer
// than the receive buffer, server connections to another server, settings.
#include <cstdlib>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Zel4/Qal/qalclient.h"
#include "Zel4/Qal/qaludp.h"
#include "tests/Zel4/Qal/qal_fakes.h"
#include "sysutil/USERCMD/usercmd.h"
#include "tests/support/fifo_thread.h"
#include "tests/support/log_records.h"
#include "tests/support/memstream.h"

namespace {

using namespace qaltest;
using zeltest::WaitUntil;

constexpr uint32_t Loopback = 0x7F000001u;
constexpr qal_cmd EchoCmd = 203;

// Replies with twice its integer argument.
qal_err Doubler(QalDataSender& sender, const QalData& request) {
  uint32_t pos = request.ReadPos();
  int32_t const v = request.get_int(pos);
  QalData* reply = QalData::Create(request.Header());
  reply->append("i", v * 2);
  return QalCmd::SendAndFreeResponse(nullptr, sender, reply);
}

// A plain UDP socket on loopback standing for a peer.
struct Peer {
  Peer() {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(Loopback);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Peer() { close(fd); }
  void SendTo(uint16_t to, const Bytes& b) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(Loopback);
    a.sin_port = htons(to);
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The next datagram within ms (real time); empty when none came.
  bool Receive(Bytes& out, int ms = 2000) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return false;
    out.resize(4000);
    ssize_t const n = recv(fd, out.data(), out.size(), 0);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return true;
  }
  // The next datagram that is no keep-alive; lastSeq follows the counters
  // of all datagrams seen.
  bool ReceiveMsg(Bytes& out, int ms = 2000) {
    while (Receive(out, ms)) {
      if (out.size() >= 2) lastSeq = static_cast<uint16_t>((out[out.size() - 2] << 8) | out.back());
      if (out.size() > 2) return true;
    }
    return false;
  }
  int fd;
  uint16_t port;
  uint16_t lastSeq = 0;
};

class QalUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallHooks();
    QalCmd::Install(EchoCmd, &Doubler, 1);
    sockaddr_in mc{};
    mc.sin_family = AF_INET;
    mc.sin_addr.s_addr = htonl(Loopback);
    mc.sin_port = htons(mcast.port);
    IpServerLink* link = IpServerLink::Create(Loopback, 0, mc, Loopback, 0);
    ASSERT_NE(link, nullptr);
    server = new IpQalServer(1, link);
    feature.Start(false);
  }
  void TearDown() override {
    // A handler on a delegate worker may still be sending its reply
    // through the server.
    DrainWorkers();
    delete server;
  }
  uint16_t ServerPort() const { return server->Link().LocalPort(); }
  // Serves what has arrived (one pass of the IP task).
  void Pass() { IpQalLinkTask::Pass(200); }

  zeltest::LogRecords logs;
  Peer client, mcast;
  IpQalServerTask feature;
  IpQalServer* server = nullptr;
};

// A second link on the server's address and port fails and tells why.
TEST_F(QalUdp, LinkOnATakenPortSaysWhy) {
  sockaddr_in mc{};
  mc.sin_family = AF_INET;
  mc.sin_addr.s_addr = htonl(Loopback);
  mc.sin_port = htons(mcast.port);
  std::string why;
  EXPECT_EQ(IpServerLink::Create(Loopback, ServerPort(), mc, Loopback, 0, &why), nullptr);
  EXPECT_EQ(why, "bind: Address already in use");
  EXPECT_TRUE(logs.WaitFor("qal/ip", "socket error : 98"));
}

TEST_F(QalUdp, RequestsGetRepliesWithTheClientsCounter) {
  EXPECT_STREQ(server->NetworkPort().c_str(), "lan1");
  EXPECT_STREQ(server->NetAddress().c_str(), "127.0.0.1");
  // A keep-alive makes the client and runs nothing.
  client.SendTo(ServerPort(), {0x00, 0x05});
  Pass();
  QalClientConnection* c = QalClientConnection::FirstClient(server);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Key1(), client.port);
  EXPECT_EQ(c->m_expectSeq, 6);

  // The new client got a keep-alive with counter 1; each further datagram
  // carries the next number.
  Bytes reply;
  ASSERT_TRUE(client.Receive(reply));
  EXPECT_EQ(reply, (Bytes{0x00, 0x01}));
  for (uint8_t n : {2, 3}) {
    client.SendTo(ServerPort(), {0x03, EchoCmd, 0x0A, 0x00, static_cast<uint8_t>(n + 4)});   // 2
    Pass();
    ASSERT_TRUE(client.ReceiveMsg(reply));
    EXPECT_EQ(reply, (Bytes{0x03, 0x0C, 0x00, n}));
  }
  EXPECT_EQ(c->m_expectSeq, 8);
  EXPECT_EQ(QalClientConnection::FirstClient(server), c);
  EXPECT_EQ(c->NextClient(), nullptr);
}

// A server socket whose descriptor number is beyond what select() can
// watch (many descriptors open) is served all the same.
TEST_F(QalUdp, ServerSocketAboveDescriptor1023IsServed) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 1100) {
    lim.rlim_cur = lim.rlim_max < 1100 ? lim.rlim_max : 1100;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
  if (lim.rlim_cur < 1100) GTEST_SKIP() << "no room for 1100 descriptors";
  std::vector<int> held;
  for (int fd = open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0 && fd < 1040;
       fd = open("/dev/null", O_RDONLY | O_CLOEXEC))
    held.push_back(fd);
  sockaddr_in mc{};
  mc.sin_family = AF_INET;
  mc.sin_addr.s_addr = htonl(Loopback);
  mc.sin_port = htons(mcast.port);
  IpServerLink* link = IpServerLink::Create(Loopback, 0, mc, Loopback, 0);
  for (int fd : held) close(fd);
  ASSERT_NE(link, nullptr);
  EXPECT_GE(link->Socket(), 1024);
  auto* high = new IpQalServer(2, link);
  client.SendTo(link->LocalPort(), {0x05, EchoCmd, 0x0A, 0x00, 0x01});
  Bytes reply;
  for (int i = 0; i < 5 && !client.ReceiveMsg(reply, 200); ++i) Pass();
  ASSERT_GE(reply.size(), 2u);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 2), (Bytes{0x05, 0x0C}));
  DrainWorkers();
  delete high;
}

TEST_F(QalUdp, LongestDatagramRunsALongerOneIsDropped) {
  struct Case {
    size_t size;
    bool runs;
  } const cases[] = {{2000, true}, {2001, false}, {4000, false}};
  for (const Case& c : cases) {
    Bytes d(c.size, 0x11);
    d[0] = 0x04;
    d[1] = 200;   // no handler: an error reply shows it ran
    client.SendTo(ServerPort(), d);
    Pass();
    Bytes reply;
    bool const got = client.ReceiveMsg(reply, c.runs ? 2000 : 100);
    EXPECT_EQ(got, c.runs) << c.size;
    if (got) {
      EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 2), (Bytes{0x84, 2}));
    }
  }
  EXPECT_TRUE(logs.WaitCount("too long, dropped", 2));
}

TEST_F(QalUdp, KeepAlivesTimeMulticastAndSilentClientsForgotten) {
  ManualClock clock;
  client.SendTo(ServerPort(), {0x00, 0x01});
  Pass();
  ASSERT_NE(QalClientConnection::FirstClient(server), nullptr);
  // The first pass multicasts the time: header 7, seconds and ns.
  Bytes m;
  ASSERT_TRUE(mcast.Receive(m));
  EXPECT_EQ(m.size(), 1u + 8u + 2u);
  EXPECT_EQ(m[0], 7);
  EXPECT_TRUE(server->Online());
  // A new client that got nothing yet gets a keep-alive at once.
  ASSERT_TRUE(client.Receive(m));
  EXPECT_EQ(m.size(), 2u);
  linuxHlpClockAdvanceMs(400);
  Pass();
  EXPECT_FALSE(client.Receive(m, 50));
  EXPECT_FALSE(mcast.Receive(m, 50));

  // 500 ms after the last sends: keep-alives to the group and the client.
  linuxHlpClockAdvanceMs(200);
  Pass();
  ASSERT_TRUE(mcast.Receive(m));
  EXPECT_EQ(m.size(), 2u);
  ASSERT_TRUE(client.Receive(m));
  EXPECT_EQ(m.size(), 2u);

  // A client that keeps sending keep-alives stays; one silent for more
  // than 3000 ms goes at the next tick (every 100 ms).
  linuxHlpClockAdvanceMs(2400);   // 3000 since its datagram
  Pass();
  EXPECT_NE(QalClientConnection::FirstClient(server), nullptr);
  linuxHlpClockAdvanceMs(IpQalServerTask::TickMs - 1);
  Pass();
  EXPECT_NE(QalClientConnection::FirstClient(server), nullptr);   // no tick yet
  linuxHlpClockAdvanceMs(1);
  Pass();
  EXPECT_EQ(QalClientConnection::FirstClient(server), nullptr);
  EXPECT_TRUE(logs.WaitCount("removing client", 1));
  client.SendTo(ServerPort(), {0x00, 0x02});
  Pass();
  EXPECT_NE(QalClientConnection::FirstClient(server), nullptr);
  EXPECT_TRUE(logs.WaitCount("added", 2));
}

// One pass serves every datagram that waits (up to its limit), not one.
TEST_F(QalUdp, OnePassServesSeveralDatagrams) {
  // Loopback queues each datagram before its send returns.
  constexpr int Requests = 4;
  for (uint8_t i = 0; i < Requests; ++i)
    client.SendTo(ServerPort(), {static_cast<uint8_t>(i + 1), EchoCmd, static_cast<uint8_t>(0x08 + i), 0x00, i});
  Pass();
  std::map<int, int> got;   // transaction id -> tagged value of the reply
  Bytes r;
  while (got.size() < Requests && client.ReceiveMsg(r, 1000)) {
    ASSERT_EQ(r.size(), 4u);
    got[r[0]] = r[1];
  }
  ASSERT_EQ(got.size(), static_cast<size_t>(Requests));
  for (int i = 0; i < Requests; ++i) EXPECT_EQ(got[i + 1], 0x08 + 2 * i) << i;
}

// Over its CPU share the IP task serves trusted senders and known clients
// first; senders it does not know get an allowance (a burst of 8, then 100
// a second), so a new client still gets in and only a flood of them is shed.
TEST_F(QalUdp, OverItsShareStrangersAreServedWithinTheirAllowance) {
  linuxHlpClockManual(true);
  std::unique_ptr<QalData, void (*)(QalData*)> buf(QalData::Create(0, true), [](QalData* d) { QalData::Free(d); });
  // A sender at 127.0.0.2 (127.0.0.1 is trusted) sends one request and is
  // served over the share: true when its reply came.
  auto strangerServed = [&](uint8_t id) {
    int const fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(Loopback + 1);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a.sin_addr.s_addr = htonl(Loopback);
    a.sin_port = htons(ServerPort());
    uint8_t const rq[] = {id, EchoCmd, 0x08, 0x00, id};
    sendto(fd, rq, sizeof rq, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    buf->SetLength(buf->Capacity());
    buf->SetReadPos(1);
    EXPECT_TRUE(server->ReceiveAndExecute(*buf, false));
    bool replied = false;
    pollfd p{fd, POLLIN, 0};
    uint8_t r[64];
    // Keep-alives first: a request's reply has more than the counter.
    while (!replied && poll(&p, 1, 1000) == 1) replied = recv(fd, r, sizeof r, 0) > 2;
    close(fd);
    return replied;
  };
  std::vector<bool> served;
  for (uint8_t i = 1; i <= 10; ++i) served.push_back(strangerServed(i));
  EXPECT_EQ(served, (std::vector<bool>{true, true, true, true, true, true, true, true, false, false}));
  linuxHlpClockAdvanceMs(10);   // one more stranger's worth
  EXPECT_TRUE(strangerServed(11));
  EXPECT_FALSE(strangerServed(12));
  // The trusted client is served over the share whatever strangers did.
  client.SendTo(ServerPort(), {0x03, EchoCmd, 0x0A, 0x00, 0x05});
  buf->SetLength(buf->Capacity());
  buf->SetReadPos(1);
  EXPECT_TRUE(server->ReceiveAndExecute(*buf, false));
  Bytes reply;
  ASSERT_TRUE(client.ReceiveMsg(reply));
  ASSERT_EQ(reply.size(), 4u);
  EXPECT_EQ(reply[0], 0x03);
  EXPECT_EQ(reply[1], 0x0C);
  linuxHlpClockManual(false);
}

// The silence check and its watchdog histogram run on the 100 ms tick,
// not once per datagram.
TEST_F(QalUdp, SilenceCheckRunsOnTheTickNotPerDatagram) {
  ManualClock clock;
  for (int i = 0; i < 10; ++i) {
    client.SendTo(ServerPort(), {0x00, static_cast<uint8_t>(i)});
    Pass();
  }
  EXPECT_EQ(server->ClientCount(), 1u);
  EXPECT_EQ(server->WatchdogCount(), 1u);
  linuxHlpClockAdvanceMs(IpQalServerTask::TickMs);
  Pass();
  EXPECT_EQ(server->WatchdogCount(), 2u);
}

// "ipwd clear" reads and empties the watchdog histogram while the IP task
// adds to it, and requests answered on the delegate workers hold receive
// buffers while the task takes the next one (a race detector checks these).
TEST_F(QalUdp, WatchdogAndReceiveBufferSharedWithTheTask) {
  ManualClock clock;
  zeltest::WhilePassesRun(
      [&] {
        linuxHlpClockAdvanceMs(IpQalServerTask::TickMs);
        client.SendTo(ServerPort(), {0x01, EchoCmd, 0x09, 0x00, 0x01});
        IpQalLinkTask::Pass(20);
      },
      [&](auto nextPass) {
        for (int i = 0; i < 20; ++i) {
          zeltest::MemOut out;
          server->DumpWatchdog(out.get(), true);
          ASSERT_TRUE(nextPass());
        }
      });
  zeltest::MemOut out;
  server->DumpWatchdog(out.get(), false);
  EXPECT_NE(out.Text().find("ms"), std::string::npos);
}

TEST_F(QalUdp, CallsThroughAServerConnectionOverUdp) {
  IpQalClientTask clientFeature;
  clientFeature.Start(false);
  IpQalServerConnection* conn = IpQalServerConnection::Open(Loopback, ServerPort(), Loopback);
  ASSERT_NE(conn, nullptr);
  EXPECT_STREQ(conn->NetAddress().c_str(), "127.0.0.1");
  std::atomic<bool> done{false};
  qal_err err;
  QalNum n;
  zeltest::WhilePassesRun([] { IpQalLinkTask::Pass(20); },
                          [&](auto) {
                            err = QalCmd::Execute(QalPath(nullptr, conn->Index()), EchoCmd, &n, "i", 21);
                            done = true;
                          });
  EXPECT_EQ(err.text(), nullptr) << err.text();
  EXPECT_EQ(n.as_int(), 42);
  EXPECT_TRUE(conn->Online());
  QalServerConnection::Remove(conn);
}

// A request still waiting on the low delegate worker when its client is
// forgotten is answered to nobody: not to the next client (which must not
// get the record before that request has run), not to port 65535 (key 1 of
// a removed record).
std::atomic<bool> gHold{false};
qal_err HeldDoubler(QalDataSender& sender, const QalData& request) {
  while (gHold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return Doubler(sender, request);
}

TEST_F(QalUdp, ReplyOfAForgottenClientReachesNoOne) {
  constexpr qal_cmd HeldCmd = 204;
  QalCmd::Install(HeldCmd, &HeldDoubler, 0);
  ManualClock clock;
  int const stray = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(Loopback);
  a.sin_port = htons(65535);
  ASSERT_EQ(bind(stray, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  gHold = true;
  client.SendTo(ServerPort(), {0x03, HeldCmd, 0x0A, 0x00, 0x07});
  Pass();
  QalClientConnection* first = QalClientConnection::FirstClient(server);
  ASSERT_NE(first, nullptr);
  linuxHlpClockAdvanceMs(IpQalServer::ClientSilenceMs + 1);
  Pass();
  EXPECT_EQ(QalClientConnection::FirstClient(server), nullptr);
  // The removal's events run on the high worker.
  static std::atomic<bool> eventsDone;
  eventsDone = false;
  QalDelegate([](void*) { eventsDone = true; }, nullptr, 0, true);
  ASSERT_TRUE(WaitUntil([] { return eventsDone.load(); }));
  Peer other;
  other.SendTo(ServerPort(), {0x00, 0x01});
  Pass();
  ASSERT_NE(QalClientConnection::FirstClient(server), nullptr);
  EXPECT_NE(QalClientConnection::FirstClient(server), first);

  gHold = false;
  DrainWorkers();
  Bytes got;
  EXPECT_FALSE(other.ReceiveMsg(got, 300)) << "reply of another client's request";
  pollfd p{stray, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 100), 0) << "reply sent to port 65535";
  EXPECT_TRUE(WaitUntil([&] { return first->RefCount() == 0; }));
  close(stray);
  QalCmd::Install(HeldCmd, nullptr, 2);
}

TEST(QalUdpSettings, DefaultsByPlatformAndOverrides) {
  using Env = std::map<std::string, std::string>;
  static Env env;
  auto get = [](const char* n) -> const char* {
    auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  env.clear();
  QalUdpSettings sim = QalUdpSettings::FromEnv(false, get);
  EXPECT_TRUE(sim.bindSet);
  EXPECT_EQ(sim.bindCount, 1u);
  EXPECT_EQ(sim.InterfaceAddress(0), Loopback);
  EXPECT_EQ(sim.InterfaceAddress(1), 0u);
  EXPECT_EQ(sim.mcastIf, Loopback);
  EXPECT_EQ(sim.mcastTtl, 0);
  EXPECT_EQ(sim.serverPort, 12288);
  EXPECT_EQ(sim.mcastGroup, 0xE9FD4D58u);
  EXPECT_EQ(sim.mcastPort, 12277);

  QalUdpSettings board = QalUdpSettings::FromEnv(true, get);
  EXPECT_FALSE(board.bindSet);
  EXPECT_EQ(board.mcastIf, 0u);
  EXPECT_EQ(board.mcastTtl, 1);

  env = {{"ZEL_QAL_BIND", "127.0.0.1,127.0.0.2"}, {"ZEL_QAL_PORT", "0"},
         {"ZEL_QAL_MCAST_GROUP", "10.0.0.1"}, {"ZEL_QAL_MCAST_PORT", "4000"}, {"ZEL_QAL_MCAST_TTL", "x"}};
  QalUdpSettings set = QalUdpSettings::FromEnv(false, get);
  EXPECT_EQ(set.InterfaceAddress(1), 0x7F000002u);
  EXPECT_EQ(set.serverPort, 0);
  EXPECT_EQ(set.mcastGroup, 0xE9FD4D58u);   // not a multicast group: ignored
  EXPECT_EQ(set.mcastPort, 4000);
  EXPECT_EQ(set.mcastTtl, 0);
  EXPECT_EQ(set.maxClients, 1024u);
  EXPECT_EQ(set.maxClientsPerAddress, 64u);
  env = {{"ZEL_QAL_MAX_CLIENTS", "300"}, {"ZEL_QAL_MAX_CLIENTS_PER_ADDRESS", "0"}};
  EXPECT_EQ(QalUdpSettings::FromEnv(false, get).maxClients, 300u);
  EXPECT_EQ(QalUdpSettings::FromEnv(false, get).maxClientsPerAddress, 0u);
  env = {{"ZEL_QAL_MAX_CLIENTS", "-1"}, {"ZEL_QAL_MAX_CLIENTS_PER_ADDRESS", "8x"}};
  EXPECT_EQ(QalUdpSettings::FromEnv(false, get).maxClients, 1024u);
  EXPECT_EQ(QalUdpSettings::FromEnv(false, get).maxClientsPerAddress, 64u);
  env = {{"ZEL_QAL_BIND", "127.0.0.1,nonsense"}};
  EXPECT_EQ(QalUdpSettings::FromEnv(false, get).InterfaceAddress(0), Loopback);
  EXPECT_EQ(QalUdpSettings::FromEnv(false, get).bindCount, 1u);
}

TEST(QalUdpManager, NothingStartsWithoutServers) {
  zeltest::LogRecords logs;
  IpQalServerManager::StartServers(0);
  EXPECT_TRUE(logs.WaitFor("qal/ip", "no servers made ; not starting server task"));
  EXPECT_TRUE(logs.WaitFor("qal/ip", "starting server(s) : 0"));
}

// The shell command starts the servers with the sim's defaults in a child
// process (the IP task thread stays for the process): the server listens on
// loopback, its multicasts reach the group on the loopback interface.
int StartedByShellCommand() {
  setenv("ZEL_QAL_PORT", "0", 1);   // any free port
  QalUdpInit();
  StartQalServerCmdInit();
  char line[] = "startqalserver";
  if (UserCmd::Do(line, stdin, stdout) != 0) return 2;
  IpQalServer* s = IpQalServer::First();
  if (s == nullptr || s->NextIp() != nullptr) return 3;   // only interface 0: loopback
  if (s->Link().LocalAddress() != Loopback) return 4;

  int const g = socket(AF_INET, SOCK_DGRAM, 0);
  int on = 1;
  setsockopt(g, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0xE9FD4D58u);
  a.sin_port = htons(12277);
  if (bind(g, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 5;
  ip_mreq mreq{};
  mreq.imr_multiaddr.s_addr = htonl(0xE9FD4D58u);
  mreq.imr_interface.s_addr = htonl(Loopback);
  if (setsockopt(g, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) return 6;

  Peer peer;
  peer.SendTo(s->Link().LocalPort(), {0x01, 200, 0x00, 0x01});   // no handler
  Bytes reply;
  if (!peer.ReceiveMsg(reply) || reply != Bytes({0x81, 2, reply[2], reply[3]})) return 7;
  // The time multicast goes out once a client exists (within 5 s).
  for (int i = 0; i < 30; ++i) {
    pollfd p{g, POLLIN, 0};
    if (poll(&p, 1, 500) != 1) continue;
    uint8_t d[64];
    ssize_t const n = recv(g, d, sizeof d, 0);
    if (n == 11 && d[0] == 7) {
      zeltest::MemOut out;
      char wd[] = "ipwd";
      if (UserCmd::Do(wd, stdin, out.get()) != 0) return 9;
      if (out.Text().find("** watchdog histogram for server 127.0.0.1 (all clients)") == std::string::npos)
        return 10;
      return 0;
    }
    peer.SendTo(s->Link().LocalPort(), {0x00, 0x02});   // stay a client
  }
  return 8;
}

TEST(QalUdpManager, ShellCommandStartsLoopbackServerWithLocalMulticasts) {
  GTEST_FLAG_SET(death_test_style, getenv("ZEL_UNDER_QEMU") ? "fast" : "threadsafe");
  // _exit: the server's threads still run, so the child ends without
  // destroying what they use.
  EXPECT_EXIT(_exit(StartedByShellCommand()), ::testing::ExitedWithCode(0), "");
}

// Server connections through the creator in a child process (its settings
// are read once): one port per interface address, named like this node's
// server there and bound to its address; the peer server's multicasts reach
// the multicast receivers through the client feature's group socket, others
// do not.
uint16_t FreePort() {
  Peer p;
  return p.port;
}

struct McastRecorder : QalDataReceiver {
  void ReceiveData(const QalServerConnection& connection, const QalData& message) override {
    if (message.Length() == 0) return;
    headers.push_back(message.Header());
    lengths.push_back(message.Length());
    from = &connection;
  }
  void ConnectionLost(const QalServerConnection&) override {}
  std::vector<uint8_t> headers;    // under the receiver mutex
  std::vector<uint32_t> lengths;
  const QalServerConnection* from = nullptr;
};

int ConnectionsPerInterfaceOwnMulticasts() {
  constexpr uint32_t Second = 0x7F000002u;
  char port[8], mport[8];
  snprintf(port, sizeof port, "%u", FreePort());
  snprintf(mport, sizeof mport, "%u", FreePort());
  // Interface 1 has no address: no port lan2; the ports are numbered on.
  setenv("ZEL_QAL_BIND", "127.0.0.1,0.0.0.0,127.0.0.2", 1);
  setenv("ZEL_QAL_PORT", port, 1);
  setenv("ZEL_QAL_MCAST_PORT", mport, 1);
  InstallHooks();
  // A server on 127.0.0.2 that the connections reach, and one on 127.0.0.1.
  auto* peerServer = new IpQalServer(3, IpServerLink::CreateMcast(Second));
  auto* ownServer = new IpQalServer(1, IpServerLink::CreateMcast(Loopback));
  (new IpQalServerTask())->Start(true);

  auto* creator = new IpQalCreator();
  QalName name;
  if (!creator->NextPort(-1, name) || !name.Equals("lan1")) return 2;
  if (!creator->NextPort(0, name) || !name.Equals("lan3")) return 3;
  if (creator->NextPort(1, name) || !name.empty()) return 4;
  if (creator->PortFromStr("LAN3") != 1 || creator->PortFromStr("lan2") != -1 || creator->PortFromStr("ip") != -1)
    return 5;
  struct Case {
    int port;
    const char* name;
    uint32_t local;
  };
  Case const cases[] = {{0, "lan1", Loopback}, {1, "lan3", Second}};
  IpQalServerConnection* conns[2] = {};
  for (int i = 0; i < 2; ++i) {
    auto* c = static_cast<IpQalServerConnection*>(creator->Create(cases[i].port, Second));
    if (c == nullptr || !c->NetworkPort().Equals(cases[i].name)) return 10 + i;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(c->Socket(), reinterpret_cast<sockaddr*>(&a), &len) != 0 || ntohl(a.sin_addr.s_addr) != cases[i].local)
      return 12 + i;
    conns[i] = c;
  }
  if (creator->Create(2, Second) != nullptr) return 14;   // no third port
  if (creator->IsPresent(1, 0x7F000003) != 2 || creator->IsPresent(2, Second) != 2) return 15;
  // Online through the peer server's keep-alives; then listed on both ports.
  if (!WaitUntil([&] { return conns[0]->Online() && conns[1]->Online(); })) return 16;
  if (creator->IsPresent(0, Second) != 0 || creator->NextServer(0, -1) != Second ||
      creator->NextServer(1, -1) != Second || creator->NextServer(1, Second) != -1)
    return 17;

  // The servers of this process are this node's own: what they multicast
  // never reaches its connections (a node connected to itself would hear its
  // own log lines and pass them on without end). A peer's multicasts do:
  // the two-node integration test shows them.
  McastRecorder rec;
  rec.Subscribe(nullptr, 255);
  QalDataBuf<16> data(0);
  data.append("ii", 2, 3);
  if (!peerServer->SendData(data) || !ownServer->SendData(data)) return 18;
  linuxHlpSleep(300);
  {
    MutexLock g(QalDataReceiver::Lock());
    if (!rec.headers.empty()) return 19;
  }
  return 0;
}

TEST(QalUdpManager, ConnectionsPerInterfaceHearNoMulticastOfTheirOwnNode) {
  GTEST_FLAG_SET(death_test_style, getenv("ZEL_UNDER_QEMU") ? "fast" : "threadsafe");
  EXPECT_EXIT(_exit(ConnectionsPerInterfaceOwnMulticasts()), ::testing::ExitedWithCode(0), "");
}

// Under real-time priorities on one CPU the new IP task runs before its
// creator goes on: it must find its features fully built. The child runs
// with real-time scheduling on (whatever the test command set) on the last
// CPU, which the test command leaves to the unit tests, while no other test
// times its real-time threads there (the turn ends with the child).
int StartedUnderRealTime() {
  static LastCpuTurn turn;
  unsetenv("ZEL_NO_RT");
  setenv("ZEL_QAL_PORT", "0", 1);
  const int cpu = LastCpu();
  if (cpu < 0) return 2;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) return 2;
  sched_param sp{};
  sp.sched_priority = 10;   // below the IP task's 35
  if (sched_setscheduler(0, SCHED_FIFO, &sp) != 0) return 3;
  QalUdpInit();
  StartQalServerCmdInit();
  char line[] = "startqalserver";
  if (UserCmd::Do(line, stdin, stdout) != 0) return 4;
  IpQalServer* s = IpQalServer::First();
  if (s == nullptr) return 5;
  // A request answered shows that the task serves.
  Peer peer;
  peer.SendTo(s->Link().LocalPort(), {0x01, 200, 0x00, 0x01});
  Bytes reply;
  return peer.ReceiveMsg(reply) ? 0 : 6;
}

TEST(QalUdpManager, StartsUnderRealTimePrioritiesOnOneCpu) {
  bool allowed = false;
  std::thread probe([&] {
    sched_param sp{};
    sp.sched_priority = 1;
    allowed = pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0;
  });
  probe.join();
  if (!allowed) GTEST_SKIP() << "real-time priorities refused here";
  GTEST_FLAG_SET(death_test_style, getenv("ZEL_UNDER_QEMU") ? "fast" : "threadsafe");
  for (int i = 0; i < 8; ++i)
    EXPECT_EXIT(_exit(StartedUnderRealTime()), ::testing::ExitedWithCode(0), "") << "start " << i;
}

}  // namespace
