// Proxies of other nodes' devices against a peer that is this process: a
// fake server connection answers each request by running it through this
// node's command table as a client of a fake server would. Resolving,
// the table (status, entries, the invalid entry), cached reads, writes,
// ownership through command 1, the loss and return of the server, the
// cap on proxies made for clients, multicast updates and the agent sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "OS/clock.h"
#include "OS/rtc.h"
#include "Zel4/Qal/qalagent.h"
#include "Zel4/Qal/qaldev.h"
#include "Zel4/Qal/qalfamilies.h"
#include "tests/Zel4/Qal/fake_sender.h"
#include "tests/Zel4/Qal/qal_fakes.h"
#include "tests/Zel4/domain_events.h"
#include "tests/support/fake_device.h"
#include "tests/support/wait_until.h"

namespace {

using qaltest::Bytes;

// The remote device: signals Enable, Connect, Value; parameter Gain in
// [0, 10]; an owner connection; a status. A disable and a direct write drop
// its waiting set points (counted for Drops), unless it keeps them on a
// disable (as a position servo does).
class Tank : public zeltest::FakeDevice {
 public:
  explicit Tank(const char* name)
      : FakeDevice(name, {{"Enable", kNoUnit, true, 1.0}, {"Connect"}, {"Value", kNoUnit, true, 3.5}},
                   {{"Gain", kUnitInteger, true, 2.0, true, 1.0, 0.0, 10.0}}) {}
  uint32_t Status() const override { return status; }
  bool SetParam(int par, double v) override {
    if (par != 1) return false;
    pars[0].value = v;
    return true;
  }
  bool SetConnection(int conn, ZelDevice* dev, int peer) override {
    if ((conn & ~static_cast<int>(ConnOwnerReq)) != 1) return false;
    if (owner != nullptr && owner != dev) return false;
    owner = peer != 0 ? dev : nullptr;
    return true;
  }
  ZelDevice* GetConnection(int conn, const char** name, int* peer) override {
    if (conn != 1) return nullptr;
    if (name != nullptr) *name = "Owner";
    if (peer != nullptr) *peer = 0;
    return owner;
  }
  void DirectWrite(double v) override {
    directAt = ++order;
    direct.push_back(v);
    ++drops;
  }
  bool Write(int sig, double v, uint32_t time) override {
    if (sig == 3) writeAt = ++order;
    if (sig == 1 && v == 0.0 && !keepsOnDisable) ++drops;
    return FakeDevice::Write(sig, v, time);
  }
  uint32_t Drops(int sig) const override { return sig == 3 ? drops.load() : 0; }
  bool TrigWrite(double v, uint32_t time) override {
    timed.emplace_back(v, time);
    return true;
  }

  uint32_t status = 0x2000;
  ZelDevice* owner = nullptr;
  std::vector<double> direct;
  std::vector<std::pair<double, uint32_t>> timed;
  // The order in which set point writes and direct writes arrived.
  std::atomic<int> order{0}, writeAt{0}, directAt{0};
  std::atomic<uint32_t> drops{0};
  bool keepsOnDisable = false;
};

// A local owner: records what it is told.
class Owner : public zeltest::FakeDevice {
 public:
  explicit Owner(const char* name) : FakeDevice(name, 3, 0) {}
  void Notify(bool on, int code) override { told.push_back((on ? 1000 : 0) + code); }
  std::vector<int> told;
};

qal_err AcceptSubscribe(QalDataSender&, QalSignalHandle, int, bool) { return nullptr; }

class Proxy : public ::testing::Test {
 protected:
  void SetUp() override {
    QalZelPriCmd::Install();
    QalZelDevCmd::Install();
    QalZelAgCmd::Install();
    QalAgentClient::Install();
    // The data multicast's subscriptions are not this test's: accepted.
    ZelDevMap::SetSubscribe(&AcceptSubscribe);
    client = server.ConnectClient(201, 9);
    ZelDevice::MonitorTime.store(0);
  }
  void TearDown() override {
    ZelDevice::MonitorTime.store(0);
    // A subscription sent by the background update may still be answered
    // and its answer delivered.
    zeltest::WaitUntil([&] { return answering.load() == 0 && conn.Idle(); });
  }

  // The peer: runs the request here as the client's.
  Bytes Answer(const Bytes& req) {
    // The first request after hold is set waits until it is cleared: a
    // datagram slow on its way.
    if (hold.exchange(false)) {
      held = true;
      zeltest::WaitUntil([&] { return release.load(); });
    }
    ++answering;
    Bytes r = AnswerHere(req);
    --answering;
    if (otherRun != 0 && req.size() > 2 && req[1] == QalFamily::ZelPriCmd && req[2] == QalZelPriSub::Drops)
      ReplaceRun(r);
    return r;
  }
  // The peer answers as another run of the node (it restarted): its mark
  // in a reply of 0/5 becomes otherRun.
  void ReplaceRun(Bytes& r) const {
    uint32_t const mine = QalZelPriCmd::NodeMark();
    uint8_t const from[4] = {static_cast<uint8_t>(mine >> 24), static_cast<uint8_t>(mine >> 16),
                             static_cast<uint8_t>(mine >> 8), static_cast<uint8_t>(mine)};
    auto at = std::search(r.begin(), r.end(), std::begin(from), std::end(from));
    ASSERT_NE(at, r.end()) << "no mark in the reply";
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(otherRun >> (24 - 8 * i));
  }
  Bytes AnswerHere(const Bytes& req) {
    Bytes copy = req;
    QalDataStatic m(copy.data(), static_cast<uint32_t>(copy.size()));
    qal_cmd const cmd = m.pop_qalcmd();
    size_t const before = server.Replies().size();
    qal_err const err = QalCmd::LocalExecute(*client, cmd, m);
    if (err != nullptr) return Bytes{static_cast<uint8_t>(req[0] | 0x80), err.error_code()};
    auto replies = server.Replies();
    if (replies.size() == before) return Bytes{};
    return replies.back().second;
  }
  // Requests of a command (and sub-command) the peer was sent.
  size_t Count(unsigned cmd, int sub = -1) {
    size_t n = 0;
    for (const Bytes& r : conn.Requests()) {
      bool const is258 = r.size() > 3 && r[1] == 0xFF && r[2] == 3;
      unsigned const c = is258 ? 258u : r[1];
      uint8_t const s = is258 ? r[3] : r[2];
      if (c == cmd && (sub < 0 || s == sub)) ++n;
    }
    return n;
  }
  QalAgentDevice* Make(const char* name, bool forClient = false) {
    QalDev* d = QalDev::FindOrCreateDevice(name, nullptr, forClient);
    return d != nullptr ? static_cast<QalAgentDevice*>(d->AsDevice()) : nullptr;
  }

  std::atomic<int> answering{0};
  std::atomic<bool> hold{false}, held{false}, release{false};
  std::atomic<uint32_t> otherRun{0};
  qaltest::FakeServer server{"lan1"};
  QalClientConnection* client = nullptr;
  qaltest::FakeConnection conn{"nodeA", [this](const Bytes& r) { return Answer(r); }};
  Tank tank{"PxTank"};
};

TEST_F(Proxy, ResolvesIntoADeviceWithTheRemoteTable) {
  QalAgentDevice* p = Make("fake/nodeA/PxTank");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(ZelDevice::FindExisting("fake/nodeA/PxTank"), p);
  EXPECT_TRUE(ZelDevMap::IsAgentDevice(p));
  EXPECT_EQ(QalDev::FindOrCreateDevice("FAKE/nodea/pxtank", nullptr), static_cast<QalDev*>(p));
  EXPECT_STREQ(p->DeviceName(), "PxTank");
  EXPECT_EQ(p->Record().path[0], conn.Index());
  EXPECT_EQ(p->Record().handle, ZelDevMap::find_or_create(&tank));
  EXPECT_EQ(p->SignalLast(), 3);
  EXPECT_EQ(p->ParamLast(), 1);
  // Index 0 is the remote status; names, units and defaults from the list.
  EXPECT_STREQ(p->Entry(0).name, "Status");
  EXPECT_EQ(p->Status(), 0x2000u);
  EXPECT_STREQ(p->SignalName(3), "Value");
  EXPECT_STREQ(p->ParamName(1), "Gain");
  double def = 0, lo = 0, hi = 0;
  EXPECT_TRUE(p->DefParam(1, &def, &lo, &hi));
  EXPECT_EQ(hi, 10.0);
  double v = 0;
  EXPECT_TRUE(p->Read(3, &v));
  EXPECT_EQ(v, 3.5);
  // Beyond the table: the invalid entry reads 0.0.
  EXPECT_STREQ(p->Entry(p->Entries()).name, "- invalid -");
  EXPECT_EQ(p->Entry(p->Entries() + 10).value.load(), 0.0);
  v = 7;
  EXPECT_FALSE(p->Read(9, &v));
  EXPECT_EQ(v, 0.0);
  EXPECT_STREQ(p->SignalName(9), "- invalid -");
  EXPECT_STREQ(p->SignalName(40), "(remote alarm)");
  // A device the peer lacks gives no proxy.
  EXPECT_EQ(Make("fake/nodeA/NoSuchTank"), nullptr);
}

// When the domain announces a new proxy, it already is one to the
// observers of new devices (the event multicast leaves proxies out).
TEST_F(Proxy, IsAProxyWhenAnnounced) {
  struct Watch : ZelDevEvent {
    std::vector<std::pair<std::string, bool>> seen;
    void OnDevCreated(const ZelDevice* dev) override {
      seen.emplace_back(dev->Name(), ZelDevMap::IsAgentDevice(dev));
    }
  } watch;
  watch.JoinObservers();
  Tank remote{"PxTank5"};
  ASSERT_NE(Make("fake/nodeA/PxTank5"), nullptr);
  bool announced = false;
  for (const auto& [name, proxy] : watch.seen)
    if (name.rfind("fake/nodeA/PxTank5", 0) == 0) {
      announced = true;
      EXPECT_TRUE(proxy) << name;
    }
  EXPECT_TRUE(announced);
}

TEST_F(Proxy, ValuesYoungerThan201MsAreServedFromTheTable) {
  QalAgentDevice* p = Make("fake/nodeA/PxTank");
  ASSERT_NE(p, nullptr);
  uint16_t const t0 = 0x4001;   // a valid stamp (raw: 0.5 ms per unit)
  struct Step {
    int ageMs;   // of the regulator cycle's time to the first read
    bool sends;
  } const steps[] = {{0, true}, {0, false}, {120, false}, {200, false}, {201, true}, {300, false}};
  double v = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.ageMs);
    ZelDevice::MonitorTime.store(static_cast<uint16_t>(t0 + 2 * s.ageMs));
    size_t const before = Count(0, 0);
    tank.sigs[2].value = 1.0 + s.ageMs;
    ASSERT_TRUE(p->Read(3, &v));
    EXPECT_EQ(Count(0, 0) - before, s.sends ? 1u : 0u);
  }
  EXPECT_EQ(v, 202.0);   // the value read at 201 ms, served at 300
}

// On the regulator cycle a read subscribes the signal instead (sent from a
// worker, never waited for there) and writes are not waited for.
TEST_F(Proxy, RegulatorCycleSubscribesInsteadOfReadingAndNeverWaits) {
  QalAgentDevice* p = Make("fake/nodeA/PxTank");
  ASSERT_NE(p, nullptr);
  ZelDevice::SetMonitorThreadTest([] { return true; });
  size_t const reads = Count(0, QalZelPriSub::Read);
  double v = 0;
  EXPECT_TRUE(p->Read(3, &v));
  EXPECT_TRUE(p->Entry(3).subscribed.load());
  EXPECT_TRUE(p->Write(3, 5.0, 0));
  ZelDevice::SetMonitorThreadTest(nullptr);
  qaltest::DrainWorkers();
  EXPECT_EQ(Count(0, QalZelPriSub::Read), reads);
  // Through this node's record of the device, by its background update.
  EXPECT_TRUE(zeltest::WaitUntil([&] { return Count(258, QalZelDevSub::Subscribe) == 1u; }));
  ASSERT_EQ(tank.Writes().size(), 1u);
  EXPECT_EQ(tank.Writes()[0].value, 5.0);
  // No reply was asked for: the request's header is 0x80.
  bool unanswered = false;
  for (const Bytes& r : conn.Requests())
    if (r.size() > 2 && r[1] == 0 && r[2] == QalZelPriSub::WriteByHandle) unanswered = r[0] == 0x80;
  EXPECT_TRUE(unanswered);
}

TEST_F(Proxy, WritesGoBySignalHandleOrByParameterIndex) {
  QalAgentDevice* p = Make("fake/nodeA/PxTank");
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->Write(3, 7.0, 0));
  ASSERT_EQ(tank.Writes().size(), 1u);
  EXPECT_EQ(tank.Writes()[0].sig, 3);
  EXPECT_EQ(tank.Writes()[0].value, 7.0);
  EXPECT_EQ(Count(0, QalZelPriSub::WriteByHandle), 1u);
  EXPECT_TRUE(p->SetParam(1, 4.0));
  EXPECT_EQ(tank.pars[0].value, 4.0);
  EXPECT_FALSE(p->SetParam(1, 40.0));   // out of the remote range
  tank.refuseWrites = true;
  EXPECT_FALSE(p->Write(3, 8.0, 0));
}

// ------------------------------------------------------------ write times

TEST(RemoteWriteStamp, NoTimeOrATimeBeyondTheStampsReachGoesAsNow) {
  struct Case {
    uint32_t local, now;
    bool asNow;
  } const cases[] = {
      {0, 50000, true},                  // no time
      {49000, 50000, false},             // a second ago
      {38000, 50000, false},             // 12 s ago: still within reach
      {37999, 50000, true},              // further back
      {60000, 50000, false},             // ahead
      {0xFFFFFF00u, 100, false},         // 356 ms ago across the clock's wrap
      {0xFFFF0000u, 100, true},          // 65 s ago across the wrap
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RemoteWriteIsNow(c.local, c.now), c.asNow) << c.local << " at " << c.now;
    if (c.asNow) {
      EXPECT_FALSE(RemoteWriteStamp(c.local, c.now).IsValid()) << c.local;
    }
  }
}

// With the clocks valid, a timed write without a time (0) reaches the
// remote device as now, not as the moment 0's compact stamp stands for
// there (anywhere within 16 s of now).
TEST_F(Proxy, TimedWriteWithoutATimeArrivesAsNow) {
  struct Restore {
    int state = RealTimeClock::State();
    ~Restore() { RealTimeClock::SetState(state); }
  } restore;
  RealTimeClock::SetState(RealTimeClock::Master);
  QalAgentDevice* p = Make("fake/nodeA/PxTank");
  ASSERT_NE(p, nullptr);
  struct Case {
    uint32_t ago;   // the write's time before now; 0: no time
  } const cases[] = {{0}, {20000}};
  for (const Case& c : cases) {
    tank.timed.clear();
    uint32_t const now = linuxHlpClockMs();
    EXPECT_TRUE(p->TrigWrite(4.0, c.ago == 0 ? 0 : now - c.ago)) << c.ago;
    ASSERT_EQ(tank.timed.size(), 1u) << c.ago;
    int32_t const late = static_cast<int32_t>(tank.timed[0].second - now);
    EXPECT_GE(late, -2) << c.ago;
    EXPECT_LE(late, 200) << c.ago;
  }
  // A time within reach keeps its stamp.
  tank.timed.clear();
  uint32_t const when = linuxHlpClockMs() + 3000;
  EXPECT_TRUE(p->TrigWrite(4.0, when));
  ASSERT_EQ(tank.timed.size(), 1u);
  EXPECT_LE(std::abs(static_cast<int32_t>(tank.timed[0].second - when)), 2);
}

// ------------------------------------------------------------ held writes

namespace {

// Timed writes whose time the stamp cannot carry wait on this node and leave
// by the job "QalDevHeld": the clock (started 10 s before its wrap) is
// stepped by hand and the jobs run as their thread would.
class HeldProxy : public Proxy {
 protected:
  static constexpr uint32_t kStartMs = 0xFFFFFFFFu - 9999u;

  void SetUp() override {
    Proxy::SetUp();
    p = Make("fake/nodeA/PxTank");
    ASSERT_NE(p, nullptr);
    linuxHlpClockManual(true, int64_t{kStartMs} * 1000000);
    AlarmJob::ManualDispatch(true);
    RealTimeClock::SetState(RealTimeClock::Master);
    tank.refuseWrites = false;
    tank.Take();
    tank.timed.clear();
  }
  void TearDown() override {
    if (p != nullptr)
      for (unsigned i = 0; i < p->Entries(); ++i) p->DropHeld(i);
    RealTimeClock::SetState(state);
    AlarmJob::ManualDispatch(false);
    linuxHlpClockManual(false);
    tank.refuseWrites = false;
    Proxy::TearDown();
  }
  static uint32_t Now() { return linuxHlpClockMs(); }
  void Step(uint32_t ms) {
    linuxHlpClockAdvanceMs(ms);
    AlarmTask::RunDue(AlarmJobPriLo, Now());
  }
  // Codes of the events posted on the proxy.
  static std::vector<int> ProxyEvents(const std::vector<domtest::Event>& ev) {
    std::vector<int> codes;
    for (const domtest::Event& e : ev)
      if (e.text.find("PxTank") != std::string::npos) codes.push_back(e.code);
    return codes;
  }

  int const state = RealTimeClock::State();
  QalAgentDevice* p = nullptr;
};

}  // namespace

// With stamps, a write further ahead than 12 s leaves 12 s before its time
// and reaches the device with its own time, across the wrap of the clock;
// one the stamp carries goes at once. Without stamps (this node's clock not
// synchronised) a write due later leaves at its time, as now.
TEST_F(HeldProxy, AWriteBeyondTheStampsReachLeavesWhenTheStampCarriesIt) {
  struct Case {
    bool stamped;
    uint32_t delay;
    uint32_t leaves;   // after the write
  } const cases[] = {
      {true, 3000, 0},
      {true, 12000, 0},
      {true, 20000, 8000},
      {true, 2147483647u, 2147471647u},
      {false, 3000, 3000},
      {false, 20000, 20000},
  };
  double v = 1.0;
  for (const Case& c : cases) {
    RealTimeClock::SetState(c.stamped ? RealTimeClock::Master : RealTimeClock::Invalid);
    v += 1.0;
    uint32_t const due = Now() + c.delay;
    ASSERT_TRUE(p->Write(3, v, due)) << c.delay;
    if (c.leaves > 0) {
      EXPECT_TRUE(tank.Writes().empty()) << c.delay;
      EXPECT_EQ(p->HeldPending(), 1u);
      // The job is armed for the moment it leaves, not before.
      if (c.leaves > 1000) {
        Step(c.leaves - 1000);
        EXPECT_TRUE(tank.Writes().empty()) << c.delay;
        Step(999);
        EXPECT_TRUE(tank.Writes().empty()) << c.delay;
        Step(1);
      } else {
        Step(c.leaves);
      }
    }
    std::vector<zeltest::FakeDevice::Written> const w = tank.Take();
    ASSERT_EQ(w.size(), 1u) << c.delay;
    EXPECT_EQ(w[0].sig, 3);
    EXPECT_EQ(w[0].value, v);
    // With its stamp, at its own time; without, as now (which is its time).
    uint32_t const want = c.stamped ? due : Now();
    EXPECT_LE(std::abs(static_cast<int32_t>(w[0].time - want)), 2) << c.delay;
    EXPECT_EQ(p->HeldPending(), 0u);
  }
}

// While a write waits, a later write due no later takes its place and keeps
// its time (event 3200), also a write of the owner (command 1); a write of
// Enable 0 that the device took drops the waiting ones (event 3202); a
// DirectWrite those of the set point.
TEST_F(HeldProxy, WaitingWritesFollowTheRuleOfATimedOutput) {
  domtest::EventCatcher events;
  uint32_t const due = Now() + 60000;
  ASSERT_TRUE(p->Write(3, 1.0, due));
  ASSERT_TRUE(p->Write(3, 2.0, 0));
  ASSERT_TRUE(p->Write(3, 2.5, due));   // the same time: no event
  EXPECT_TRUE(tank.Writes().empty());
  EXPECT_EQ(ProxyEvents(events.Drain()), (std::vector<int>{ZelElog::TrigOvertaken}));
  Step(48000);
  std::vector<zeltest::FakeDevice::Written> w = tank.Take();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].value, 2.5);
  EXPECT_LE(std::abs(static_cast<int32_t>(w[0].time - due)), 2);

  ASSERT_TRUE(p->Write(3, 3.0, Now() + 30000));
  ASSERT_TRUE(p->Write(1, 1.0, 0));   // Enable 1: nothing dropped
  EXPECT_EQ(p->HeldPending(), 1u);
  ASSERT_TRUE(p->Write(1, 0.0, 0));
  EXPECT_EQ(p->HeldPending(), 0u);
  EXPECT_EQ(ProxyEvents(events.Drain()), (std::vector<int>{ZelElog::OnOffDisabled}));
  ASSERT_TRUE(p->Write(3, 4.0, Now() + 30000));
  p->DirectWrite(0.5);
  EXPECT_EQ(p->HeldPending(), 0u);
  EXPECT_EQ(tank.direct.back(), 0.5);
  tank.Take();
  Step(30000);
  EXPECT_TRUE(tank.Writes().empty());
}

// A signal that the other node applies at once (Enable) never waits here,
// whatever its time and the clocks: a disable reaches the device at once,
// drops the set point waiting behind it (event 3202), and a later enable
// does not take its place.
TEST_F(HeldProxy, AWriteTheOtherNodeAppliesAtOnceGoesAtOnce) {
  domtest::EventCatcher events;
  struct Case {
    bool stamped;
    uint32_t delay;
  } const cases[] = {{false, 0}, {false, 1000}, {false, 15000}, {true, 15000}, {true, 60000}};
  for (const Case& c : cases) {
    RealTimeClock::SetState(c.stamped ? RealTimeClock::Master : RealTimeClock::Invalid);
    ASSERT_TRUE(p->Write(1, 0.0, c.delay == 0 ? 0 : Now() + c.delay)) << c.delay;
    std::vector<zeltest::FakeDevice::Written> const w = tank.Take();
    ASSERT_EQ(w.size(), 1u) << c.stamped << " " << c.delay;
    EXPECT_EQ(w[0].sig, 1);
    EXPECT_EQ(w[0].value, 0.0);
    EXPECT_EQ(p->HeldPending(), 0u);
  }
  events.Drain();
  RealTimeClock::SetState(RealTimeClock::Invalid);
  ASSERT_TRUE(p->Write(3, 7.0, Now() + 8000));
  ASSERT_TRUE(p->Write(1, 0.0, Now() + 1000));
  ASSERT_TRUE(p->Write(1, 1.0, 0));
  std::vector<zeltest::FakeDevice::Written> w = tank.Take();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].sig, 1);
  EXPECT_EQ(w[0].value, 0.0);
  EXPECT_EQ(w[1].value, 1.0);
  EXPECT_EQ(ProxyEvents(events.Drain()), (std::vector<int>{ZelElog::OnOffDisabled}));
  Step(8000);
  EXPECT_TRUE(tank.Writes().empty());
}

// What waits here obeys the device's own node: a disable there (from its
// shell or any client) or one sent through the proxy drops a waiting write
// as that node drops its own (event 3202 on the proxy), a direct write
// there too; a device that keeps its set points on a disable (a position
// servo) keeps the one that waits here, and it lands. With stamps and
// without.
TEST_F(HeldProxy, WhatWaitsHereFollowsTheRuleOfTheDevicesNode) {
  domtest::EventCatcher events;
  enum How { OnTheNode, ThroughTheProxy, DirectOnTheNode };
  struct Case {
    How how;
    bool keeps;
    bool stamped;
    bool lands;
  } const cases[] = {
      {OnTheNode, false, true, false},       {OnTheNode, false, false, false},
      {ThroughTheProxy, false, true, false}, {ThroughTheProxy, false, false, false},
      {OnTheNode, true, true, true},         {OnTheNode, true, false, true},
      {ThroughTheProxy, true, true, true},   {ThroughTheProxy, true, false, true},
      {DirectOnTheNode, true, true, false},
  };
  double v = 10.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "how " << c.how << (c.keeps ? " keeps" : "") << (c.stamped ? " stamped" : ""));
    RealTimeClock::SetState(c.stamped ? RealTimeClock::Master : RealTimeClock::Invalid);
    tank.keepsOnDisable = c.keeps;
    v += 1.0;
    uint32_t const due = Now() + 20000;
    ASSERT_TRUE(p->Write(3, v, due));
    Step(1000);
    switch (c.how) {
      case OnTheNode:
        ASSERT_TRUE(tank.Write(1, 0.0, 0));
        ASSERT_TRUE(tank.Write(1, 1.0, 0));
        break;
      case ThroughTheProxy:
        ASSERT_TRUE(p->Write(1, 0.0, 0));
        ASSERT_TRUE(p->Write(1, 1.0, 0));
        break;
      case DirectOnTheNode: tank.DirectWrite(0.0); break;
    }
    Step(19500);
    std::vector<zeltest::FakeDevice::Written> landed;
    for (const auto& w : tank.Take())
      if (w.sig == 3) landed.push_back(w);
    EXPECT_EQ(landed.size(), c.lands ? 1u : 0u);
    if (c.lands && !landed.empty()) {
      EXPECT_EQ(landed[0].value, v);
    }
    EXPECT_EQ(p->HeldPending(), 0u);
    std::vector<int> const codes = ProxyEvents(events.Drain());
    EXPECT_EQ(codes, c.lands ? std::vector<int>{} : std::vector<int>{ZelElog::OnOffDisabled});
  }
  tank.keepsOnDisable = false;
}

// A restart of the other node loses what waited for it: a write that waits
// here when its new run answers, and one sent ahead that waited there
// (asked after once its time passed), each with event 3201 on the proxy.
// Without a restart, nothing is said.
TEST_F(HeldProxy, ARestartOfTheOtherNodeLosesWhatWaitedForIt) {
  domtest::EventCatcher events;
  struct Case {
    uint32_t restartAfter;   // ms after the write; 0: none
    bool sent;               // the write left before the restart
    bool stamped;
  } const cases[] = {{0, false, true}, {2000, false, true}, {10000, true, true}, {0, false, false}, {10000, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.restartAfter << (c.stamped ? " stamped" : ""));
    RealTimeClock::SetState(c.stamped ? RealTimeClock::Master : RealTimeClock::Invalid);
    otherRun = 0;
    tank.Take();
    uint32_t const due = Now() + 20000;
    ASSERT_TRUE(p->Write(3, 7.0, due));
    if (c.restartAfter != 0) {
      Step(c.restartAfter);
      otherRun = QalZelPriCmd::NodeMark() ^ 0x5A5A5A5Au;
    }
    Step(20000 - c.restartAfter + remotewrite::AheadConfirmMs);
    EXPECT_EQ(tank.Take().size(), c.restartAfter == 0 || c.sent ? 1u : 0u);
    std::vector<int> const codes = ProxyEvents(events.Drain());
    EXPECT_EQ(codes, c.restartAfter == 0 ? std::vector<int>{} : std::vector<int>{ZelElog::AccessRefused});
    EXPECT_EQ(p->HeldPending(), 0u);
  }
  otherRun = 0;
}

// A waiting write that cannot be delivered is given up with event 3201: the
// device refuses it, or the proxy is offline at its time (tried again until
// then; back before its sending time, it goes).
TEST_F(HeldProxy, AWaitingWriteThatCannotBeDeliveredIsReported) {
  domtest::EventCatcher events;
  tank.refuseWrites = true;
  ASSERT_TRUE(p->Write(3, 5.0, Now() + 20000));
  Step(8000);
  EXPECT_EQ(p->HeldPending(), 0u);
  EXPECT_EQ(ProxyEvents(events.Drain()), (std::vector<int>{ZelElog::AccessRefused}));
  tank.refuseWrites = false;

  ASSERT_TRUE(p->Write(3, 6.0, Now() + 20000));
  ASSERT_TRUE(p->Write(3, 7.0, Now() + 40000));
  conn.ConnectionChanged(false);
  ASSERT_TRUE(zeltest::WaitUntil([&] { return !p->Online(); }));
  // Refused at once while offline.
  EXPECT_FALSE(p->Write(3, 8.0, Now() + 20000));
  Step(8000);
  Step(12000);
  EXPECT_EQ(p->HeldPending(), 1u);
  EXPECT_TRUE(tank.Writes().empty());
  conn.ConnectionChanged(true);
  QalDevSink::Instance().StartJob();
  ASSERT_TRUE(p->Online());
  // The second leaves at its sending time, 28 s after it was written.
  Step(7999);
  EXPECT_TRUE(tank.Writes().empty());
  Step(1);
  std::vector<zeltest::FakeDevice::Written> const w = tank.Take();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].value, 7.0);
  std::vector<int> const codes = ProxyEvents(events.Drain());
  EXPECT_EQ(std::count(codes.begin(), codes.end(), ZelElog::AccessRefused), 1) << codes.size();
}

// A direct write (the rest of a disable) never overtakes a waiting write
// already on its way: it waits for it, so the other node takes the rest
// last.
TEST_F(HeldProxy, ADirectWriteFollowsAWaitingWriteOnItsWay) {
  ASSERT_TRUE(p->Write(3, 9.0, Now() + 20000));
  linuxHlpClockAdvanceMs(9000);
  hold = true;
  std::thread job([&] {
    uint32_t next = 0;
    p->SendHeld(Now(), true, &next);
  });
  ASSERT_TRUE(zeltest::WaitUntil([&] { return held.load(); }));
  std::atomic<bool> restDone{false};
  std::thread disable([&] {
    p->DirectWrite(0.0);
    restDone = true;
  });
  zeltest::WaitUntil([&] { return restDone.load(); }, 1);
  release = true;
  job.join();
  disable.join();
  ASSERT_NE(tank.writeAt.load(), 0);
  ASSERT_NE(tank.directAt.load(), 0);
  EXPECT_LT(tank.writeAt.load(), tank.directAt.load());
  EXPECT_EQ(p->HeldPending(), 0u);
}

// A send that fails ends the proxy's part of the pass: a node that does not
// answer holds up the other proxies' writes by one time-out, not one per
// write; the rest go in the next pass.
TEST_F(HeldProxy, AFailedSendEndsTheProxysPass) {
  domtest::EventCatcher events;
  uint32_t const due = Now() + 20000;
  for (uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(p->Write(3, 5.0 + i, due + 100 * i));
  tank.refuseWrites = true;
  linuxHlpClockAdvanceMs(9000);
  uint32_t next = 0;
  ASSERT_TRUE(p->SendHeld(Now(), true, &next));
  EXPECT_EQ(next, Now());
  EXPECT_EQ(p->HeldPending(), 2u);
  EXPECT_EQ(ProxyEvents(events.Drain()), (std::vector<int>{ZelElog::AccessRefused}));
  tank.refuseWrites = false;
  // The rest go; what is left is to confirm them once their time passed.
  EXPECT_TRUE(p->SendHeld(Now(), true, &next));
  EXPECT_EQ(tank.Take().size(), 2u);
  EXPECT_EQ(p->HeldPending(), 0u);
  EXPECT_EQ(next, due + 100 + remotewrite::AheadConfirmMs);
}

TEST_F(Proxy, OwnershipIsTakenOnTheRemoteNodeAndServerLossTellsTheOwner) {
  domtest::EventCatcher events;
  QalAgentDevice* p = Make("fake/nodeA/PxTank");
  ASSERT_NE(p, nullptr);
  Owner reg("PxRegulator");
  ASSERT_TRUE(p->SetConnection(static_cast<int>(ZelDevice::ConnOwnerReq) | 1, &reg, 2));
  ASSERT_NE(tank.owner, nullptr);
  EXPECT_STREQ(tank.owner->Name(), "lan1/10.0.0.9 .. PxRegulator");
  EXPECT_EQ(p->GetConnection(1, nullptr, nullptr), &reg);
  EXPECT_TRUE(p->Entry(0).subscribed.load());
  EXPECT_TRUE(p->Entry(1).subscribed.load());
  // Another local owner is refused; DirectWrite goes through command 1.
  Owner other("PxOther");
  EXPECT_FALSE(p->SetConnection(1, &other, 2));
  p->DirectWrite(0.25);
  EXPECT_EQ(tank.direct, (std::vector<double>{0.25}));
  reg.told.clear();
  events.Drain();

  // The server is lost: offline (status bit 0), the owner is told.
  conn.ConnectionChanged(false);
  ASSERT_TRUE(zeltest::WaitUntil([&] { return !p->Online(); }));
  qaltest::DrainWorkers();
  EXPECT_EQ(p->Status() & 1u, 1u);
  ASSERT_FALSE(reg.told.empty());
  EXPECT_EQ(reg.told[0], 1002);   // fault on, its code
  std::vector<domtest::Event> ev = events.Drain();
  int lost = 0;
  bool blocked = false;
  for (const domtest::Event& e : ev) {
    if (e.code == ZelElog::NodeState) {
      ++lost;
      EXPECT_EQ(e.text, "qal-agent: server 'fake/nodeA' lost");
    }
    if (e.code == ZelElog::SelfBlocked) blocked = true;
  }
  EXPECT_EQ(lost, 1);
  EXPECT_TRUE(blocked);

  // Back: the job resolves it again, sends the ownership and the
  // subscriptions again.
  tank.owner = nullptr;
  conn.ConnectionChanged(true);
  qaltest::DrainWorkers();
  size_t const subs = Count(258, QalZelDevSub::Subscribe);
  QalDevSink::Instance().StartJob();
  EXPECT_TRUE(p->Online());
  EXPECT_EQ(p->Status() & 1u, 0u);
  EXPECT_NE(tank.owner, nullptr);
  // Entries 0 and 1, through this node's record of the device.
  EXPECT_TRUE(zeltest::WaitUntil([&] { return Count(258, QalZelDevSub::Subscribe) - subs == 2u; }));
  // Release.
  EXPECT_TRUE(p->SetConnection(1, nullptr, 0));
  EXPECT_EQ(tank.owner, nullptr);
  EXPECT_EQ(p->GetConnection(1, nullptr, nullptr), nullptr);
}

TEST_F(Proxy, MulticastValuesAndSinkRequestsReachTheProxy) {
  QalAgentDevice* p = Make("fake/nodeA/PxTank");
  ASSERT_NE(p, nullptr);
  QalSignalHandle const h = p->Record().handle;
  SigEvent::Info info;
  info.server = conn.Index();
  info.handle = static_cast<QalSignalHandle>(h + 3);
  info.time = CompactGlobalTime(0x5001);
  info.value = 9.0;
  QalDevSink::Instance().OnSignalChanged(info);
  EXPECT_EQ(p->Entry(3).value.load(), 9.0);
  EXPECT_EQ(p->Entry(3).stamp.load(), 0x5001);
  QalDevSink::Instance().OnParamChanged(p->Record().path, "PxTank", 1, 6.0, 0x5001);
  EXPECT_EQ(p->Entry(4).value.load(), 6.0);

  // An agent sink request of the node: applied to the proxy (a write of
  // its signal 3 there), acknowledged with command 1/4.
  tank.status = 0;
  QalDataBuf<32> t(6);
  t.append("b", 1u);   // the code's high byte
  t.append("birww", 0u, 7, 2.0, 0u, static_cast<unsigned>(h));
  QalAgentHandlerSink::HandleDevHandleMcast(conn.Index(), t, 2);
  ASSERT_EQ(tank.Writes().size(), 1u);
  EXPECT_EQ(tank.Writes()[0].value, 2.0);
  EXPECT_EQ(Count(1, QalZelAgSub::SinkAck), 1u);
  // No proxy of that handle: nothing answered.
  QalDataBuf<32> u(6);
  u.append("bbirww", 1u, 0u, 8, 2.0, 0u, static_cast<unsigned>(h + 32));
  QalAgentHandlerSink::HandleDevHandleMcast(conn.Index(), u, 2);
  EXPECT_EQ(Count(1, QalZelAgSub::SinkAck), 1u);
}

TEST_F(Proxy, ProxiesMadeForClientsAreCappedConfigurationNamesNever) {
  setenv("ZEL_QAL_PROXY_MAX", "1", 1);
  Tank second{"PxTank2"}, third{"PxTank3"};
  EXPECT_NE(Make("fake/nodeA/PxTank", true), nullptr);
  EXPECT_EQ(Make("fake/nodeA/PxTank2", true), nullptr);
  EXPECT_NE(Make("fake/nodeA/PxTank3", false), nullptr);
  // An existing proxy is still found for a client.
  EXPECT_NE(Make("fake/nodeA/PxTank", true), nullptr);
  EXPECT_EQ(QalDev::ClientMade(), 1u);
  unsetenv("ZEL_QAL_PROXY_MAX");
}

// The resolver of 258/4 answers names of other nodes with the path through
// this node's server connection.
TEST_F(Proxy, ResolverGivesThePathThroughTheServerConnection) {
  DevCreatData r;
  DevCreatData::remote_find_or_create(r, "fake/nodeA/PxTank", nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.path[0], conn.Index());
  EXPECT_EQ(r.path[1], 0);
  EXPECT_EQ(r.handle, ZelDevMap::find_or_create(&tank));
  DevCreatData local;
  DevCreatData::remote_find_or_create(local, "PxTank", nullptr);
  EXPECT_TRUE(local.unresolved());
  // The find handler tries a plain name on the online connections.
  ZelDevice* found = QalAgentClient::FindEx(dstr("PxTank"));
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->Name(), "fake/nodeA/PxTank");
}

}  // namespace
