// Board-to-board QAL connections over DeviceNet between real stacks on one
// simulated bus: the server board (MAC 1, with its class-108 server), the
// client board (MAC 2, which makes the connections), and on demand other
// nodes: a board without a server (MAC 3), a device of another kind (MAC 4)
// and a second board with a server (MAC 5). A spy port on the bus sees
// every frame.
//
// Time: the manual clock runs and alarm jobs are dispatched by hand. Time
// moves in steps of 10 ms, each taken only once the bus has been quiet for
// a moment, and each step runs the due jobs on a thread of their own; while
// a job waits (a connection attempt's explicit requests), the clock moves
// on to the next waiting deadline once all is quiet, so that a reply on its
// way is never overtaken by a time-out.
//
// Requests and replies are paced as a sender below the real-time priorities
// paces them in the running program: by the production inhibit of 1 ms
// before each frame (the echo command runs on the low delegate worker). The
// simulated bus carries a frame at once, not in a CAN bus's frame time, so
// that unpaced, the largest message (267 frames) outruns a receiver's queue
// of 256 frames whenever its reader waits a millisecond for a CPU, and the
// frames lost so lose the message. The clock moves over each pause only once
// every node has read all but a few frames of what is on the bus.
//
// Expected figures: keep-alives 300 ms after the last send; a server silent
// for more than 910 ms is dropped at the next check (checks every 300 ms),
// so between 910 and 910 + 300 ms (plus one step) after its last frame;
// attempts while off line 5000 ms after the end of the previous one.
#include "Zel4/Qal/qaldnconn.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CAN/can.h"
#include "DEVNET/connection.h"
#include "DEVNET/devicenet.h"
#include "DEVNET/devnet.h"
#include "DEVNET/expclient.h"
#include "DEVNET/ucmm.h"
#include "OS/clock.h"
#include "OS/locks.h"
#include "OS/platform/canport.h"
#include "Zel4/Qal/qalcmd.h"
#include "sysutil/USERCMD/reset.h"
#include "tests/DEVNET/dn_fixture.h"
#include "tests/Zel4/Qal/qal_fakes.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait_until.h"

namespace qaldnconn_test {

using dntest::Bytes;
using zelplat::CanFrame;
using zelplat::CanPort;
using zelplat::CanRecv;

constexpr uint8_t kServerMac = 1;
constexpr uint8_t kClientMac = 2;
constexpr qal_cmd kEchoCmd = 212;
constexpr uint32_t RetryMs = DnQalServerConnection::RetryMs;
constexpr int32_t kPauseMs = 1;   // the production inhibit of the running program
constexpr int32_t kBehindFrames = 4;   // frames a node may have left to read when the clock moves

// Echoes its arguments behind the request's header, on the low delegate
// worker.
qal_err Echo(QalDataSender& sender, const QalData& request) {
  QalData* reply = QalData::Create(request.Header(), true);
  uint32_t const from = request.ReadPos();
  reply->put_bytes(request.Buffer() + from, request.Length() - from);
  return QalCmd::SendAndFreeResponse(nullptr, sender, reply);
}

// Waits for one reply on a connection (a fresh transaction id).
class ReplyCatcher final : public QalDataReceiver {
 public:
  void ReceiveData(const QalServerConnection&, const QalData& m) override {
    std::lock_guard<Mutex> g(lock);
    got = Bytes(m.Buffer(), m.Buffer() + m.Length());
    done = true;
  }
  void ConnectionLost(const QalServerConnection&) override {}
  bool Done() {
    std::lock_guard<Mutex> g(lock);
    return done;
  }
  Bytes Got() {
    std::lock_guard<Mutex> g(lock);
    return got;
  }

 private:
  Mutex lock;
  bool done = false;
  Bytes got;
};

// What the connect handler was told, with the time.
struct Attempt {
  bool connected;
  uint8_t peer;
  bool open;
  uint32_t at;
};
Mutex gAttemptLock;
std::vector<Attempt> gAttempts;

void RecordAttempt(bool connected, EXP_CONNECTION_CLIENT* client) {
  std::lock_guard<Mutex> g(gAttemptLock);
  gAttempts.push_back({connected, client != nullptr ? client->RemoteMac() : uint8_t{0},
                       client != nullptr && client->IsOpen(), linuxHlpClockMs()});
}
std::vector<Attempt> Attempts() {
  std::lock_guard<Mutex> g(gAttemptLock);
  return gAttempts;
}

// A node on the bus: its controller and stack, and its QAL server when it
// has one.
struct Node {
  Node(const std::string& bus, uint8_t mac, DNDeviceTypeNumber type, bool qalServer)
      : params(type, mac, 13, 0x043C, "node"), can(bus.c_str()) {
    LED& no = LED::NoLed();
    stack = std::make_unique<Devnet>(params, can, -1, true, no, no, no, no, 1);
    wantServer = qalServer;
  }
  ~Node() {
    delete server;
    holder.reset();
    stack.reset();
  }
  void StartServer() {
    if (!wantServer) return;
    holder = std::make_unique<DnQalServer>(stack->Number());
    server = holder->Object();
  }
  uint16_t Net() const { return stack->Number(); }

  IONodeDeviceNetParam params;
  CanSockContr can;
  std::unique_ptr<Devnet> stack;
  bool wantServer;
  std::unique_ptr<DnQalServer> holder;
  DnQalServerO* server = nullptr;
};

class DnQalConnTest : public dntest::ManualTime {
 protected:
  void SetUp() override {
    ManualTime::SetUp();
    qaltest::InstallHooks();
    QalCmd::Install(kEchoCmd, &Echo, 0);
    DnQalLink::SetProductionInhibit(0);
    {
      std::lock_guard<Mutex> g(gAttemptLock);
      gAttempts.clear();
    }
    DnQalServerConnCreator::Install();
    DnQalServerConnCreator::SetConnectHandler(&RecordAttempt);
    ASSERT_FALSE(scratch.path.empty());
    bus = scratch.path + "/bus";
    spy = CanPort::Open(bus.c_str(), nullptr);
    ASSERT_NE(spy, nullptr);
    server = AddNode(kServerMac, DN_QAL_DEVICE, true);
    client = AddNode(kClientMac, DN_QAL_DEVICE, false);
    ASSERT_TRUE(server && client);
  }
  void TearDown() override {
    for (DnQalServerConnection* c : made) QalServerConnection::Remove(c);
    made.clear();
    DnQalServerConnCreator::SetConnectHandler(nullptr);
    nodes.clear();
    QalCmd::Install(kEchoCmd, nullptr, 0);
    DnQalLink::SetProductionInhibit(1);
    ManualTime::TearDown();
  }

  // A node on line (its duplicate MAC id check over), its server started.
  Node* AddNode(uint8_t mac, DNDeviceTypeNumber type, bool qalServer) {
    auto n = std::make_unique<Node>(bus, mac, type, qalServer);
    Node* const p = n.get();
    nodes.push_back(std::move(n));
    bool const up = zeltest::WaitUntil([&] {
      if (p->stack->DeviceNet().OnLine()) return true;
      if (Quiet()) linuxHlpClockAdvanceMs(10);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return false;
    });
    if (!up) return nullptr;
    p->StartServer();
    Drain();
    // The server is on line once its first keep-alive took an identifier.
    if (qalServer) Advance(20);
    return p;
  }
  void RemoveNode(Node* n) {
    for (auto it = nodes.begin(); it != nodes.end(); ++it)
      if (it->get() == n) {
        nodes.erase(it);
        return;
      }
  }

  // Frames read and lost by each node, and frames it wrote.
  struct BusCounts {
    uint32_t read, lost, written;
  };
  std::vector<BusCounts> CountBus() const {
    std::vector<BusCounts> out;
    for (const auto& n : nodes) {
      CAN_STAT s;
      n->can.GetStatistics(s);
      // Handled counts the frames written too.
      out.push_back({s.interrupt_count - s.tx_first, s.rx_overflow, s.tx_first});
    }
    return out;
  }
  // The most frames any node has still to read of those the others wrote
  // since the counts from. A writer counts its frame once the send is done,
  // so a reader may be counted a frame ahead or behind for a moment.
  int32_t MostBehind(const std::vector<BusCounts>& from) const {
    std::vector<BusCounts> const now = CountBus();
    if (now.size() != from.size()) return INT32_MAX;
    uint32_t written = 0;
    for (size_t i = 0; i < now.size(); ++i) written += now[i].written - from[i].written;
    int32_t most = 0;
    for (size_t i = 0; i < now.size(); ++i) {
      uint32_t const taken = (now[i].read - from[i].read) + (now[i].lost - from[i].lost);
      uint32_t const others = written - (now[i].written - from[i].written);
      most = std::max(most, static_cast<int32_t>(others - taken));
    }
    return most;
  }

  bool Quiet() const {
    for (const auto& n : nodes)
      if (n->stack->Connections().PendingEvents() != 0) return false;
    return true;
  }
  // One frame off the bus into seen; false when none came within ms.
  bool Listen(int ms) {
    CanFrame f;
    if (spy->Receive(&f, ms) != CanRecv::kFrame) return false;
    seen.push_back({f, linuxHlpClockMs()});
    return true;
  }
  void Drain() {
    while (Listen(20)) {
    }
  }
  // Runs call on a thread of its own; the clock moves to the next waiting
  // deadline only while all is quiet.
  template <class F>
  auto Pump(F call) -> decltype(call()) {
    return dntest::PumpWhileQuiet(call, [&] { return Listen(10); }, [&] { return Quiet(); });
  }
  // Moves the clock on by ms in steps of step ms (10 unless timing within a
  // step does not matter), running the due jobs; ends early once until.
  void Advance(uint32_t ms, const std::function<bool()>& until = {}, uint32_t step = 10) {
    uint32_t const end = linuxHlpClockMs() + ms;
    while (static_cast<int32_t>(end - linuxHlpClockMs()) > 0) {
      while (Listen(3) || !Quiet()) {
      }
      uint32_t const left = end - linuxHlpClockMs();
      linuxHlpClockAdvanceMs(left < step ? left : step);
      Pump([] {
        for (AlarmJobPri l : {AlarmJobPriHi, AlarmJobPriMed, AlarmJobPriLo}) AlarmTask::RunDue(l, linuxHlpClockMs());
        return 0;
      });
      if (until && until()) return;
    }
  }

  DnQalServerConnection* Connect(uint8_t mac) {
    DnQalServerConnection* c = Pump([&] { return DnQalServerConnCreator::FindOrCreate(mac, client->Net()); });
    if (c != nullptr && std::find(made.begin(), made.end(), c) == made.end()) made.push_back(c);
    return c;
  }
  // A request with command kEchoCmd and args, answered on conn: the reply.
  Bytes Request(DnQalServerConnection& conn, const Bytes& args, uint8_t* txid = nullptr) {
    ReplyCatcher catcher;
    unsigned const id = catcher.Subscribe(&conn, QalDataReceiver::ReplyValue);
    EXPECT_LT(id, 32u);
    if (txid) *txid = static_cast<uint8_t>(id);
    Bytes request = {static_cast<uint8_t>(id), kEchoCmd};
    request.insert(request.end(), args.begin(), args.end());
    QalData m(request.data(), static_cast<uint32_t>(request.size()), 2000);
    std::vector<BusCounts> const from = CountBus();
    uint32_t const lost = Lost();
    DnQalLink::SetProductionInhibit(kPauseMs);
    auto sent = std::async(std::launch::async, [&] { return conn.SendData(m); });
    // The clock moves over a sender's pause before its next frame once the
    // nodes have read what is on the bus (but for a frame or two counted
    // late); the spy keeps up too.
    auto const end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int64_t const pause = int64_t{kPauseMs} * 1000000;
    bool done = false;
    while (!(done = catcher.Done()) && std::chrono::steady_clock::now() < end) {
      while (Listen(0)) {
      }
      int64_t due;
      if (MostBehind(from) <= kBehindFrames && Quiet() && linuxHlpClockNextDeadline(&due)) {
        int64_t const ahead = due - clock_ns();
        if (ahead > 0 && ahead <= pause) linuxHlpClockAdvance(ahead);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    EXPECT_TRUE(done) << args.size();
    // A request left unanswered still ends its send.
    while (sent.wait_for(std::chrono::microseconds(100)) != std::future_status::ready) linuxHlpClockAdvance(pause);
    EXPECT_TRUE(sent.get()) << args.size();
    DnQalLink::SetProductionInhibit(0);
    EXPECT_EQ(Lost(), lost) << args.size() << ": frames lost by the nodes";
    return catcher.Got();
  }
  // Frames the nodes lost to a full queue.
  uint32_t Lost() const {
    uint32_t n = 0;
    for (BusCounts const& c : CountBus()) n += c.lost;
    return n;
  }
  int IsPresent(uint8_t mac) {
    return Pump([&] { return DnQalServerConnCreator::Install().IsPresent(client->Net(), mac); });
  }
  // Frames seen on an identifier since index from.
  std::vector<std::pair<CanFrame, uint32_t>> FramesOn(uint16_t id, size_t from = 0) const {
    std::vector<std::pair<CanFrame, uint32_t>> out;
    for (size_t i = from; i < seen.size(); ++i)
      if ((seen[i].first.id & 0x7FF) == id) out.push_back(seen[i]);
    return out;
  }

  ScratchDir scratch{"zel_qaldnconn_"};
  std::string bus;
  std::unique_ptr<CanPort> spy;
  std::vector<std::unique_ptr<Node>> nodes;
  Node* server = nullptr;
  Node* client = nullptr;
  std::vector<DnQalServerConnection*> made;
  std::vector<std::pair<CanFrame, uint32_t>> seen;   // frame, clock when seen
};

Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  return b;
}

// ---------------------------------------------------------------- connecting, requests

TEST_F(DnQalConnTest, ConnectsAndCarriesRequestsAndRepliesOfEveryLength) {
  DnQalServerConnection* conn = Connect(kServerMac);
  ASSERT_NE(conn, nullptr);
  EXPECT_TRUE(conn->Online());
  EXPECT_TRUE(conn->Connected());
  EXPECT_STREQ(conn->NetAddress().c_str(), "mac1");
  EXPECT_TRUE(conn->NetworkPort().Equals(("can" + std::to_string(client->Net())).c_str()));
  EXPECT_EQ(conn->McastId(), server->server->McastId());
  // The handler got the explicit client still open to the server.
  std::vector<Attempt> const a = Attempts();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_TRUE(a[0].connected);
  EXPECT_EQ(a[0].peer, kServerMac);
  EXPECT_TRUE(a[0].open);
  EXPECT_EQ(server->server->ClientCount(), 1u);
  // A second ask finds the same connection.
  EXPECT_EQ(Connect(kServerMac), conn);

  // Requests of 2 to 2000 bytes, replies of 1 to 1999: one frame, the
  // nibble split, past 127 frames, the largest message.
  for (size_t n : {0, 5, 6, 13, 500, 1100, 1998}) {
    Bytes const args = Pattern(n);
    uint8_t txid = 0;
    Bytes const reply = Request(*conn, args, &txid);
    ASSERT_EQ(reply.size(), n + 1) << n;
    EXPECT_EQ(reply[0], txid) << n;
    EXPECT_EQ(Bytes(reply.begin() + 1, reply.end()), args) << n;
  }
}

// ---------------------------------------------------------------- keeping, losing, re-making

TEST_F(DnQalConnTest, KeepAlivesHoldItASilentServerIsDroppedRetriedAndReconnected) {
  DnQalServerConnection* conn = Connect(kServerMac);
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->Online());
  uint16_t const requestId = static_cast<uint16_t>(conn->Key() & 0xFFFF);
  size_t const mark = seen.size();
  Advance(2000);
  // Without requests the client sends an empty message every 300 ms and
  // the server keeps it.
  auto const keepAlives = FramesOn(requestId, mark);
  ASSERT_GE(keepAlives.size(), 5u);
  for (size_t i = 1; i < keepAlives.size(); ++i) {
    EXPECT_EQ(keepAlives[i].first.len, 1);
    uint32_t const gap = keepAlives[i].second - keepAlives[i - 1].second;
    EXPECT_GE(gap, 300u);
    EXPECT_LE(gap, 320u);
  }
  EXPECT_TRUE(conn->Online());
  EXPECT_EQ(server->server->ClientCount(), 1u);

  // The server board goes. The silence starts with the older of its last
  // multicast and its last message to the client: both must keep coming.
  uint16_t const mcast = conn->McastId();
  uint16_t const replyId = static_cast<uint16_t>(conn->Key() >> 16);
  Drain();
  uint32_t lastMcast = 0, lastReply = 0;
  for (auto const& f : seen) {
    if ((f.first.id & 0x7FF) == mcast) lastMcast = f.second;
    if ((f.first.id & 0x7FF) == replyId) lastReply = f.second;
  }
  uint32_t const lastFromServer =
      static_cast<int32_t>(lastMcast - lastReply) < 0 ? lastMcast : lastReply;
  RemoveNode(server);
  server = nullptr;
  uint32_t const gone = linuxHlpClockMs();
  ASSERT_LT(gone - lastFromServer, 900u);
  Advance(lastFromServer + 900 - gone);
  EXPECT_TRUE(conn->Online()) << "three keep-alive periods missed";
  Advance(400, [&] { return !conn->Online(); });
  uint32_t const dropped = linuxHlpClockMs();
  EXPECT_FALSE(conn->Online());
  EXPECT_GT(dropped - lastFromServer, 910u);
  EXPECT_LE(dropped - lastFromServer, 910u + 300u + 10u);
  // Identifiers released; the server's multicast is still listened to.
  EXPECT_EQ(conn->Key(), DnQalServerConnection::NotConnected);
  EXPECT_EQ(conn->ListenedId(), mcast);
  EXPECT_NE(client->stack->Connections().Link().get_user(mcast), nullptr);
  EXPECT_EQ(client->stack->Connections().Link().get_user(replyId), nullptr);
  EXPECT_EQ(Attempts().size(), 1u) << "no attempt at the drop";

  // Attempts every 5000 ms, each told to the handler.
  Advance(4900, {}, 50);
  EXPECT_EQ(Attempts().size(), 1u);
  Advance(11000, [&] { return Attempts().size() >= 3; }, 50);
  std::vector<Attempt> a = Attempts();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_FALSE(a[1].connected);
  EXPECT_FALSE(a[2].connected);
  EXPECT_FALSE(a[1].open);
  EXPECT_GE(a[1].at - dropped, 5000u);
  EXPECT_GE(a[2].at - a[1].at, 5000u);
  EXPECT_LT(a[2].at - a[1].at, 10000u);

  // The board comes back: the next attempt connects.
  server = AddNode(kServerMac, DN_QAL_DEVICE, true);
  ASSERT_NE(server, nullptr);
  Advance(12000, [&] { return conn->Online(); }, 50);
  ASSERT_TRUE(conn->Online());
  a = Attempts();
  EXPECT_TRUE(a.back().connected);
  EXPECT_EQ(conn->McastId(), server->server->McastId());
  Bytes const args = Pattern(40);
  Bytes const reply = Request(*conn, args);
  ASSERT_EQ(reply.size(), args.size() + 1);
  EXPECT_EQ(Bytes(reply.begin() + 1, reply.end()), args);
}

TEST_F(DnQalConnTest, AFirstAttemptThatFailsListensForThePeerResetAndRemoveReleaseAll) {
  constexpr uint8_t kNobody = 7;
  DnQalServerConnection* conn = Connect(kNobody);
  ASSERT_NE(conn, nullptr);
  EXPECT_FALSE(conn->Online());
  std::vector<Attempt> const a = Attempts();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_FALSE(a[0].connected);
  // Group 1, message 0 of MAC 7 is 0 x 64 + 7.
  ASSERT_EQ(conn->ListenedId(), 7u);
  LINK_BASE& link = client->stack->Connections().Link();
  EXPECT_EQ(link.get_user(7), static_cast<LINK_CONSUMER*>(conn));
  // Not on line: requests are refused.
  uint8_t bytes[2] = {0, kEchoCmd};
  QalData m(bytes, 2, 2);
  EXPECT_FALSE(conn->SendData(m));
  // The peer's first frame there gives the identifier up.
  CanFrame f;
  f.id = 7;
  f.len = 1;
  f.data[0] = 0x80;
  ASSERT_TRUE(spy->Send(f));
  EXPECT_TRUE(zeltest::WaitUntil([&] { return conn->ListenedId() == 0xFFFF; }));
  EXPECT_TRUE(zeltest::WaitUntil([&] { return link.get_user(7) == nullptr; }));

  // A reset of the board drops every connection with its identifiers.
  DnQalServerConnection* up = Connect(kServerMac);
  ASSERT_TRUE(up && up->Online());
  uint16_t replyId = static_cast<uint16_t>(up->Key() >> 16);
  uint16_t mcast = up->McastId();
  ResetSystem(1);
  EXPECT_FALSE(up->Online());
  EXPECT_EQ(up->Key(), DnQalServerConnection::NotConnected);
  EXPECT_EQ(link.get_user(replyId), nullptr);
  EXPECT_EQ(link.get_user(mcast), nullptr);

  // Made again by the job; removed: its identifiers leave the link.
  // (The reset shut the server down too; its next keep-alive brings it
  // back on line.)
  Advance(RetryMs + 100, [&] { return up->Online(); }, 50);
  ASSERT_TRUE(up->Online());
  replyId = static_cast<uint16_t>(up->Key() >> 16);
  mcast = up->McastId();
  EXPECT_EQ(link.get_user(replyId), static_cast<LINK_CONSUMER*>(up));
  made.erase(std::find(made.begin(), made.end(), up));
  QalServerConnection::Remove(up);
  EXPECT_EQ(link.get_user(replyId), nullptr);
  EXPECT_EQ(link.get_user(mcast), nullptr);
  EXPECT_EQ(DnQalServerConnection::Find(client->Net(), kServerMac), nullptr);
}

// ---------------------------------------------------------------- presence and search

TEST_F(DnQalConnTest, PresenceSearchAndPorts) {
  ASSERT_NE(AddNode(3, DN_QAL_DEVICE, false), nullptr);     // a board without a server
  ASSERT_NE(AddNode(4, DN_GENERIC_DEVICE, false), nullptr); // another kind of device
  ASSERT_NE(AddNode(5, DN_QAL_DEVICE, true), nullptr);      // a board with a server
  DnQalServerConnection* conn = Connect(kServerMac);
  ASSERT_TRUE(conn && conn->Online());
  DnQalServerConnCreator& creator = DnQalServerConnCreator::Install();

  struct Case {
    uint8_t mac;
    int present;
    const char* what;
  };
  Case const cases[] = {
      {kServerMac, 0, "connection on line"},
      {5, 0, "server answers without a connection"},
      {3, 1, "board whose server does not answer"},
      {4, 2, "not a board of the system"},
      {9, 1, "nobody there"},
  };
  for (Case const& c : cases) EXPECT_EQ(IsPresent(c.mac), c.present) << c.what;
  EXPECT_EQ(DnQalServerConnCreator::Ping(999, kServerMac), 2) << "no DeviceNet there";
  EXPECT_EQ(creator.IsPresent(client->Net(), 64), 2);

  // The search: ascending from after + 1, only servers that are present.
  int const net = client->Net();
  EXPECT_EQ(Pump([&] { return creator.NextServer(net, -1); }), kServerMac);
  EXPECT_EQ(Pump([&] { return creator.NextServer(net, kServerMac); }), 5);
  EXPECT_EQ(Pump([&] { return creator.NextServer(net, 5); }), -1);

  // Ports are the networks with a stack, by number; texts both ways.
  QalName port;
  ASSERT_TRUE(creator.NextPort(net - 1, port));
  EXPECT_STREQ(port.c_str(), ("can" + std::to_string(net)).c_str());
  EXPECT_EQ(creator.PortFromStr(port.c_str()), net);
  EXPECT_EQ(creator.AddrFromStr("MAC12"), 12);
  EXPECT_EQ(creator.AddrFromStr("mac"), -1);
  EXPECT_EQ(creator.PortFromStr("lan1"), -1);
  // No connection to this node itself, to MAC 64, or on a port without a
  // stack.
  EXPECT_EQ(DnQalServerConnCreator::FindOrCreate(kClientMac, client->Net()), nullptr);
  EXPECT_EQ(DnQalServerConnCreator::FindOrCreate(64, client->Net()), nullptr);
  EXPECT_EQ(DnQalServerConnCreator::FindOrCreate(kServerMac, 999), nullptr);
}

}  // namespace qaldnconn_test
