// The alarm devices of the Alarms family: limit, deviation and pot-life
// alarms run by the supervision pass, the peak detector run by the input
// refresh, the scope trace and the four configuration keywords.
//
// How the expected values were worked out (by hand):
// - Limit alarm, "ErrTime" 500 at a 64 ms period: the accumulator before
//   pass k is 64 (k - 1); the violation counts once it is >= 500, i.e. at
//   k = 9 (512). The passes are run across the 32-bit ms wrap.
// - Deviation alarm, "AbsLimit" 10, "RelLimit" 10 %, "WarnLimit" 50 %: at
//   set point 200 the limit is max(10, 0.1 x 200) = 20 and the warning band
//   10; d = y - 200: 215 -> 15 (warn high), 225 -> 25 (too high), 185 ->
//   -15 (warn low), 170 -> -30 (too low), 0 -> too low turned "no signal".
//   At set point -200 d = -200 - y: y -225 -> 25 (too high).
// - "ErrTime" 200 ms at 64 ms is a count of 3 (read back 192): the alarm
//   counts on the 4th pass.
// - Pot life 100 s, "WarnTime" 60 s, no flow: each 600 ms pass ages the pot
//   by 0.6 s; time left 100 - 0.6 k crosses 60 at k = 67 (59.8) and 0 at
//   k = 167 (-0.2).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OS/clock.h"
#include "Zel4/Dev/Alarms/deviationalarm.h"
#include "Zel4/Dev/Alarms/limitalarm.h"
#include "Zel4/Dev/Alarms/peakdetect.h"
#include "Zel4/Dev/Alarms/potlifealarm.h"
#include "Zel4/Dev/Alarms/scopecmd.h"
#include "Zel4/Sup/connect.h"
#include "Zel4/Sup/supervision.h"
#include "tests/Zel4/Dev/regulator_plant.h"
#include "tests/Zel4/domain_events.h"
#include "tests/lib/core/cfg/cfg_test_util.h"
#include "tests/support/memstream.h"

namespace {

// Just before the 32-bit ms clock wraps.
constexpr uint32_t kNearWrapMs = 0xFFFFFFFFu - 300u;

// A watched device: value (3), accumulated value (5), actual value (7),
// range, status, a refusable read, and a record of negotiations and
// notifications.
class Probe : public ZelDevice {
 public:
  explicit Probe(const char* name, double lo = 0.0, double hi = 100.0)
      : ZelDevice(name, false, 7, 2), lo(lo), hi(hi) {
    Publish();
  }
  ~Probe() override {
    Withdraw();
    Retire();
  }
  const char* SignalName(int sig) const override {
    return sig == 5 ? "Accu" : sig == 7 ? "Actual" : ZelDevice::SignalName(sig);
  }
  uint32_t Status() const override { return status.load(); }
  bool Read(int sig, double* v) const override {
    if (failRead.load()) return false;
    if (sig == 3) return *v = value.load(), true;
    if (sig == 5 && hasAccu.load()) return *v = accu.load(), true;
    if (sig == 7) return *v = actual.load(), true;
    return false;
  }
  bool GetParam(int par, double* v) const override {
    if (par != 1 && par != 2) return false;
    *v = par == 1 ? lo : hi;
    return true;
  }
  int Negotiate(int code, const char*) override {
    negotiations.push_back(code);
    if (code >= 128) return 0;
    return grant.load();
  }
  void Notify(bool on, int h) override { notes.emplace_back(on, h); }

  std::atomic<double> value{50.0}, accu{0.0}, actual{0.0};
  std::atomic<uint32_t> status{0};
  std::atomic<bool> failRead{false};
  std::atomic<bool> hasAccu{true};
  std::atomic<int> grant{21};
  std::vector<int> negotiations;
  std::vector<std::pair<bool, int>> notes;

 private:
  const double lo, hi;
};

template <class T>
using Owned = std::unique_ptr<T, regtest::Unregister>;

double Sig(ZelDevice& d, int sig) {
  double v = -999.0;
  EXPECT_TRUE(d.Read(sig, &v)) << d.Name() << " signal " << sig;
  return v;
}

class AlarmsTest : public ::testing::Test {
 protected:
  void SetUp() override { Clock(kNearWrapMs); }
  void TearDown() override { linuxHlpClockManual(false); }
  static void Clock(uint32_t ms) { linuxHlpClockManual(true, int64_t{ms} * 1000000); }
  static uint32_t Now() { return linuxHlpClockMs(); }
  // Advances the clock and runs the low-priority supervision pass.
  static void Pass(int32_t ms) {
    linuxHlpClockAdvanceMs(ms);
    ZelAlarm::Monitor(false);
  }
  std::vector<int> Codes() { return domtest::EventCatcher::Codes(events.Drain()); }

  domtest::EventCatcher events;
  Probe probe{"almProbe"};
};

// ---------------------------------------------------------------- limit alarm

TEST_F(AlarmsTest, LimitAlarmReportsEachStateWithItsSignalsAndEvent) {
  struct Case {
    double value;
    uint32_t status;
    int32_t state;
    double tooLo, tooHi, warnLo, warnHi, any;
    int type, code;   // 0: no event
  } const cases[] = {
      {50.0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {15.0, 0, 1, 0, 0, 1, 0, 0, ZelElog::Warning, 3208},
      {85.0, 2, 2, 0, 0, 0, 1, 0, ZelElog::Warning, 3207},
      {5.0, 0, 8, 1, 0, 1, 0, 1, ZelElog::Error, 3208},
      {95.0, 0, 16, 0, 1, 0, 1, 1, ZelElog::Error, 3207},
      {50.0, 1, 4, 0, 0, 0, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Owned<LimitAlarm> a(ZelDevice::Make<LimitAlarm>(dstr("almLimit"), &probe, 3));
    ASSERT_TRUE(a->SetParam(1, 10.0) && a->SetParam(2, 90.0) && a->SetParam(3, 20.0) && a->SetParam(4, 80.0));
    probe.value = c.value;
    probe.status = c.status;
    Codes();
    Pass(64);
    EXPECT_EQ(a->State(), c.state) << "ErrTime 0 reports on the first pass";
    EXPECT_EQ(a->Status(), c.state == 4 ? 4u : 0u);
    EXPECT_EQ(std::vector<double>({Sig(*a, 3), Sig(*a, 4), Sig(*a, 5), Sig(*a, 6), Sig(*a, 7)}),
              std::vector<double>({c.any, c.tooLo, c.tooHi, c.warnLo, c.warnHi}));
    const std::vector<domtest::Event> ev = events.Drain();
    if (c.code == 0) {
      EXPECT_TRUE(ev.empty());
    } else {
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].code, c.code);
      EXPECT_EQ(ev[0].type, c.type);
      EXPECT_EQ(ev[0].text, "almProbe");
    }
  }
}

TEST_F(AlarmsTest, LimitAlarmErrTimeDelaysAViolationAcrossTheMsWrap) {
  Owned<LimitAlarm> a(ZelDevice::Make<LimitAlarm>(dstr("almLimit"), &probe, 3));
  ASSERT_TRUE(a->SetParam(1, 10.0));
  ASSERT_TRUE(a->SetParam(8, 500.0));
  EXPECT_EQ(a->Period(), 64);
  probe.value = 2.0;
  Codes();
  bool wrapped = false;
  for (int pass = 1; pass <= 9; ++pass) {
    const uint32_t before = Now();
    Pass(64);
    wrapped = wrapped || Now() < before;
    EXPECT_EQ(a->State(), pass < 9 ? 0 : 8) << "pass " << pass;
  }
  EXPECT_TRUE(wrapped) << "the passes straddle the wrap";
  EXPECT_EQ(Codes(), std::vector<int>({3208}));
  // Passes not yet due change nothing, also just after the wrap.
  probe.value = 50.0;
  Pass(30);
  EXPECT_EQ(a->State(), 8);
  Pass(34);
  EXPECT_EQ(a->State(), 0);
  // Disabled: no pass runs.
  ASSERT_TRUE(a->Write(1, 0.0, 0));
  EXPECT_EQ(Sig(*a, 1), 0.0);
  probe.value = 2.0;
  Pass(640);
  EXPECT_EQ(a->State(), 0);
}

TEST_F(AlarmsTest, LimitAlarmNegotiatesByHaltFlagsAndNotifiesAcrossState4) {
  Probe valve1("almValve1"), valve2("almValve2");
  valve2.grant = 27;
  Owned<LimitAlarm> a(ZelDevice::Make<LimitAlarm>(dstr("almLimit"), &probe, 3));
  ASSERT_TRUE(a->SetConnection(3, &valve1, 0));
  ASSERT_TRUE(a->SetConnection(12, &valve2, 0));
  EXPECT_EQ(valve1.negotiations, std::vector<int>({17}));
  const char* name = nullptr;
  int peer = 0;
  EXPECT_EQ(a->GetConnection(12, &name, &peer), &valve2);
  EXPECT_STREQ(name, "Notify");
  EXPECT_EQ(static_cast<uint32_t>(peer), 0x80000003u);
  EXPECT_FALSE(a->SetConnection(13, &valve1, 0));

  probe.status = 1;
  Pass(64);
  probe.status = 0;
  Pass(64);
  const std::vector<std::pair<bool, int>> both = {{true, 21}, {false, 21}};
  EXPECT_EQ(valve1.notes, both);
  EXPECT_EQ(valve2.notes, (std::vector<std::pair<bool, int>>{{true, 27}, {false, 27}}));

  // The halt flags choose the code; each change releases and renegotiates.
  struct Case {
    int par;
    double value;
    std::vector<int> codes;
    int handle;
  } const cases[] = {
      {6, 0, {21 | 128, 26}, 21},   // "HaltPos" only
      {5, 0, {21 | 128}, 0},        // neither: no negotiation
      {6, 1, {29}, 21},             // "HaltNeg" only
      {5, 1, {21 | 128, 17}, 21},   // both
  };
  for (const Case& c : cases) {
    valve1.negotiations.clear();
    ASSERT_TRUE(a->SetParam(c.par, c.value));
    EXPECT_EQ(valve1.negotiations, c.codes) << c.par << " " << c.value;
    EXPECT_EQ(a->NotifyHandle(0), c.handle);
  }
  // A device that refuses fails the connection; a slot negotiated while the
  // alarm is active is told at once; the dummy device empties a slot.
  valve2.grant = 0;
  EXPECT_FALSE(a->SetConnection(12, &valve2, 0));
  probe.status = 1;
  Pass(64);
  valve1.notes.clear();
  ASSERT_TRUE(a->SetConnection(3, &valve1, 0));
  EXPECT_EQ(valve1.notes, (std::vector<std::pair<bool, int>>{{true, 21}}));
  // Writing Enable tells every slot the alarm is over.
  valve1.notes.clear();
  ASSERT_TRUE(a->Write(1, 1.0, 0));
  EXPECT_EQ(valve1.notes, (std::vector<std::pair<bool, int>>{{false, 21}}));
  EXPECT_EQ(a->State(), 0);
  ASSERT_TRUE(a->SetConnection(3, &ZelDevice::DummyDevice, 0));
  EXPECT_EQ(a->NotifyDevice(0), nullptr);
  EXPECT_EQ(valve1.negotiations.back(), 21 | 128);
}

TEST_F(AlarmsTest, LimitAlarmTargetTakesAnyReadableSignalAndItsRange) {
  Probe other("almOther", -5.0, 5.0);
  Owned<LimitAlarm> a(ZelDevice::Make<LimitAlarm>(dstr("almLimit"), &probe, 3));
  double v = 0.0;
  ASSERT_TRUE(a->GetParam(2, &v));
  EXPECT_EQ(v, 100.0);
  EXPECT_FALSE(a->SetConnection(2, &other, 4)) << "signal 4 cannot be read";
  ASSERT_TRUE(a->SetConnection(2, &other, 7));
  int peer = 0;
  EXPECT_EQ(a->GetConnection(2, nullptr, &peer), &other);
  EXPECT_EQ(peer, 7);
  ASSERT_TRUE(a->GetParam(4, &v));
  EXPECT_EQ(v, 5.0);
  other.actual = -7.0;
  Pass(64);
  EXPECT_EQ(a->State(), 8);
  // A failed read is taken as the too-low limit: not below it.
  other.failRead = true;
  Pass(64);
  EXPECT_EQ(a->State(), 0);
}

// ---------------------------------------------------------------- deviation alarm

class DeviationTest : public AlarmsTest {
 protected:
  // Without an "Accu" signal the feedback is not supervised.
  void SetUp() override {
    AlarmsTest::SetUp();
    probe.hasAccu = false;
  }
  Owned<DeviationAlarm> Make(ZelDevice* act = nullptr, int actSig = 0) {
    Owned<DeviationAlarm> a(ZelDevice::Make<DeviationAlarm>(dstr("almDev"), &probe, 3, act, actSig));
    EXPECT_TRUE(a->SetParam(5, 10.0) && a->SetParam(6, 10.0) && a->SetParam(7, 50.0));
    return a;
  }
  // A set point, then past the hold-off; the next pass reads y.
  void At(DeviationAlarm& a, double sp, double y) {
    a.DirectWrite(sp);
    probe.actual = y;
    Pass(256);
  }
};

TEST_F(DeviationTest, ReportsTheDeviationAgainstTheLimits) {
  struct Case {
    double sp, y;
    int32_t state;
    std::vector<double> sigs;  // Active, DevTooHi, DevTooLo, DevWarnHi, DevWarnLo, NoSignal
    int code;
  } const cases[] = {
      {200, 205, 0, {0, 0, 0, 0, 0, 0}, 0},
      {200, 215, 2, {0, 0, 0, 1, 0, 0}, 3209},
      {200, 225, 4, {1, 1, 0, 1, 0, 0}, 3209},
      {200, 185, 1, {0, 0, 0, 0, 1, 0}, 3210},
      {200, 170, 3, {1, 0, 1, 0, 1, 0}, 3210},
      {200, 0, 5, {1, 0, 1, 0, 1, 1}, 3220},
      {-200, -225, 4, {1, 1, 0, 1, 0, 0}, 3209},
      {-200, -175, 3, {1, 0, 1, 0, 1, 0}, 3210},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sp) + " " + std::to_string(c.y));
    Owned<DeviationAlarm> a = Make();
    Codes();
    At(*a, c.sp, c.y);
    EXPECT_EQ(a->CurrentState(), c.state);
    EXPECT_EQ(std::vector<double>({Sig(*a, 3), Sig(*a, 4), Sig(*a, 5), Sig(*a, 6), Sig(*a, 7), Sig(*a, 8)}),
              c.sigs);
    EXPECT_EQ(Codes(), c.code == 0 ? std::vector<int>{} : std::vector<int>{c.code});
  }
}

TEST_F(DeviationTest, ZeroSetPointAndFullWarnLimit) {
  Owned<DeviationAlarm> a = Make();
  At(*a, 0.0, 30.0);
  EXPECT_EQ(a->CurrentState(), 4) << "ZeroSup on: d = y";
  ASSERT_TRUE(a->SetParam(9, 0.0));
  Pass(64);
  EXPECT_EQ(a->CurrentState(), 0);
  ASSERT_TRUE(a->SetParam(7, 100.0));
  for (double y : {215.0, 185.0}) {
    At(*a, 200.0, y);
    EXPECT_EQ(a->CurrentState(), 0) << y;
  }
}

TEST_F(DeviationTest, LatchedWarningStaysUntilSetPointChangeOrWrite) {
  Owned<DeviationAlarm> a = Make();
  At(*a, 200.0, 215.0);
  probe.actual = 200.0;
  Pass(64);
  EXPECT_EQ(a->CurrentState(), 0);
  EXPECT_EQ(Sig(*a, 6), 1.0) << "latched high warning";
  ASSERT_TRUE(a->Write(5, 0.0, 0));
  EXPECT_EQ(Sig(*a, 6), 0.0);
  At(*a, 200.0, 215.0);
  ASSERT_EQ(a->LatchedState(), 2);
  a->DirectWrite(150.0);
  EXPECT_EQ(a->LatchedState(), 0);
}

TEST_F(DeviationTest, HoldOffAndErrTimeCountAcrossTheMsWrap) {
  Clock(0xFFFFFFFFu - 50u);
  Owned<DeviationAlarm> a = Make();
  ASSERT_TRUE(a->SetParam(4, 200.0));
  double v = 0.0;
  ASSERT_TRUE(a->GetParam(4, &v));
  EXPECT_EQ(v, 192.0) << "kept as whole periods";
  probe.actual = 250.0;
  a->DirectWrite(200.0);  // just before the wrap
  Pass(64);
  Pass(64);
  Pass(64);
  EXPECT_EQ(a->CurrentState(), 0) << "192 ms after the change: still in the hold-off";
  Pass(64);  // 256 ms: past the hold-off, first counted pass
  Pass(64);
  Pass(64);
  EXPECT_EQ(a->CurrentState(), 0) << "three passes within ErrTime";
  Pass(64);
  EXPECT_EQ(a->CurrentState(), 4);
}

TEST_F(DeviationTest, FeedbackThatStopsMovingIsNoSignal) {
  probe.hasAccu = true;
  Owned<DeviationAlarm> a = Make(&probe, 3);
  probe.value = 200.0;
  probe.accu = 10.0;
  a->DirectWrite(200.0);
  Pass(256);
  EXPECT_EQ(a->CurrentState(), 0) << "first feedback value stored";
  Codes();
  probe.accu = 20.0;
  Pass(256);
  EXPECT_EQ(a->CurrentState(), 0) << "feedback moved";
  Pass(256);
  EXPECT_EQ(a->CurrentState(), 5);
  EXPECT_EQ(Sig(*a, 8), 1.0);
  EXPECT_EQ(Codes(), std::vector<int>({3220}));
}

TEST_F(DeviationTest, SetPointArrivesThroughItsConnectionWhileNegotiated) {
  probe.grant = 23;
  probe.value = 0.0;
  Owned<DeviationAlarm> a = Make();
  EXPECT_EQ(a->Handle(), 23);
  EXPECT_EQ(probe.negotiations.front(), 17);
  probe.value = 300.0;
  Connection::MonitorPolled();
  EXPECT_EQ(a->SetPoint(), 300.0);
  // The owner connection is refused while a handle is held; Notify shows.
  EXPECT_FALSE(a->SetConnection(1, &probe, 0));
  double v = -1.0;
  EXPECT_TRUE(a->GetParam(8, &v));
  ASSERT_TRUE(a->SetParam(8, 1.0));
  probe.actual = 400.0;
  probe.notes.clear();
  Pass(256);
  EXPECT_EQ(probe.notes, (std::vector<std::pair<bool, int>>{{true, 23}}));
  probe.notes.clear();
  ASSERT_TRUE(a->Write(1, 1.0, 0));
  EXPECT_EQ(probe.notes, (std::vector<std::pair<bool, int>>{{false, 23}}));
}

TEST_F(DeviationTest, WithoutAHandleNotifyIsHiddenAndOwnerClaimsSucceed) {
  probe.grant = 0;
  Owned<DeviationAlarm> a = Make();
  EXPECT_EQ(a->Handle(), -1);
  EXPECT_FALSE(a->GetParam(8, nullptr));
  EXPECT_FALSE(a->SetParam(8, 1.0));
  EXPECT_TRUE(a->SetConnection(1, &probe, 0));
  EXPECT_TRUE(a->SetConnection(static_cast<int>(ZelDevice::ConnOwnerReq) | 1, &probe, 3));
  const char* name = nullptr;
  EXPECT_EQ(a->GetConnection(2, &name, nullptr), &probe);
  EXPECT_STREQ(name, "Target");
  EXPECT_EQ(a->GetConnection(3, nullptr, nullptr), nullptr);
  EXPECT_FALSE(a->SetConnection(2, &probe, 7)) << "not the configured signal";
}

// ---------------------------------------------------------------- pot life

class PotLifeTest : public AlarmsTest {
 protected:
  // Made once the manual clock runs: its first check counts from then.
  void SetUp() override {
    AlarmsTest::SetUp();
    a.reset(ZelDevice::Make<PotLifeAlarm>(dstr("almPot"), &probe));
  }
  void TearDown() override {
    a.reset();
    AlarmsTest::TearDown();
  }
  Owned<PotLifeAlarm> a;
};

TEST_F(PotLifeTest, WithoutFlowTheWarningAndTheTimeOutComeOnTime) {
  EXPECT_FALSE(a->Running());
  EXPECT_FALSE(a->Write(1, 1.0, 0)) << "no pot life known yet";
  EXPECT_FALSE(a->Running());
  ASSERT_TRUE(a->Write(5, 100.0, 0));
  EXPECT_EQ(a->Period(), 600);
  Codes();
  for (int k = 1; k <= 167; ++k) {
    Pass(600);
    ASSERT_NEAR(a->TimeLeft(), 100.0 - 0.6 * k, 1e-9) << k;
    EXPECT_EQ(Sig(*a, 4), k >= 67 ? 1.0 : 0.0) << k;
    EXPECT_EQ(Sig(*a, 3), k >= 167 ? 1.0 : 0.0) << k;
  }
  const std::vector<domtest::Event> ev = events.Drain();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].type, ZelElog::Warning);
  EXPECT_EQ(ev[1].type, ZelElog::Error);
  EXPECT_EQ(ev[1].code, 3213);
  // Enable restarts the last pot life; TimeLeft 0 stops.
  ASSERT_TRUE(a->Write(1, 1.0, 0));
  Pass(600);
  EXPECT_NEAR(a->TimeLeft(), 99.4, 1e-9);
  ASSERT_TRUE(a->Write(5, 0.0, 0));
  EXPECT_FALSE(a->Running());
  EXPECT_EQ(Sig(*a, 5), 0.0);
}

TEST_F(PotLifeTest, FlowRenewsTheBucketsAndHugeReadingsEndThePass) {
  ASSERT_TRUE(a->Write(5, 100.0, 0));
  Pass(600);
  for (int k = 0; k < 5; ++k) Pass(600);
  EXPECT_NEAR(a->TimeLeft(), 96.4, 1e-9);
  // A whole volume in one pass empties every bucket: only this pass counts.
  probe.accu = 100.0;
  Pass(600);
  EXPECT_NEAR(a->TimeLeft(), 99.4, 1e-9);
  // Half a volume keeps the other half's age (8 buckets).
  probe.accu = 150.0;
  Pass(600);
  EXPECT_NEAR(a->TimeLeft(), 98.8, 1e-9);
  // An infinite or absurd reading: one round of the ring, then the reference
  // follows the reading; the pass ends.
  for (double r : {1e300, std::numeric_limits<double>::infinity()}) {
    probe.accu = r;
    Pass(600);
    EXPECT_NEAR(a->TimeLeft(), 99.4, 1e-9) << r;
    EXPECT_EQ(a->Reference(), r);
  }
  // A failed read makes no progress and ages.
  probe.failRead = true;
  Pass(600);
  Pass(600);
  EXPECT_NEAR(a->TimeLeft(), 98.2, 1e-9);
}

// ---------------------------------------------------------------- peak detection

class PeakTest : public AlarmsTest {
 protected:
  void SetUp() override {
    AlarmsTest::SetUp();
    ASSERT_TRUE(peak->SetConnection(PeakDetect::kTargetConn, &probe, 3));
    ASSERT_TRUE(peak->SetConnection(static_cast<int>(ZelDevice::ConnSide | 3u), &mirror, 3));
    ASSERT_TRUE(peak->SetParam(5, 64.0));
  }
  void TearDown() override {
    peak.reset();
    AlarmsTest::TearDown();
  }
  // One regulator cycle with the target at v.
  void Cycle(double v) {
    probe.value = v;
    linuxHlpClockAdvanceMs(16);
    ZelHwInputDevice::RefreshInputs();
  }
  std::string Scope() {
    zeltest::MemOut out;
    ScopeTrace::Get().Print(out.get());
    return out.Text();
  }
  regtest::PlantOut mirror{"almMirror", 0.0, 1.0};
  Owned<PeakDetect> peak{ZelDevice::Make<PeakDetect>(dstr("almPeak"))};
};

TEST_F(PeakTest, FindsAPeakOnceItHeldForTheDelay) {
  struct Case {
    double negDetect, posDetect;
    std::vector<double> values;
    bool peak;
    double negFound, posFound;
  } const cases[] = {
      {0, 60, {55, 65, 70, 68, 66, 64, 62, 60, 58}, true, 0, 1},
      {0, 80, {55, 65, 70, 68, 66, 64, 62, 60, 58}, false, 0, 0},
      {40, 100, {45, 35, 30, 32, 34, 36, 38, 40, 42}, true, 1, 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(peak->Write(1, 0.0, 0));
    ASSERT_TRUE(peak->SetParam(3, c.negDetect));
    ASSERT_TRUE(peak->SetParam(4, c.posDetect));
    probe.value = 50.0;
    ASSERT_TRUE(peak->Write(1, 1.0, 0));
    EXPECT_EQ(mirror.Value(), 50.0);
    int found = -1;
    for (size_t k = 0; k < c.values.size(); ++k) {
      Cycle(c.values[k]);
      if (found < 0 && !peak->Running()) found = static_cast<int>(k);
    }
    // The extreme is taken at index 2; 64 ms later (4 cycles) is index 6,
    // which is the first cycle whose time is >= the delay.
    EXPECT_EQ(found, c.peak ? 6 : -1) << c.posDetect;
    EXPECT_EQ(Sig(*peak, 4), c.negFound);
    EXPECT_EQ(Sig(*peak, 5), c.posFound);
    EXPECT_EQ(Sig(*peak, 3), c.negFound + c.posFound);
    EXPECT_EQ(mirror.Value(), c.peak ? 1.0 : 50.0);
  }
  EXPECT_EQ(Sig(*peak, 6), 30.0);
  EXPECT_EQ(Sig(*peak, 7), 50.0);
}

TEST_F(PeakTest, DelayCountsAcrossTheMsWrap) {
  Clock(0xFFFFFFFFu - 40u);
  ASSERT_TRUE(peak->SetParam(4, 60.0));
  probe.value = 50.0;
  ASSERT_TRUE(peak->Write(1, 1.0, 0));
  Cycle(70.0);  // max just before the wrap
  for (int k = 0; k < 3; ++k) Cycle(65.0);
  EXPECT_TRUE(peak->Running()) << "48 ms after the maximum";
  Cycle(65.0);
  EXPECT_FALSE(peak->Running());
  EXPECT_EQ(Sig(*peak, 5), 1.0);
}

TEST_F(PeakTest, RefusedWritesAndAFailedReadStop) {
  for (int sig = 3; sig <= 7; ++sig) EXPECT_FALSE(peak->Write(sig, 1.0, 0)) << sig;
  EXPECT_FALSE(peak->SetParam(6, 8.0)) << "Interval is read only";
  ASSERT_TRUE(peak->Write(10, -5.0, 0));
  EXPECT_EQ(Sig(*peak, 10), 0.0);
  probe.failRead = true;
  EXPECT_FALSE(peak->Write(1, 1.0, 0));
  probe.failRead = false;
  ASSERT_TRUE(peak->Write(1, 1.0, 0));
  probe.failRead = true;
  Cycle(50.0);
  EXPECT_FALSE(peak->Running());
  Cycle(50.0);
  EXPECT_FALSE(peak->IsRefreshed()) << "a stopped detector leaves the refresh";
  // Connecting the target on signal 3 takes its range as thresholds.
  Probe wide("almWide", -20.0, 20.0);
  ASSERT_TRUE(peak->SetConnection(2, &wide, 3));
  EXPECT_EQ(Sig(*peak, 8), -20.0);
  EXPECT_EQ(Sig(*peak, 9), 20.0);
  EXPECT_FALSE(peak->SetConnection(2, &wide, 4));
}

TEST_F(PeakTest, ScopeListsTheLastSamplesFromTheOldestAcrossTheWrap) {
  ASSERT_TRUE(peak->SetParam(4, 1e6));
  ASSERT_TRUE(peak->SetParam(3, -1e6));
  probe.value = 0.0;
  ASSERT_TRUE(peak->Write(1, 1.0, 0));
  EXPECT_EQ(Scope(), "       t       ch1\n") << "a start clears the trace";
  ASSERT_NE(ZelCmd::Find("scope"), nullptr);
  EXPECT_STREQ(ZelCmd::Find("scope")->Usage(), "scope - list storage scope trace");
  // From 0xFFFFFFFF - 300 in 1 ms steps: sample 300 is taken at ms 0; the
  // last 1024 (476 to 1499) lie after the wrap.
  for (int k = 0; k < 1500; ++k) {
    probe.value = k;
    linuxHlpClockAdvanceMs(1);
    ZelHwInputDevice::RefreshInputs();
  }
  const std::string text = Scope();
  EXPECT_EQ(text.rfind("       t       ch1\n       0    476.000\n", 0), 0u) << text.substr(0, 80);
  EXPECT_NE(text.find("\n    1023   1499.000\n"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1025);

  // A short trace whose first sample is at ms 0 is listed in full.
  Clock(0xFFFFFFFFu);
  ASSERT_TRUE(peak->Write(1, 0.0, 0));
  ASSERT_TRUE(peak->Write(1, 1.0, 0));
  for (int k = 0; k < 3; ++k) {
    probe.value = 0.25 * k;
    linuxHlpClockAdvanceMs(1);
    ZelHwInputDevice::RefreshInputs();
  }
  EXPECT_EQ(Scope(), "       t       ch1\n       0      0.000\n       1      0.250\n       2      0.500\n");
}

// ---------------------------------------------------------------- keywords

struct AlarmTypes {
  CfgDomain domain{"ALT", 2, 0};
  CfgType<LimitAlarm> limit;
  CfgType<DeviationAlarm> deviation;
  CfgType<PotLifeAlarm> potLife;
  CfgType<PeakDetect> peak;
  AlarmTypes() {
    domain.AddType(&limit);
    domain.AddType(&deviation);
    domain.AddType(&potLife);
    domain.AddType(&peak);
  }
};

class AlarmCfg : public AlarmsTest {
 protected:
  void TearDown() override {
    types.reset();
    for (ZelDevice* d : made) regtest::Unregister()(d);
    AlarmsTest::TearDown();
  }
  int Load(const std::string& body) {
    const int n = cfgtest::LoadDomain("ALT", body);
    Collect();
    return n;
  }
  // Takes every device made by an entry (counted or not) for deletion.
  void Collect() {
    for (ZelDevice* d = ZelDevice::FindNext(nullptr); d != nullptr; d = ZelDevice::FindNext(d)) {
      const std::string n = d->Name();
      if (n.rfind("cfgAlm", 0) == 0 && std::find(made.begin(), made.end(), d) == made.end()) made.push_back(d);
    }
  }
  void Drop() {
    for (ZelDevice* d : made) regtest::Unregister()(d);
    made.clear();
    types.reset();
    types.emplace();
  }
  std::string Dump() { return cfgtest::DumpDomain("ALT"); }
  std::vector<std::string> Messages() { return cfgtest::TakeMessages(rec); }
  static std::string Notifies(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += " -notify \"almProbe\"";
    return s;
  }
  std::optional<AlarmTypes> types{std::in_place};
  std::vector<ZelDevice*> made;
  cfgtest::EventRecorder rec;
};

TEST_F(AlarmCfg, EntriesMakeTheAlarmsAndTheDumpLoadsBack) {
  const std::string body =
      "LIMITALARM:\n-name \"cfgAlmLimit\" -supervise \"almProbe:Actual\"" + Notifies(10) +
      "\nDEVIATIONALARM:\n-name \"cfgAlmDev\" -supervise \"almProbe:Accu\" -use_input \"almProbe:Actual\"\n"
      "-name \"cfgAlmDev2\" -supervise \"almProbe\"\n"
      "POTLIFEALARM:\n-name \"cfgAlmPot\" -supervise \"almProbe\"\n"
      "PEAKDETECTALARM:\n-name \"cfgAlmPeak\" -supervise \"almProbe:Value\"\n";
  ASSERT_EQ(Load(body), 5);
  EXPECT_TRUE(Messages().empty());
  LimitAlarm* l = types->limit.Instance(0);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->Signal(), 7);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(l->NotifyDevice(i), &probe) << i;
  DeviationAlarm* d = types->deviation.Instance(0);
  EXPECT_EQ(d->SupervisedSignal(), 5);
  EXPECT_EQ(d->ActualSignal(), 7);
  EXPECT_EQ(types->peak.Instance(0)->Target(), &probe);

  const std::string dump = Dump();
  EXPECT_NE(dump.find("-supervise \"almProbe:Actual\""), std::string::npos) << dump;
  EXPECT_NE(dump.find("-use_input \"almProbe:Actual\""), std::string::npos) << dump;
  Drop();
  ASSERT_EQ(ZelDevice::FindExisting("cfgAlmLimit"), nullptr);
  EXPECT_EQ(cfgtest::ScanText(dump), 5) << dump;
  Collect();
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(Dump(), dump);
}

// A missing "supervise" is reported as a missing attribute (event 3002 with
// the key) before the entry is refused.
TEST_F(AlarmCfg, AMissingSupervisedSignalIsReportedAsAMissingAttribute) {
  for (const char* keyword : {"LIMITALARM", "DEVIATIONALARM", "POTLIFEALARM", "PEAKDETECTALARM"}) {
    SCOPED_TRACE(keyword);
    EXPECT_EQ(Load(std::string(keyword) + ":\n-name \"cfgAlmBare\"\n"), -1);
    int missing = 0;
    for (const auto& e : rec.Events())
      if (e.code == cfgevent::AttributeError && e.args.size() >= 2 && e.args[0] == "Attribute not found" &&
          e.args[1] == "supervise")
        ++missing;
    EXPECT_EQ(missing, 1);
    rec.Clear();
    Drop();
  }
}

TEST_F(AlarmCfg, BadEntriesAreRefusedWithTheirMessage) {
  struct Case {
    std::string entry;
    const char* message;
  } const cases[] = {
      {"LIMITALARM:\n-name \"almProbe\" -supervise \"almProbe\"", "dupl name"},
      {"LIMITALARM:\n-name \"cfgAlmBad\" -supervise \"almProbe:Nothing\"", "almProbe:Nothing"},
      {"LIMITALARM:\n-name \"cfgAlmBad\" -supervise \"almProbe\"" + Notifies(11), "unit range err"},
      {"LIMITALARM:\n-name \"cfgAlmBad\" -supervise \"almProbe\" -notify \"almNowhere\"", "dev not found"},
      {"DEVIATIONALARM:\n-name \"cfgAlmBad\" -supervise \"almProbe:Actual\"", "missing input signal"},
      {"DEVIATIONALARM:\n-name \"cfgAlmBad\" -supervise \"almNowhere\"", "almNowhere"},
      {"POTLIFEALARM:\n-name \"cfgAlmBad\" -supervise \"almNowhere\"", "dev not found"},
      {"PEAKDETECTALARM:\n-name \"cfgAlmBad\" -supervise \"almProbe:Nothing\"", "invalid target path"},
      {"PEAKDETECTALARM:\n-name \"cfgAlmBad\" -supervise \"almProbe:Connect\"", "connection failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(Load(c.entry + "\n"), -1);
    const std::vector<std::string> m = Messages();
    EXPECT_NE(std::find(m.begin(), m.end(), c.message), m.end());
    EXPECT_EQ(types->limit.InstanceCount() + types->deviation.InstanceCount() + types->potLife.InstanceCount() +
                  types->peak.InstanceCount(),
              0u);
    Drop();
  }
  // A notify device that refuses negotiation fails the entry after the
  // alarm was made.
  probe.grant = 0;
  EXPECT_EQ(Load("LIMITALARM:\n-name \"cfgAlmNeg\" -supervise \"almProbe\" -notify \"almProbe\"\n"), -1);
  const std::vector<std::string> m = Messages();
  EXPECT_NE(std::find(m.begin(), m.end(), "notify failed"), m.end());
  EXPECT_NE(ZelDevice::FindExisting("cfgAlmNeg"), nullptr);
}

}  // namespace
