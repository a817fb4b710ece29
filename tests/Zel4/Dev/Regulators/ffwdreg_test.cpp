// The feed-forward regulator: the closed loop with its preset over a
// simulated first-order process, curve learning, the hold-off after a
// set-point change, the compensation supervision, the queue of set points
// written ahead of time (manual clock), curve selection, writes from other
// threads against the regulation pass, and the "REGULATOR" keyword.
//
// How the expected step response was worked out (by hand, with the z
// transform; not by the code under test): the process is
// x[k+1] = a x[k] + b u[k] with a = 0.5 and b = (1 - a) K = 0.4 (K = 0.8),
// so P(z) = 0.4 / (z - 0.5). The curves map set point to output one to one,
// so the preset for r = 40 is p = 40, while the process needs u = r / K = 50.
// The step that applies the set point writes the preset alone: from rest,
// x[1] = 0.4 p = 16. From then on u = p + C(z) e with the PID filter
// Kp = 1, Ti = 2 T (T = the 16 ms interval): C(z) = (z - 0.5) / (z - 1),
// whose zero cancels the process pole. With j = k - 1 and y[j] = x[k]:
//   Y = [P p z/(z-1) + P C r z/(z-1) + z y0 / (z - a)] / (1 + P C),
//   1 + P C = (z - 0.6) / (z - 1).
// Partial fractions give the three parts
//   r (1 - 0.6^j),  4 p (0.6^j - 0.5^j),  y0 (5 * 0.5^j - 4 * 0.6^j),
// which for r = p = 40, y0 = 16 add up to
//   x[k] = 40 + 56 * 0.6^(k-1) - 80 * 0.5^(k-1)    (k >= 1).
// Checked by hand for the first steps: x = 16, 33.6, 40.16, 40.2976 ...
#include "Zel4/Dev/Regulators/ffwdreg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "OS/clock.h"
#include "Zel4/Dev/zelinput.h"
#include "Zel4/Sup/zellistcmds.h"
#include "filters/pidfilter.h"
#include "lib/core/sys/zel_assert.h"
#include "tests/Zel4/Dev/Regulators/regulator_fixture.h"
#include "tests/Zel4/Dev/regulator_plant.h"
#include "tests/Zel4/data_dirs.h"
#include "tests/Zel4/domain_events.h"
#include "tests/lib/core/cfg/cfg_test_util.h"
#include "tests/support/scratch_dir.h"

namespace {

using regtest::FirstOrder;
using regtest::PlantIn;
using regtest::PlantOut;

constexpr uint32_t kStartMs = 300000;
constexpr int32_t kRate = 16;
constexpr int kHoldOffUp = 9, kHoldOffDn = 10, kCompHoldUp = 11;
constexpr int kCompAbsLim = 13, kCompRelLim = 14, kCompWarnLim = 15, kCrvEnable = 17, kCrvFilter = 18;

using RegPtr = std::unique_ptr<FeedFwdReg, regtest::Unregister>;

class FfwdTest : public regtest::ManualTimeTest<kStartMs, kRate> {
 protected:
  // A regulator on the plant devices, curves learning at once (window 1).
  RegPtr Make(const char* name = "ffReg") {
    RegPtr r(ZelDevice::Make<FeedFwdReg>(dstr(name), out, in, nullptr));
    EXPECT_TRUE(ZelDevice::SetParam(r.get(), kCrvFilter, 1));
    return r;
  }
  // One regulator cycle at the present time, then the process moves (when
  // given) and the clock goes on by one cycle.
  void Cycle(FirstOrder* plant = nullptr) {
    Regulator::RegulateAll();
    if (plant != nullptr) plant->Step();
    linuxHlpClockAdvanceMs(kRate);
  }
  static double Learned(FeedFwdReg& r, unsigned n, double x) {
    return r.Curves()->FindExisting(n + CurveMan::kPairedNumbers)->LookUp(x);
  }

  // Set point and output ranges alike, so a fresh curve maps x to x; the
  // ten points fall on the multiples of 10.
  PlantOut out{"ffOut", 0.0, 90.0};
  PlantIn in{"ffIn", 0.0, 90.0};
};

// ---------------------------------------------------------------- the loop

TEST_F(FfwdTest, ClosedLoopFollowsTheHandWorkedStepResponseAndLearnsTheOutputItNeeded) {
  RegPtr reg = Make();
  PIDCoeff coeff("ffPI", 1.0f, 0.032f, 0.0f, 1.0f, 0.0f);
  PIDFilter pid("ffPID");
  ASSERT_TRUE(pid.SetCoeff(&coeff));
  ASSERT_TRUE(reg->SetFilter(Regulator::kSigRegGain, &pid));
  FirstOrder plant{out, in, 0.5, 0.8};

  ASSERT_TRUE(reg->Write(3, 40.0, Now()));
  Cycle(&plant);
  EXPECT_DOUBLE_EQ(out.Value(), 40.0) << "the step of the change writes the preset alone";
  EXPECT_NEAR(in.x.load(), 16.0, 1e-9);
  for (int k = 2; k <= 60; ++k) {
    Cycle(&plant);
    const double expected = 40.0 + 56.0 * std::pow(0.6, k - 1) - 80.0 * std::pow(0.5, k - 1);
    ASSERT_NEAR(in.x.load(), expected, 1e-4) << "x[" << k << "]";
  }
  EXPECT_NEAR(out.Value(), 50.0, 1e-6);
  EXPECT_NEAR(ReadSig(*reg, Regulator::kSigActual), 40.0, 1e-6);

  // The next change learns the output the loop needed for 40.
  EXPECT_DOUBLE_EQ(Learned(*reg, 0, 40.0), 40.0);
  ASSERT_TRUE(reg->Write(3, 60.0, Now()));
  Cycle(&plant);
  EXPECT_NEAR(Learned(*reg, 0, 40.0), 50.0, 1e-6);
  EXPECT_DOUBLE_EQ(reg->Curves()->FindExisting(0)->LookUp(40.0), 40.0) << "the reference stays";

  // Back at 40 the learned preset is right at once; the reference is not.
  struct Case {
    int crvEnable;
    double preset;
  } const cases[] = {{1, 50.0}, {2, 40.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crvEnable);
    ASSERT_TRUE(ZelDevice::SetParam(reg.get(), kCrvEnable, c.crvEnable));
    ASSERT_TRUE(reg->Write(3, c.crvEnable == 1 ? 40.0 : 60.0, Now()));
    Cycle(&plant);
    if (c.crvEnable == 2) {
      ASSERT_TRUE(reg->Write(3, 40.0, Now()));
      Cycle(&plant);
    }
    EXPECT_NEAR(out.Value(), c.preset, 1e-6);
  }
  for (int k = 0; k < 80; ++k) Cycle(&plant);
  EXPECT_NEAR(in.x.load(), 40.0, 1e-6);
  ASSERT_TRUE(reg->SetFilter(Regulator::kSigRegGain, nullptr));
}

TEST_F(FfwdTest, WithoutCurvesTheOutputIsTheCorrectionAloneAndNothingIsLearned) {
  RegPtr reg = Make();
  ASSERT_TRUE(ZelDevice::SetParam(reg.get(), kCrvEnable, 0));
  in.x = 30.0;
  const int writes = out.Writes();
  reg->DirectWrite(40.0);
  EXPECT_EQ(out.Writes(), writes) << "no preset is written";
  Cycle();
  EXPECT_DOUBLE_EQ(out.Value(), 10.0);
  ASSERT_TRUE(reg->Write(3, 60.0, Now()));
  Cycle();
  EXPECT_DOUBLE_EQ(Learned(*reg, 0, 40.0), 40.0);
}

// ---------------------------------------------------------------- hold-off

TEST_F(FfwdTest, HoldOffFreezesTheCorrectionForWholeIntervalsThenReinitialisesTheActual) {
  struct Case {
    const char* what;
    int par;
    double written, readBack;
    double from, to;
    int frozenSteps;
  } const cases[] = {
      {"rising uses HoldOffUp", kHoldOffUp, 200, 192, 20, 40, 12},
      {"falling uses HoldOffDn", kHoldOffDn, 50, 48, 60, 40, 3},
      {"no hold-off corrects at once", kHoldOffUp, 0, 0, 20, 40, 0},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegPtr reg = Make(("ffHold" + std::to_string(serial++)).c_str());
    ASSERT_TRUE(ZelDevice::SetParam(reg.get(), c.par, c.written));
    double v = 0.0;
    ASSERT_TRUE(reg->GetParam(c.par, &v));
    EXPECT_EQ(v, c.readBack);
    in.x = 10.0;
    in.rawOffset = 0.5;
    reg->DirectWrite(c.from);
    for (int i = 0; i < 20; ++i) Cycle();
    const size_t reinits = in.Written().size();

    ASSERT_TRUE(reg->Write(3, c.to, Now()));
    Cycle();
    EXPECT_DOUBLE_EQ(out.Value(), c.to) << "the preset";
    const int writes = out.Writes();
    for (int i = 0; i < c.frozenSteps; ++i) Cycle();
    EXPECT_EQ(out.Writes(), writes) << "no correction while held";
    std::vector<double> reinit = in.Written();
    reinit.erase(reinit.begin(), reinit.begin() + static_cast<long>(reinits));
    EXPECT_EQ(reinit, c.frozenSteps > 0 ? std::vector<double>{10.5} : std::vector<double>{});
    Cycle();
    EXPECT_EQ(out.Writes(), writes + 1);
    EXPECT_DOUBLE_EQ(out.Value(), c.to + (c.to - 10.0));
  }
}

// ---------------------------------------------------------------- supervision

TEST_F(FfwdTest, SupervisionReportsTheFirstExcursionOfTheCorrection) {
  domtest::EventCatcher events;
  // Set point and preset 40; CompRelLim 10 % gives the band 40 +- 4, the
  // output of a step is 40 + (40 - actual).
  struct Case {
    const char* what;
    double actual;
    double warnLim;
    bool check;
    double compHoldMs;
    int type, code;   // code 0: nothing reported
  } const cases[] = {
      {"inside the band", 40.0, 100, true, 0, 0, 0},
      {"at the output maximum", -60.0, 100, true, 0, ZelElog::Warning, 3221},
      {"at the output minimum", 90.0, 100, true, 0, ZelElog::Warning, 3222},
      {"above the band", 35.0, 100, true, 0, ZelElog::Error, 3211},
      {"below the band", 45.0, 100, true, 0, ZelElog::Error, 3212},
      {"above the warning band", 37.0, 50, true, 0, ZelElog::Warning, 3211},
      {"below the warning band", 43.0, 50, true, 0, ZelElog::Warning, 3212},
      {"checking off", 35.0, 100, false, 0, 0, 0},
      {"compensation hold running", 35.0, 100, true, 48, 0, 0},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegPtr reg = Make(("ffSup" + std::to_string(serial++)).c_str());
    ASSERT_TRUE(ZelDevice::SetParam(reg.get(), kCompRelLim, 10));
    ASSERT_TRUE(ZelDevice::SetParam(reg.get(), kCompAbsLim, 1));
    ASSERT_TRUE(ZelDevice::SetParam(reg.get(), kCompWarnLim, c.warnLim));
    ASSERT_TRUE(ZelDevice::SetParam(reg.get(), kCompHoldUp, c.compHoldMs));
    ASSERT_TRUE(reg->Write(FeedFwdReg::kSigCompCheck, c.check ? 1.0 : 0.0, 0));
    in.x = c.actual;
    reg->DirectWrite(40.0);
    Cycle();
    events.Drain();
    reg->CheckState(1);
    std::vector<domtest::Event> got;
    for (const domtest::Event& e : events.Drain())
      if (e.code >= 3211 && e.code <= 3222) got.push_back(e);
    if (c.code == 0) {
      EXPECT_TRUE(got.empty()) << got.front().code;
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].code, c.code);
      EXPECT_EQ(got[0].type, c.type);
    }
    const bool active = c.check && c.compHoldMs == 0;
    const double o = 80.0 - c.actual;
    const bool hi = active && o >= 44.0;
    const bool lo = active && o <= 36.0;
    EXPECT_EQ(ReadSig(*reg, FeedFwdReg::kSigCompTooHi), hi ? 1.0 : 0.0);
    EXPECT_EQ(ReadSig(*reg, FeedFwdReg::kSigCompTooLo), lo ? 1.0 : 0.0);
    EXPECT_EQ(ReadSig(*reg, FeedFwdReg::kSigCompError), hi || lo ? 1.0 : 0.0);
  }
}

// ---------------------------------------------------------------- the queue

TEST_F(FfwdTest, ASetPointWrittenAheadIsAppliedAtItsStepAfterALearningStep) {
  RegPtr reg = Make();
  in.x = 38.0;
  reg->DirectWrite(40.0);
  const uint32_t t0 = Now();
  const uint32_t due = t0 + 500;
  ASSERT_TRUE(reg->Write(3, 50.0, due));
  ASSERT_TRUE(reg->Write(3, 50.0, due));
  EXPECT_EQ(reg->Pending(), 1u) << "the same value twice queues one entry";
  EXPECT_EQ(ReadSig(*reg, 100), 50.0);
  EXPECT_EQ(ReadSig(*reg, 3), 40.0);

  // Cycles at t0 + 16 n: n = 29 is the first within 2 * 16 + 10 ms of the
  // due time (learning, no correction), n = 30 the first within 16 + 10 ms.
  std::vector<int> wrote;
  for (int n = 0; n <= 31; ++n) {
    ASSERT_EQ(Now(), t0 + 16u * n);
    const int before = out.Writes();
    Cycle();
    if (out.Writes() != before) wrote.push_back(n);
    if (n == 29) {
      EXPECT_NEAR(Learned(*reg, 0, 40.0), 42.0, 1e-9) << "the learned curve takes the last output";
      EXPECT_EQ(ReadSig(*reg, 3), 40.0);
    }
    if (n == 30) {
      EXPECT_EQ(ReadSig(*reg, 3), 50.0);
      EXPECT_DOUBLE_EQ(out.Value(), 50.0);
    }
  }
  std::vector<int> expected;
  for (int n = 0; n <= 31; ++n)
    if (n != 29) expected.push_back(n);
  EXPECT_EQ(wrote, expected);
}

TEST_F(FfwdTest, AnEarlierWriteTakesTheLastQueuedPlaceAndIsReported) {
  domtest::EventCatcher events;
  struct Case {
    const char* what;
    int32_t second;   // ms after the first write's due time
    bool reported;
  } const cases[] = {{"earlier", -200, true}, {"same time", 0, false}};
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegPtr reg = Make(("ffOrder" + std::to_string(serial++)).c_str());
    const uint32_t due = Now() + 500;
    ASSERT_TRUE(reg->Write(3, 50.0, due));
    events.Drain();
    ASSERT_TRUE(reg->Write(3, 60.0, due + static_cast<uint32_t>(c.second)));
    EXPECT_EQ(reg->Pending(), 1u);
    EXPECT_EQ(ReadSig(*reg, 100), 60.0);
    const std::vector<domtest::Event> ev = events.Drain();
    const bool reported = std::any_of(ev.begin(), ev.end(), [](const domtest::Event& e) {
      return e.code == 3200 && e.type == ZelElog::Error;
    });
    EXPECT_EQ(reported, c.reported);
    while (static_cast<int32_t>(Now() - due) < 0) Cycle();
    EXPECT_EQ(ReadSig(*reg, 3), 60.0);
  }
}

TEST_F(FfwdTest, TheQueueIsBoundedAndKeepsTheEntriesDueFirst) {
  domtest::EventCatcher events;
  RegPtr reg = Make();
  const uint32_t t0 = Now();
  const unsigned extra = 10;
  for (unsigned i = 0; i < FeedFwdReg::kQueueMax + extra; ++i)
    ASSERT_TRUE(reg->Write(3, 1.0 + i * 0.5, t0 + 1000 + 100 * i));
  EXPECT_EQ(reg->QueueSize(), FeedFwdReg::kQueueMax + 1);
  EXPECT_EQ(reg->Pending(), FeedFwdReg::kQueueMax);
  EXPECT_EQ(ReadSig(*reg, 100), 1.0 + (FeedFwdReg::kQueueMax + extra - 1) * 0.5) << "the newest write is queued";
  const std::vector<domtest::Event> ev = events.Drain();
  EXPECT_TRUE(std::any_of(ev.begin(), ev.end(), [](const domtest::Event& e) { return e.code == 3200; }));

  std::vector<double> applied;
  while (static_cast<int32_t>(Now() - (t0 + 1000 + 100 * 2)) <= 0) {
    const double before = ReadSig(*reg, 3);
    Cycle();
    if (ReadSig(*reg, 3) != before) applied.push_back(ReadSig(*reg, 3));
  }
  EXPECT_EQ(applied, (std::vector<double>{1.0, 1.5, 2.0}));
}

TEST_F(FfwdTest, AQueuedSetPointBeyondANarrowedRangeIsClampedAndReported) {
  const std::string log = dir + "/assert.log";
  ASSERT_TRUE(AssertSetLogFile(log.c_str()));
  RegPtr reg = Make();
  const uint32_t due = Now() + 100;
  ASSERT_TRUE(reg->Write(3, 80.0, due));
  ASSERT_TRUE(ZelDevice::SetParam(reg.get(), 2, 50.0));
  while (static_cast<int32_t>(Now() - due) < 0) Cycle();
  EXPECT_EQ(ReadSig(*reg, 3), 50.0);
  AssertSetLogFile(nullptr);
  EXPECT_NE(zeltest::ReadFile(log).find("Check ("), std::string::npos);
}

// ---------------------------------------------------------------- curves

TEST_F(FfwdTest, CurveNumberSelectsACurvePairThatTakesEffectAtTheNextStep) {
  RegPtr reg = Make();
  EXPECT_FALSE(reg->Write(Regulator::kSigCurveNo, 32.0, 0));
  EXPECT_FALSE(reg->Write(Regulator::kSigCurveNo, -1.0, 0));
  EXPECT_EQ(ReadSig(*reg, Regulator::kSigCurveNo), 0.0);

  in.x = 40.0;
  reg->DirectWrite(40.0);
  Cycle();
  ASSERT_TRUE(reg->Write(Regulator::kSigCurveNo, 3.0, 0));
  EXPECT_EQ(ReadSig(*reg, Regulator::kSigCurveNo), 3.0);
  ASSERT_NE(reg->Curves()->FindExisting(3), nullptr);
  ASSERT_NE(reg->Curves()->FindExisting(35), nullptr);
  EXPECT_EQ(reg->Pending(), 1u) << "the present set point again, marked for the new curve";
  reg->Curves()->FindExisting(35)->SetPoint(4, 55.0, false);
  Cycle();
  EXPECT_DOUBLE_EQ(out.Value(), 55.0);

  // "zel <name> cv" tells the feed-forward regulator once the family started.
  RegulatorsInit();
  EXPECT_EQ(CurveCmd::Regulator(*reg), CurveCmd::FeedForward);
  EXPECT_EQ(CurveCmd::Regulator(out), CurveCmd::NoRegulator);
  CurveCmd::SetRegulatorTest(nullptr);
}

// ---------------------------------------------------------------- threads

// Set points applied at once from another thread meet the regulation pass
// only between steps: every output a step writes is preset + correction of
// one and the same set point (2 sp - 40 for the actual 40: 0 or 80).
TEST_F(FfwdTest, DirectWritesFromAnotherThreadNeverMixWithAStep) {
  RegPtr reg = Make();
  in.x = 40.0;
  reg->DirectWrite(20.0);
  out.RecordStepsOf(std::this_thread::get_id());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop.load(); ++i) reg->DirectWrite(i % 2 == 0 ? 60.0 : 20.0);
  });
  for (int i = 0; i < 30000; ++i) Regulator::RegulateAll();
  stop = true;
  writer.join();
  std::set<double> seen;
  for (double v : out.StepValues()) seen.insert(v);
  EXPECT_FALSE(seen.empty());
  for (double v : seen) EXPECT_TRUE(v == 0.0 || v == 80.0) << v;
}

}  // namespace

// ---------------------------------------------------------------- keyword

namespace {

constexpr char kFfwdDomain[] = "RGT";

class FfwdCfg : public regtest::RegKeywordTest<FfwdTest, FeedFwdReg, kFfwdDomain> {
 protected:
  FfwdCfg() : RegKeywordTest("ffOut2", "ffTog") {}
  // Output, Actual and Toggle names of every regulator of the keyword.
  std::vector<std::string> Wiring() {
    std::vector<std::string> w;
    for (unsigned i = 0; FeedFwdReg* r = types->reg.Instance(i); ++i) {
      ZelDevice* tog = r->ToggleDevice();
      w.push_back(std::string(r->Name()) + ">" + r->OutputDevice()->Name() + "<" + r->ActualDevice()->Name() +
                  "~" + (tog ? tog->Name() : "-") + (r->IsConnected() ? "" : " released"));
    }
    return w;
  }
};

}  // namespace

TEST_F(FfwdCfg, EntriesMakeConnectedRegulatorsAndTheDumpLoadsBack) {
  ASSERT_EQ(Load("REGULATOR:\n"
                 "-name \"ffCfgA\" -use_output \"ffOut\" -use_input \"ffIn\" -use_toggle \"ffTog\"\n"
                 "-name \"ffCfgB\" -use_output \"ffOut2\" -use_input \"ffIn\"\n"),
            2);
  EXPECT_TRUE(Messages().empty());
  const std::vector<std::string> wiring = {"ffCfgA>ffOut<ffIn~ffTog", "ffCfgB>ffOut2<ffIn~-"};
  EXPECT_EQ(Wiring(), wiring);
  EXPECT_NE(ZelDevice::FindExisting("ffCfgA"), nullptr);

  const std::string dump = Dump();
  EXPECT_NE(dump.find("REGULATOR:"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"ffTog\""), std::string::npos) << dump;
  types.reset();
  ASSERT_EQ(ZelDevice::FindExisting("ffCfgA"), nullptr);
  types.emplace();
  EXPECT_EQ(cfgtest::ScanText(dump), 2) << dump;
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(Wiring(), wiring);
  EXPECT_EQ(Dump(), dump);
}

TEST_F(FfwdCfg, BadEntriesAreRefusedWithTheirMessage) {
  struct Case {
    const char* entry;
    const char* message;
  } const cases[] = {
      {"-name \"ffIn\" -use_output \"ffOut\" -use_input \"ffIn\"", "dupl name"},
      {"-name \"ffBad\" -use_output \"ffNowhere\" -use_input \"ffIn\"", "dev not found"},
      {"-name \"ffBad\" -use_output \"ffOut\" -use_input \"ffNowhere\"", "dev not found"},
      {"-name \"ffBad\" -use_output \"ffOut\" -use_input \"ffIn\" -use_toggle \"ffNowhere\"", "dev not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(Load(std::string("REGULATOR:\n") + c.entry + "\n"), -1);
    const std::vector<std::string> m = Messages();
    EXPECT_NE(std::find(m.begin(), m.end(), c.message), m.end());
    EXPECT_EQ(types->reg.InstanceCount(), 0u);
    EXPECT_EQ(ZelDevice::FindExisting("ffBad"), nullptr);
  }
}
