// Virtual QAL nodes: installing a node (its bridge, index, names and the
// device domain's lookup), the requests it answers when reached by a client
// call, requests without reply, online and offline with the device, the
// port creator's answers, the destructor guard and the reset handler's wait.
//
// Installed nodes live for the process, so every test uses its own names.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "OS/clock.h"
#include "Zel4/Qal/qalclient.h"
#include "Zel4/Qal/qaldevcmd.h"
#include "Zel4/Qal/qalvnode.h"
#include "tests/Zel4/Qal/qal_fakes.h"
#include "tests/support/log_records.h"
#include "OS/locks.h"

namespace {

using namespace qaltest;
using zeltest::WaitUntil;

class TestNode : public VirtualQalConnection {
 public:
  TestNode(const char* port, const char* address) : m_port(port), m_address(address) {}

  const char* PortType() const override { return "vtest"; }
  QalName PortName() const override { return m_port; }
  QalName Address() const override { return m_address; }
  const char* DeviceName() const override { return "iomod"; }
  const char* VendorName() const override { return "maker"; }
  Version DeviceVersion() const override { return {{1, 2, 3, 0x0104}}; }
  bool ResetNode() const override {
    worker = IsQalDelegate(pthread_self());
    resets.fetch_add(1);
    while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return resetOk.load();
  }

  QalPath Path() const { return QalPath(nullptr, Bridge()->Index()); }

  mutable std::atomic<int> resets{0};
  mutable std::atomic<bool> worker{false};
  std::atomic<bool> resetOk{true};
  std::atomic<bool> hold{false};   // ResetNode waits while set

 private:
  QalName m_port, m_address;
};

// A node installed for the rest of the process; a repeated test gets its
// node again, offline and with fresh counts.
TestNode& Installed(const char* port, const char* address) {
  static std::vector<TestNode*> nodes;
  for (TestNode* n : nodes)
    if (n->Address() == address) {
      VirtualQalConnection::SetOnline(*n, false);
      n->resets = 0;
      n->resetOk = true;
      n->hold = false;
      n->Bridge()->TxLog().Reset();
      n->Bridge()->RxLog().Reset();
      return *n;
    }
  auto* n = new TestNode(port, address);
  EXPECT_NE(VirtualQalConnection::Install(*n), nullptr);
  nodes.push_back(n);
  return *n;
}

class QalVnode : public ::testing::Test {
 protected:
  void SetUp() override { InstallHooks(); }
  void TearDown() override {
    ASSERT_TRUE(WaitUntil([] { return ConnectionBridge::Pending() == 0; }));
    DrainWorkers();
  }
};

TEST_F(QalVnode, InstallMakesAServerConnectionFoundByIndexAndNames) {
  TestNode& n = Installed("vbus1", "node1");
  ConnectionBridge* b = n.Bridge();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(VirtualQalConnection::Install(n), b);   // a second install keeps the bridge
  ASSERT_GE(b->Index(), 1);
  ASSERT_LE(b->Index(), 31);
  EXPECT_EQ(QalServerConnection::FindExisting(b->Index()), b);
  EXPECT_EQ(QalServerConnection::FindExisting("VBUS1", "Node1"), b);
  EXPECT_STREQ(b->NetAddress().c_str(), "node1");
  EXPECT_STREQ(b->NetworkPort().c_str(), "vbus1");
  EXPECT_EQ(&b->Node(), &n);
  EXPECT_FALSE(b->Online());

  EXPECT_EQ(DevCreatData::virtual_node_lookup("vbus1", "node1"), b->Index());
  EXPECT_EQ(DevCreatData::virtual_node_lookup("vbus1", "node2"), 0u);
  EXPECT_EQ(DevCreatData::virtual_node_lookup("vbus2", "node1"), 0u);
}

TEST_F(QalVnode, AnswersTheDiagnosticsRequestsOnTheLowWorker) {
  TestNode& n = Installed("vbus2", "diag");
  Bytes const modules{0, 1, 0, 2, 0, 3, 1, 4, 0, 'i', 'o', 'm', 'o', 'd', 0,
                      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 5, 'm', 'a', 'k', 'e', 'r', 0};
  struct Case {
    qal_cmd cmd;
    const char* format;   // "b" with sub, "" without argument
    unsigned sub;
    bool resetOk;
    const char* err;
    Bytes reply;   // after the header; empty: no data
    int resets;    // ResetNode calls it makes
  } const cases[] = {
      {255, "b", 0, true, nullptr, modules, 0},
      {257, "b", 1, true, nullptr, {0x0B}, 0},   // tagged integer 3
      {257, "b", 2, true, nullptr, {}, 1},
      {257, "b", 2, false, "false returned", {}, 1},
      {255, "b", 1, true, "cmd not found", {}, 0},
      {257, "b", 0, true, "cmd not found", {}, 0},
      {257, "b", 3, true, "cmd not found", {}, 0},
      {257, "", 0, true, "cmd not found", {}, 0},
      {258, "b", 0, true, "cmd not found", {}, 0},
      {0, "b", 0, true, "cmd not found", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cmd << "/" << c.sub);
    n.resetOk = c.resetOk;
    int const before = n.resets.load();
    QalData* reply = nullptr;
    qal_err const err = *c.format != 0 ? QalCmd::Execute(n.Path(), c.cmd, &reply, c.format, c.sub)
                                       : QalCmd::Execute(n.Path(), c.cmd, &reply, c.format);
    if (c.err == nullptr) {
      EXPECT_EQ(err.text(), nullptr) << err.text();
    } else {
      EXPECT_STREQ(err.text(), c.err);
    }
    if (c.reply.empty()) {
      EXPECT_EQ(reply, nullptr);
    } else if (reply != nullptr) {
      Bytes const got = BytesOf(*reply);
      EXPECT_EQ(Bytes(got.begin() + 1, got.end()), c.reply);
    } else {
      ADD_FAILURE() << "no reply";
    }
    QalData::Free(reply);
    EXPECT_EQ(n.resets.load() - before, c.resets);
  }
  EXPECT_TRUE(n.worker.load());
  EXPECT_TRUE(n.Bridge()->TxLog().EverActive());
}

TEST_F(QalVnode, ARequestWithNodePathIsNotACommand) {
  TestNode& n = Installed("vbus3", "pathy");
  uint8_t const hops[] = {4, 0};
  QalData* reply = nullptr;
  EXPECT_STREQ(QalCmd::Execute(QalPath(hops, n.Bridge()->Index()), 257, &reply, "b", 1u).text(),
               "cmd not found");
  EXPECT_EQ(reply, nullptr);
}

TEST_F(QalVnode, RequestsWithoutReplyRunButAnswerNothing) {
  TestNode& n = Installed("vbus4", "quiet");
  ConnectionBridge* b = n.Bridge();
  EXPECT_EQ(QalCmd::Execute(n.Path(), 257, nullptr, "b", 2u).text(), nullptr);
  EXPECT_EQ(QalCmd::Execute(n.Path(), 255, nullptr, "b", 9u).text(), nullptr);   // fails silently
  ASSERT_TRUE(WaitUntil([&] { return n.resets.load() == 1 && ConnectionBridge::Pending() == 0; }));
  EXPECT_TRUE(b->TxLog().EverActive());
  EXPECT_FALSE(b->RxLog().EverActive());   // nothing came back from the node
}

TEST_F(QalVnode, PendingCountsQueuedRequestsUntilTheyRun) {
  TestNode& n = Installed("vbus5", "busy");
  n.hold = true;
  EXPECT_EQ(QalCmd::Execute(n.Path(), 257, nullptr, "b", 2u).text(), nullptr);
  EXPECT_EQ(QalCmd::Execute(n.Path(), 257, nullptr, "b", 1u).text(), nullptr);
  ASSERT_TRUE(WaitUntil([&] { return n.resets.load() == 1; }));
  EXPECT_EQ(ConnectionBridge::Pending(), 2u);   // one running, one queued behind it
  n.hold = false;
  EXPECT_TRUE(WaitUntil([] { return ConnectionBridge::Pending() == 0; }));
}

// Endpoint events of one endpoint, as the subscribers get them.
struct EventLog {
  static void On(QalEndpoint& e, ep_event ev) {
    std::lock_guard<Mutex> g(mutex);
    if (&e == watched.load()) seen.push_back(ev);
  }
  static void Watch(QalEndpoint* e) {
    std::lock_guard<Mutex> g(mutex);
    seen.clear();
    watched = e;
  }
  static std::vector<ep_event> Seen() {
    std::lock_guard<Mutex> g(mutex);
    return seen;
  }
  static std::atomic<QalEndpoint*> watched;
  static Mutex mutex;
  static std::vector<ep_event> seen;
};
std::atomic<QalEndpoint*> EventLog::watched{nullptr};
Mutex EventLog::mutex;
std::vector<ep_event> EventLog::seen;

TEST_F(QalVnode, OnlineAndOfflineFollowTheDeviceAndReleaseWaitingCallers) {
  static std::once_flag once;
  std::call_once(once, [] { QalEndpoint::EventSubscribe(&EventLog::On); });
  TestNode& n = Installed("vbus6", "onoff");
  DrainWorkers();   // the creation event has been delivered
  EventLog::Watch(n.Bridge());

  VirtualQalConnection::SetOnline(n, true);
  EXPECT_TRUE(n.Bridge()->Online());
  ASSERT_TRUE(WaitUntil([] { return EventLog::Seen().size() == 1; }));

  // A caller waiting for the reply of a request still running is released
  // when the device goes offline.
  n.hold = true;
  std::atomic<bool> returned{false};
  qal_err err;
  std::thread caller([&] {
    QalData* reply = nullptr;
    err = QalCmd::Execute(n.Path(), 257, &reply, "b", 2u);
    QalData::Free(reply);
    returned = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return n.resets.load() == 1; }));
  VirtualQalConnection::SetOnline(n, false);
  EXPECT_TRUE(WaitUntil([&] { return returned.load(); }));
  n.hold = false;
  caller.join();
  EXPECT_NE(err.text(), nullptr);
  EXPECT_FALSE(n.Bridge()->Online());
  ASSERT_TRUE(WaitUntil([] { return EventLog::Seen().size() == 2; }));
  EXPECT_EQ(EventLog::Seen(), (std::vector<ep_event>{EP_ONLINE, EP_OFFLINE}));
  EventLog::Watch(nullptr);
}

// A creator that already offers a port (as its second one).
class TwoPortCreator : public QalServerConnection::Creator {
 public:
  const char* Name() const override { return "twoport"; }
  bool NextPort(int after, QalName& name) const override {
    name = after == -1 ? QalName("vfirst") : after == 0 ? QalName("vsecond") : QalName();
    return after < 1;
  }
  int64_t NextServer(int, int64_t) const override { return -1; }
  int PortFromStr(const char* text) const override {
    return QalName("vfirst") == text ? 0 : QalName("vsecond") == text ? 1 : -1;
  }
  int64_t AddrFromStr(const char*) const override { return -1; }
  int IsPresent(int, int64_t) const override { return 2; }
  QalServerConnection* Create(int, int64_t) override { return nullptr; }
};

// The creators that accept a port text.
std::vector<QalServerConnection::Creator*> CreatorsOf(const char* port) {
  std::vector<QalServerConnection::Creator*> out;
  for (auto* c = QalServerConnection::Creator::Next(nullptr); c != nullptr;
       c = QalServerConnection::Creator::Next(c))
    if (c->PortFromStr(port) >= 0) out.push_back(c);
  return out;
}

TEST_F(QalVnode, NodesOnOnePortShareOneCreatorThatListsTheFirst) {
  TestNode& a = Installed("vbus7", "first");
  TestNode& b = Installed("VBUS7", "second");
  auto const creators = CreatorsOf("vbus7");
  ASSERT_EQ(creators.size(), 1u);
  auto* faker = dynamic_cast<PortFaker*>(creators[0]);
  ASSERT_NE(faker, nullptr);
  EXPECT_EQ(&faker->First(), &a);
  int portNo = -1;
  EXPECT_EQ(QalServerConnection::Creator::Find("vbus7", portNo, nullptr), faker);
  EXPECT_EQ(portNo, 1);
  EXPECT_EQ(DevCreatData::virtual_node_lookup("vbus7", "second"), b.Bridge()->Index());

  uint8_t const ia = a.Bridge()->Index();
  EXPECT_STREQ(faker->Name(), "vtest");
  QalName name("x");
  EXPECT_TRUE(faker->NextPort(-1, name));
  EXPECT_STREQ(name.c_str(), "vbus7");
  EXPECT_FALSE(faker->NextPort(0, name));
  EXPECT_TRUE(name.empty());
  EXPECT_STREQ(faker->PortAddress(1).c_str(), "n/a");   // this node has no address there
  struct {
    int port;
    int64_t after;
    int64_t server;
  } const servers[] = {{1, -1, ia}, {1, ia, -1}, {0, -1, -1}, {2, -1, -1}};
  for (const auto& s : servers) EXPECT_EQ(faker->NextServer(s.port, s.after), s.server) << s.port;
  EXPECT_EQ(faker->PortFromStr("Vbus7"), 1);
  EXPECT_EQ(faker->PortFromStr("vbus70"), -1);
  EXPECT_EQ(faker->PortFromStr(nullptr), -1);
  EXPECT_EQ(faker->AddrFromStr("first"), -1);
  EXPECT_EQ(faker->IsPresent(1, ia), 2);
  EXPECT_EQ(faker->Create(1, ia), nullptr);
  EXPECT_EQ(QalServerConnection::Creator::FindOrCreate("vbus7", "first"), a.Bridge());
  EXPECT_EQ(QalServerConnection::Creator::FindOrCreate("vbus7", "third"), nullptr);
}

TEST_F(QalVnode, APortAnotherCreatorOffersGetsNoFaker) {
  static TwoPortCreator* const creator = new TwoPortCreator();   // creators live for the process
  TestNode& n = Installed("vsecond", "behind");
  auto const creators = CreatorsOf("vsecond");
  ASSERT_EQ(creators.size(), 1u);
  EXPECT_EQ(creators[0], creator);
  EXPECT_EQ(DevCreatData::virtual_node_lookup("vsecond", "behind"), n.Bridge()->Index());
}

TEST(QalVnodeDeathTest, DestroyingAnInstalledNodeStops) {
  GTEST_FLAG_SET(death_test_style, getenv("ZEL_UNDER_QEMU") ? "fast" : "threadsafe");
  delete new TestNode("vbus8", "never");   // not installed: fine
  EXPECT_DEATH(
      {
        auto* n = new TestNode("vbus8", "doomed");
        VirtualQalConnection::Install(*n);
        delete n;
      },
      "dtor not implemented");
}

// The reset handler's wait for pending requests, in manual time.
class QalVnodeResetWait : public QalVnode {
 protected:
  void SetUp() override {
    QalVnode::SetUp();
    node = &Installed("vbus9", "reset");
    // A request holds the low worker and stays pending.
    node->hold = true;
    ASSERT_EQ(QalCmd::Execute(node->Path(), 257, nullptr, "b", 2u).text(), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return node->resets.load() >= 1; }));
    log.Forget();
  }
  // Runs the wait in a thread while stepping the manual clock to each sleep
  // due within 100 ms (other threads may sleep longer); from releaseAtMs of
  // manual time on, the node is let go. Returns the manual time the wait
  // took (ms): at least the sum of its sleeps, a step more when a step
  // happened to fall between two of them.
  int64_t RunWait(int64_t releaseAtMs) {
    ManualClock clock;
    std::atomic<bool> done{false};
    std::atomic<int64_t> took{-1};
    int64_t const start = clock_ns();
    std::thread waiter([&] {
      ConnectionBridge::WaitPending();
      took = (clock_ns() - start) / 1000000;
      done = true;
    });
    auto dueSoon = [](int64_t& due) {
      return linuxHlpClockNextDeadline(&due) && due - clock_ns() <= 100 * 1000000LL;
    };
    while (!done.load()) {
      int64_t due = 0;
      if (!WaitUntil([&] { return done.load() || dueSoon(due); })) break;
      if (done.load()) break;
      if (node->hold.load() && clock_ns() - start >= releaseAtMs * 1000000) {
        node->hold = false;
        EXPECT_TRUE(WaitUntil([] { return ConnectionBridge::Pending() == 0; }));
      }
      if (due > clock_ns()) linuxHlpClockAdvance(due - clock_ns());
      // Until the woken sleeper has gone on.
      WaitUntil([&] {
        int64_t next = 0;
        return done.load() || !linuxHlpClockNextDeadline(&next) || next != due;
      });
    }
    node->hold = false;
    waiter.join();
    return took.load();
  }

  TestNode* node = nullptr;
  zeltest::LogRecords log;
};

TEST_F(QalVnodeResetWait, GivesUpAfterFiftyStepsAndLogs) {
  EXPECT_GE(RunWait(1000000), 5100);   // 50 waiting steps and the last sleep
  ASSERT_TRUE(log.WaitFor("V-QAL", "unexpected pending message"));
  EXPECT_EQ(log.From("V-QAL")[0].sev, Log::Error);
}

TEST_F(QalVnodeResetWait, EndsOnceNothingIsPending) {
  int64_t const took = RunWait(300);   // the step that finds nothing pending ends it
  EXPECT_GE(took, 400);
  EXPECT_LT(took, 1000);
  Log::Flush(10000);
  EXPECT_EQ(log.From("V-QAL").size(), 0u);
}

TEST_F(QalVnodeResetWait, DoesNotWaitOnADelegateWorker) {
  static std::atomic<bool> done;
  done = false;
  ASSERT_TRUE(QalDelegate(
      [](void*) {
        ConnectionBridge::WaitPending();
        done = true;
      },
      nullptr, 0, true));
  EXPECT_TRUE(WaitUntil([] { return done.load(); }));
  EXPECT_EQ(ConnectionBridge::Pending(), 1u);
  node->hold = false;
}

}  // namespace
