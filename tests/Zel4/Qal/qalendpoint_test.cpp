// QAL endpoints: server-connection indices, transaction ids, multicast
// receivers, client records with quarantine and keep-alives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Zel4/Qal/qalclient.h"
#include "Zel4/Qal/qalinit.h"
#include "tests/Zel4/Qal/qal_fakes.h"
#include "tests/support/log_records.h"

namespace {

using namespace qaltest;
using zeltest::WaitUntil;

TEST(QalServerConnectionIndex, GivesEachIndexOnceWrapsAndRunsOut) {
  std::vector<std::unique_ptr<FakeConnection>> conns;
  for (int i = 0; i < 31; ++i) conns.push_back(std::make_unique<FakeConnection>());
  // 31 distinct indices 1..31, each the one after the last given (modulo 31).
  uint32_t mask = 0;
  for (size_t i = 0; i < conns.size(); ++i) {
    uint8_t const idx = conns[i]->Index();
    ASSERT_GE(idx, 1);
    ASSERT_LE(idx, 31);
    mask |= 1u << idx;
    if (i > 0) {
      EXPECT_EQ(idx, conns[i - 1]->Index() % 31 + 1);
    }
  }
  EXPECT_EQ(mask, 0xFFFFFFFEu);
  auto none = std::make_unique<FakeConnection>();
  EXPECT_EQ(none->Index(), QalServerConnection::NoIndex);
  EXPECT_EQ(QalServerConnection::FindExisting(QalServerConnection::NoIndex), nullptr);

  // Free two indices; the next ones are found by walking on from the last
  // one given, wrapping from 31 to 1.
  uint8_t const last = conns.back()->Index();
  auto byIndex = [&](uint8_t idx) {
    for (auto& c : conns)
      if (c && c->Index() == idx) return &c;
    return static_cast<std::unique_ptr<FakeConnection>*>(nullptr);
  };
  uint8_t const a = static_cast<uint8_t>((last + 2) % 31 + 1);   // ahead of the last one
  uint8_t const b = static_cast<uint8_t>(last == 1 ? 31 : last - 1);   // just before the last one
  byIndex(b)->reset();
  byIndex(a)->reset();
  FakeConnection next1, next2;
  EXPECT_EQ(next1.Index(), a);
  EXPECT_EQ(next2.Index(), b);
  EXPECT_EQ(QalServerConnection::FindExisting(a), &next1);
}

TEST(QalDataReceiverTxid, ThirtyThirdReplyWaitFailsUntilAnIdIsFree) {
  FakeConnection conn;
  struct Rx : QalDataReceiver {
    void ReceiveData(const QalServerConnection&, const QalData&) override {}
    void ConnectionLost(const QalServerConnection&) override {}
  };
  Rx rx[33];
  std::vector<unsigned> ids;
  for (int i = 0; i < 32; ++i) ids.push_back(rx[i].Subscribe(&conn, QalDataReceiver::ReplyValue));
  for (int i = 1; i < 32; ++i) EXPECT_EQ(ids[i], (ids[i - 1] + 1) % 32) << i;
  EXPECT_EQ(rx[32].Subscribe(&conn, QalDataReceiver::ReplyValue), 255u);
  EXPECT_EQ(rx[0].Subscribe(&conn, QalDataReceiver::ReplyValue), 255u);   // already subscribed

  QalNum n;
  QalPath const path(nullptr, conn.Index());
  EXPECT_STREQ(QalCmd::Execute(path, 5, &n, "").text(), "txid allocation failed");

  rx[7].UnSubscribe();
  EXPECT_EQ(rx[32].Subscribe(&conn, QalDataReceiver::ReplyValue), ids[7]);
  // A reply for an id nobody waits for.
  rx[32].UnSubscribe();
  uint8_t reply[] = {static_cast<uint8_t>(ids[7]), 1};
  QalDataStatic m(reply, sizeof reply);
  EXPECT_STREQ(QalDataReceiver::HandleIncoming(conn, m).text(), "datareceiver not found");
}

TEST(QalDataReceiverMcast, HeaderValueAndConnectionSelectReceivers) {
  FakeConnection a("a"), b("b");
  struct Rx : QalDataReceiver {
    void ReceiveData(const QalServerConnection& c, const QalData& m) override {
      got.push_back({&c, m.Header()});
    }
    void ConnectionLost(const QalServerConnection& c) override { lost.push_back(&c); }
    std::vector<std::pair<const QalServerConnection*, uint8_t>> got;
    std::vector<const QalServerConnection*> lost;
  };
  Rx timeOnA, allOnAny, allOnB;
  ASSERT_EQ(timeOnA.Subscribe(&a, 7), 7u);
  ASSERT_EQ(allOnAny.Subscribe(nullptr, 255), 255u);
  ASSERT_EQ(allOnB.Subscribe(&b, 255), 255u);

  struct Case {
    FakeConnection* from;
    uint8_t header;
    bool timeOnA, allOnAny, allOnB;
  } const cases[] = {
      {&a, 7, true, true, false},
      {&b, 7, false, true, true},
      {&a, 8, false, true, false},
  };
  for (const Case& c : cases) {
    timeOnA.got.clear();
    allOnAny.got.clear();
    allOnB.got.clear();
    c.from->Deliver({c.header, 0, 0, 0, 1}, true);
    EXPECT_EQ(timeOnA.got.size(), c.timeOnA ? 1u : 0u) << int(c.header);
    EXPECT_EQ(allOnAny.got.size(), c.allOnAny ? 1u : 0u) << int(c.header);
    EXPECT_EQ(allOnB.got.size(), c.allOnB ? 1u : 0u) << int(c.header);
  }
  // An empty multicast is a keep-alive: counted, given to nobody.
  allOnAny.got.clear();
  a.Deliver({}, true);
  EXPECT_TRUE(allOnAny.got.empty());
  EXPECT_TRUE(a.McastLog().EverActive());

  // Connection b going offline: its receivers and the all-connection one.
  b.ConnectionChanged(false);
  EXPECT_TRUE(timeOnA.lost.empty());
  EXPECT_EQ(allOnAny.lost.size(), 1u);
  EXPECT_EQ(allOnB.lost.size(), 1u);
}

TEST(QalCreator, IndexFromStr) {
  using C = QalServerConnection::Creator;
  struct Case {
    const char* text;
    const char* prefix;
    int want;
  } const cases[] = {{"can12", "can", 12}, {"CAN3", "can", 3}, {"can", "can", -1},
                     {"can1x", "can", -1}, {"lan2", "can", -1}, {nullptr, "can", -1}};
  for (const Case& c : cases) EXPECT_EQ(C::IndexFromStr(c.text, c.prefix), c.want) << c.prefix;
}

class QalServerClients : public ::testing::Test {
 protected:
  ManualClock clock;
  zeltest::LogRecords logs;
  FakeServer server;
};

TEST_F(QalServerClients, QuarantineDropsThePeerUntilItEndsThenRemovesIt) {
  QalClientConnection* c = server.ConnectClient(4000, 5);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(server.ConnectClient(4000, 5), c);
  EXPECT_STREQ(c->NetAddress().c_str(), "10.0.0.5");
  EXPECT_TRUE(c->Online());

  server.ForgetClient(*c, 1000);
  EXPECT_TRUE(c->Quarantined());
  EXPECT_FALSE(c->Removed());
  EXPECT_EQ(server.ConnectClient(4000, 5), nullptr);   // its requests are dropped
  linuxHlpClockAdvanceMs(999);
  server.ForgetClient(*c, 1000);
  EXPECT_FALSE(c->Removed());
  linuxHlpClockAdvanceMs(2);
  server.ForgetClient(*c, 1000);
  EXPECT_TRUE(c->Removed());
  EXPECT_FALSE(c->Online());

  // The record becomes free once its events have run; the peer's next
  // datagram makes a new client.
  DrainWorkers();
  DrainWorkers();
  EXPECT_EQ(c->Server(), nullptr);
  QalClientConnection* again = server.ConnectClient(4000, 5);
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(again->Quarantined());
  EXPECT_TRUE(logs.WaitCount("client (4000) added", 2));
  EXPECT_EQ(logs.Count("removing client (4000)"), 1);
}

TEST_F(QalServerClients, KeepAlivesGoOnlyWhereNothingWasSent) {
  QalClientConnection* quiet = server.ConnectClient(1, 1);
  QalClientConnection* busy = server.ConnectClient(2, 2);
  linuxHlpClockAdvanceMs(600);
  uint32_t const since = linuxHlpClockMs() - 500;
  uint8_t r[] = {0x01, 0x00};
  QalDataStatic reply(r, sizeof r);
  ASSERT_TRUE(busy->SendData(reply));
  server.SendWdMcast(since);
  auto replies = server.Replies();
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].first, quiet->Key1());
  EXPECT_TRUE(replies[1].second.empty());
  ASSERT_EQ(server.Mcasts().size(), 1u);
  EXPECT_TRUE(server.Mcasts()[0].empty());

  // An empty request only marks activity.
  uint8_t none[1];
  QalData empty(none, 0, 1);
  server.HandleRequest(*quiet, empty);
  EXPECT_EQ(quiet->RxLog().LastActivity(), linuxHlpClockMs());
  EXPECT_EQ(server.Replies().size(), 2u);
}

TEST_F(QalServerClients, MulticastsPassOnWithTheHopInFrontOfThePath) {
  FakeServer other("tst2");
  server.ConnectClient(1, 1);
  other.ConnectClient(2, 2);
  Bytes in{0x09, 2, 0, 0xAA};
  QalDataStatic m(in.data(), static_cast<uint32_t>(in.size()));
  // The port it came in through is left out.
  EXPECT_TRUE(QalEndpoint::MulticastForward(3, m, "tst2"));
  ASSERT_EQ(server.Mcasts().size(), 1u);
  EXPECT_EQ(server.Mcasts()[0], (Bytes{0x09, 3, 2, 0, 0xAA}));
  EXPECT_TRUE(other.Mcasts().empty());
  // A server without clients sends no multicast with content.
  FakeServer lonely("tst3");
  EXPECT_TRUE(QalEndpoint::Multicast(m, ""));
  EXPECT_TRUE(lonely.Mcasts().empty());
  EXPECT_EQ(other.Mcasts().size(), 1u);
}

TEST_F(QalServerClients, AMulticastWhosePathIsFullIsNotPassedOn) {
  server.ConnectClient(1, 1);
  // Six hops still take one more; seven came round a circle.
  Bytes six{0x09, 1, 2, 3, 4, 5, 6, 0, 0xAA};
  QalDataStatic m6(six.data(), static_cast<uint32_t>(six.size()));
  EXPECT_TRUE(QalEndpoint::MulticastForward(7, m6, ""));
  ASSERT_EQ(server.Mcasts().size(), 1u);
  EXPECT_EQ(server.Mcasts()[0], (Bytes{0x09, 7, 1, 2, 3, 4, 5, 6, 0, 0xAA}));
  Bytes seven{0x09, 1, 2, 3, 4, 5, 6, 7, 0, 0xAA};
  QalDataStatic m7(seven.data(), static_cast<uint32_t>(seven.size()));
  EXPECT_FALSE(QalEndpoint::MulticastForward(8, m7, ""));
  EXPECT_EQ(server.Mcasts().size(), 1u);
}

// A server destroyed while another thread (the log task) sends a multicast
// through it: its destructor waits until that send has returned before the
// transport's parts go.
std::atomic<bool> gSending{false}, gDtorStarted{false}, gDestroyed{false}, gGoneDuringSend{false};

class SlowServer : public FakeServer {
 public:
  SlowServer() : FakeServer("slow") {}
  ~SlowServer() override {
    gDtorStarted = true;
    StopMulticasts();
    gDestroyed = true;
  }
  bool SendData(const QalData&) override {
    gSending = true;
    WaitUntil([] { return gDtorStarted.load(); });
    // Only globals here: without the wait the object is gone by now.
    gGoneDuringSend = WaitUntil([] { return gDestroyed.load(); }, 1);
    return true;
  }
};

// The server list (257/5) runs on a delegate worker while the transport
// thread adds clients and gives forgotten clients' records to new ones:
// every client line names one of the addresses in use, never one being
// written (a race detector checks the records' reads).
TEST_F(QalServerClients, ServerListWhileRecordsAreTakenAgain) {
  std::atomic<bool> stop{false};
  std::atomic<int> listed{0}, connected{0};
  std::thread transport([&] {
    // Rounds of 20 clients, forgotten together and given back before the
    // next round takes their records for other addresses.
    for (int round = 0; !stop.load(); ++round) {
      std::vector<QalClientConnection*> made;
      for (int j = 0; j < 20; ++j)
        made.push_back(server.ConnectClient(1000 + j, static_cast<uint32_t>((round * 7 + j) % 50 + 1)));
      // Relaxed: the waits must not order the list's reads before the
      // writes that follow.
      int const seen = listed.load(std::memory_order_relaxed);
      connected.store(round + 1, std::memory_order_relaxed);
      WaitUntil([&] { return stop.load() || listed.load(std::memory_order_relaxed) != seen; });
      for (QalClientConnection* c : made)
        if (c != nullptr) server.ForgetClient(*c, 0);
      DrainWorkers();
      DrainWorkers();
    }
  });
  // The reply in a buffer of the test's own: nothing on this thread orders
  // its reads of the records before the transport thread's next writes.
  static uint8_t buf[4000];
  for (int round = 0; round < 50; ++round) {
    WaitUntil([&] { return connected.load(std::memory_order_relaxed) > round; });
    buf[0] = 0x01;
    QalData reply(buf, 1, sizeof buf);
    QalServerList(reply);
    listed.store(round + 1, std::memory_order_relaxed);
    uint32_t pos = 1;
    while (pos < reply.Length()) {
      uint8_t const online = reply.get_byte(pos);
      const char* port = reply.get_string(pos);
      const char* address = reply.get_string(pos);
      if (port == nullptr || address == nullptr) {
        ADD_FAILURE() << "cut reply";
        break;
      }
      if (online >= 2) continue;   // a server's line
      std::string const a(address);
      int const k = a.rfind("10.0.0.", 0) == 0 ? atoi(a.c_str() + 7) : 0;
      EXPECT_TRUE(k >= 1 && k <= 50) << a;
    }
  }
  stop = true;
  transport.join();
  DrainWorkers();
  DrainWorkers();
}

TEST(QalServerTeardown, WaitsForAMulticastInProgress) {
  auto* server = new SlowServer;
  static uint8_t none[1];
  std::thread sender([] {
    QalDataStatic empty(none, 0);
    QalEndpoint::Multicast(empty, "");
  });
  ASSERT_TRUE(WaitUntil([] { return gSending.load(); }));
  delete server;
  sender.join();
  EXPECT_FALSE(gGoneDuringSend.load());
}

}  // namespace

namespace {

// A server that trusts the peers of some second keys (all with trustAll).
class GateServer : public FakeServer {
 public:
  explicit GateServer(const char* port, uint32_t trusted = 0, bool trustAll = false)
      : FakeServer(port), m_trusted(trusted), m_all(trustAll) {}
  bool TrustedPeer(uint32_t key2) const override { return m_all || (m_trusted != 0 && key2 == m_trusted); }

 private:
  uint32_t m_trusted;
  bool m_all;
};

// Holds a reference on each client record it is given, so that a record
// put out is not taken again for the next client while the test still
// looks at it (its release may pass the delegate workers at once).
class Pins {
 public:
  QalClientConnection* operator()(QalClientConnection* c) {
    if (c != nullptr) {
      c->IncrementRefCount(true);
      m_held.push_back(c);
    }
    return c;
  }
  ~Pins() {
    for (QalClientConnection* c : m_held) c->IncrementRefCount(false);
  }

 private:
  std::vector<QalClientConnection*> m_held;
};

// The cap on the whole table: with every client counted, a client beyond
// it gets no record (its datagram is dropped) while known clients go on;
// reaching the cap is logged once until the count has fallen below it
// again.
TEST_F(QalServerClients, NewClientsBeyondTheTotalCapAreDroppedAndLoggedOnce) {
  char const* const log = "client limit (3) reached";
  GateServer s("cap1", 0, true);
  s.SetClientLimits(3, 0);
  std::vector<QalClientConnection*> made;
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < 5; ++i) {
      QalClientConnection* x = s.ConnectClient(100 + i, 1 + i);
      if (round == 0 && x != nullptr) made.push_back(x);
      EXPECT_EQ(x != nullptr, i < 3) << i;
    }
  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(s.ClientCount(), 3u);
  EXPECT_EQ(s.ConnectClient(100, 1), made[0]);
  EXPECT_TRUE(logs.WaitCount(log, 1));
  EXPECT_EQ(logs.Count(log), 1);

  // One client gone: the next new one is taken, the one after is dropped
  // and logged again.
  s.ForgetClient(*made[0], 0);
  EXPECT_NE(s.ConnectClient(103, 4), nullptr);
  EXPECT_EQ(s.ConnectClient(999, 5), nullptr);
  EXPECT_TRUE(logs.WaitCount(log, 2));
  DrainWorkers();
  DrainWorkers();
}

// Keep-alives of strangers fill the table with clients on probation; a
// stranger's new client that asks, and the trusted peer's, still get in,
// each putting out the client on probation that came first. A counted
// client is never put out for a client on probation, and room is kept
// for the trusted peer.
TEST_F(QalServerClients, KeepAlivesNeverKeepARequestOrTheTrustedPeerOut) {
  constexpr uint32_t Trusted = 1;
  GateServer s("gate", Trusted);
  Pins pin;
  s.SetClientLimits(8, 0);   // 4 records kept for the trusted peer
  std::vector<QalClientConnection*> idle;
  for (int i = 0; i < 8; ++i) idle.push_back(pin(s.ConnectClient(100 + i, 20 + i, false)));
  for (QalClientConnection* c : idle) {
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(c->OnProbation());
  }
  EXPECT_EQ(s.CountedClients(), 0u);
  // A further stranger's keep-alive puts no one out.
  EXPECT_EQ(s.ConnectClient(200, 40, false), nullptr);
  EXPECT_TRUE(logs.WaitCount("client limit (8) reached", 1));

  struct Step {
    const char* what;
    int32_t key1;
    uint32_t key2;
    bool request;
    int putOut;   // index into idle, -1 none
  } const steps[] = {
      {"a stranger's request", 300, 41, true, 0},
      {"the trusted peer's keep-alive", 301, Trusted, false, 1},
      {"a known client's first request", 102, 22, true, -1},
      {"another stranger's request", 302, 42, true, 3},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    unsigned const counted = s.CountedClients();
    QalClientConnection* c = s.ConnectClient(st.key1, st.key2, st.request);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->OnProbation());
    EXPECT_EQ(s.CountedClients(), counted + 1);
    EXPECT_EQ(s.ClientCount(), 8u);
    if (st.putOut >= 0) {
      EXPECT_TRUE(idle[st.putOut]->Removed());
    }
  }
  EXPECT_FALSE(idle[2]->Removed());
  EXPECT_EQ(s.ConnectClient(102, 22, false), idle[2]);   // counted: stays counted
  EXPECT_FALSE(idle[2]->OnProbation());

  // Strangers' requests fill their share (4), all of them keeping
  // something: a further stranger still gets in, the keeper silent longest
  // giving way (keepers beyond their half of the share); the trusted peer
  // gets into the records kept for it, while the table has clients on
  // probation to put out.
  std::vector<QalClientConnection*> keepers;
  for (auto const& k : {std::pair<int32_t, uint32_t>{300, 41}, {102, 22}, {302, 42}}) {
    keepers.push_back(pin(s.ConnectClient(k.first, k.second, false)));
    EXPECT_TRUE(keepers.back()->Keep(true));
  }
  QalClientConnection* last = s.ConnectClient(303, 43, true);
  ASSERT_NE(last, nullptr);
  EXPECT_TRUE(last->Keep(true));
  EXPECT_TRUE(idle[4]->Removed());
  ASSERT_NE(s.ConnectClient(304, 44, true), nullptr);
  EXPECT_TRUE(keepers[0]->Removed());
  EXPECT_FALSE(keepers[1]->Removed());
  EXPECT_TRUE(logs.WaitCount("client limit (4) for untrusted peers reached", 1));
  for (int i = 0; i < 3; ++i) EXPECT_NE(s.ConnectClient(400 + i, Trusted, true), nullptr) << i;
  for (int i = 5; i < 8; ++i) EXPECT_TRUE(idle[i]->Removed()) << i;
  EXPECT_EQ(s.CountedClients(), 8u);
  // A fourth client of the trusted peer, with every record counted and
  // none on probation: a stranger's client gives way as at their share
  // (keepers beyond half: the one silent longest).
  EXPECT_NE(s.ConnectClient(403, Trusted, true), nullptr);
  EXPECT_TRUE(keepers[1]->Removed());
  EXPECT_FALSE(keepers[2]->Removed());

  // A counted stranger leaves: its share has room again.
  QalClientConnection* stranger = s.ConnectClient(302, 42, true);
  s.ForgetClient(*stranger, 0);
  EXPECT_NE(s.ConnectClient(305, 45, true), nullptr);
  DrainWorkers();
  DrainWorkers();
}

// At the untrusted peers' share or an address's cap, a counted client of
// that count gives its place to the new client: while the clients that
// keep something are at most half of the limit, the one silent longest
// (its last datagram came first) of the others; beyond that, the one
// silent longest of the keepers. Trusted clients do not give way for the
// untrusted share, clients of other addresses not for an address's cap. A
// client that gives way is forgotten: off line, and nothing binds to it.
TEST_F(QalServerClients, AtACapTheClientSilentLongestGivesWayKeepersWithinHalf) {
  constexpr uint32_t Trusted = 9;
  struct Case {
    const char* what;
    unsigned total, perAddress;
    uint32_t address[5];   // the counted clients, made in this order
    int keeps[4];          // keep something, in this order (-1 none)
    int heard;             // then made again (heard last); -1 none
    uint32_t newcomer;
    int givesWay;          // index of the client put out
    const char* log;
  } const cases[] = {
      // 8 records: 4 kept for the trusted peer, 4 for strangers (2 of
      // them sure for keepers).
      {"share: the oldest stranger", 8, 0, {Trusted, 1, 2, 3, 4}, {-1, -1, -1, -1}, -1, 77, 1,
       "client limit (4) for untrusted peers reached, the client silent longest gives way"},
      {"share: one heard again goes last", 8, 0, {1, 2, 3, 4, Trusted}, {-1, -1, -1, -1}, 0, 77, 1, nullptr},
      {"share: keepers within half are passed over", 8, 0, {1, 2, 3, 4, Trusted}, {1, 2, -1, -1}, 0, 77, 3, nullptr},
      {"share: keepers beyond half, the one silent longest", 8, 0, {1, 2, 3, 4, Trusted}, {0, 1, 2, -1}, 0, 77, 1,
       nullptr},
      {"share: all keep something", 8, 0, {1, 2, 3, 4, Trusted}, {2, 0, 1, 3}, -1, 77, 2, nullptr},
      {"address: only its own clients", 0, 3, {8, 7, 7, 7, 8}, {-1, -1, -1, -1}, 1, 7, 2,
       "client limit (3) for 10.0.0.7 reached, the client silent longest gives way"},
      {"address: the trusted one's too", 0, 3, {Trusted, Trusted, Trusted, 8, 8}, {0, -1, -1, -1}, -1, Trusted, 1,
       "client limit (3) for 10.0.0.9 reached, the client silent longest gives way"},
      {"address: keepers beyond half", 0, 3, {7, 7, 7, 8, 8}, {0, 1, -1, -1}, 0, 7, 1, nullptr},
      {"address: all of it keep something", 0, 2, {7, 8, 7, 8, 9}, {0, 2, -1, -1}, -1, 7, 0,
       "client limit (2) for 10.0.0.7 reached, the client silent longest gives way"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GateServer s("way", Trusted);
    Pins pin;
    s.SetClientLimits(c.total, c.perAddress);
    std::vector<QalClientConnection*> made;
    for (int i = 0; i < 5; ++i) {
      made.push_back(pin(s.ConnectClient(100 + i, c.address[i])));
      ASSERT_NE(made.back(), nullptr) << i;
    }
    for (int k : c.keeps)
      if (k >= 0) {
        EXPECT_TRUE(made[k]->Keep(true));
      }
    if (c.heard >= 0) {
      EXPECT_EQ(s.ConnectClient(100 + c.heard, c.address[c.heard], false), made[c.heard]);
    }
    QalClientConnection* const fresh = s.ConnectClient(999, c.newcomer);
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(fresh->OnProbation());
    for (int i = 0; i < 5; ++i) EXPECT_EQ(made[i]->Removed(), i == c.givesWay) << i;
    EXPECT_FALSE(made[c.givesWay]->Keep(true));   // nothing binds to it any more
    EXPECT_FALSE(made[c.givesWay]->Online());
    EXPECT_EQ(s.ConnectClient(999, c.newcomer), fresh);
    if (c.log != nullptr) {
      EXPECT_TRUE(logs.WaitCount(c.log, 1));
    }
    DrainWorkers();
    DrainWorkers();
  }
  // Once for each server, whatever gave way after.
  EXPECT_TRUE(logs.WaitCount("client limit (4) for untrusted peers reached", 5));
  EXPECT_EQ(logs.Count("client limit (4) for untrusted peers reached"), 5);
  EXPECT_EQ(logs.Count("new clients dropped"), 0);
}

// What a client keeps goes with it: one that lets go of the last thing
// joins the clients that may give way as if just heard, and a flood of new
// clients then puts out the others first.
TEST_F(QalServerClients, AClientThatLetsGoMayGiveWayAgain) {
  GateServer s("let", 0);
  Pins pin;
  s.SetClientLimits(6, 0);   // 3 places for strangers
  QalClientConnection* owner = pin(s.ConnectClient(1, 1));
  QalClientConnection* b = pin(s.ConnectClient(2, 2));
  QalClientConnection* c = pin(s.ConnectClient(3, 3));
  ASSERT_TRUE(owner->Keep(true));
  ASSERT_TRUE(owner->Keep(true));
  EXPECT_EQ(owner->Keeps(), 2u);
  // New clients, one after the other, put out the others, never the owner.
  for (int i = 0; i < 4; ++i) ASSERT_NE(s.ConnectClient(10 + i, 10 + i), nullptr) << i;
  EXPECT_TRUE(b->Removed());
  EXPECT_TRUE(c->Removed());
  EXPECT_FALSE(owner->Removed());
  owner->Keep(false);
  EXPECT_NE(s.ConnectClient(20, 20), nullptr);
  EXPECT_FALSE(owner->Removed());   // still keeps one thing
  owner->Keep(false);
  EXPECT_EQ(owner->Keeps(), 0u);
  // It let go last: the two newcomers heard before it go first.
  EXPECT_NE(s.ConnectClient(21, 21), nullptr);
  EXPECT_NE(s.ConnectClient(22, 22), nullptr);
  EXPECT_FALSE(owner->Removed());
  EXPECT_NE(s.ConnectClient(23, 23), nullptr);
  EXPECT_TRUE(owner->Removed());
  DrainWorkers();
  DrainWorkers();
}

// The per-address cap counts the clients that asked: keep-alives from many
// ports of one address do not keep its next requesting client out.
TEST_F(QalServerClients, PerAddressCapCountsRequestingClientsOnly) {
  GateServer s("gate2");
  Pins pin;
  s.SetClientLimits(0, 2);
  std::vector<QalClientConnection*> made;
  for (int i = 0; i < 5; ++i) made.push_back(pin(s.ConnectClient(500 + i, 7, false)));
  for (QalClientConnection* c : made) ASSERT_NE(c, nullptr);
  EXPECT_EQ(s.ConnectClient(500, 7, true), made[0]);
  EXPECT_EQ(s.ConnectClient(501, 7, true), made[1]);
  EXPECT_TRUE(made[0]->Keep(true));   // within its half of the places
  EXPECT_EQ(s.ConnectClient(502, 7, true), made[2]);   // a third that asks: the other gives way
  EXPECT_FALSE(made[2]->OnProbation());
  EXPECT_FALSE(made[0]->Removed());
  EXPECT_TRUE(made[1]->Removed());
  EXPECT_EQ(s.ConnectClient(503, 7, false), made[3]);  // keep-alives still count as activity
  EXPECT_TRUE(made[3]->OnProbation());
  EXPECT_TRUE(logs.WaitCount("client limit (2) for 10.0.0.7 reached", 1));
  DrainWorkers();
}

// Forgetting more clients at once than the delegate queue holds gives every
// record back: none waits for an event that the full queue dropped.
TEST_F(QalServerClients, ManyClientsForgottenAtOnceAreAllReleased) {
  DrainWorkers();
  uint32_t total = 0, base = 0;
  QalClientConnection::UsageInfoGet(total, base);
  FakeServer s("many");
  s.SetClientLimits(0, 0);
  // The high worker is held meanwhile, so its queue runs full.
  static std::atomic<bool> hold;
  hold = true;
  ASSERT_TRUE(QalDelegate(
      [](void*) {
        while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      nullptr, 0, true));
  constexpr int Clients = 500;
  std::vector<QalClientConnection*> made;
  for (int i = 0; i < Clients; ++i) made.push_back(s.ConnectClient(i, 1));
  for (QalClientConnection* c : made) s.ForgetClient(*c, 0);
  EXPECT_EQ(s.ClientCount(), 0u);
  hold = false;
  // The transport's tick tries again what the full queues refused.
  EXPECT_TRUE(WaitUntil([&] {
    QalServer::ReleaseForgottenClients();
    uint32_t t = 0, inuse = 0;
    QalClientConnection::UsageInfoGet(t, inuse);
    return inuse == base;
  }));
  for (QalClientConnection* c : made) EXPECT_EQ(c->RefCount(), 0);
}

}  // namespace
