// The applicator over recording component devices: ownership, the paint
// sequence with its air timing, killing paint, the latched alarm and its
// refusals (switching off is never refused), the component operations, and
// the "APPLICATOR" keyword.
//
// Times: the manual clock starts at 500000 ms; writes carry times ahead of
// it, so each expected time is the written time plus or minus the
// parameter set in that test (worked by hand).
#include "Zel4/Dev/Applicator/applicator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OS/clock.h"
#include "Zel4/Dev/zelcodes.h"
#include "Zel4/Dev/zeltrigdevice.h"
#include "tests/Zel4/Dev/regulator_plant.h"
#include "tests/Zel4/domain_events.h"
#include "tests/lib/core/cfg/cfg_test_util.h"
#include "tests/support/log_records.h"
#include "OS/locks.h"

namespace {

// The manual clock counts nanoseconds, so SetUp widens this to 64 bits before scaling: 500000 ×
// 1000000 = 5 × 10^11, which does not fit in 32 bits.
constexpr uint32_t kStartMs = 500000;

// A component: an output over 0 to 100 that records what reaches it.
// "refuse" makes its timed writes fail.
class Part : public ZelInOutDevice {
 public:
  // One write as it reached the part. The defaulted equality lets whole vectors of writes be
  // compared in a single EXPECT_EQ.
  struct W {
    int sig;  // 3 timed write, 0 direct write, else the signal written
    double value;
    uint32_t time;
    bool operator==(const W&) const = default;
  };
  // Each part has a range of 0 to 100. It is published here and retired in the destructor, so it
  // exists as a device only while the fixture object lives.
  explicit Part(const char* name) : ZelInOutDevice(name, false, 7, 6) {
    SetRange(0.0, 100.0);
    Publish();
  }
  ~Part() override {
    Retire();
  }
  // The one-shot hook runs before the refusal check, so a test can act between the applicator's
  // own checks and the component taking the value, even when the part then refuses. std::exchange
  // clears the hook before it runs, so a hook that writes again does not run itself a second time.
  bool TrigWrite(double v, uint32_t t) override {
    if (std::function<void()> f = std::exchange(beforeQueue, nullptr)) f();
    if (refuse) return false;
    return ZelInOutDevice::TrigWrite(v, t);
  }
  std::function<void()> beforeQueue;  // runs once before the next timed write
  // Timed writes are recorded as signal 3 and direct writes as signal 0 with time 0. W{0, 0.0, 0}
  // in the tests is therefore an immediate zero that bypasses any timing.
  void TrigSet(double v, uint32_t t) override { Add({3, v, t}); }
  void DirectWrite(double v) override { Add({0, v, 0}); }
  // Only signals 5 and 101 are recorded here, and they answer according to "refuse". In these
  // tests every part receives 5 for kSigOnTime, and the air and high-voltage parts receive 101 on
  // each paint change. Any other signal takes the base write path.
  bool Write(int sig, double v, uint32_t t) override {
    if (sig == 5 || sig == 101) {
      Add({sig, v, t});
      return !refuse;
    }
    return ZelInOutDevice::Write(sig, v, t);
  }
  // Returns everything recorded so far and empties the record by swapping under the lock. Tests
  // also call it just to discard writes made during setup.
  std::vector<W> Take() {
    std::lock_guard<Mutex> g(mx);
    std::vector<W> r;
    r.swap(seen);
    return r;
  }
  // Read by both write paths without the lock. The tests only set it from the test body, between
  // writes.
  bool refuse = false;

 private:
  void Add(W w) {
    std::lock_guard<Mutex> g(mx);
    seen.push_back(w);
  }
  // Guards "seen" in both Add and Take.
  Mutex mx;
  std::vector<W> seen;
};

using AppPtr = std::unique_ptr<Applicator, regtest::Unregister>;
using W = Part::W;

class ApplicatorTest : public ::testing::Test {
 protected:
  // Each test starts on the same manual clock, so the expected times below are fixed offsets from
  // 500000 ms. TearDown hands the clock back.
  void SetUp() override { linuxHlpClockManual(true, int64_t{kStartMs} * 1000000); }
  void TearDown() override { linuxHlpClockManual(false); }
  static uint32_t Now() { return linuxHlpClockMs(); }
  // The needle and the fluid are passed by reference; the four optional parts are passed by
  // pointer. Construction may already write to the parts, so their records are cleared and each
  // test sees only its own writes.
  AppPtr Make(const char* name = "gun") {
    AppPtr a(ZelDevice::Make<Applicator>(dstr(name), needle, fluid, &atom, &shape, &shape2, &hv));
    for (Part* p : parts) p->Take();
    return a;
  }
  // A painting applicator: enabled, paint on at `at`.
  AppPtr Painting(uint32_t at) {
    // Enabling must come first: a disabled applicator refuses paint writes, as the disable test
    // shows. The records are cleared afterwards so the paint-on writes do not show up in later
    // expectations.
    AppPtr a = Make();
    EXPECT_TRUE(a->Write(Applicator::kSigEnable, 1.0, Now()));
    EXPECT_TRUE(a->Write(Applicator::kSigFluid, 5.0, at));
    for (Part* p : parts) p->Take();
    return a;
  }
  // Starts at -1 so that a failed read shows up as a wrong value as well as a failed EXPECT.
  static double ReadSig(const ZelDevice& d, int sig) {
    double v = -1.0;
    EXPECT_TRUE(d.Read(sig, &v)) << sig;
    return v;
  }
  // The parts are fixture members, so they outlive the applicator, which is a local in each test
  // body and is destroyed first.
  Part needle{"gunNeedle"}, fluid{"gunFluid"}, atom{"gunAtom"}, shape{"gunShape"}, shape2{"gunShape2"},
      hv{"gunHv"};
  // The array order is the component index order that ConnectionOfIndex maps to connections, and
  // the first test checks this part by part.
  Part* const parts[6] = {&needle, &fluid, &atom, &shape, &shape2, &hv};
};

}  // namespace

// ---------------------------------------------------------------- ownership

TEST_F(ApplicatorTest, TakesEveryComponentAndIsKnownByItsNeedleSignal) {
  AppPtr a = Make();
  for (int i = 0; i < Applicator::kComponents; ++i) {
    int peer = 0;
    // Owner also returns the connection number on the owner's side, so the test can check it
    // against the index mapping.
    EXPECT_EQ(parts[i]->Owner(&peer), a.get()) << i;
    EXPECT_EQ(peer, Applicator::ConnectionOfIndex(i));
    EXPECT_EQ(a->ConnectionOf(parts[i]), Applicator::ConnectionOfIndex(i));
  }
  EXPECT_EQ(ReadSig(*a, Applicator::kSigConnect), 1.0);
  EXPECT_EQ(ReadSig(*a, Applicator::kSigEnable), 0.0) << "nothing switches before Enable is written";
  EXPECT_EQ(Applicator::SafeCast(a.get()), a.get());
  EXPECT_EQ(Applicator::SafeCast(&needle), nullptr);
  EXPECT_EQ(Applicator::SafeCast(nullptr), nullptr);
  // Connection 1 is the owner side. An applicator refuses to be connected there.
  EXPECT_FALSE(a->SetConnection(1, &needle, 5)) << "an applicator has no owner";
  const char* name = nullptr;
  // Connection 7 (8 - 1) holds the high-voltage part, and it is named "HighVolt".
  EXPECT_EQ(a->GetConnection(8 - 1, &name, nullptr), &hv);
  EXPECT_STREQ(name, "HighVolt");
  // Destroying the applicator must release all six parts, so they can be claimed again.
  a.reset();
  for (Part* p : parts) EXPECT_EQ(p->Owner(), nullptr) << "released on destruction";
}

TEST_F(ApplicatorTest, UnsetOptionalComponentsAreTheDummyAndReadAsNull) {
  AppPtr a(ZelDevice::Make<Applicator>(dstr("gunBare"), needle, fluid, nullptr, nullptr, nullptr, nullptr));
  // Connections 4 to 7 are the optional ones. Left unset, each reads back as null with peer 0.
  for (int conn = 4; conn <= 7; ++conn) {
    int peer = -1;
    EXPECT_EQ(a->GetConnection(conn, nullptr, &peer), nullptr) << conn;
    EXPECT_EQ(peer, 0);
  }
  // Clearing the needle connection succeeds but puts the dummy device in the slot, so connection 2
  // never reads back as null.
  ASSERT_TRUE(a->SetConnection(2, nullptr, 3));
  EXPECT_EQ(a->GetConnection(2, nullptr, nullptr), &ZelDevice::DummyDevice) << "the needle slot always answers";
  EXPECT_EQ(needle.Owner(), nullptr) << "the old needle is released";
  EXPECT_FALSE(a->SetConnection(2, &needle, 7)) << "only signal 3 connects";
  // Connection 4 refuses a device that is only an input.
  ZelInputDevice notAnOutput("gunIn", false, 7, 2);
  EXPECT_FALSE(a->SetConnection(4, &notAnOutput, 3));
}

TEST_F(ApplicatorTest, ComponentOwnedElsewhereLeavesTheApplicatorDisconnected) {
  ZelInOutDevice other("gunOther", false, 7, 6);
  // hv is claimed by another device first, so the applicator cannot take all its parts. It logs
  // one "Connect failed @" and reads Connect as 0.
  ASSERT_TRUE(hv.SetConnection(1, &other, 9));
  zeltest::LogRecords log;
  AppPtr a = Make();
  EXPECT_EQ(ReadSig(*a, Applicator::kSigConnect), 0.0);
  EXPECT_TRUE(log.WaitCount("Connect failed @", 1));
  EXPECT_EQ(hv.Owner(), &other);
  // The return value is not checked. What the test relies on is that after this call, writing
  // Connect 1 lets the applicator claim hv.
  hv.SetConnection(1, &other, 0);
  EXPECT_TRUE(a->Write(Applicator::kSigConnect, 1.0, 0));
  EXPECT_EQ(hv.Owner(), a.get());
  // Disconnected, the components are free and a component write takes the
  // component's own write path.
  ASSERT_TRUE(a->Write(Applicator::kSigEnable, 1.0, Now()));
  // Disconnecting frees every part. The atom write that follows reaches the part with its time
  // unchanged, with no air pre-trigger and no signal-101 companion.
  EXPECT_TRUE(a->Write(Applicator::kSigConnect, 0.0, 0));
  for (Part* p : parts) EXPECT_EQ(p->Owner(), nullptr) << p->Name();
  EXPECT_TRUE(a->Write(Applicator::kSigAtom, 7.0, Now() + 40));
  EXPECT_EQ(atom.Take(), (std::vector<W>{{3, 7.0, Now() + 40}}));
}

TEST_F(ApplicatorTest, ComponentConnectedLaterIsClaimedAndMirrorsFollow) {
  AppPtr a = Make();
  Part spare("gunSpare"), echo("gunEcho");
  // Replacing the high-voltage part claims the new part and releases hv.
  ASSERT_TRUE(a->SetConnection(8 - 1, &spare, 3));
  EXPECT_EQ(spare.Owner(), a.get()) << "a new component's blocking must reach the applicator";
  EXPECT_EQ(hv.Owner(), nullptr);
  // A side connection adds a further device: echo then receives the fluid value with the same time
  // as the fluid does. Side connection 9 is refused.
  ASSERT_TRUE(a->SetConnection(static_cast<int>(ZelDevice::ConnSide | 4u), &echo, 3));
  EXPECT_FALSE(a->SetConnection(static_cast<int>(ZelDevice::ConnSide | 9u), &echo, 3));
  echo.Take();
  ASSERT_TRUE(a->Write(Applicator::kSigEnable, 1.0, Now()));
  ASSERT_TRUE(a->Write(Applicator::kSigFluid, 4.0, Now() + 100));
  EXPECT_EQ(echo.Take(), (std::vector<W>{{3, 4.0, Now() + 100}}));
  a.reset();
  EXPECT_EQ(echo.Owner(), nullptr);
}

// ---------------------------------------------------------------- paint

TEST_F(ApplicatorTest, PaintSequenceTimesTheAirAroundThePaint) {
  AppPtr a = Make();
  ASSERT_TRUE(ZelDevice::SetParam(a.get(), Applicator::kParAirPreTrig, 50.0));
  // 80.7 reads back as 80 because the parameter keeps whole milliseconds.
  ASSERT_TRUE(ZelDevice::SetParam(a.get(), Applicator::kParAirPostTrig, 80.7));
  double post = 0;
  ASSERT_TRUE(a->GetParam(Applicator::kParAirPostTrig, &post));
  EXPECT_EQ(post, 80.0) << "whole milliseconds";
  ASSERT_TRUE(a->Write(Applicator::kSigEnable, 1.0, Now()));
  // With the clock at 500000, on = 501000 and off = 505000.
  const uint32_t on = Now() + 1000, off = Now() + 5000;

  // Switching paint on opens the needle and sets the fluid, both at "on". Each air and
  // high-voltage part gets a signal-101 write of the fluid value at the same time.
  ASSERT_TRUE(a->Write(Applicator::kSigFluid, 5.0, on));
  EXPECT_TRUE(a->PaintOn());
  EXPECT_EQ(a->LastPaintChange(), on);
  EXPECT_EQ(needle.Take(), (std::vector<W>{{3, 1.0, on}}));
  EXPECT_EQ(fluid.Take(), (std::vector<W>{{3, 5.0, on}}));
  for (Part* p : {&atom, &shape, &shape2, &hv}) EXPECT_EQ(p->Take(), (std::vector<W>{{101, 5.0, on}}));
  // Air written with exactly the paint-on time is moved earlier by AirPreTrig: 501000 - 50 =
  // 500950. The shape write at on + 1 matches no paint change and keeps its time.
  ASSERT_TRUE(a->Write(Applicator::kSigAtom, 30.0, on));
  ASSERT_TRUE(a->Write(Applicator::kSigShape, 20.0, on + 1));
  EXPECT_EQ(atom.Take(), (std::vector<W>{{3, 30.0, on - 50}})) << "air with the paint's time comes first";
  EXPECT_EQ(shape.Take(), (std::vector<W>{{3, 20.0, on + 1}})) << "any other time stays";

  // Paint off closes the needle at the paint-off time. The airs again get a signal-101 write, this
  // time of 0.
  ASSERT_TRUE(a->Write(Applicator::kSigFluid, 0.0, off));
  EXPECT_FALSE(a->PaintOn());
  EXPECT_EQ(needle.Take(), (std::vector<W>{{3, 0.0, off}}));
  // Air switched off at the paint-off time is moved by AirPostTrig to 505000 - 80 = 504920. The
  // atom written on at the same time (10.0) keeps its time.
  ASSERT_TRUE(a->Write(Applicator::kSigShape2, 0.0, off));
  ASSERT_TRUE(a->Write(Applicator::kSigAtom, 10.0, off));
  EXPECT_EQ(shape2.Take(), (std::vector<W>{{101, 0.0, off}, {3, 0.0, off - 80}}));
  EXPECT_EQ(atom.Take(), (std::vector<W>{{101, 0.0, off}, {3, 10.0, off}})) << "air on after paint off stays";

  // Writing the needle alone opens only the needle and does not count as paint on. Writing needle
  // 0 also writes fluid 0 at the needle's time.
  ASSERT_TRUE(a->Write(Applicator::kSigNeedle, 1.0, off + 10));
  EXPECT_EQ(needle.Take(), (std::vector<W>{{3, 1.0, off + 10}}));
  EXPECT_FALSE(a->PaintOn()) << "the needle alone is no paint";
  ASSERT_TRUE(a->Write(Applicator::kSigNeedle, 0.0, off + 20));
  EXPECT_EQ(fluid.Take(), (std::vector<W>{{3, 0.0, off}, {3, 0.0, off + 20}})) << "needle 0 switches paint off";
}

TEST_F(ApplicatorTest, EnableZeroWhilePaintingKillsFluidNowAndTheRestLater) {
  const uint32_t at = Now() + 100;
  AppPtr a = Painting(at);
  const uint32_t t = Now();
  // Disabling while painting zeroes the fluid at once with a direct write. The needle, the airs
  // and the high voltage go to 0 at t + 300, and LastPaintChange follows that later time.
  ASSERT_TRUE(a->Write(Applicator::kSigEnable, 0.0, t));
  EXPECT_EQ(fluid.Take(), (std::vector<W>{{0, 0.0, 0}}));
  for (Part* p : {&needle, &atom, &shape, &shape2, &hv})
    EXPECT_EQ(p->Take(), (std::vector<W>{{3, 0.0, t + 300}})) << p->Name();
  EXPECT_FALSE(a->PaintOn());
  EXPECT_EQ(a->LastPaintChange(), t + 300);
  EXPECT_FALSE(a->Write(Applicator::kSigFluid, 5.0, t)) << "a disabled applicator switches nothing";
  EXPECT_FALSE(a->Write(Applicator::kSigNeedle, 0.0, t));

  // Paint switched on further ahead than the delay: the rest goes off then.
  ASSERT_TRUE(a->Write(Applicator::kSigEnable, 1.0, t));
  // The paint is due at t + 2000, later than the 300 ms delay, so KillPaint(t) closes the needle
  // at t + 2000 rather than before the paint arrives.
  ASSERT_TRUE(a->Write(Applicator::kSigFluid, 5.0, t + 2000));
  needle.Take();
  a->KillPaint(t);
  EXPECT_EQ(needle.Take(), (std::vector<W>{{3, 0.0, t + 2000}}));
}

// A component whose timed writes wait in its own queue for their time.
class TimedPart : public ZelTrigDevice {
 public:
  // Timed writes wait in this device's own queue. TrigNow does nothing, so the test can count what
  // is still waiting with Pending.
  explicit TimedPart(const char* name) : ZelTrigDevice(dstr(name), false, 7, 6) {
    SetRange(0.0, 100.0);
    Publish();
  }
  ~TimedPart() override { Retire(); }
  void TrigNow(double) override {}
};

// A disable with paint and air values waiting in the components drops them
// all, and says so once, on the applicator (3202): the air value that the
// kill's off (at the paint's time) takes the place of is dropped, not
// overtaken (3200).
TEST_F(ApplicatorTest, DisableReportsTheWaitingValuesItDropsAsDropped) {
  TimedPart n{"dpNeedle"}, f{"dpFluid"}, at{"dpAtom"};
  AppPtr a(ZelDevice::Make<Applicator>(dstr("dpGun"), n, f, &at, nullptr, nullptr, nullptr));
  ASSERT_TRUE(a->Write(Applicator::kSigEnable, 1.0, Now()));
  domtest::EventCatcher events;
  // The fluid waits for +1000 and the atom for +1500. The atom queue holds one value before the
  // disable.
  ASSERT_TRUE(a->Write(Applicator::kSigFluid, 4.0, Now() + 1000));
  ASSERT_TRUE(a->Write(Applicator::kSigAtom, 5.0, Now() + 1500));
  EXPECT_EQ(at.Pending(), 1u);
  events.Drain();
  // The disable logs exactly one event, OnOffDisabled, naming the applicator, and empties the
  // fluid queue. The atom's waiting value is replaced by the off and counted in Drops.
  ASSERT_TRUE(a->Write(Applicator::kSigEnable, 0.0, Now()));
  std::vector<std::pair<int, std::string>> got;
  for (const domtest::Event& e : events.Drain()) got.emplace_back(e.code, e.text);
  EXPECT_EQ(got, (std::vector<std::pair<int, std::string>>{{ZelElog::OnOffDisabled, "dpGun"}}));
  EXPECT_EQ(f.Pending(), 0u);
  // What waits now is the off; the disable counted as a drop of each
  // component's values.
  double v = -1.0;
  ASSERT_TRUE(at.Read(100, &v));
  EXPECT_EQ(v, 0.0);
  EXPECT_GT(a->Drops(Applicator::kSigAtom), 0u);
}

// A disable that kills paint between a write's enable test and the value's
// arrival in its component: paint is killed again after it, so neither the
// fluid nor the needle is left on.
TEST_F(ApplicatorTest, DisableBetweenAWritesTestAndItsComponentKillsPaintAfterIt) {
  struct Case {
    const char* what;
    int sig;
    Part* first;  // the component the write reaches first
  } const cases[] = {{"fluid", Applicator::kSigFluid, &fluid}, {"needle", Applicator::kSigNeedle, &needle}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AppPtr a = Make();
    ASSERT_TRUE(a->Write(Applicator::kSigEnable, 1.0, Now()));
    const uint32_t t = Now();
    // The hook disables the applicator while the first component of the write is taking its value.
    // This happens after the applicator has already decided that it is enabled.
    c.first->beforeQueue = [&a, t] { ASSERT_TRUE(a->Write(Applicator::kSigEnable, 0.0, t)); };
    // Taken or refused (a component may refuse it after the disable), the
    // value is not left on.
    a->Write(c.sig, 5.0, t + 100);
    EXPECT_EQ(ReadSig(*a, Applicator::kSigEnable), 0.0);
    EXPECT_FALSE(a->PaintOn());
    const std::vector<W> f = fluid.Take();
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f.back(), (W{0, 0.0, 0})) << "the fluid is left on";
    const std::vector<W> n = needle.Take();
    ASSERT_FALSE(n.empty());
    EXPECT_EQ(n.back().value, 0.0) << "the needle is left open";
    EXPECT_GE(n.back().time, t + 100);
    for (Part* p : parts) p->Take();
  }
}

TEST_F(ApplicatorTest, RefusedNeedleOrFluidLeavesPaintOffWithEverythingAt0) {
  for (Part* refusing : {&needle, &fluid}) {
    SCOPED_TRACE(refusing->Name());
    AppPtr a = Make();
    ASSERT_TRUE(a->Write(Applicator::kSigEnable, 1.0, Now()));
    refusing->refuse = true;
    const uint32_t t = Now() + 100;
    // When either the needle or the fluid refuses, the paint write fails and paint stays off. The
    // airs get signal 101 with 0 instead of the fluid value.
    EXPECT_FALSE(a->Write(Applicator::kSigFluid, 5.0, t));
    EXPECT_FALSE(a->PaintOn());
    // If the needle refuses, the fluid is set to 0 at the paint time.
    if (refusing == &needle) {
      EXPECT_EQ(fluid.Take(), (std::vector<W>{{3, 0.0, t}})) << "no fluid without needle";
    }
    for (Part* p : {&atom, &shape, &shape2, &hv}) EXPECT_EQ(p->Take(), (std::vector<W>{{101, 0.0, t}}));
    refusing->refuse = false;
    for (Part* p : parts) p->Take();
  }
}

TEST_F(ApplicatorTest, OnTimeWritesEveryComponentAndReportsARefusal) {
  AppPtr a = Make();
  // OnTime writes signal 5 with the given time to every part.
  ASSERT_TRUE(a->Write(Applicator::kSigOnTime, 0.0, 77));
  for (Part* p : parts) EXPECT_EQ(p->Take(), (std::vector<W>{{5, 0.0, 77}})) << p->Name();
  shape.refuse = true;
  // One part refusing makes the write fail, yet every part still receives it.
  EXPECT_FALSE(a->Write(Applicator::kSigOnTime, 0.0, 78));
  for (Part* p : parts) EXPECT_EQ(p->Take().size(), 1u) << "all are still written";
  Part n2("gunN2"), f2("gunF2");
  AppPtr bare(ZelDevice::Make<Applicator>(dstr("gunBare"), n2, f2, nullptr, nullptr, nullptr, nullptr));
  // Absent optional parts are skipped, so they do not make the write fail.
  EXPECT_TRUE(bare->Write(Applicator::kSigOnTime, 0.0, 79)) << "missing components do not count";
}

// ---------------------------------------------------------------- alarm

TEST_F(ApplicatorTest, BlockingKillsPaintOnceAndLatchesTheAlarm) {
  domtest::EventCatcher events;
  const uint32_t at = Now() + 100;
  AppPtr a = Painting(at);
  // AutoAck 0 keeps the alarm latched after the blocks clear, until it is acknowledged.
  ASSERT_TRUE(ZelDevice::SetParam(a.get(), Applicator::kParAlarmAutoAck, 0.0));
  atom.Notify(true, 0);  // the atomising air blocks itself
  hv.Notify(true, 0);    // and the high voltage too
  EXPECT_EQ(ReadSig(*a, Applicator::kSigAlarm), 1.0);
  EXPECT_FALSE(a->PaintOn());
  std::vector<W> f = fluid.Take();
  // Two components blocking while paint is on give exactly one direct fluid 0.
  EXPECT_EQ(std::count(f.begin(), f.end(), W{0, 0.0, 0}), 1) << "paint killed once";
  // Acknowledging by writing 0 is refused while any part still blocks. Writing 1 is refused even
  // after the blocks clear.
  EXPECT_FALSE(a->Write(Applicator::kSigAlarm, 0.0, Now())) << "no acknowledgement while blocked";
  atom.Notify(false, 0);
  hv.Notify(false, 0);
  EXPECT_EQ(ReadSig(*a, Applicator::kSigAlarm), 1.0) << "latched without auto acknowledge";
  EXPECT_FALSE(a->Write(Applicator::kSigAlarm, 1.0, Now()));
  EXPECT_TRUE(a->Write(Applicator::kSigAlarm, 0.0, Now()));
  EXPECT_EQ(ReadSig(*a, Applicator::kSigAlarm), 0.0);

  // With AutoAck 1 the alarm clears by itself once no part blocks.
  ASSERT_TRUE(ZelDevice::SetParam(a.get(), Applicator::kParAlarmAutoAck, 1.0));
  shape.Notify(true, 0);
  EXPECT_EQ(ReadSig(*a, Applicator::kSigAlarm), 1.0);
  shape.Notify(false, 0);
  EXPECT_EQ(ReadSig(*a, Applicator::kSigAlarm), 0.0) << "cleared once nothing blocks";
  events.Drain();
}

TEST_F(ApplicatorTest, AlarmRefusesSwitchingOnButNeverOff) {
  domtest::EventCatcher events;
  AppPtr a = Painting(Now() + 100);
  ASSERT_TRUE(ZelDevice::SetParam(a.get(), Applicator::kParAlarmAutoAck, 0.0));
  // A block that has already cleared still leaves the alarm latched, which is the state the cases
  // below run in.
  atom.Notify(true, 0);
  atom.Notify(false, 0);
  ASSERT_EQ(ReadSig(*a, Applicator::kSigAlarm), 1.0);
  events.Drain();
  struct Case {
    int sig;
    double value;
    bool ok;
  } const cases[] = {
      {Applicator::kSigFluid, 5.0, false},    {Applicator::kSigHighVolt, 40.0, false},
      {Applicator::kSigAtom, 3.0, false},     {Applicator::kSigShape2, 3.0, false},
      {Applicator::kSigFluid, 0.0, true},     {Applicator::kSigHighVolt, 0.0, true},
      {Applicator::kSigAtom, 0.0, true},      {Applicator::kSigNeedle, 1.0, true},
  };
  // Each case writes at Now() + 200. A refused write logs exactly one ApplicatorRefused event, and
  // an accepted write logs none.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << a->SignalName(c.sig) << " " << c.value);
    EXPECT_EQ(a->Write(c.sig, c.value, Now() + 200), c.ok);
    const std::vector<int> codes = domtest::EventCatcher::Codes(events.Drain());
    EXPECT_EQ(std::count(codes.begin(), codes.end(), int{ZelElog::ApplicatorRefused}), c.ok ? 0 : 1);
  }
  EXPECT_EQ(hv.Take().back(), (W{3, 0.0, Now() + 200})) << "high voltage switched off";
}

TEST_F(ApplicatorTest, EnablingWhileBlockedSetsTheAlarm) {
  AppPtr a = Make();
  // A block while the applicator is connected raises the alarm even before Enable is written.
  // Enabling is still accepted.
  needle.Notify(true, 0);
  EXPECT_EQ(ReadSig(*a, Applicator::kSigAlarm), 1.0) << "blocked while connected";
  ASSERT_TRUE(ZelDevice::SetParam(a.get(), Applicator::kParAlarmAutoAck, 0.0));
  EXPECT_TRUE(a->Write(Applicator::kSigEnable, 1.0, Now()));
  // A blocked needle refuses to open but accepts closing. Once it is unblocked, opening is
  // accepted.
  EXPECT_FALSE(a->Write(Applicator::kSigNeedle, 1.0, Now())) << "the needle blocks its own opening";
  EXPECT_TRUE(a->Write(Applicator::kSigNeedle, 0.0, Now()));
  needle.Notify(false, 0);
  EXPECT_TRUE(a->Write(Applicator::kSigNeedle, 1.0, Now()));
  double v = 0;
  // Parameters 1 and 2 are refused both for reading and for setting.
  EXPECT_FALSE(a->GetParam(1, &v)) << "MinVal is not supported";
  EXPECT_FALSE(ZelDevice::SetParam(a.get(), 2, 1.0));
}

// ---------------------------------------------------------------- keyword

namespace {

// Registers the Applicator type in domain "APT". The destructor unregisters every instance; the
// loop stops at the first index with no instance.
struct AppTypes {
  CfgDomain domain{"APT", 2, 0};
  CfgType<Applicator> app;
  AppTypes() { domain.AddType(&app); }
  ~AppTypes() {
    for (unsigned i = 0; Applicator* r = app.Instance(i); ++i) regtest::Unregister()(r);
  }
};

class ApplicatorCfg : public ApplicatorTest {
 protected:
  // In these tests, Load answers with the number of entries loaded, or -1 when an entry is
  // refused.
  int Load(const std::string& body) { return cfgtest::LoadDomain("APT", body); }
  std::string Dump() { return cfgtest::DumpDomain("APT"); }
  std::vector<std::string> Messages() { return cfgtest::TakeMessages(rec); }
  // Lists each instance's connections 2 to 7 by device name, with "-" for an empty slot. The
  // result gives one comparable string for all the wiring.
  std::string Wiring() {
    std::string s;
    for (unsigned i = 0; Applicator* r = types->app.Instance(i); ++i) {
      s += std::string(r->Name()) + ":";
      for (int c = 2; c <= 7; ++c) {
        ZelDevice* d = r->GetConnection(c, nullptr, nullptr);
        s += std::string(" ") + (d != nullptr ? d->Name() : "-");
      }
      s += ";";
    }
    return s;
  }
  // Held in an optional so a test can destroy the type with all its instances and build it again
  // before reloading a dump.
  std::optional<AppTypes> types{std::in_place};
  cfgtest::EventRecorder rec;
};

}  // namespace

TEST_F(ApplicatorCfg, ShapeKeyGivenTwiceFillsBothShapingAirs) {
  // The first -use_shape fills the shape slot and the second fills shape2. gunB, with a single
  // shape, leaves atom, shape2 and high voltage empty.
  ASSERT_EQ(Load("APPLICATOR:\n-name \"gunA\" -use_needle \"gunNeedle\" -use_fluid \"gunFluid\" "
                 "-use_atom \"gunAtom\" -use_shape \"gunShape\" -use_shape \"gunShape2\" -use_highvolt \"gunHv\"\n"
                 "APPLICATOR:\n-name \"gunB\" -use_needle \"gunNeedle\" -use_fluid \"gunFluid\" "
                 "-use_shape \"gunShape\"\n"),
            2);
  EXPECT_TRUE(Messages().empty());
  const std::string wiring =
      "gunA: gunNeedle gunFluid gunAtom gunShape gunShape2 gunHv;gunB: gunNeedle gunFluid - gunShape - -;";
  EXPECT_EQ(Wiring(), wiring);
  const std::string dump = Dump();
  // Reloading the dump into a fresh type must give the same wiring and the same dump again.
  types.reset();
  types.emplace();
  EXPECT_EQ(cfgtest::ScanText(dump), 2) << dump;
  EXPECT_EQ(Wiring(), wiring);
  EXPECT_EQ(Dump(), dump);
}

TEST_F(ApplicatorCfg, BadEntriesAreRefusedWithTheirMessage) {
  struct Case {
    const char* entry;
    const char* message;
  } const cases[] = {
      {"-name \"gunFluid\" -use_needle \"gunNeedle\" -use_fluid \"gunFluid\"", "dupl name"},
      {"-name \"gunBad\" -use_needle \"gunNowhere\" -use_fluid \"gunFluid\"", "dev not found"},
      {"-name \"gunBad\" -use_needle \"gunNeedle\"", "dev not found"},
      {"-name \"gunBad\" -use_needle \"gunNeedle\" -use_fluid \"gunFluid\" -use_shape \"gunShape\" "
       "-use_shape \"gunNowhere\"",
       "dev not found"},
  };
  // Each case is refused as a whole: it logs its message, leaves no instance and registers no
  // device named "gunBad". The cases cover a name that is already taken, an unknown needle, a
  // missing fluid, and an unknown second shape.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(Load(std::string("APPLICATOR:\n") + c.entry + "\n"), -1);
    const std::vector<std::string> m = Messages();
    EXPECT_NE(std::find(m.begin(), m.end(), c.message), m.end());
    EXPECT_EQ(types->app.InstanceCount(), 0u);
    EXPECT_EQ(ZelDevice::FindExisting("gunBad"), nullptr);
  }
}
