// The regulator base and the regulation pass: the closed loop over a
// simulated first-order process, the schedule of the pass (interval
// rounding, the tick far past the 32-bit range), connecting and releasing
// the outputs, the zero set point, the gain, and a timed set point whose
// range narrowed while it waited.
//
// How the expected step response was worked out (by hand, not by the code
// under test): the process is x[k+1] = a x[k] + (1 - a) K u[k] with a = 0.5,
// K = 1. The regulator's PID filter with Kp = 1, Ti = 2 T (T = the 16 ms
// interval), no derivative and full set-point weight gives
// u[k] = Kp e[k] + (Kp T / Ti) * (e[0] + ... + e[k-1]), i.e. the controller
// Kp (z - (1 - T/Ti)) / (z - 1) = (z - 0.5) / (z - 1). Its zero cancels the
// process pole at z = a, so the loop is (1 - a) K Kp / (z - 1) and the
// closed loop g / (z - 1 + g) with g = 0.5: from rest, a step to r gives
// x[k] = r (1 - 0.5^k). The output then is u[k] = e[k] + 0.5 (2 r - 2 e[k])
// = r at every step (checked: e[k] = r 0.5^k, the sum of the earlier
// errors is 2 r - 2 r 0.5^k).
#include "Zel4/Dev/Regulators/regulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "OS/clock.h"
#include "Zel4/Dev/zelinput.h"
#include "filters/pidfilter.h"
#include "lib/core/sys/zel_assert.h"
#include "tests/Zel4/Dev/Regulators/regulator_fixture.h"
#include "tests/Zel4/Dev/regulator_plant.h"
#include "tests/support/scratch_dir.h"

namespace {

using regtest::FirstOrder;
using regtest::PlantIn;
using regtest::PlantOut;

constexpr uint32_t kStartMs = 200000;
constexpr int32_t kRate = 16;

// The base regulator as a device of its own (the derived classes join the
// list the same way).
class TestReg : public Regulator {
 public:
  TestReg(const char* name, ZelDevice& out, ZelDevice& in, ZelDevice* tog = nullptr)
      : Regulator(name, out, in, tog, 10, 8) {
    Publish();
    EnableMonitor(true);
  }
  ~TestReg() override {
    EnableMonitor(false);
    Retire();
  }
};

// The base regulator's tests make no data directories.
class RegTest : public regtest::ManualTimeTest<kStartMs, kRate, false> {
 protected:
  PlantOut out{"rgOut", 0.0, 100.0};
  PlantIn in{"rgIn", 0.0, 100.0};
};

// ---------------------------------------------------------------- the loop

TEST_F(RegTest, ClosedLoopFollowsTheHandWorkedStepResponseAndHolds) {
  TestReg reg("rgReg", out, in);
  PIDCoeff coeff("rgPI", 1.0f, 0.032f, 0.0f, 1.0f, 0.0f);
  PIDFilter pid("rgPID");
  ASSERT_TRUE(pid.SetCoeff(&coeff));
  ASSERT_TRUE(reg.SetFilter(Regulator::kSigRegGain, &pid));
  FirstOrder plant{out, in, 0.5, 1.0};
  const double r = 40.0;
  SetPoint(reg, r);
  EXPECT_EQ(ReadSig(reg, 3), r);

  for (int k = 0; k < 40; ++k) {
    Regulator::RegulateAll();
    EXPECT_NEAR(out.Value(), r, 1e-4) << "output of step " << k;
    plant.Step();
    EXPECT_NEAR(in.x.load(), r * (1.0 - std::pow(0.5, k + 1)), 1e-4) << "process after step " << k;
  }
  EXPECT_NEAR(in.x.load(), r, 1e-6);
  EXPECT_NEAR(ReadSig(reg, Regulator::kSigActual), r, 1e-6);
  ASSERT_TRUE(reg.SetFilter(Regulator::kSigRegGain, nullptr));
}

TEST_F(RegTest, GainScalesTheFilterOutputAndRefusesBelowOnePercent) {
  TestReg reg("rgReg", out, in);   // no filter assigned: the error passes through
  in.x = 30.0;
  SetPoint(reg, 50.0);
  Regulator::RegulateAll();
  EXPECT_DOUBLE_EQ(out.Value(), 20.0);

  EXPECT_TRUE(reg.Write(Regulator::kSigRegGain, 50.0, 0));
  Regulator::RegulateAll();
  EXPECT_DOUBLE_EQ(out.Value(), 10.0);
  EXPECT_DOUBLE_EQ(ReadSig(reg, Regulator::kSigRegGain), 50.0);
  EXPECT_FALSE(reg.Write(Regulator::kSigRegGain, 0.5, 0));
  EXPECT_DOUBLE_EQ(ReadSig(reg, Regulator::kSigRegGain), 50.0);
}

TEST_F(RegTest, ZeroSetPointTakesZeroOutputOrHolds) {
  struct Case {
    const char* what;
    double zeroOutput;
    bool enabled;
    double expected;
  } const cases[] = {
      {"ZeroOutput is written", 5.0, true, 5.0},
      {"hold leaves an enabled regulator's output", -1.0, true, 7.0},
      {"hold writes 0 while disabled", -1.0, false, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestReg reg("rgReg", out, in);
    ASSERT_TRUE(ZelDevice::SetParam(&reg, Regulator::kParZeroOutput, c.zeroOutput));
    if (!c.enabled) {
      ASSERT_TRUE(reg.Write(1, 0.0, 0));
    }
    out.DirectWrite(7.0);
    Regulator::RegulateAll();
    EXPECT_EQ(out.Value(), c.expected);
  }
}

// ---------------------------------------------------------------- the pass

TEST_F(RegTest, IntervalIsRoundedUpToTheMonitorRateAndSetsTheSchedule) {
  struct Case {
    double written;
    double stored;
    int everyPasses;
  } const cases[] = {{50, 64, 4}, {16, 16, 1}, {17, 32, 2}, {100, 112, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    TestReg reg("rgReg", out, in);
    ASSERT_TRUE(ZelDevice::SetParam(&reg, Regulator::kParInterval, c.written));
    double v = 0.0;
    ASSERT_TRUE(reg.GetParam(Regulator::kParInterval, &v));
    EXPECT_EQ(v, c.stored);
    Regulator::SetTick(0);
    std::vector<int> ran;
    for (int pass = 1; pass <= 28; ++pass) {
      const int before = out.Writes();
      Regulator::RegulateAll();
      if (out.Writes() != before) ran.push_back(pass);
    }
    ASSERT_EQ(ran.size(), static_cast<size_t>(28 / c.everyPasses));
    for (size_t i = 0; i < ran.size(); ++i) {
      EXPECT_EQ(ran[i], static_cast<int>(i + 1) * c.everyPasses);
    }
  }
}

// 24.8 days of ms pass 2^31, 49.7 days 2^32; an interval of 48 divides
// neither, so a 32-bit tick would lose the phase there.
TEST_F(RegTest, TickKeepsThePhaseOfEveryIntervalPastThe32BitRange) {
  TestReg reg("rgReg", out, in);
  ASSERT_TRUE(ZelDevice::SetParam(&reg, Regulator::kParInterval, 48.0));
  for (uint64_t edge : {uint64_t{1} << 31, uint64_t{1} << 32, uint64_t{3} << 32}) {
    SCOPED_TRACE(edge);
    const uint64_t start = (edge / 48 - 5) * 48;
    Regulator::SetTick(start);
    std::vector<int> ran;
    for (int pass = 1; pass <= 30; ++pass) {
      const int before = out.Writes();
      Regulator::RegulateAll();
      if (out.Writes() != before) ran.push_back(pass);
    }
    EXPECT_EQ(Regulator::Tick(), start + 30 * kRate);
    ASSERT_EQ(ran.size(), 10u);
    for (size_t i = 0; i < ran.size(); ++i) {
      EXPECT_EQ(ran[i], static_cast<int>(3 * (i + 1)));
    }
  }
}

// ---------------------------------------------------------------- connections

TEST_F(RegTest, ConnectClaimsTheOutputOnceAndReleaseFreesIt) {
  PlantOut toggle("rgTog", 0.0, 1.0);
  {
    TestReg reg("rgReg", out, in, &toggle);
    EXPECT_EQ(out.claims.load(), 1);
    EXPECT_EQ(ReadSig(reg, Regulator::kSigConnect), 1.0);
    EXPECT_EQ(out.Owner(), &reg);
    EXPECT_EQ(toggle.Owner(), &reg);

    EXPECT_TRUE(reg.Write(Regulator::kSigConnect, 1.0, 0));
    EXPECT_EQ(out.claims.load(), 1) << "a second connect claims nothing";

    // The heartbeat flips at every step.
    std::vector<double> beats;
    for (int i = 0; i < 3; ++i) {
      Regulator::RegulateAll();
      beats.push_back(toggle.Value());
    }
    EXPECT_EQ(beats, (std::vector<double>{1.0, 0.0, 1.0}));

    EXPECT_TRUE(reg.Write(Regulator::kSigConnect, 0.0, 0));
    EXPECT_EQ(ReadSig(reg, Regulator::kSigConnect), 0.0);
    EXPECT_EQ(out.Owner(), nullptr);
    EXPECT_EQ(toggle.Owner(), nullptr);
    const int writes = out.Writes();
    Regulator::RegulateAll();
    EXPECT_EQ(out.Writes(), writes) << "a released regulator is not regulated";

    EXPECT_TRUE(reg.Write(Regulator::kSigConnect, 1.0, 0));
    EXPECT_EQ(out.claims.load(), 2);
    EXPECT_EQ(out.Owner(), &reg);
  }
  EXPECT_EQ(out.Owner(), nullptr) << "a destroyed regulator leaves no owner behind";
}

TEST_F(RegTest, AnOutputOwnedByAnotherLeavesTheRegulatorDisconnectedAndSkipped) {
  ZelDevice other("rgOther", false, 3, 2);
  ASSERT_TRUE(out.SetConnection(1, &other, 5));
  TestReg reg("rgReg", out, in);
  EXPECT_EQ(ReadSig(reg, Regulator::kSigConnect), 0.0);
  EXPECT_EQ(out.Owner(), &other);
  const int writes = out.Writes();
  Regulator::RegulateAll();
  EXPECT_EQ(out.Writes(), writes);
  EXPECT_FALSE(reg.Write(Regulator::kSigConnect, 1.0, 0));
  ASSERT_TRUE(out.SetConnection(1, &other, 0));
}

TEST_F(RegTest, ConnectionsNeedSignalThreeAndAnOutputCapableDevice) {
  PlantOut other("rgOut2", -10.0, 10.0);   // outlives the regulator that owns it
  TestReg reg("rgReg", out, in);
  EXPECT_FALSE(reg.SetConnection(Regulator::kConnOutput, &in, 3)) << "not an output";
  EXPECT_FALSE(reg.SetConnection(Regulator::kConnOutput, &other, 4)) << "not signal 3";
  EXPECT_FALSE(reg.SetConnection(Regulator::kConnToggle, &in, 3));
  const char* name = nullptr;
  int peer = -1;
  EXPECT_EQ(reg.GetConnection(Regulator::kConnToggle, &name, &peer), nullptr);
  EXPECT_STREQ(name, "Toggle");
  EXPECT_EQ(peer, 0);

  // Moving to another output releases the old one and takes the new range.
  ASSERT_TRUE(reg.SetConnection(Regulator::kConnOutput, &other, 3));
  EXPECT_EQ(out.Owner(), nullptr);
  EXPECT_EQ(other.Owner(), &reg);
  EXPECT_EQ(reg.GetConnection(Regulator::kConnOutput, &name, &peer), &other);
  EXPECT_STREQ(name, "Output");
  EXPECT_EQ(peer, 3);
  double lo = 0.0;
  ASSERT_TRUE(reg.DefParam(Regulator::kParZeroOutput, nullptr, &lo, nullptr));
  EXPECT_EQ(lo, -10.0);
}

// ---------------------------------------------------------------- timed set points

// The set-point range narrows while a set point waits for its time: the
// value is kept inside the new range with a report, and the node goes on.
TEST_F(RegTest, ATimedSetPointBeyondANarrowedRangeIsClampedAndReported) {
  const std::string log = dir + "/assert.log";
  ASSERT_TRUE(AssertSetLogFile(log.c_str()));
  TestReg reg("rgReg", out, in);
  const uint32_t due = Now() + 500;
  ASSERT_TRUE(reg.Write(3, 80.0, due));
  ASSERT_TRUE(ZelDevice::SetParam(&reg, 2, 50.0));
  RunTo(due);
  EXPECT_EQ(ReadSig(reg, 3), 50.0);
  AssertSetLogFile(nullptr);
  EXPECT_NE(zeltest::ReadFile(log).find("Check ("), std::string::npos);

  in.x = 45.0;
  Regulator::RegulateAll();
  EXPECT_DOUBLE_EQ(out.Value(), 5.0) << "regulates to the clamped set point";
}

}  // namespace
