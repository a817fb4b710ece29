// The two mixers: the flow mixer's split by ratio, its maximum from the
// component maxima, its component writes and refusals, the direct write
// against a range that moved; the pulse mixer's alternate dosing, its
// measured ratio, the goal shift after a meter reset, the ratio checks; and
// the "MIXER" / "PULSEMIXER" keywords.
//
// Expected numbers worked by hand: share A = r / (r + 1), B = 1 - A.
//   r = 3: A = 0.75, B = 0.25; 8 -> 6 and 2; max = min(100 / 0.75, 10 / 0.25)
//          = min(133.3, 40) = 40.
//   r = 1: min(200, 20) = 20; r = 9: min(111.1, 100) = 100;
//   r = 0: A = 0 (no bound), 10 / 1 = 10; r = -1: A = 1, 100 / 1 = 100.
// Pulse mixer, V = 100, meters counting 10 per step of an open valve:
//   r = 1: portion A = 50: 5 steps A, 5 steps B, and so on.
//   r = 3: portion A = 75; with 5 per step, 15 steps A, 5 steps B; over one
//   update period (a + b crossing 100) the ratio measured is 75 / 25 = 3.
#include "Zel4/Dev/Actuators/mixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/Zel4/Dev/actuator_plant.h"
#include "tests/lib/core/cfg/cfg_test_util.h"

namespace {

using acttest::RecOut;
using Steps = std::vector<std::pair<double, uint32_t>>;
template <class T>
using Ptr = std::unique_ptr<T, acttest::Unregister>;

constexpr uint32_t kT = 70000;

double Sig(ZelDevice& d, int sig) {
  double v = -999.0;
  EXPECT_TRUE(d.Read(sig, &v)) << sig;
  return v;
}

// A component output that can refuse timed writes.
class Comp : public RecOut {
 public:
  using RecOut::RecOut;
  bool TrigWrite(double v, uint32_t t) override {
    if (std::function<void()> f = std::exchange(beforeQueue, nullptr)) f();
    return refuse ? false : RecOut::TrigWrite(v, t);
  }
  bool refuse = false;
  std::function<void()> beforeQueue;  // runs once before the next timed write
};

class MixerTest : public ::testing::Test {
 protected:
  Comp a{"mxA", 0.0, 100.0};
  Comp b{"mxB", 0.0, 10.0};
  Ptr<Mixer> mix{ZelDevice::Make<Mixer>(dstr("mxMix"), a, b)};
};

TEST_F(MixerTest, RatioSetsSharesAndTheMaximum) {
  EXPECT_EQ(a.Owner(), mix.get());
  EXPECT_EQ(b.Owner(), mix.get());
  EXPECT_EQ(Sig(*mix, 2), 1.0);
  struct Case {
    double ratio, shareA, max, readBack;
  } const cases[] = {{3.0, 0.75, 40.0, 3.0},    {1.0, 0.5, 20.0, 1.0}, {9.0, 0.9, 100.0, 9.0},
                     {0.0, 0.0, 10.0, 0.0},     {-1.0, 1.0, 100.0, -1.0}, {-7.0, 1.0, 100.0, -1.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ratio);
    ASSERT_TRUE(mix->Write(Mixer::kSigMixRatio, c.ratio, 0));
    EXPECT_DOUBLE_EQ(mix->ShareA(), c.shareA);
    EXPECT_DOUBLE_EQ(mix->ShareB(), 1.0 - c.shareA);
    EXPECT_NEAR(mix->MaxValue(), c.max, 1e-9);
    EXPECT_NEAR(Sig(*mix, Mixer::kSigMixRatio), c.readBack, 1e-12);
  }
}

TEST_F(MixerTest, WritesSplitIntoBothComponents) {
  ASSERT_TRUE(mix->Write(Mixer::kSigMixRatio, 3.0, 0));
  a.Timed();
  b.Timed();
  EXPECT_TRUE(mix->Write(3, 8.0, kT));
  EXPECT_EQ(a.Timed(), (Steps{{6.0, kT}}));
  EXPECT_EQ(b.Timed(), (Steps{{2.0, kT}}));
  EXPECT_EQ(Sig(*mix, 3), 8.0);
  EXPECT_EQ(Sig(*mix, Mixer::kSigMixActual), 3.0);
  // Above the mixer maximum (40) the write is clamped there.
  EXPECT_TRUE(mix->Write(3, 60.0, kT));
  EXPECT_EQ(a.Timed(), (Steps{{30.0, kT}}));
  EXPECT_EQ(b.Timed(), (Steps{{10.0, kT}}));
  // Accumulators: B gets its share, then A.
  EXPECT_TRUE(mix->Write(5, 8.0, kT));
  EXPECT_EQ(Sig(a, 5), 6.0);
  EXPECT_EQ(Sig(b, 5), 2.0);
  // Ratio -1: everything on component A.
  ASSERT_TRUE(mix->Write(Mixer::kSigMixRatio, -1.0, 0));
  EXPECT_TRUE(mix->Write(3, 8.0, kT));
  EXPECT_EQ(a.Timed(), (Steps{{8.0, kT}}));
  EXPECT_EQ(b.Timed(), (Steps{{0.0, kT}}));
  EXPECT_EQ(Sig(*mix, Mixer::kSigMixActual), -1.0);
}

TEST_F(MixerTest, ComponentBRefusingClosesComponentA) {
  ASSERT_TRUE(mix->Write(Mixer::kSigMixRatio, 1.0, 0));
  b.refuse = true;
  a.Direct();
  mix->TrigSet(8.0, kT);
  EXPECT_EQ(a.Timed(), (Steps{{4.0, kT}}));
  EXPECT_EQ(a.Direct(), (std::vector<double>{0.0}));
}

// A disable of the mixer that finishes between a write's enable test and its
// shares reaching the components: the rest reaches both components again
// after the shares, though the mixer is disabled by then.
TEST_F(MixerTest, DisableBetweenAWritesTestAndItsSharesPutsBothAtRestAfterThem) {
  ASSERT_TRUE(mix->Write(Mixer::kSigMixRatio, 3.0, 0));
  a.Direct();
  b.Direct();
  a.beforeQueue = [this] { ASSERT_TRUE(mix->Write(1, 0.0, kT)); };
  EXPECT_TRUE(mix->Write(3, 8.0, kT));
  EXPECT_EQ(Sig(*mix, 1), 0.0);
  EXPECT_EQ(a.Timed(), (Steps{{6.0, kT}}));
  EXPECT_EQ(b.Timed(), (Steps{{2.0, kT}}));
  // The disable's rest, then the rest again after the shares.
  EXPECT_EQ(a.Direct(), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(b.Direct(), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(Sig(a, 3), 0.0);
  EXPECT_EQ(Sig(b, 3), 0.0);
}

TEST_F(MixerTest, DirectWriteOutsideAMovedRangeIsClampedNotFatal) {
  ASSERT_TRUE(mix->Write(Mixer::kSigMixRatio, 3.0, 0));
  ASSERT_EQ(mix->MaxValue(), 40.0);
  // Component B's maximum drops at run time: the mixer follows.
  ASSERT_TRUE(b.SetParam(2, 5.0));
  EXPECT_EQ(mix->MaxValue(), 20.0);
  a.Direct();
  b.Direct();
  struct Case {
    double in, toA, toB;
  } const cases[] = {{30.0, 15.0, 5.0}, {-3.0, 0.0, 0.0}, {8.0, 6.0, 2.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    mix->DirectWrite(c.in);
    EXPECT_EQ(a.Direct(), (std::vector<double>{c.toA}));
    EXPECT_EQ(b.Direct(), (std::vector<double>{c.toB}));
  }
}

TEST_F(MixerTest, ConnectAndSafeCast) {
  EXPECT_TRUE(mix->Write(2, 0.0, 0));
  EXPECT_EQ(a.Owner(), nullptr);
  EXPECT_EQ(b.Owner(), nullptr);
  EXPECT_TRUE(mix->Write(2, 1.0, 0));
  EXPECT_EQ(a.Owner(), mix.get());
  EXPECT_EQ(b.Owner(), mix.get());
  EXPECT_EQ(Mixer::SafeCast(mix.get()), mix.get());
  EXPECT_EQ(Actuator::SafeCast(mix.get()), nullptr);
  RecOut o{"mxPlainOut", 0.0, 10.0};
  Ptr<Actuator> act(ZelDevice::Make<Actuator>(dstr("mxPlain"), o, 3, kUnitVolt, nullptr));
  EXPECT_EQ(Mixer::SafeCast(act.get()), nullptr);
  // Component B must share component A's unit.
  RecOut bar{"mxBar", 0.0, 10.0, kUnitBar};
  EXPECT_FALSE(mix->SetConnection(Mixer::kConnCompB, &bar, 3));
  EXPECT_EQ(mix->CompB(), &b);
}

// ---------------------------------------------------------------- pulse mixer

// A flow meter: signal 3 the flow, 5 the accumulated volume (writing 5
// resets it), "MaxVal" given.
class Meter : public ZelInputDevice {
 public:
  Meter(const char* name, double max) : ZelInputDevice(name, false, 7, 2), max(max) { Publish(); }
  ~Meter() override {
    Retire();
  }
  int SignalUnit(int sig) const override { return sig == 5 ? Accumulated(kUnitMlPerMin) : kUnitMlPerMin; }
  bool Read(int sig, double* v) const override {
    if (sig == 3 || sig == 4) return *v = 0.0, true;
    if (sig == 5 && readable) return *v = accu, true;
    return false;
  }
  bool Write(int sig, double, uint32_t) override {
    if (sig != 5) return false;
    accu = 0.0;
    return true;
  }
  bool GetParam(int par, double* v) const override {
    if (par != 2) return false;
    return *v = max, true;
  }
  double accu = 0.0;
  bool readable = true;
  const double max;
};

class PulseMixerTest : public ::testing::Test {
 protected:
  // One monitor step, then the open valve's meter counts `flow`. Returns
  // 'A' or 'B' for the valve open during the step.
  char Step(double flow) {
    pm->MonitorState();
    const bool openA = va.Value() == 1.0;
    EXPECT_NE(openA, vb.Value() == 1.0);
    (openA ? ma : mb).accu += flow;
    return openA ? 'A' : 'B';
  }
  std::string Run(int n, double flow) {
    std::string s;
    for (int i = 0; i < n; ++i) s += Step(flow);
    return s;
  }
  RecOut va{"pmValveA", 0.0, 1.0};
  RecOut vb{"pmValveB", 0.0, 1.0};
  Meter ma{"pmMeterA", 300.0};
  Meter mb{"pmMeterB", 200.0};
  Ptr<PulseMixer> pm{ZelDevice::Make<PulseMixer>(dstr("pmMix"), &va, vb, ma, mb)};
};

TEST_F(PulseMixerTest, DosesBothComponentsAlternatelyInTheirPortions) {
  EXPECT_EQ(va.Owner(), pm.get());
  EXPECT_EQ(vb.Owner(), pm.get());
  EXPECT_EQ(Sig(*pm, 2), 1.0);
  double max = 0.0;
  ASSERT_TRUE(pm->GetParam(2, &max));
  EXPECT_EQ(max, 500.0);
  EXPECT_EQ(Run(30, 10.0), "AAAAABBBBBAAAAABBBBBAAAAABBBBB");
  EXPECT_EQ(ma.accu, 150.0);
  EXPECT_EQ(mb.accu, 150.0);

  ASSERT_TRUE(pm->Write(PulseMixer::kSigMixRatio, 3.0, 0));
  ASSERT_TRUE(pm->Write(5, 0.0, 0));   // meters to 0, mix restarted
  EXPECT_EQ(ma.accu, 0.0);
  EXPECT_EQ(Sig(*pm, PulseMixer::kSigMixActual), -1.0);
  EXPECT_EQ(Run(40, 5.0), std::string(15, 'A') + std::string(5, 'B') + std::string(15, 'A') + std::string(5, 'B'));
  EXPECT_EQ(ma.accu, 150.0);
  EXPECT_EQ(mb.accu, 50.0);
  // Since the switch back to A at a = 75, b = 25: 75 / 25.
  EXPECT_DOUBLE_EQ(Sig(*pm, PulseMixer::kSigMixActualRaw), 3.0);
  Step(5.0);   // sees a + b = 200: the second update period completes
  EXPECT_DOUBLE_EQ(Sig(*pm, PulseMixer::kSigMixActual), 3.0);
}

TEST_F(PulseMixerTest, AMeterResetShiftsItsGoal) {
  // The 13th step read a = 70 (goal 100); the meter then counted to 80.
  EXPECT_EQ(Run(13, 10.0), "AAAAABBBBBAAA");
  ma.accu = 0.0;
  // The goal moves by the jump from the last reading, 0 - 70, to 30: three
  // more steps of A (0, 10, 20), not ten.
  EXPECT_EQ(Run(4, 10.0), "AAAB");
}

TEST_F(PulseMixerTest, RatiosZeroAndMinusOneHoldOneValveOthersBelowZeroAreRefused) {
  struct Case {
    double ratio;
    bool accepted;
    double readBack;
    char open;
  } const cases[] = {{0.0, true, 0.0, 'B'},   {-1.0, true, -1.0, 'A'}, {-0.5, false, -1.0, 'A'},
                     {-2.0, false, -1.0, 'A'}, {-1.0 + 1e-9, true, -1.0, 'A'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ratio);
    EXPECT_EQ(pm->Write(PulseMixer::kSigMixRatio, c.ratio, 0), c.accepted);
    EXPECT_EQ(Sig(*pm, PulseMixer::kSigMixRatio), c.readBack);
    EXPECT_EQ(Run(12, 10.0), std::string(12, c.open));
  }
}

TEST_F(PulseMixerTest, VolumeAndDisableAndUnreadableMeters) {
  ASSERT_TRUE(pm->SetParam(PulseMixer::kParMixVolume, 40.0));
  EXPECT_EQ(Run(8, 10.0), "AABBAABB");
  EXPECT_FALSE(pm->SetParam(PulseMixer::kParMixVolume, 0.0));
  EXPECT_FALSE(pm->SetParam(PulseMixer::kParMixUpdateRate, 101.0));
  // Disabling closes both valves.
  ASSERT_TRUE(pm->Write(1, 0.0, 0));
  EXPECT_EQ(va.Value(), 0.0);
  EXPECT_EQ(vb.Value(), 0.0);
  ASSERT_TRUE(pm->Write(1, 1.0, 0));
  // A meter that cannot be read stops the step: the valves stay.
  mb.readable = false;
  pm->MonitorState();
  EXPECT_EQ(va.Value(), 0.0);
  EXPECT_EQ(vb.Value(), 0.0);
  EXPECT_FALSE(pm->Read(5, nullptr));
}

// ---------------------------------------------------------------- keywords

struct MixTypes {
  CfgDomain domain{"MXT", 2, 0};
  CfgType<Mixer> mixer;
  CfgType<PulseMixer> pulse;
  MixTypes() {
    domain.AddType(&mixer);
    domain.AddType(&pulse);
  }
  ~MixTypes() {
    for (unsigned i = 0; Mixer* m = mixer.Instance(i); ++i) acttest::Unregister()(m);
    for (unsigned i = 0; PulseMixer* m = pulse.Instance(i); ++i) acttest::Unregister()(m);
  }
};

class MixerCfg : public ::testing::Test {
 protected:
  int Load(const std::string& body) { return cfgtest::LoadDomain("MXT", body); }
  std::string Dump() { return cfgtest::DumpDomain("MXT"); }
  std::vector<std::string> Messages() { return cfgtest::TakeMessages(rec); }
  RecOut a{"mcA", 0.0, 100.0};
  RecOut b{"mcB", 0.0, 10.0};
  Meter ma{"mcMa", 10.0};
  Meter mb{"mcMb", 10.0};
  std::optional<MixTypes> types{std::in_place};
  cfgtest::EventRecorder rec;
};

TEST_F(MixerCfg, EntriesMakeMixersAndTheDumpLoadsBack) {
  ASSERT_EQ(Load("MIXER:\n-name \"mcMix\" -use_compa \"mcA\" -use_compb \"mcB\"\n"
                 "PULSEMIXER:\n-name \"mcPm\" -use_compb \"mcB\" -use_compa_actual \"mcMa\" "
                 "-use_compb_actual \"mcMb\"\n"),
            2);
  EXPECT_TRUE(Messages().empty());
  Mixer* m = Mixer::SafeCast(ZelDevice::FindExisting("mcMix"));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->CompB(), &b);
  auto* p = dynamic_cast<PulseMixer*>(ZelDevice::FindExisting("mcPm"));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Device(PulseMixer::kConnCompA), &ZelDevice::DummyDevice);
  const std::string dump = Dump();
  types.reset();
  types.emplace();
  EXPECT_EQ(cfgtest::ScanText(dump), 2) << dump;
  EXPECT_EQ(Dump(), dump);
}

TEST_F(MixerCfg, BadEntriesAreRefusedWithTheirMessage) {
  struct Case {
    const char* entry;
    const char* message;
  } const cases[] = {
      {"MIXER:\n-name \"mcA\" -use_compa \"mcA\" -use_compb \"mcB\"", "dupl name"},
      {"MIXER:\n-name \"mcBad\" -use_compa \"mcNone\" -use_compb \"mcB\"", "dev not found"},
      {"MIXER:\n-name \"mcBad\" -use_compa \"mcA\"", "dev not found"},
      {"PULSEMIXER:\n-name \"mcBad\" -use_compa \"mcNone\" -use_compb \"mcB\" -use_compa_actual \"mcMa\" "
       "-use_compb_actual \"mcMb\"",
       "dev not found"},
      {"PULSEMIXER:\n-name \"mcBad\" -use_compb \"mcB\" -use_compa_actual \"mcMa\"", "dev not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(Load(std::string(c.entry) + "\n"), -1);
    const std::vector<std::string> msgs = Messages();
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), c.message), msgs.end());
    EXPECT_EQ(ZelDevice::FindExisting("mcBad"), nullptr);
  }
}

}  // namespace
