// The time keeper (class 0x68) on real DeviceNet stacks over a simulated
// bus, with a raw port on the bus that watches the frames and speaks for a
// clock master where a test needs one.
//
// Time: the manual clock; the master's trigger job runs when a test moves
// the clock (ManualTime::Run), the supervision step is called by hand. The
// real-time clock is the process's own: each test sets what it needs.
//
// Expected values: the clock frame of the master with MAC id 1 travels on
// group 1 message 0 of MAC 1, id 0 x 64 + 1 = 0x001. A clock set to
// 0x12345678 s + 500000000 ns reads, 2000 ms later and valid, 0x1234567A s
// and 500000001 ns (= 0x1DCD6501: the lowest bit is the validity bit).
#include "DEVNET/timekeeper.h"

#include <chrono>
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
#include "OS/clock.h"
#include "OS/platform/canport.h"
#include "OS/rtc.h"
#include "OS/threads.h"
#include "tests/DEVNET/dn_fixture.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait_until.h"

namespace timekeeper_test {

using dntest::Bytes;
using zelplat::CanFrame;
using zelplat::CanPort;
using zelplat::CanRecv;

constexpr int64_t kSec = 1000000000;
constexpr uint32_t kClockId = 0x001;   // group 1 message 0 of MAC 1

// One node: its controller, parameters, stack and time keeper.
struct Node {
  Node(std::string const& bus, uint8_t mac)
      : params(DN_QAL_DEVICE, mac, 13, 0x043C, "node"), can(bus.c_str()),
        stack(params, can, -1, true, LED::NoLed(), LED::NoLed(), LED::NoLed(), LED::NoLed(), 1) {}
  ~Node() { keeper.reset(); }   // before the stack it works through
  void MakeKeeper() {
    keeper = std::make_unique<TIME_KEEPER_O>(stack.Number());
    keeper->Publish();
  }
  IONodeDeviceNetParam params;
  CanSockContr can;
  Devnet stack;
  std::unique_ptr<TIME_KEEPER_O> keeper;
};

class TimeKeeperTest : public dntest::ManualTime {
 protected:
  void SetUp() override {
    ManualTime::SetUp();
    ASSERT_FALSE(scratch.path.empty());
    bus = scratch.path + "/bus";
    spy = CanPort::Open(bus.c_str(), nullptr);
    ASSERT_NE(spy, nullptr);
    RealTimeClock::SyncToOs(0);
    RealTimeClock::SetState(RealTimeClock::Invalid);
  }
  void TearDown() override {
    nodes.clear();
    RealTimeClock::SetState(RealTimeClock::Invalid);
    ManualTime::TearDown();
  }

  Node& AddNode(uint8_t mac) {
    nodes.push_back(std::make_unique<Node>(bus, mac));
    return *nodes.back();
  }
  bool Quiet() const {
    for (auto const& n : nodes)
      if (n->stack.Connections().PendingEvents() != 0) return false;
    return true;
  }
  // The duplicate MAC id checks: the clock moves in small steps, so that a
  // check task that starts late still sees its whole wait.
  void WaitOnline() {
    ASSERT_TRUE(zeltest::WaitUntil([&] {
      bool all = true;
      for (auto const& n : nodes) all = all && n->stack.DeviceNet().OnLine();
      if (all) return true;
      if (Quiet()) linuxHlpClockAdvanceMs(10);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return false;
    }));
    Drain();
  }
  // Runs call on a thread of its own; the clock moves on to the next
  // deadline only while the bus and the stacks are quiet.
  template <class F>
  auto Pump(F call) -> decltype(call()) {
    return dntest::PumpWhileQuiet(call, [&] {
      CanFrame f;
      return spy->Receive(&f, 10) == CanRecv::kFrame;
    }, [&] { return Quiet(); });
  }
  void Drain() {
    CanFrame f;
    while (spy->Receive(&f, 20) == CanRecv::kFrame) {
    }
  }
  // The frames on id seen within a short real-time wait.
  std::vector<Bytes> FramesOn(uint32_t id) {
    std::vector<Bytes> got;
    CanFrame f;
    while (spy->Receive(&f, 100) == CanRecv::kFrame)
      if (f.id == id) got.emplace_back(f.data, f.data + f.len);
    return got;
  }
  static Bytes ClockBytes(uint32_t sec, uint32_t ns) {
    return {static_cast<uint8_t>(sec), static_cast<uint8_t>(sec >> 8), static_cast<uint8_t>(sec >> 16),
            static_cast<uint8_t>(sec >> 24), static_cast<uint8_t>(ns), static_cast<uint8_t>(ns >> 8),
            static_cast<uint8_t>(ns >> 16), static_cast<uint8_t>(ns >> 24)};
  }
  // Set_Attribute_Single through the object's service entry.
  static uint8_t SetAttribute(ASC& o, uint8_t attribute, Bytes const& value) {
    Bytes request{attribute};
    request.insert(request.end(), value.begin(), value.end());
    uint8_t reply[8];
    uint16_t replyLength = sizeof reply;
    uint8_t general = 0, additional = 0;
    o.execute(dn::kSetAttributeSingle, request.data(), static_cast<uint16_t>(request.size()), reply, &replyLength,
              &general, &additional);
    return general;
  }
  // One supervision second, without the timer thread's own.
  static void Supervise(TIME_KEEPER_O& k) {
    k.Trig();
    EXPECT_TRUE(k.Active());
    k.Cancel();
  }

  ScratchDir scratch{"zel_timekeeper_"};
  std::string bus;
  std::unique_ptr<CanPort> spy;
  std::vector<std::unique_ptr<Node>> nodes;
};

// ---------------------------------------------------------------- attributes

TEST_F(TimeKeeperTest, AttributesAreSetOnlyWithTheirExactSizes) {
  Node& n = AddNode(5);
  n.MakeKeeper();
  WaitOnline();
  TIME_KEEPER_O& k = *n.keeper;
  RealTimeClock::Set(timespec{0x12345678, 0});
  int64_t const before = RealTimeClock::Offset();
  struct Case {
    uint8_t attribute;
    Bytes value;
    uint8_t status;
  } const cases[] = {
      {1, {}, dn::kNotEnoughData},
      {1, {1, 0}, dn::kTooMuchData},
      {1, {64}, dn::kInvalidParameter},
      {2, Bytes(7, 0x11), dn::kNotEnoughData},
      {2, Bytes(9, 0x11), dn::kTooMuchData},
      {3, {1}, dn::kAttributeNotSupported},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(SetAttribute(k, c.attribute, c.value), c.status) << "attribute " << int(c.attribute) << ", "
                                                               << c.value.size() << " bytes";
  }
  // The refused clocks left the real-time clock alone.
  EXPECT_EQ(RealTimeClock::Offset(), before);
  for (uint8_t attribute : {1, 2, 3}) {
    uint8_t buf[16];
    uint16_t len = sizeof buf;
    EXPECT_EQ(k.GetAttributeSingle(attribute, buf, &len), dn::kAttributeNotSupported);
  }
  EXPECT_EQ(TIME_KEEPER_O::Find(n.stack.Number()), &k);
}

// ---------------------------------------------------------------- master

TEST_F(TimeKeeperTest, TheOwnMacMakesTheMasterOnlyOnce) {
  Node& n = AddNode(1);
  n.MakeKeeper();
  WaitOnline();
  EXPECT_EQ(n.keeper->SetMacId(1), dn::kSuccess);
  // Group 1 message 0 of MAC 1 is taken now.
  EXPECT_EQ(n.keeper->SetMacId(1), dn::kResourceUnavailable);
  EXPECT_EQ(n.stack.Connections().Ucmm().MessageIdState(1, 0), UCMM::kReserved);
}

TEST_F(TimeKeeperTest, TheMasterSendsItsClockEverySecondFromTheSecondRunOn) {
  Node& n = AddNode(1);
  n.MakeKeeper();
  WaitOnline();
  RealTimeClock::Set(timespec{0x12345678, 500000000});
  RealTimeClock::SetState(RealTimeClock::Valid);
  ASSERT_EQ(n.keeper->SetMacId(1), dn::kSuccess);
  EXPECT_FALSE(n.keeper->MasterMode());

  // The first run, 1000 ms later, makes the producing connection only.
  Run(1000);
  EXPECT_TRUE(FramesOn(kClockId).empty());
  EXPECT_TRUE(n.keeper->MasterMode());
  Run(999);
  EXPECT_TRUE(FramesOn(kClockId).empty());
  Run(1);
  EXPECT_EQ(FramesOn(kClockId), std::vector<Bytes>{ClockBytes(0x1234567A, 500000001)});
  Run(1000);
  EXPECT_EQ(FramesOn(kClockId), std::vector<Bytes>{ClockBytes(0x1234567B, 500000001)});
  // An invalid clock goes out as such.
  RealTimeClock::SetState(RealTimeClock::Invalid);
  Run(1000);
  EXPECT_EQ(FramesOn(kClockId), std::vector<Bytes>{ClockBytes(0x1234567C, 500000000)});
}

// A controller over the bus that notes the sending thread's priority of
// each expedited frame.
class PriorityProbe final : public CAN_CONTROLLER {
 public:
  explicit PriorityProbe(std::string const& bus) : CAN_CONTROLLER("probe"), inner(bus.c_str()) {
    // The stack's receive ids are this controller's: the inner one passes
    // every frame on.
    inner.open_receive_ids();
    Publish();
  }
  void set_baudrate(CAN_BAUD_RATE) override {}
  bool Read(CAN_MESSAGE& m, int32_t timeoutMs) override { return inner.Read(m, timeoutMs); }
  bool Write(const CAN_MESSAGE& m) override { return inner.Write(m); }
  bool WriteExpedited(const CAN_MESSAGE& m) override {
    priorities.push_back(linuxHlpTaskPri(0));
    return inner.Write(m);
  }
  void Close() override { inner.Close(); }
  std::vector<int> priorities;   // the sending thread's only

 private:
  CanSockContr inner;
};

TEST_F(TimeKeeperTest, TheMasterSamplesAndSendsAtPriority50) {
  PriorityProbe can(bus);
  IONodeDeviceNetParam params(DN_QAL_DEVICE, 1, 13, 0x043C, "node");
  {
    Devnet stack(params, can, -1, true, LED::NoLed(), LED::NoLed(), LED::NoLed(), LED::NoLed(), 1);
    TIME_KEEPER_O keeper(stack.Number());
    keeper.Publish();
    ASSERT_TRUE(zeltest::WaitUntil([&] {
      if (stack.DeviceNet().OnLine()) return true;
      linuxHlpClockAdvanceMs(10);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return false;
    }));
    ASSERT_EQ(keeper.SetMacId(1), dn::kSuccess);
    linuxHlpTaskPriSet(0, 7);
    keeper.DistributeClock();
    keeper.DistributeClock();
    EXPECT_EQ(can.priorities, std::vector<int>{TIME_KEEPER_O::kSendPriority});
    EXPECT_EQ(linuxHlpTaskPri(0), 7);
    linuxHlpTaskPriSet(0, 0);
  }
  can.Close();
}

TEST_F(TimeKeeperTest, AMasterThatIsNotOnLineYetMakesItsConnectionOnALaterRun) {
  Node& n = AddNode(1);
  n.MakeKeeper();
  // The duplicate MAC id check has not ended: no connection can be made.
  ASSERT_FALSE(n.stack.DeviceNet().OnLine());
  ASSERT_EQ(n.keeper->SetMacId(1), dn::kSuccess);
  n.keeper->DistributeClock();
  EXPECT_FALSE(n.keeper->MasterMode());
  WaitOnline();
  n.keeper->DistributeClock();
  EXPECT_TRUE(n.keeper->MasterMode());
  EXPECT_TRUE(FramesOn(kClockId).empty());
  n.keeper->DistributeClock();
  EXPECT_EQ(FramesOn(kClockId).size(), 1u);
}

// ---------------------------------------------------------------- slave

TEST_F(TimeKeeperTest, ASlaveFollowsOneMasterAndRefusesAnother) {
  Node& n = AddNode(5);
  n.MakeKeeper();
  WaitOnline();
  TIME_KEEPER_O& k = *n.keeper;
  EXPECT_EQ(SetAttribute(k, 1, {1}), dn::kSuccess);
  EXPECT_FALSE(k.MasterMode());
  EXPECT_EQ(n.can.ExpeditedId(), kClockId);
  EXPECT_EQ(n.can.ExpeditedServer(), &k);
  EXPECT_EQ(k.SetMacId(1), dn::kAlreadyInState);
  EXPECT_EQ(k.SetMacId(2), dn::kPrivilegeViolation);
}

TEST_F(TimeKeeperTest, ASlaveTakesTheClockOfTheMastersFrames) {
  Node& n = AddNode(5);
  n.MakeKeeper();
  WaitOnline();
  RealTimeClock::Set(timespec{1000, 0});
  ASSERT_EQ(n.keeper->SetMacId(1), dn::kSuccess);
  // Node 1's frame, 2000000000.123456788 s: far from this clock, so it is
  // taken as it is.
  CanFrame f;
  f.id = kClockId;
  f.len = 8;
  Bytes const data = ClockBytes(2000000000u, 123456788u);
  std::copy(data.begin(), data.end(), f.data);
  ASSERT_TRUE(spy->Send(f));
  ASSERT_TRUE(zeltest::WaitUntil([&] { return n.keeper->Misses() == 0; }));
  EXPECT_EQ(RealTimeClock::NsNow(), int64_t(2000000000) * kSec + 123456788);
}

// The time between a frame's reception and its processing is made up for.
TEST_F(TimeKeeperTest, TheReceptionTimeOfTheFrameIsTheMomentOfTheClock) {
  Node& n = AddNode(5);
  n.MakeKeeper();
  WaitOnline();
  ASSERT_EQ(n.keeper->SetMacId(1), dn::kSuccess);
  struct Case {
    char const* what;
    bool stamped;     // consume_data saw the frame arrive
    int64_t laterMs;  // the frame is processed this much later
    int64_t aheadMs;  // the clock then reads the frame's time plus this
  } const cases[] = {
      {"stamped, processed 30 ms later", true, 30, 30},
      {"not stamped", false, 30, 0},
      {"stamped, processed at once", true, 0, 0},
  };
  uint32_t sec = 1500000000u;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    RealTimeClock::SetState(RealTimeClock::Invalid);
    Bytes const data = ClockBytes(sec, 0);
    CAN_MESSAGE m;
    m.id = kClockId;
    m.length = 8;
    std::copy(data.begin(), data.end(), m.data);
    if (c.stamped) n.keeper->consume_data(m);
    linuxHlpClockAdvanceMs(c.laterMs);
    EXPECT_EQ(SetAttribute(*n.keeper, 2, data), dn::kSuccess);
    EXPECT_EQ(RealTimeClock::NsNow(), int64_t(sec) * kSec + c.aheadMs * 1000000);
    sec += 1000;   // far apart, so that each one is a step
  }
}

TEST_F(TimeKeeperTest, ASlaveWithoutFramesIsUnsynchronisedAfterItsFirstSecond) {
  Node& n = AddNode(5);
  n.MakeKeeper();
  WaitOnline();
  ASSERT_EQ(n.keeper->SetMacId(1), dn::kSuccess);
  EXPECT_TRUE(n.keeper->Active());
  RealTimeClock::SetState(RealTimeClock::Valid);
  Supervise(*n.keeper);
  EXPECT_EQ(RealTimeClock::State(), RealTimeClock::Invalid);

  // A frame resets the count: four silent seconds pass, the fifth does not.
  RealTimeClock::Set(timespec{1600000000, 0});
  EXPECT_EQ(SetAttribute(*n.keeper, 2, ClockBytes(1600000000u, 200000000u)), dn::kSuccess);
  EXPECT_EQ(RealTimeClock::State(), RealTimeClock::Valid);
  for (int second = 1; second <= 4; ++second) {
    Supervise(*n.keeper);
    EXPECT_EQ(RealTimeClock::State(), RealTimeClock::Valid) << "second " << second;
  }
  Supervise(*n.keeper);
  EXPECT_EQ(RealTimeClock::State(), RealTimeClock::Invalid);
}

// ---------------------------------------------------------------- two nodes

TEST_F(TimeKeeperTest, TheMasterSetsARemoteNodeUpAsItsSlave) {
  Node& master = AddNode(1);
  Node& slave = AddNode(5);
  master.MakeKeeper();
  slave.MakeKeeper();
  WaitOnline();
  ASSERT_EQ(master.keeper->SetMacId(1), dn::kSuccess);

  EXPECT_TRUE(Pump([&] { return master.keeper->RemoteSetup(5, nullptr); }));
  EXPECT_EQ(slave.keeper->SetMacId(1), dn::kAlreadyInState);
  EXPECT_EQ(slave.can.ExpeditedServer(), slave.keeper.get());
  // The slave answers a second set-up with 0x0B: a failure to the caller.
  EXPECT_FALSE(Pump([&] { return master.keeper->RemoteSetup(5, nullptr); }));
  // A client of another network is not used.
  EXP_CONNECTION_CLIENT other(slave.stack.Number());
  EXPECT_FALSE(master.keeper->RemoteSetup(5, &other));
  EXPECT_FALSE(other.IsOpen());
  // The master's own client, open to the slave, is used and left open.
  EXP_CONNECTION_CLIENT own(master.stack.Number());
  EXPECT_FALSE(Pump([&] { return master.keeper->RemoteSetup(5, &own); }));
  EXPECT_TRUE(own.IsOpen());
  EXPECT_EQ(own.RemoteMac(), 5);
  uint8_t g, a;
  Pump([&] { return own.Close(&g, &a); });

  // The master's frames reach the slave's time keeper.
  master.keeper->DistributeClock();
  master.keeper->DistributeClock();
  EXPECT_TRUE(zeltest::WaitUntil([&] { return slave.keeper->Misses() == 0; }));
}

}  // namespace timekeeper_test
