// The bell-speed regulator over a simulated first-order process: the closed
// loop, the overspeed brake, the open loop from the curve pair, set points
// below 0, the load level, and the "BELLREGULATOR" keyword.
//
// How the expected numbers were worked out (by hand, not by the code under
// test):
// - Closed loop. The process is x[k+1] = 0.5 x[k] + 0.4 u[k] (a = 0.5,
//   K = 0.8). The PI filter (Kp = 1, Ti = 2 T at the 16 ms interval) gives
//   u[k] = u[k-1] + e[k] - 0.5 e[k-1], e = r - x. From rest, assume
//   x[k] = r (1 - 0.6^k): then x[k+1] - 0.5 x[k] = 0.5 r - 0.1 r 0.6^k, so
//   u[k] = 1.25 r - 0.25 r 0.6^k, whose steps u[k] - u[k-1] =
//   0.1 r 0.6^(k-1) equal e[k] - 0.5 e[k-1] = r 0.6^(k-1) (0.6 - 0.5), and
//   u[0] = r = e[0]. So x[k] = r (1 - 0.6^k) and u -> 1.25 r; for r = 500:
//   x = 200, 320, 392 ... and the output settles at 625.
// - Brake (set point 100, "BrakeOnLim" 500, "BrakePosLim" 2, "BrakeOffLim"
//   0): overspeed s = actual - 100. 700 -> s 600 > 500, on. 701.5 -> s 601.5
//   rose by 1.5 (< 2): stays on, the reference stays 600. 703 -> s 603 > 600
//   + 2: off and disarmed. 800 stays off until a new set point re-arms.
//   90 -> s -10 < 0: off, still armed.
// - Open loop. Both ranges are 0-1000, so a fresh curve maps x to x; the load
//   curve is the base curve shifted up by 100. At set point 500: a = 500,
//   b = 600, output = 500 + 100 x load / level: load 0 -> 500, 200 of 400 ->
//   550, 400 of 400 -> 600, 100 of 200 -> 550.
#include "Zel4/Dev/Regulators/bellreg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "OS/clock.h"
#include "Zel4/Dev/Regulators/ffwdreg.h"
#include "Zel4/Dev/zelinput.h"
#include "Zel4/Sup/xycurve.h"
#include "Zel4/Sup/zellistcmds.h"
#include "filters/pidfilter.h"
#include "lib/core/sys/zel_assert.h"
#include "tests/Zel4/Dev/Regulators/regulator_fixture.h"
#include "tests/Zel4/Dev/regulator_plant.h"
#include "tests/Zel4/data_dirs.h"
#include "tests/lib/core/cfg/cfg_test_util.h"
#include "tests/support/scratch_dir.h"

namespace {

using regtest::FirstOrder;
using regtest::PlantIn;
using regtest::PlantOut;

constexpr uint32_t kStartMs = 400000;
constexpr int32_t kRate = 16;

using RegPtr = std::unique_ptr<BellSpdReg, regtest::Unregister>;

class BellTest : public regtest::ManualTimeTest<kStartMs, kRate> {
 protected:
  RegPtr Make(ZelDevice* brakeDev) { return RegPtr(ZelDevice::Make<BellSpdReg>(dstr("bellReg"), out, in, nullptr, brakeDev)); }

  PlantOut out{"bellOut", 0.0, 1000.0};
  PlantIn in{"bellIn", 0.0, 1000.0};
  PlantOut brake{"bellBrake", 0.0, 1.0};
};

// ---------------------------------------------------------------- closed loop

TEST_F(BellTest, ClosedLoopFollowsTheHandWorkedResponseAndHoldsTheSetPoint) {
  RegPtr reg = Make(&brake);
  PIDCoeff coeff("bellPI", 1.0f, 0.032f, 0.0f, 1.0f, 0.0f);
  PIDFilter pid("bellPID");
  ASSERT_TRUE(pid.SetCoeff(&coeff));
  ASSERT_TRUE(reg->SetFilter(Regulator::kSigRegGain, &pid));
  FirstOrder plant{out, in, 0.5, 0.8};
  const double r = 500.0;
  SetPoint(*reg, r);
  for (int k = 0; k < 60; ++k) {
    Regulator::RegulateAll();
    ASSERT_NEAR(out.Value(), 1.25 * r - 0.25 * r * std::pow(0.6, k), 1e-3) << "output of step " << k;
    plant.Step();
    ASSERT_NEAR(in.x.load(), r * (1.0 - std::pow(0.6, k + 1)), 1e-3) << "speed after step " << k;
  }
  for (int k = 0; k < 20; ++k) {
    Regulator::RegulateAll();
    plant.Step();
  }
  EXPECT_NEAR(in.x.load(), r, 1e-6) << "holds the set point";
  EXPECT_NEAR(out.Value(), 625.0, 1e-6);
  EXPECT_EQ(brake.Value(), 0.0) << "approaching from below never brakes";
  ASSERT_TRUE(reg->SetFilter(Regulator::kSigRegGain, nullptr));
}

TEST_F(BellTest, BrakeEngagesOnOverspeedAndReleasesOrDisarms) {
  RegPtr reg = Make(&brake);
  EXPECT_TRUE(reg->IsConnected());
  EXPECT_EQ(reg->Flags() & (1u << BellSpdReg::kFlagBrake), 0u) << "the brake is claimed";
  ASSERT_TRUE(ZelDevice::SetParam(reg.get(), BellSpdReg::kParBrakeOnLim, 500.0));
  reg->DirectWrite(100.0);
  struct Step {
    double actual;
    double brakeOut;
    bool armed;
  } const steps[] = {
      {700.0, 1.0, true},    // overspeed 600 > 500
      {701.5, 1.0, true},    // rose 1.5: stays on
      {703.0, 0.0, false},   // 3 above the level it engaged at: off, disarmed
      {800.0, 0.0, false},   // disarmed: stays off
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.actual);
    in.x = s.actual;
    Regulator::RegulateAll();
    EXPECT_EQ(brake.Value(), s.brakeOut);
    EXPECT_EQ(reg->BrakeArmed(), s.armed);
  }
  reg->DirectWrite(100.0);
  EXPECT_TRUE(reg->BrakeArmed()) << "a new set point re-arms";
  Regulator::RegulateAll();
  EXPECT_EQ(brake.Value(), 1.0);
  in.x = 90.0;
  Regulator::RegulateAll();
  EXPECT_EQ(brake.Value(), 0.0) << "below BrakeOffLim";
  EXPECT_TRUE(reg->BrakeArmed());
  in.x = 700.0;
  Regulator::RegulateAll();
  ASSERT_TRUE(reg->BrakeOn());
  reg->DirectWrite(0.0);
  EXPECT_FALSE(reg->BrakeOn()) << "a set point releases an engaged brake";
  EXPECT_EQ(brake.Value(), 0.0);
}

TEST_F(BellTest, BrakeLimitsAnswerFalseWithoutABrakeAndTheBrakeConnectionCanChange) {
  RegPtr reg = Make(nullptr);
  double v = -1.0;
  EXPECT_FALSE(reg->GetParam(BellSpdReg::kParBrakeOnLim, &v));
  EXPECT_EQ(v, 1000.0) << "defaults to MaxVal";
  const char* name = nullptr;
  int peer = -1;
  EXPECT_EQ(reg->GetConnection(BellSpdReg::kConnBrake, &name, &peer), nullptr);
  EXPECT_STREQ(name, "Brake");
  EXPECT_EQ(peer, 0);

  ASSERT_TRUE(reg->SetConnection(BellSpdReg::kConnBrake, &brake, 3));
  EXPECT_TRUE(reg->IsConnected());
  EXPECT_GT(brake.claims.load(), 0);
  EXPECT_TRUE(reg->GetParam(BellSpdReg::kParBrakePosLim, &v));
  EXPECT_EQ(v, 2.0);
  EXPECT_FALSE(reg->SetConnection(BellSpdReg::kConnBrake, &in, 3)) << "not an output";
  ASSERT_TRUE(reg->Write(Regulator::kSigConnect, 0.0, 0));
  EXPECT_FALSE(reg->IsConnected());
  ASSERT_TRUE(reg->SetConnection(BellSpdReg::kConnBrake, &ZelDevice::DummyDevice, 3));
  EXPECT_FALSE(reg->IsConnected()) << "keeps the released state";
  EXPECT_EQ(reg->GetConnection(BellSpdReg::kConnBrake, nullptr, nullptr), nullptr);
}

// ---------------------------------------------------------------- open loop

TEST_F(BellTest, OpenLoopMixesTheCurvePairByTheLoadValue) {
  RegPtr reg = Make(nullptr);
  ASSERT_TRUE(reg->Write(Regulator::kSigRegEnable, 0.0, 0));
  XyCurve* loadCurve = reg->Curves()->FindExisting(BellSpdReg::kCurveNumbers);
  ASSERT_NE(loadCurve, nullptr);
  for (unsigned i = 0; i < loadCurve->GetSize(); ++i)
    loadCurve->SetPoint(i, loadCurve->GetPoint(i, false) + 100.0, false);

  SetPoint(*reg, 500.0);
  EXPECT_NEAR(out.Value(), 500.0, 1e-9) << "load 0: the base curve";
  struct Case {
    double level, load, output;
  } const cases[] = {{400.0, 200.0, 550.0}, {400.0, 400.0, 600.0}, {200.0, 100.0, 550.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.load);
    ASSERT_TRUE(ZelDevice::SetParam(reg.get(), BellSpdReg::kParPntCrvLevel, c.level));
    ASSERT_TRUE(reg->Write(BellSpdReg::kSigLoad, c.load, Now())) << "applies at once";
    RunTo(Now());
    EXPECT_NEAR(out.Value(), c.output, 1e-9);
  }
  const int writes = out.Writes();
  Regulator::RegulateAll();
  EXPECT_EQ(out.Writes(), writes) << "no regulation step in open loop";

  ASSERT_TRUE(ZelDevice::SetParam(reg.get(), Regulator::kParZeroOutput, 7.0));
  SetPoint(*reg, 0.0);
  EXPECT_EQ(out.Value(), 7.0);
}

TEST_F(BellTest, CurveNumberSelectsAPairAndOutOfRangeIsRefused) {
  RegPtr reg = Make(nullptr);
  ASSERT_TRUE(reg->Write(Regulator::kSigCurveNo, 31.5, 0));
  EXPECT_EQ(ReadSig(*reg, Regulator::kSigCurveNo), 31.0);
  EXPECT_NE(reg->Curves()->FindExisting(31), nullptr);
  EXPECT_NE(reg->Curves()->FindExisting(63), nullptr);
  for (double bad : {32.0, -0.5, std::nan("")}) {
    EXPECT_FALSE(reg->Write(Regulator::kSigCurveNo, bad, 0)) << bad;
    EXPECT_EQ(ReadSig(*reg, Regulator::kSigCurveNo), 31.0);
  }
  EXPECT_FALSE(reg->SetParam(Regulator::kParCurveSize, 1.0));
  ASSERT_TRUE(reg->SetParam(Regulator::kParCurveSize, 5.0));
  double size = 0.0;
  ASSERT_TRUE(reg->GetParam(Regulator::kParCurveSize, &size));
  EXPECT_EQ(size, 5.0);
  EXPECT_EQ(CurveCmd::Regulator(*reg), CurveCmd::NoRegulator) << "no test installed yet";
  RegulatorsInit();
  EXPECT_EQ(CurveCmd::Regulator(*reg), CurveCmd::BellSpeed);
}

// ---------------------------------------------------------------- mends

// A set point below 0 that reaches the bell (a speed range reaching below 0,
// or a trigger that waited) drives it to 0 with a report; the node goes on.
TEST_F(BellTest, ASetPointBelowZeroIsClampedWithAReport) {
  PlantIn wide{"bellWide", -100.0, 1000.0};
  struct Case {
    bool regulating;
    bool timed;
  } const cases[] = {{true, false}, {true, true}, {false, false}, {false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.regulating << c.timed);
    const std::string log = dir + "/assert.log";
    ASSERT_TRUE(AssertSetLogFile(log.c_str()));
    RegPtr reg(ZelDevice::Make<BellSpdReg>(dstr("bellNeg"), out, wide, nullptr, nullptr));
    ASSERT_TRUE(ZelDevice::SetParam(reg.get(), Regulator::kParZeroOutput, 3.0));
    ASSERT_TRUE(reg->Write(Regulator::kSigRegEnable, c.regulating ? 1.0 : 0.0, 0));
    reg->DirectWrite(400.0);
    if (c.timed) {
      const uint32_t due = Now() + 200;
      ASSERT_TRUE(reg->Write(3, -50.0, due));
      RunTo(due);
    } else {
      reg->DirectWrite(-50.0);
    }
    EXPECT_EQ(ReadSig(*reg, 3), 0.0);
    wide.x = 0.0;
    Regulator::RegulateAll();
    EXPECT_EQ(out.Value(), 3.0) << "the zero output";
    AssertSetLogFile(nullptr);
    EXPECT_NE(zeltest::ReadFile(log).find("Check ("), std::string::npos);
  }
}

TEST_F(BellTest, AZeroOrNonNumericLoadLevelIsRefused) {
  RegPtr reg = Make(nullptr);
  ASSERT_TRUE(reg->Write(Regulator::kSigRegEnable, 0.0, 0));
  SetPoint(*reg, 500.0);
  ASSERT_TRUE(reg->Write(BellSpdReg::kSigLoad, 200.0, Now()));
  for (double bad : {0.0, -0.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ZelDevice::SetParam(reg.get(), BellSpdReg::kParPntCrvLevel, bad));
    EXPECT_FALSE(reg->SetParam(BellSpdReg::kParPntCrvLevel, bad));
    double level = 0.0;
    ASSERT_TRUE(reg->GetParam(BellSpdReg::kParPntCrvLevel, &level));
    EXPECT_EQ(level, 400.0);
  }
  ASSERT_TRUE(reg->Write(BellSpdReg::kSigLoad, 300.0, Now()));
  RunTo(Now());
  EXPECT_TRUE(std::isfinite(out.Value()));
  EXPECT_NEAR(out.Value(), 500.0, 1e-9) << "both curves still give 500";
}

}  // namespace

// ---------------------------------------------------------------- keyword

namespace {

constexpr char kBellDomain[] = "BRT";

class BellCfg : public regtest::RegKeywordTest<BellTest, BellSpdReg, kBellDomain> {
 protected:
  BellCfg() : RegKeywordTest("bellOut2", "bellTog") {}
  // Output, Actual, Toggle and Brake names of every regulator.
  std::vector<std::string> Wiring() {
    std::vector<std::string> w;
    for (unsigned i = 0; BellSpdReg* r = types->reg.Instance(i); ++i) {
      ZelDevice* t = r->ToggleDevice();
      ZelDevice* b = r->BrakeDevice();
      w.push_back(std::string(r->Name()) + ">" + r->OutputDevice()->Name() + "<" + r->ActualDevice()->Name() +
                  "~" + (t ? t->Name() : "-") + "!" + (b ? b->Name() : "-") + (r->IsConnected() ? "" : " released"));
    }
    return w;
  }
};

}  // namespace

TEST_F(BellCfg, EntriesMakeConnectedRegulatorsAndTheDumpLoadsBack) {
  ASSERT_EQ(Load("BELLREGULATOR:\n"
                 "-name \"bellA\" -use_output \"bellOut\" -use_input \"bellIn\" -use_toggle \"bellTog\" "
                 "-use_brake \"bellBrake\"\n"
                 "-name \"bellB\" -use_output \"bellOut2\" -use_input \"bellIn\"\n"),
            2);
  EXPECT_TRUE(Messages().empty());
  const std::vector<std::string> wiring = {"bellA>bellOut<bellIn~bellTog!bellBrake", "bellB>bellOut2<bellIn~-!-"};
  EXPECT_EQ(Wiring(), wiring);

  const std::string dump = Dump();
  EXPECT_NE(dump.find("BELLREGULATOR:"), std::string::npos) << dump;
  EXPECT_NE(dump.find("\"bellBrake\""), std::string::npos) << dump;
  types.reset();
  ASSERT_EQ(ZelDevice::FindExisting("bellA"), nullptr);
  types.emplace();
  EXPECT_EQ(cfgtest::ScanText(dump), 2) << dump;
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(Wiring(), wiring);
  EXPECT_EQ(Dump(), dump);
}

TEST_F(BellCfg, BadEntriesAreRefusedWithTheirMessage) {
  struct Case {
    const char* entry;
    const char* message;
  } const cases[] = {
      {"-name \"bellIn\" -use_output \"bellOut\" -use_input \"bellIn\"", "dupl name"},
      {"-name \"bellBad\" -use_output \"bellNowhere\" -use_input \"bellIn\"", "dev not found"},
      {"-name \"bellBad\" -use_output \"bellOut\" -use_input \"bellNowhere\"", "dev not found"},
      {"-name \"bellBad\" -use_output \"bellOut\" -use_input \"bellIn\" -use_brake \"bellNowhere\"", "dev not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(Load(std::string("BELLREGULATOR:\n") + c.entry + "\n"), -1);
    const std::vector<std::string> m = Messages();
    EXPECT_NE(std::find(m.begin(), m.end(), c.message), m.end());
    EXPECT_EQ(types->reg.InstanceCount(), 0u);
    EXPECT_EQ(ZelDevice::FindExisting("bellBad"), nullptr);
  }
}
