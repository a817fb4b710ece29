// The actuator: curve transfer both ways, the mirrored range, the zero
// output, the modulation ramp, connecting and releasing the output, the
// latched alarm, the disable that drops a waiting set point and the
// "ACTUATOR" keyword.
//
// Expected numbers were worked by hand: the linear curve y = 2x + 1 gives
// y(0.5) = 2, y(1.25) = 3.5, y(4.5) = 10; its inverse x = (y - 1) / 2 maps
// the output range 0..10 to -0.5..4.5 (both exact, so no 0.001 nudge). The
// ramp for "StepResponse" 50, "StepInterval" 100, "StepFullTime" 1000 over
// 0..10 from 0 to 10: first = 0 + 10 x 0.5 = 5; T = 1000 x 10 / 10 = 1000;
// increment = 0.5 x 10 x 100 / 1000 = 0.5; writes 5, 5.5, ... 9.5 at
// t, t+100, ... t+900 and 10 at t+1000. From 10 down to 4 with the same
// block: first = 10 - 6 x 0.5 = 7, T = 600, increment -0.5: 7, 6.5 ... 4.5
// at t .. t+500, then 4 at t+600.
#include "Zel4/Dev/Actuators/actuator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "OS/alarm.h"
#include "OS/clock.h"
#include "Zel4/Dev/zelelog.h"
#include "Zel4/Dev/zeltrigdevice.h"
#include "Zel4/Sup/linkcfg.h"
#include "tests/Zel4/Dev/actuator_plant.h"
#include "tests/Zel4/domain_events.h"
#include "tests/lib/core/cfg/cfg_test_util.h"

namespace {

using acttest::RecOut;
using ActPtr = std::unique_ptr<Actuator, acttest::Unregister>;
using Steps = std::vector<std::pair<double, uint32_t>>;

constexpr uint32_t kT = 50000;

double Sig(const ZelDevice& d, int sig) {
  double v = -999.0;
  EXPECT_TRUE(const_cast<ZelDevice&>(d).Read(sig, &v)) << sig;
  return v;
}
double Par(const ZelDevice& d, int par) {
  double v = -999.0;
  EXPECT_TRUE(d.GetParam(par, &v)) << par;
  return v;
}

class ActuatorTest : public ::testing::Test {
 protected:
  ActPtr Make(ZelCurve* curve = nullptr, const char* name = "actA") {
    return ActPtr(ZelDevice::Make<Actuator>(dstr(name), out, 3, kUnitMlPerMin, curve));
  }
  RecOut out{"actOut", 0.0, 10.0};
};

TEST_F(ActuatorTest, CurveMapsSetPointsOutAndReadingsBackWithinTheMirroredRange) {
  LinearCurve curve(2.0, 1.0);
  ActPtr a = Make(&curve);
  EXPECT_DOUBLE_EQ(Par(*a, 1), -0.5);
  EXPECT_DOUBLE_EQ(Par(*a, 2), 4.5);
  EXPECT_EQ(Sig(*a, 2), 1.0);
  EXPECT_EQ(out.Owner(), a.get());
  struct Case {
    double setPoint, output, readBack;
  } const cases[] = {{0.5, 2.0, 0.5}, {1.25, 3.5, 1.25}, {4.5, 10.0, 4.5}, {6.0, 10.0, 4.5},
                     // -3 is clamped to -0.5 = output 0, which is "ZeroOutput": reads 0
                     {-3.0, 0.0, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setPoint);
    out.Timed();
    EXPECT_TRUE(a->Write(3, c.setPoint, kT));
    EXPECT_EQ(out.Timed(), (Steps{{c.output, kT}}));
    EXPECT_DOUBLE_EQ(Sig(*a, 3), c.readBack);
  }
  // The output's range moves: the actuator follows through the inverse.
  ASSERT_TRUE(out.SetParam(2, 8.0));
  EXPECT_DOUBLE_EQ(Par(*a, 2), 3.5);
  // Setting the actuator's limit sets the output's through the curve.
  ASSERT_TRUE(a->SetParam(2, 2.0));
  EXPECT_DOUBLE_EQ(Par(out, 2), 5.0);
  EXPECT_DOUBLE_EQ(Par(*a, 2), 2.0);
}

// Without a curve the output's range applies: a set point it would turn
// into 0 is refused and leaves the output where it was.
TEST_F(ActuatorTest, SetPointTheRangeTurnsIntoZeroIsRefusedAndChangesNothing) {
  ActPtr a = Make();
  ASSERT_TRUE(a->Write(3, 4.0, kT));
  out.Timed();
  EXPECT_FALSE(a->Write(3, -3.0, kT));
  EXPECT_TRUE(out.Timed().empty());
  EXPECT_TRUE(out.Direct().empty());
  EXPECT_EQ(Sig(*a, 3), 4.0);
  // Above the range it is clamped and written.
  EXPECT_TRUE(a->Write(3, 12.0, kT));
  EXPECT_EQ(out.Timed(), (Steps{{10.0, kT}}));
}

// The set point is what the output holds: an output that refuses the value
// (disabled) refuses it for the actuator too, timed and direct, and says
// so; a disabled actuator refuses on both paths alike.
TEST_F(ActuatorTest, AValueTheOutputRefusesIsRefusedOnEveryPath) {
  ActPtr a = Make();
  ASSERT_TRUE(a->Write(3, 4.0, kT));
  ASSERT_TRUE(out.Write(1, 0.0, kT));
  out.Timed();
  out.Direct();
  const double held = Sig(*a, 3);
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct" : "timed");
    ZelClampNote note(a.get());
    EXPECT_FALSE(direct ? a->CheckedWrite(6.0, kT, true) : a->Write(3, 6.0, kT));
    ASSERT_NE(note.Refusal(), nullptr);
    EXPECT_STREQ(note.Refusal(), "the output refused the value");
    EXPECT_TRUE(out.Timed().empty());
    EXPECT_TRUE(out.Direct().empty());
    EXPECT_EQ(Sig(*a, 3), held);
  }
  ASSERT_TRUE(out.Write(1, 1.0, kT));
  EXPECT_TRUE(a->CheckedWrite(6.0, kT, true));
  EXPECT_EQ(out.Direct(), std::vector<double>{6.0});
  ASSERT_TRUE(a->Write(1, 0.0, kT));
  out.Direct();
  EXPECT_FALSE(a->Write(3, 5.0, kT));
  EXPECT_FALSE(a->CheckedWrite(5.0, kT, true));
  EXPECT_TRUE(out.Timed().empty());
  EXPECT_TRUE(out.Direct().empty());
}

TEST_F(ActuatorTest, ZeroOutputStandsForSetPointZeroBothWays) {
  LinearCurve curve(2.0, 1.0);
  ActPtr a = Make(&curve);
  ASSERT_TRUE(a->SetParam(6, 5.0));
  out.Timed();
  EXPECT_TRUE(a->Write(3, 0.0, kT));
  EXPECT_EQ(out.Timed(), (Steps{{5.0, kT}}));
  // The output at exactly "ZeroOutput" reads as set point 0, not (5-1)/2.
  EXPECT_EQ(Sig(*a, 3), 0.0);
  out.SetValue(7.0);
  EXPECT_DOUBLE_EQ(Sig(*a, 3), 3.0);

  ASSERT_TRUE(a->SetParam(6, -1.0));
  EXPECT_TRUE(a->Write(3, 0.0, kT));
  EXPECT_TRUE(out.Timed().empty());
  EXPECT_EQ(out.Value(), 7.0);
}

TEST_F(ActuatorTest, ModulationJumpsPartlyThenRampsInTimedSteps) {
  ActPtr a = Make();
  ASSERT_TRUE(a->SetParam(11, 50.0));
  ASSERT_TRUE(a->SetParam(12, 100.0));
  ASSERT_TRUE(a->SetParam(13, 1000.0));
  EXPECT_EQ(Par(*a, 11), 50.0);
  Steps up;
  for (int i = 0; i < 10; ++i) up.emplace_back(5.0 + 0.5 * i, kT + 100 * i);
  up.emplace_back(10.0, kT + 1000);
  EXPECT_TRUE(a->Write(3, 10.0, kT));
  EXPECT_EQ(out.Timed(), up);
  // The set point reads the block's target, not the output's ramp.
  EXPECT_EQ(Sig(*a, 3), 10.0);

  Steps down;
  for (int i = 0; i < 6; ++i) down.emplace_back(7.0 - 0.5 * i, kT + 2000 + 100 * i);
  down.emplace_back(4.0, kT + 2600);
  EXPECT_TRUE(a->Write(3, 4.0, kT + 2000));
  EXPECT_EQ(out.Timed(), down);

  // A negative interval: one jump, the target after the full time.
  ASSERT_TRUE(a->SetParam(12, -1.0));
  EXPECT_EQ(Par(*a, 12), -1.0);
  EXPECT_TRUE(a->Write(3, 8.0, kT + 5000));
  EXPECT_EQ(out.Timed(), (Steps{{6.0, kT + 5000}, {8.0, kT + 6000}}));
}

TEST_F(ActuatorTest, NewModulationBlockStartsFromTheOutputsValue) {
  ActPtr a = Make();
  out.SetValue(4.0);
  ASSERT_TRUE(a->SetParam(11, 50.0));
  ASSERT_TRUE(a->SetParam(12, -1.0));
  ASSERT_TRUE(a->SetParam(13, 1000.0));
  out.Timed();
  // first = 4 + (10 - 4) x 0.5 = 7, not 0 + 10 x 0.5.
  EXPECT_TRUE(a->Write(3, 10.0, kT));
  EXPECT_EQ(out.Timed(), (Steps{{7.0, kT}, {10.0, kT + 1000}}));
}

TEST_F(ActuatorTest, ModulationParametersNeedTheirBlock) {
  ActPtr a = Make();
  EXPECT_FALSE(a->SetParam(12, 100.0));
  EXPECT_FALSE(a->SetParam(13, 100.0));
  EXPECT_FALSE(a->GetParam(12, nullptr));
  EXPECT_TRUE(a->SetParam(11, 100.0));   // no block made for 100 %
  EXPECT_FALSE(a->SetParam(12, 100.0));
  ASSERT_TRUE(a->SetParam(11, 30.0));
  struct Case {
    double in, stored;
  } const cases[] = {{-5.0, -1.0}, {3.0, 10.0}, {150.7, 150.0}};
  for (const Case& c : cases) {
    ASSERT_TRUE(a->SetParam(12, c.in));
    EXPECT_EQ(Par(*a, 12), c.stored) << c.in;
  }
}

TEST_F(ActuatorTest, ZeroWidthRangeWritesTheTargetAtOnce) {
  RecOut flat{"actFlat", 5.0, 5.0};
  ActPtr a(ZelDevice::Make<Actuator>(dstr("actZ"), flat, 3, kUnitMlPerMin, nullptr));
  ASSERT_TRUE(a->SetParam(11, 50.0));
  ASSERT_TRUE(a->SetParam(12, 100.0));
  flat.Timed();
  a->Modulate(5.0, kT);
  EXPECT_EQ(flat.Timed(), (Steps{{5.0, kT}}));
  a.reset();
}

TEST_F(ActuatorTest, ConnectTakesAndReleasesTheOutput) {
  ActPtr a = Make();
  ASSERT_EQ(out.Owner(), a.get());
  EXPECT_TRUE(a->Write(2, 0.0, 0));
  EXPECT_EQ(Sig(*a, 2), 0.0);
  EXPECT_EQ(out.Owner(), nullptr);
  EXPECT_FALSE(a->Write(3, 4.0, kT));   // disconnected: blocked by itself
  // Another device owns the output meanwhile: connecting fails.
  ActPtr other(ZelDevice::Make<Actuator>(dstr("actOther"), out, 3, kUnitMlPerMin, nullptr));
  EXPECT_EQ(out.Owner(), other.get());
  EXPECT_FALSE(a->Write(2, 1.0, 0));
  EXPECT_EQ(Sig(*a, 2), 0.0);
  other.reset();
  EXPECT_TRUE(a->Write(2, 1.0, 0));
  EXPECT_EQ(Sig(*a, 2), 1.0);
  EXPECT_EQ(out.Owner(), a.get());
  EXPECT_TRUE(a->Write(3, 4.0, kT));
}

TEST_F(ActuatorTest, LatchedAlarmHoldsUntilAcknowledged) {
  ActPtr a = Make();
  EXPECT_FALSE(a->Read(11, nullptr));   // no alarm flag yet
  ASSERT_TRUE(a->SetParam(14, 0.0));
  EXPECT_EQ(Par(*a, 14), 0.0);
  EXPECT_EQ(Sig(*a, 11), 0.0);
  // The output blocks (its own flag 5) and frees again.
  out.Notify(true, 5);
  EXPECT_EQ(Sig(*a, 11), 1.0);
  out.Notify(false, 5);
  EXPECT_EQ(Sig(*a, 11), 1.0);
  EXPECT_FALSE(a->Write(3, 4.0, kT));
  EXPECT_FALSE(a->Write(11, 1.0, 0));
  EXPECT_TRUE(a->Write(11, 0.0, 0));
  EXPECT_EQ(Sig(*a, 11), 0.0);
  EXPECT_TRUE(a->Write(3, 4.0, kT));
  // Acknowledging while the cause lasts fails and keeps the alarm.
  out.Notify(true, 5);
  EXPECT_FALSE(a->Write(11, 0.0, 0));
  EXPECT_EQ(Sig(*a, 11), 1.0);
  out.Notify(false, 5);
  // Back to automatic acknowledge: the alarm goes with its cause.
  ASSERT_TRUE(a->SetParam(14, 1.0));
  EXPECT_EQ(Sig(*a, 11), 0.0);
  out.Notify(true, 5);
  out.Notify(false, 5);
  EXPECT_EQ(Sig(*a, 11), 0.0);
}

TEST_F(ActuatorTest, OtherOutputSignalIsWrittenAsIs) {
  ActPtr a(ZelDevice::Make<Actuator>(dstr("actS5"), out, 5, kUnitMlPerMin, nullptr));
  EXPECT_FALSE(a->Read(2, nullptr));
  EXPECT_EQ(out.Owner(), nullptr);
  EXPECT_TRUE(a->Write(3, 12.5, kT));
  double accu = 0.0;
  ASSERT_TRUE(out.Read(5, &accu));
  EXPECT_EQ(accu, 12.5);
  EXPECT_TRUE(a->SetParam(6, 2.0));
  EXPECT_FALSE(a->SetParam(11, 50.0));
}

TEST(ActuatorSafeCast, TellsActuatorsByTheirOutputConnection) {
  RecOut o{"actCastOut", 0.0, 10.0};
  ActPtr a(ZelDevice::Make<Actuator>(dstr("actCast"), o, 3, kUnitMlPerMin, nullptr));
  EXPECT_EQ(Actuator::SafeCast(a.get()), a.get());
  EXPECT_EQ(Actuator::SafeCast(&o), nullptr);
  EXPECT_EQ(Actuator::SafeCast(nullptr), nullptr);
}

// ---------------------------------------------------------------- disable

// A timed output whose hardware records the values it gets.
class TimedOut : public ZelTrigDevice {
 public:
  TimedOut() : ZelTrigDevice("actTimed", false, 7, 6) {
    SetRange(0.0, 10.0);
    Publish();
  }
  ~TimedOut() override { Retire(); }
  void TrigNow(double v) override {
    std::lock_guard<Mutex> g(mx);
    values.push_back(v);
  }
  // Runs once before the next set point takes its place here: a disable
  // that came between the actuator's enable test and its put.
  void TrigSet(double v, uint32_t t) override {
    if (std::function<void()> f = std::exchange(beforeQueue, nullptr)) f();
    ZelTrigDevice::TrigSet(v, t);
  }
  std::function<void()> beforeQueue;
  std::vector<double> Values() {
    std::lock_guard<Mutex> g(mx);
    return std::exchange(values, {});
  }

 private:
  Mutex mx;
  std::vector<double> values;
};

// The actuator hands its timed set point to its output, where it waits: a
// disable of the actuator drops it there (and nothing lands, not even once
// the actuator is enabled again), and the actuator says so with one error
// 3202 naming itself, not its output; a ramp's steps are one set point. A
// disable with nothing waiting posts nothing. A disable that finishes
// between the write's enable test and its put is the same: the rest reaches
// the output after the value, also though the actuator is disabled by then.
TEST(ActuatorDisable, DroppingTheWaitingSetPointPostsOneErrorNamingTheActuator) {
  linuxHlpClockManual(true, int64_t{kT} * 1000000);
  AlarmJob::ManualDispatch(true);
  domtest::EventCatcher events;
  struct Case {
    const char* what;
    bool modulated;
    bool waiting;
    bool raced;  // the disable comes between the write's test and its put
  } const cases[] = {{"plain", false, true, false},
                     {"ramp", true, true, false},
                     {"nothing waiting", false, false, false},
                     {"disable between the test and the put", false, true, true},
                     {"ramp, disable between the test and the put", true, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TimedOut out;
    ActPtr a(ZelDevice::Make<Actuator>(dstr("actD"), out, 3, kUnitVolt, nullptr));
    if (c.modulated) {
      ASSERT_TRUE(a->SetParam(11, 50.0));
      ASSERT_TRUE(a->SetParam(12, 100.0));
      ASSERT_TRUE(a->SetParam(13, 400.0));
    }
    const uint32_t now = linuxHlpClockMs();
    events.Drain();
    if (c.raced) {
      out.beforeQueue = [&a, now] { ASSERT_TRUE(a->Write(1, 0.0, now)); };
      ASSERT_TRUE(a->Write(3, 4.0, now + 1000));
      EXPECT_EQ(Sig(*a, 1), 0.0);
    } else {
      if (c.waiting) {
        ASSERT_TRUE(a->Write(3, 4.0, now + 1000));
      }
      ASSERT_EQ(out.Pending() != 0u, c.waiting);
      events.Drain();
      ASSERT_TRUE(a->Write(1, 0.0, now));
    }
    std::vector<domtest::Event> ev = events.Drain();
    if (c.waiting) {
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].code, zelevent::OnOffDisabled);
      EXPECT_EQ(ev[0].type, ZelElog::Error);
      EXPECT_EQ(ev[0].text, "actD");
    } else {
      EXPECT_TRUE(ev.empty());
    }
    EXPECT_EQ(out.Pending(), 0u);
    ASSERT_TRUE(a->Write(1, 1.0, now));
    linuxHlpClockAdvanceMs(3000);
    AlarmTask::RunDue(AlarmJobPriHi, linuxHlpClockMs());
    for (double v : out.Values()) EXPECT_EQ(v, 0.0) << "a dropped set point landed";
    EXPECT_EQ(Sig(*a, 3), 0.0);
    a.reset();
  }
  AlarmJob::ManualDispatch(false);
  linuxHlpClockManual(false);
}

// ---------------------------------------------------------------- keyword

struct ActTypes {
  CfgDomain domain{"ACT", 2, 0};
  NamedCfgType<LinearCurve> lin;
  CfgType<Actuator> act;
  ActTypes() {
    domain.AddType(&lin);
    domain.AddType(&act);
  }
  ~ActTypes() {
    for (unsigned i = 0; Actuator* a = act.Instance(i); ++i) acttest::Unregister()(a);
    for (unsigned i = 0; LinearCurve* c = lin.Instance(i); ++i) cfgtest::KeepReachable(c);
  }
};

class ActuatorCfg : public ::testing::Test {
 protected:
  void TearDown() override {
    types.reset();
    for (const char* n : {"acBad", "acLeft"})
      if (ZelDevice* d = ZelDevice::FindExisting(n)) acttest::Unregister()(d);
  }
  int Load(const std::string& body) {
    return cfgtest::LoadDomain("ACT", "LINEARCURVE:\n-name \"acLin\" -factor 2 -offset 1\n" + body);
  }
  std::string Dump() { return cfgtest::DumpDomain("ACT"); }
  std::vector<std::string> Messages() { return cfgtest::TakeMessages(rec); }
  RecOut out{"acOut", 0.0, 10.0};
  RecOut in{"acIn", 0.0, 10.0, kUnitBar};
  std::optional<ActTypes> types{std::in_place};
  cfgtest::EventRecorder rec;
};

TEST_F(ActuatorCfg, EntriesWireOutputSignalCurveAndUnitAndLoadBackFromTheDump) {
  ASSERT_EQ(Load("ACTUATOR:\n"
                 "-name \"acA\" -use_output \"acOut\" -use_curve \"acLin\" -unit 205\n"
                 "-name \"acB\" -use_output \"acOut:accu\" -use_input \"acIn\"\n"
                 "-name \"acC\" -use_output \"acOut:SetPoint\"\n"),
            4);   // the curve and three actuators
  EXPECT_TRUE(Messages().empty());
  auto* a = Actuator::SafeCast(ZelDevice::FindExisting("acA"));
  auto* b = Actuator::SafeCast(ZelDevice::FindExisting("acB"));
  auto* c = Actuator::SafeCast(ZelDevice::FindExisting("acC"));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->OutputSignal(), 3);
  EXPECT_EQ(a->Unit(), 205);
  ASSERT_NE(a->GetCurve(), nullptr);
  EXPECT_EQ(a->GetCurve()->LookUp(2.0), 5.0);
  EXPECT_EQ(b->OutputSignal(), 5);
  EXPECT_EQ(b->ActualDevice(), &in);
  EXPECT_EQ(b->Unit(), kUnitBar);
  EXPECT_EQ(c->OutputSignal(), 3);
  EXPECT_EQ(c->Unit(), kUnitVolt);   // the output signal's unit

  const std::string dump = Dump();
  EXPECT_NE(dump.find("-name \"acB\" -use_output \"acOut:Accu\" -use_input \"acIn\""), std::string::npos)
      << dump;
  types.reset();
  ASSERT_EQ(ZelDevice::FindExisting("acA"), nullptr);
  types.emplace();
  EXPECT_EQ(cfgtest::ScanText(dump), 4) << dump;
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(Dump(), dump);
}

TEST_F(ActuatorCfg, BadEntriesAreRefusedWithTheirMessage) {
  struct Case {
    const char* entry;
    const char* message;
  } const cases[] = {
      {"-name \"acOut\" -use_output \"acOut\"", "dupl name"},
      {"-name \"acBad\" -use_output \"acNowhere\"", "dev not found"},
      {"-name \"acBad\" -use_output \"acOut:NoSuchSignal\"", "dev not found"},
      {"-name \"acBad\" -use_output \"acOut\" -use_curve \"acNoCurve\"", "curve not found"},
      {"-name \"acBad\" -use_output \"acOut\" -use_input \"acNowhere\"", "dev not found"},
      {"-name \"acBad\" -use_output \"acOut\" -unit 0", "unit range err"},
      {"-name \"acBad\" -use_output \"acOut\" -unit 206", "unit range err"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(Load(std::string("ACTUATOR:\n") + c.entry + "\n"), -1);
    const std::vector<std::string> m = Messages();
    EXPECT_NE(std::find(m.begin(), m.end(), c.message), m.end());
    EXPECT_EQ(types->act.InstanceCount(), 0u);
    EXPECT_EQ(ZelDevice::FindExisting("acBad"), nullptr);
  }
  EXPECT_EQ(Load("ACTUATOR:\n-name \"acLeft\" -use_output \"acOut\" -unit 1\n"), 2);
}

}  // namespace
