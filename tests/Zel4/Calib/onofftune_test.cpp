// Relay tuning of a feed-forward regulator over a simulated process with
// dead time; the start, its failures and what they give back, the time-out
// of a tuning that never settles, and stopping.
//
// How the expected coefficients were worked out (python3, from the relay
// rule alone, not with the code under test): the process is
//   x[k+1] = 0.8 x[k] + 0.2 x 1.6 x u[k-2]
// sampled once per regulator step (Interval 32 ms). With base output 50 its
// rest level is 1.6 x 50 = 80; the relay gives u = 60 until x rises above
// 80, then u = 40 until x falls below 80. Iterating this to its limit cycle
// gives a period of 8 steps (Tu = 8 x 32 ms = 0.256 s) and a peak-to-peak
// swing of 13.40295, so Ku = 4 x 10 / (pi x 13.40295) = 0.94997. The PI row
// (kp = 0.45 Ku, ti = 0.85 Tu) gives kp = 0.42749 and ti = 0.21760 s. The
// tuning's own accuracy (5 %) bounds the tolerance.
#include "Zel4/Calib/onofftune.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Zel4/Dev/Regulators/ffwdreg.h"
#include "Zel4/Dev/zelinput.h"
#include "filters/filtertuning.h"
#include "filters/pidfilter.h"
#include "tests/Zel4/Calib/cal_fixture.h"
#include "tests/Zel4/Dev/regulator_plant.h"

namespace {

using caltest::CalFixture;
using regtest::PlantIn;
using regtest::PlantOut;

constexpr int kCrvEnable = 17;
constexpr int32_t kRate = 16;
constexpr int32_t kInterval = 32;

// A regulator that can be told to refuse the relay as its filter.
class Reg : public FeedFwdReg {
 public:
  using FeedFwdReg::FeedFwdReg;
  bool SetFilter(int sig, DigitalFilter* f) override {
    if (refuseRelay && dynamic_cast<TuneFilter*>(f) != nullptr) return false;
    return FeedFwdReg::SetFilter(sig, f);
  }
  bool refuseRelay = false;
};

// Records the arguments a start asks for and answers their defaults.
class Recorder : public CalStartArg {
 public:
  explicit Recorder(ZelDevice* d) : CalStartArg(d) {}
  struct Arg {
    std::string name;
    double min, max, def;
    int unit;
  };
  double Get(char const* name, double min, double max, double def, ZelUnit unit) override {
    args.push_back({name, min, max, def, unit});
    return def;
  }
  std::vector<Arg> args;
};

class OnOffTuneTest : public CalFixture {
 protected:
  void SetUp() override {
    CalFixture::SetUp();
    ZelInputDevice::SetMonitorRate(kRate);
    Regulator::SetTick(0);
    reg.reset(ZelDevice::Make<Reg>(dstr("tuneReg"), out, in, nullptr));
    ASSERT_TRUE(ZelDevice::SetParam(reg.get(), 7, kInterval));
    ASSERT_TRUE(pid.SetCoeff(&coeff));
    ASSERT_TRUE(reg->SetFilter(Regulator::kSigRegGain, &pid));
  }
  void TearDown() override {
    // A run left by a failed check ends before its device goes.
    if (Calibrator::Stop(reg.get(), nullptr)) Run(100);
    reg.reset();
    ZelInputDevice::SetExtraMonitor(nullptr);
    CalFixture::TearDown();
  }
  Calibrator& Method() { return *Calibrator::SelectHandler("ahoo", *reg, nullptr, nullptr); }
  int Start() {
    CalStartArgArray args(*reg);
    return Calibrator::Start(args, "ahoo", nullptr);
  }
  // One monitor tick: the regulation pass, the process when the regulator
  // stepped, the clock, and the low job level.
  void Tick(bool process = true) {
    Regulator::RegulateAll();
    if (process && Regulator::Tick() % kInterval == 0) {
      hist.push_back(out.Value());
      const double u = hist[hist.size() - 3];
      x = 0.8 * x + 0.2 * 1.6 * u;
      // A little sensor noise, so that consecutive samples differ.
      in.x = x + ((++n % 2) ? 0.01 : -0.01);
    }
    Run(kRate);
  }
  DigitalFilter* SlotFilter() {
    DigitalFilter* f = nullptr;
    EXPECT_TRUE(reg->GetFilter(Regulator::kSigRegGain, &f));
    return f;
  }
  double Crv() {
    double v = -1;
    reg->GetParam(kCrvEnable, &v);
    return v;
  }

  PlantOut out{"tuneOut", 0.0, 100.0};
  PlantIn in{"tuneIn", 0.0, 100.0};
  PIDCoeff coeff{"tunePI", 1.0f, 0.064f, 0.0f, 1.0f, 0.0f};
  PIDFilter pid{"tunePID"};
  std::unique_ptr<Reg, regtest::Unregister> reg;
  std::deque<double> hist{50.0, 50.0};
  double x = 80.0;
  unsigned n = 0;
};

TEST_F(OnOffTuneTest, ArgumentsFollowTheOutputRangeAndAProbeChangesNothing) {
  Recorder rec(reg.get());
  EXPECT_EQ(Method().StartArgProbe(rec), 1);
  ASSERT_EQ(rec.args.size(), 4u);
  struct Want {
    char const* name;
    double min, max, def;
  } want[] = {{"exitation", 2, 50, 10}, {"baseoutput", 10, 90, 50}, {"accuracy", 1, 30, 5}, {"pi=0,pid=1", 0, 1, 0}};
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(rec.args[i].name, want[i].name);
    EXPECT_DOUBLE_EQ(rec.args[i].min, want[i].min) << want[i].name;
    EXPECT_DOUBLE_EQ(rec.args[i].max, want[i].max) << want[i].name;
    EXPECT_DOUBLE_EQ(rec.args[i].def, want[i].def) << want[i].name;
  }
  EXPECT_EQ(SlotFilter(), &pid);
  EXPECT_EQ(Crv(), 1.0);
}

TEST_F(OnOffTuneTest, RelayTuningGivesPiCoefficientsAndRestoresTheRegulator) {
  // The process rests at the base output (the regulator leaves its output
  // alone while its set point is 0).
  out.DirectWrite(50.0);
  ASSERT_EQ(Start(), 1);
  EXPECT_EQ(Crv(), 0.0);
  EXPECT_NE(SlotFilter(), &pid);
  Calibration const* cal = nullptr;
  for (Calibration* r = Calibrator::FirstRecord(); r; r = r->next)
    if (r->device == reg.get()) cal = r;
  ASSERT_NE(cal, nullptr);
  for (int i = 0; i < 20000 && (cal->state & Calibration::kFinished) == 0; ++i) Tick();
  if (cal->state != Calibration::kNew) {
    unsigned ms, period;
    double level, amp, swing;
    auto const* rec = static_cast<OnOffTune::Record const*>(cal);
    double p = rec->tune.GetStuff(&ms, &level, &period, &amp, &swing);
    ADD_FAILURE() << "not done: " << p << " ms " << ms << " level " << level << " period " << period << " swing "
                  << swing << " x " << x;
  }
  ASSERT_EQ(cal->state, Calibration::kNew) << Report("tuneReg-ahoo.log");
  const std::string rep = Report("tuneReg-ahoo.log");
  EXPECT_NE(rep.find("tuning results:\nsensor rate = 32 ms\n"), std::string::npos) << rep;
  EXPECT_NE(rep.find("periode     = 256 ms\n"), std::string::npos) << rep;
  EXPECT_NE(rep.find("exisiting parameters for tunePI:\n"), std::string::npos) << rep;
  EXPECT_NE(rep.find("calculated parameters for tunePI:\n"), std::string::npos) << rep;
  EXPECT_NE(rep.find("used by following filters:\ntunePID [range -1e+100 - 1e+100] (used by tuneReg/RegGain @32 ms)\n"), std::string::npos)
      << rep;
  EXPECT_NE(rep.find("tuning succeeded\n"), std::string::npos) << rep;
  // Given back: the regulator's own filter (with the new factors) and
  // its curve use.
  EXPECT_EQ(SlotFilter(), &pid);
  EXPECT_EQ(Crv(), 1.0);
  float kp = 0, ti = 0, td = 0;
  ASSERT_TRUE(flt_util_pid_fetch(&pid, &kp, &ti, &td));
  EXPECT_NEAR(kp, 0.42749, 0.42749 * 0.05);
  EXPECT_NEAR(ti, 0.21760, 0.21760 * 0.05);
  EXPECT_EQ(td, 0.0f);
  // Set point 0 follows.
  for (int i = 0; i < 20; ++i) Tick();
  double sp = -1;
  reg->Read(3, &sp);
  EXPECT_EQ(sp, 0.0);
}

TEST_F(OnOffTuneTest, FailedStartGivesBackCurveUseAndFilter) {
  reg->refuseRelay = true;
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(Crv(), 1.0);
  EXPECT_EQ(SlotFilter(), &pid);
  EXPECT_NE(Report("tuneReg-ahoo.log").find("initilization error : error tweaking regulator filter\n"),
            std::string::npos);
}

TEST_F(OnOffTuneTest, TuningThatNeverSettlesEndsAndRestores) {
  ASSERT_EQ(Start(), 1);
  // The process never answers: no sample differs, nothing is learned.
  const int32_t steps = OnOffTune::kTimeoutMs / 100 + 20;
  for (int i = 0; i < steps; ++i) Run(100);
  const std::string rep = Report("tuneReg-ahoo.log");
  EXPECT_NE(rep.find("tuning did not settle\ntuning failed\n"), std::string::npos) << rep;
  EXPECT_EQ(Crv(), 1.0);
  EXPECT_EQ(SlotFilter(), &pid);
}

TEST_F(OnOffTuneTest, StopRestoresAndReportsFailed) {
  ASSERT_EQ(Start(), 1);
  for (int i = 0; i < 30; ++i) Tick();
  EXPECT_EQ(Calibrator::Stop(reg.get(), nullptr), 1);
  Run(100);
  EXPECT_EQ(Crv(), 1.0);
  EXPECT_EQ(SlotFilter(), &pid);
  const std::string rep = Report("tuneReg-ahoo.log");
  EXPECT_NE(rep.find("aborted\ntuning failed\n"), std::string::npos) << rep;
}

// The relay's learning and quiet phases on their own (reference 0: the
// relay sees -x).
TEST(TuneFilterTest, QuietLevelNeedsEveryStoredSampleInTolerance) {
  TuneFilter t;
  t.InitSequence(50, 10, 5);
  t.SetLimitsReal(0, 0, 0);
  for (int i = 0; i < 16; ++i) t.SampleReal(-(100.0 + i));   // decimation 1
  unsigned ms, period;
  double level, amp, swing;
  for (int i = 0; i < 16; ++i) t.SampleReal(i == 7 ? -110.0 : -100.0);
  t.GetStuff(&ms, &level, &period, &amp, &swing);
  EXPECT_EQ(level, 0.0);
  EXPECT_EQ(t.RealValue(true), 50.0);
  for (int i = 0; i < 16; ++i) t.SampleReal(-100.0);
  t.GetStuff(&ms, &level, &period, &amp, &swing);
  EXPECT_DOUBLE_EQ(level, 100.0);
  EXPECT_EQ(t.RealValue(true), 60.0);
}

TEST(TuneFilterTest, IdenticalSamplesDoNotFillTheFirstRing) {
  TuneFilter t;
  t.InitSequence(50, 10, 5);
  t.SetLimitsReal(0, 0, 0);
  unsigned ms, period;
  double level, amp, swing;
  for (int i = 0; i < 1000; ++i) t.SampleReal(-100.0);   // one new value
  for (int i = 1; i <= 14; ++i) t.SampleReal(-(100.0 + i));
  for (int i = 0; i < 1000; ++i) t.SampleReal(-114.0);
  // Fifteen values so far; the sixteenth comes with sample 2015, so the
  // decimation is 2015 / 16 = 125: the quiet ring takes one sample in 125.
  t.SampleReal(-100.0);
  const int decimation = 2015 / 16;
  for (int i = 0; i < decimation * 14; ++i) t.SampleReal(-100.0);
  t.GetStuff(&ms, &level, &period, &amp, &swing);
  EXPECT_EQ(level, 0.0) << "learning values still in the ring";
  for (int i = 0; i < decimation * 3; ++i) t.SampleReal(-100.0);
  t.GetStuff(&ms, &level, &period, &amp, &swing);
  EXPECT_DOUBLE_EQ(level, 100.0);
}

}  // namespace
