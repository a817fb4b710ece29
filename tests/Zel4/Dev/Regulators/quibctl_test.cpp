// The high-voltage controller over simulated generator devices: applicator
// types, the set-point ramp, the present limits, the alarm slots and their
// blocking flags, the frequency file, and the "QUIBCONTROLLER" keyword.
//
// How the expected numbers were worked out (by hand, not by the code under
// test):
// - Measured devices deliver 0 to 10; voltage full scale is 100 kV, so a
//   device value of 5 reads 50 kV. Class 0 uses scale index 1: current full
//   scale 1000 (value 5 -> 500), transformer current 10.
// - Ramp: "MaxVal" 90 kV, "Interval" 16 ms, "RampLimit" 2 s: 90 x 16 / 2000
//   = 0.72 kV per step. Toward 50 kV: after k steps 0.72 k while below, so
//   step 69 gives 49.68 and step 70 reaches 50 exactly.
// - Present CurLimit for class 0 at 60 kV: 400 + (1000 - 400) x (60 - 30) /
//   60 = 700; at 20 kV (not above 30): 400. CurBuffer at 60 kV: 300 + 600 x
//   0.5 = 600.
// - Frequency command 18: (18 - 12) x 20 / 13 = 9.2307... on the device.
#include "Zel4/Dev/Regulators/quibctl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "OS/clock.h"
#include "Zel4/Dev/zelcodes.h"
#include "Zel4/Dev/zelinput.h"
#include "lib/core/sys/zel_assert.h"
#include "tests/Zel4/Dev/Regulators/regulator_fixture.h"
#include "tests/Zel4/Dev/regulator_plant.h"
#include "tests/Zel4/data_dirs.h"
#include "tests/lib/core/cfg/cfg_test_util.h"
#include "tests/support/scratch_dir.h"

namespace {

using regtest::PlantIn;
using regtest::PlantOut;

// The manual clock starts here and moves in 16 ms steps; the ramp and boost step counts worked out
// in this file assume that 16 ms interval.
constexpr uint32_t kStartMs = 400000;
constexpr int32_t kRate = 16;

// Plant devices that report the unit of their signal 3; parameter 7 set
// to 1 switches an output from volts to milliamps.
class UnitOut : public PlantOut {
 public:
  // The unit is held in a std::atomic, so the tests read it with load() to see whether connecting
  // the controller switched it.
  UnitOut(const char* name, double lo, double hi, int unit) : PlantOut(name, lo, hi), unit(unit) {}
  // Only signal 3 reports the chosen unit; every other signal falls back to PlantOut, so a
  // connection check that asks signal 3 sees what the test set.
  int SignalUnit(int sig) const override { return sig == 3 ? unit.load() : PlantOut::SignalUnit(sig); }
  // Parameter 7 only turns volts into milliamps. A value other than 1, or a device already in
  // another unit, still returns true but changes nothing; every other parameter goes to PlantOut
  // unchanged.
  bool SetParam(int par, double v) override {
    if (par != 7) return PlantOut::SetParam(par, v);
    if (v == 1.0 && unit == kUnitVolt) unit = kUnitMilliamp;
    return true;
  }
  std::atomic<int> unit;
};
// An input whose unit is fixed at construction, because nothing in these tests switches an input's
// unit.
class UnitIn : public PlantIn {
 public:
  UnitIn(const char* name, double lo, double hi, int unit) : PlantIn(name, lo, hi), unit(unit) {}
  int SignalUnit(int sig) const override { return sig == 3 ? unit : PlantIn::SignalUnit(sig); }
  const int unit;
};

using CtlPtr = std::unique_ptr<QuibController, regtest::Unregister>;

// Each device is a plain member, so every test gets fresh devices with x at rest and the claim
// records empty.
class QuibTest : public regtest::ManualTimeTest<kStartMs, kRate> {
 protected:
  // The devices are passed in one fixed order. `type` is the applicator type index returned by
  // QuonBase::FindType (0 TamrisWater, 7 TarnBell21, 13 Dravon).
  CtlPtr Make(int type, const char* name = "hvCtl") {
    return CtlPtr(ZelDevice::Make<QuibController>(dstr(name), type, out, act, tog, en, curLim, slpLim, frq, cur, trf, curErr,
                                     slpErr));
  }
  // Runs n regulation steps.
  static void Steps(QuibController& c, int n) {
    // Calls MonitorState directly rather than RegulateAll, so only this controller steps; the
    // helper itself does not move the manual clock.
    for (int i = 0; i < n; ++i) c.MonitorState();
  }

  // The outputs note who claims them.
  using Probe = regtest::ClaimProbe<UnitOut>;
  // The outputs are ClaimProbes, so each keeps a record of every claim, with the claiming type and
  // whether the claimer could already be found by name.
  Probe out{"hvOut", 0.0, 10.0, kUnitMilliamp};
  UnitIn act{"hvAct", 0.0, 10.0, kUnitVolt};
  Probe tog{"hvTog", 0.0, 1.0, kUnitOnOff};
  // Enable spans 0 to 100, so it carries the working set point in kV as it stands: 0.72 after the
  // first step toward 50.
  Probe en{"hvEn", 0.0, 100.0, kUnitOnOff};
  Probe curLim{"hvCurLim", 0.0, 20.0, kUnitMilliamp};
  Probe slpLim{"hvSlpLim", 0.0, 20.0, kUnitMilliamp};
  Probe frq{"hvFrq", 0.0, 20.0, kUnitVolt};   // switched to milliamps on connecting
  UnitIn cur{"hvCur", 0.0, 10.0, kUnitVolt};
  UnitIn trf{"hvTrf", 0.0, 10.0, kUnitVolt};
  UnitIn curErr{"hvCurErr", 0.0, 1.0, kUnitOnOff};
  UnitIn slpErr{"hvSlpErr", 0.0, 1.0, kUnitOnOff};
};

}  // namespace

// ---------------------------------------------------------------- types

TEST(QuonBase, TypesMapToTheirClassesIgnoringCase) {
  struct Case {
    const char* name;
    int type;
    int cls;
  } const cases[] = {
      {"TamrisWater", 0, 0}, {"tarnbell40ext", 1, 0}, {"TAMRISSOLVENT", 2, 1}, {"WelmoGun", 6, 2},
      {"TarnBell21", 7, 3},  {"TarnGun19", 10, 3},    {"TarnBellHF", 12, 2},   {"Dravon", 13, 4},
      {"Dravon2", -1, 0},    {"", -1, 0},
  };
  // FindType must ignore case ("tarnbell40ext", "TAMRISSOLVENT") and give -1 both for an unknown
  // name and for the empty name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QuonBase::FindType(c.name), c.type);
    // Only a found type is built into a QuonBase, to check its class.
    if (c.type >= 0) {
      EXPECT_EQ(QuonBase(c.type).Class(), c.cls);
    }
  }
}

TEST_F(QuibTest, DefaultsFollowTheClass) {
  CtlPtr water = Make(0, "hvWater");
  CtlPtr bell21 = Make(7, "hvBell21");
  double v = 0;
  // Parameter 2 is "MaxVal": 90 kV for class 0, which is also the figure the ramp rate is worked
  // from.
  ASSERT_TRUE(water->GetParam(2, &v));
  EXPECT_EQ(v, 90.0);
  ASSERT_TRUE(bell21->GetParam(2, &v));
  EXPECT_EQ(v, 60.0) << "class 3 tops out at 60 kV";
  ASSERT_TRUE(bell21->GetParam(17, &v));   // SlpLimit30 of class 3
  EXPECT_EQ(v, 58.0);
  // FrqCmd is reached through its named constant, and its name is checked as text.
  EXPECT_EQ(std::string(water->ParamName(QuibController::kParFrqCmd)), "FrqCmd");
  EXPECT_EQ(QuibController::SafeCast(water.get()), water.get());
  // SafeCast gives null for any device that is not a QuibController, here a plain output.
  EXPECT_EQ(QuibController::SafeCast(&out), nullptr);
  EXPECT_FALSE(water->GetParam(Regulator::kParZeroOutput, &v)) << "no ZeroOutput";
  // Signal 2 is Connect; writing 0 is refused and the controller stays connected.
  EXPECT_FALSE(water->Write(2, 0.0, 0)) << "Connect 0 is refused";
  EXPECT_TRUE(water->IsConnected());
}

// The controller claims its outputs once it is whole and before it can be
// found by name, and joins the regulation pass: the pass ramps the
// working set point onto Enable.
TEST_F(QuibTest, ClaimsItsOutputsWholeAndJoinsTheRegulationPass) {
  CtlPtr c = Make(0);
  // Six outputs are claimed; the inputs (act, cur, trf, curErr, slpErr) are not probes and are not
  // checked.
  for (Probe* p : {&out, &tog, &en, &curLim, &slpLim, &frq}) {
    SCOPED_TRACE(p->Name());
    ASSERT_EQ(p->seen.size(), 1u) << "claimed once";
    EXPECT_EQ(p->seen[0].type, std::type_index(typeid(QuibController))) << p->seen[0].type.name();
    EXPECT_FALSE(p->seen[0].registered);
    EXPECT_EQ(p->Owner(), c.get());
  }
  EXPECT_EQ(ZelDevice::FindExisting("hvCtl"), c.get());
  SetPoint(*c, 50.0);
  Regulator::RegulateAll();
  // One pass from rest at 50 kV: 0.72 kV, one ramp step, lands on Enable.
  EXPECT_NEAR(en.Value(), 0.72, 1e-9);
  EXPECT_EQ(tog.Value(), 1.0) << "the heartbeat flips";
}

TEST_F(QuibTest, ConnectionsNeedSignal3AndTheirUnit) {
  CtlPtr c = Make(0);
  // The frequency output was built in volts; claiming it switched it to milliamps through
  // UnitOut's parameter 7.
  EXPECT_EQ(frq.unit.load(), kUnitMilliamp) << "a volt output was switched to milliamps";
  EXPECT_EQ(c->GetConnection(QuibController::kConnFrqCmd, nullptr, nullptr), &frq);
  UnitOut voltOut{"hvVoltOut", 0.0, 10.0, kUnitVolt};
  UnitOut onOff{"hvOnOff", 0.0, 1.0, kUnitOnOff};
  UnitIn amps{"hvAmps", 0.0, 10.0, kUnitMilliamp};
  // Each case has a connection, a device, the device's signal (peer) and whether the connection is
  // accepted. Only signal 3 in the expected unit is taken: current error on signal 4 is refused
  // even from an on/off device.
  struct Case {
    int conn;
    ZelDevice* dev;
    int peer;
    bool ok;
  } const cases[] = {
      {Regulator::kConnOutput, &onOff, 3, false},       {Regulator::kConnActual, &amps, 3, false},
      {Regulator::kConnToggle, &voltOut, 3, false},     {QuibController::kConnEnable, &amps, 3, false},
      {QuibController::kConnCurrent, &amps, 3, false},  {QuibController::kConnCurError, &curErr, 4, false},
      {QuibController::kConnSlpLimit, &voltOut, 3, true}, {QuibController::kConnCurError, &onOff, 3, true},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.conn);
    // A refused connection must leave the earlier device in place, so the device present before
    // the attempt is kept for the comparison.
    ZelDevice* was = c->GetConnection(cs.conn, nullptr, nullptr);
    EXPECT_EQ(c->SetConnection(cs.conn, cs.dev, cs.peer), cs.ok);
    EXPECT_EQ(c->GetConnection(cs.conn, nullptr, nullptr), cs.ok ? cs.dev : was);
  }
  c.reset();   // before the devices made here go
}

TEST_F(QuibTest, LimitWritesKeepThe30And90ValuesOrdered) {
  CtlPtr c = Make(0);
  double lo = 0, hi = 0;
  // Parameters 15 and 16 are CurLimit30 and CurLimit90. Raising the 30-kV value to 800 leaves the
  // 90-kV value of 1000, because it is already above.
  ASSERT_TRUE(c->SetParam(15, 800.0));   // CurLimit30
  c->GetParam(16, &hi);
  EXPECT_EQ(hi, 1000.0) << "90-kV value already above";
  // A 90-kV value below the 30-kV value pulls the 30-kV value down to match: 300.
  ASSERT_TRUE(c->SetParam(16, 300.0));   // CurLimit90 below CurLimit30
  c->GetParam(15, &lo);
  EXPECT_EQ(lo, 300.0);
  EXPECT_FALSE(c->SetParam(16, 1000.5)) << "above the class maximum";
  // FrqCmd 11 is refused; 18 gives (18 - 12) x 20 / 13 on the frequency device.
  EXPECT_FALSE(c->SetParam(QuibController::kParFrqCmd, 11.0));
  ASSERT_TRUE(c->SetParam(QuibController::kParFrqCmd, 18.0));
  EXPECT_NEAR(frq.Value(), 6.0 * 20.0 / 13.0, 1e-9);
}

// ---------------------------------------------------------------- ramp

TEST_F(QuibTest, WorkingSetPointRampsToTheTargetAndDropsToZero) {
  CtlPtr c = Make(0);
  SetPoint(*c, 50.0);
  // Each of the first 69 steps adds 0.72 kV, so the last one ends at 49.68, still below 50.
  for (int k = 1; k <= 69; ++k) {
    c->MonitorState();
    ASSERT_NEAR(c->WorkingSetPoint(), 0.72 * k, 1e-9) << "step " << k;
    ASSERT_NEAR(en.Value(), 0.72 * k, 1e-9) << "Enable gets the working set point";
  }
  // Step 70 would pass 50 (50.4), so the working set point stops exactly at the target.
  c->MonitorState();
  EXPECT_EQ(c->WorkingSetPoint(), 50.0);
  c->MonitorState();
  EXPECT_EQ(c->WorkingSetPoint(), 50.0) << "holds at the target";

  SetPoint(*c, 20.0);
  c->MonitorState();
  EXPECT_NEAR(c->WorkingSetPoint(), 50.0 - 0.72, 1e-9) << "ramps down too";
  // Unlike a lower target, which ramps down by 0.72, a target of 0 drops the working set point and
  // the output to 0 within one step.
  SetPoint(*c, 0.0);
  c->MonitorState();
  EXPECT_EQ(c->WorkingSetPoint(), 0.0) << "target 0 switches off at once";
  EXPECT_EQ(out.Value(), 0.0);
}

TEST_F(QuibTest, PresentLimitsAreInterpolatedForTheTarget) {
  CtlPtr c = Make(0);
  // Signals 21 and 20 read the present CurLimit and CurBuffer for the target alone; no step has
  // run yet.
  SetPoint(*c, 60.0);
  EXPECT_NEAR(ReadSig(*c, 21), 700.0, 1e-9);
  EXPECT_NEAR(ReadSig(*c, 20), 600.0, 1e-9);
  SetPoint(*c, 20.0);
  EXPECT_NEAR(ReadSig(*c, 21), 400.0, 1e-9) << "not above 30 kV: the 30-kV value";
}

TEST_F(QuibTest, OverCurrentRampsDownAndSetsTheBufferFlag) {
  CtlPtr c = Make(0);
  SetPoint(*c, 50.0);
  Steps(*c, 70);
  // Seventy steps reach 50 kV, as in the ramp test.
  ASSERT_EQ(c->WorkingSetPoint(), 50.0);
  EXPECT_EQ(ReadSig(*c, 16), 0.0);
  cur.x = 6.0;   // 600 > CurBuffer 433.3 at 50 kV
  // Each over-current step ramps down by 0.72, so two steps give 48.56 and set signal 16, the
  // buffer flag.
  Steps(*c, 2);
  EXPECT_NEAR(c->WorkingSetPoint(), 50.0 - 2 * 0.72, 1e-9);
  EXPECT_EQ(ReadSig(*c, 16), 1.0);
  cur.x = 0.0;
  // From 48.56, two rising steps of 0.72 bring the set point back to 50, and three steps leave
  // room for that.
  Steps(*c, 3);
  EXPECT_EQ(c->WorkingSetPoint(), 50.0);
  EXPECT_EQ(ReadSig(*c, 16), 0.0) << "cleared once back at the target";
}

TEST_F(QuibTest, SlopeLimitIsBoostedAtTheTargetAndByTheBoostPoint) {
  // Class 0: slope full scale 2940, boost 2940 / 5 = 588; SlpLimit at
  // 50 kV 294 + 294 x 20 / 60 = 392, boosted 980. Boost 0 lasts 100 ms:
  // 100 / 16 + 1 = 7 steps; boost 1 200 ms: 13 steps; boost 2 200 ms timed
  // 96 ms ahead: 296 / 16 + 1 = 19 steps.
  CtlPtr c = Make(0);
  SetPoint(*c, 50.0);
  // All 69 ramp steps run with the boosted slope limit on signal 22.
  Steps(*c, 69);
  EXPECT_NEAR(ReadSig(*c, 22), 980.0, 1e-9) << "boosted while ramping";
  Steps(*c, 7);   // reaches the target, then six more
  EXPECT_NEAR(ReadSig(*c, 22), 980.0, 1e-9);
  c->MonitorState();
  // The seventh step after the ramp ends boost 0, so the limit is back to 392, and the slope-limit
  // device gets 392 x 20 / 2940.
  EXPECT_NEAR(ReadSig(*c, 22), 392.0, 1e-9);
  EXPECT_NEAR(slpLim.Value(), 392.0 * 20.0 / 2940.0, 1e-9);
  struct Case {
    double input;
    uint32_t ahead;
    int steps;
  } const cases[] = {{1.0, 0, 13}, {0.0, 96, 19}};
  // Each case runs exactly its boosted step count, then one more step, so the boost is shown to
  // last neither less nor longer.
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.input);
    ASSERT_TRUE(c->Write(QuibController::kSigBoostPoint, cs.input, Now() + cs.ahead));
    Steps(*c, cs.steps);
    EXPECT_NEAR(ReadSig(*c, 22), 980.0, 1e-9);
    c->MonitorState();
    EXPECT_NEAR(ReadSig(*c, 22), 392.0, 1e-9);
  }
}

TEST_F(QuibTest, SlopeMeasurementKeepsPeaksOutsideAndInsideBoosts) {
  // Current scale 1000 for class 0: device 1.0 is 100. Ten samples of 100,
  // then 200: (200 - 100) x 1000 / (10 x 16) = 625. Then 400 during a boost:
  // (400 - 100) x 1000 / 160 = 1875 counts only for "SlpPeakB".
  CtlPtr c = Make(0);
  ASSERT_TRUE(c->Write(13, 1.0, 0));
  cur.x = 1.0;
  Steps(*c, 10);
  cur.x = 2.0;
  // After ten samples of 100, a sample of 200 gives the 625 worked out above, both on signal 13
  // and on the unboosted peak, signal 5.
  c->MonitorState();
  EXPECT_NEAR(ReadSig(*c, 13), 625.0, 1e-9);
  EXPECT_NEAR(ReadSig(*c, 5), 625.0, 1e-9);
  // A boost point due now makes the next sample count as boosted: 1875 goes to signal 6 only.
  ASSERT_TRUE(c->Write(QuibController::kSigBoostPoint, 1.0, Now()));
  cur.x = 4.0;
  c->MonitorState();
  EXPECT_NEAR(ReadSig(*c, 6), 1875.0, 1e-9);
  EXPECT_NEAR(ReadSig(*c, 5), 625.0, 1e-9) << "a boost's slope is not the unboosted peak";
  // Writing 0 to signal 5 clears all three slope readings: 5, 6 and 13.
  ASSERT_TRUE(c->Write(5, 0.0, 0));
  for (int sig : {5, 6, 13}) EXPECT_EQ(ReadSig(*c, sig), 0.0) << sig;
}

// ---------------------------------------------------------------- alarm slots

TEST_F(QuibTest, EachSupervisedSignalTurnsOnItsSlot) {
  struct Case {
    const char* what;
    UnitIn* dev;
    double value;
    int slot;
    // The error inputs switch their slot on the first pass; the transformer current and voltage
    // checks need three failing passes in a row.
    int passes;   // supervision passes needed
  } const cases[] = {
      {"current error input", &curErr, 1.0, QuibController::kSlotCurrent, 1},
      {"slope error input", &slpErr, 1.0, QuibController::kSlotSlope, 1},
      {"transformer current above 9", &trf, 9.5, QuibController::kSlotTrafo, 3},
      {"voltage above the peak limit", &act, 9.0, QuibController::kSlotVoltage, 3},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.what);
    CtlPtr c = Make(0);
    // Reaching 50 kV and reading 50 kV (device 5) on three passes gives a healthy start, so any
    // slot that turns on is due to the case's own fault.
    SetPoint(*c, 50.0);
    Steps(*c, 70);
    act.x = 5.0;
    for (int i = 0; i < 3; ++i) c->CheckState(1);
    ASSERT_EQ(ReadSig(*c, QuibController::kSigErrorNo), 0.0) << "healthy";
    const double was = cs.dev->x;
    cs.dev->x = cs.value;
    for (int i = 1; i < cs.passes; ++i) {
      c->CheckState(1);
      EXPECT_FALSE(c->SlotOn(cs.slot)) << "only after consecutive failures";
    }
    c->CheckState(1);
    EXPECT_TRUE(c->SlotOn(cs.slot));
    // The error number is the slot index plus one.
    EXPECT_EQ(ReadSig(*c, QuibController::kSigErrorNo), cs.slot + 1.0);
    EXPECT_NE(c->Flags() & (1u << c->SlotFlag(cs.slot)), 0u) << "blocking flag set";
    // The devices belong to the fixture and are shared by all cases, so each case puts them back.
    cs.dev->x = was;
    act.x = 0.0;
  }
}

TEST_F(QuibTest, OutputStaysZeroWhileAnErrorStandsUntilCleared) {
  CtlPtr c = Make(0);
  SetPoint(*c, 50.0);
  Steps(*c, 10);
  ASSERT_GT(out.Value(), 0.0) << "the measured 0 kV leaves a demand";
  curErr.x = 1.0;
  // One supervision pass with the current error input on is enough to set error number 1 and zero
  // the output.
  c->CheckState(1);
  ASSERT_EQ(ReadSig(*c, QuibController::kSigErrorNo), 1.0);
  EXPECT_EQ(out.Value(), 0.0) << "switched off at once";
  EXPECT_FALSE(c->Write(QuibController::kSigErrorNo, 3.0, 0)) << "only 0 clears";
  // A set point that was already due comes in while the slot is on: the
  // ramp goes on, the demand stays 0.
  c->TrigNow(50.0);
  // After TrigNow the error number reads 0, yet the current slot is still on, so the passes below
  // still find the output at 0.
  ASSERT_EQ(ReadSig(*c, QuibController::kSigErrorNo), 0.0);
  for (int k = 0; k < 8; ++k) {
    c->MonitorState();
    c->CheckState(1);
    ASSERT_EQ(out.Value(), 0.0) << "step " << k << " after the error";
  }
  EXPECT_GT(en.Value(), 0.0) << "the ramp itself went on";
  curErr.x = 0.0;
  // Clearing the input and one supervision pass turn the slot and its flag bit off; the next
  // regulation step drives again.
  c->CheckState(1);
  EXPECT_FALSE(c->SlotOn(QuibController::kSlotCurrent));
  EXPECT_EQ(c->Flags() & (1u << c->SlotFlag(QuibController::kSlotCurrent)), 0u);
  c->MonitorState();
  EXPECT_GT(out.Value(), 0.0) << "demand back once cleared";
}

TEST_F(QuibTest, SlotFlagsAreNegotiatedNamedBitsApartFromOtherUsers) {
  CtlPtr c = Make(0, "hvA");
  // A named bit taken by another user of the word before the second
  // controller is built.
  std::vector<int> bits;
  // Every slot flag is a bit from 17 to 31 of the flags word, and no two slots share a bit.
  for (int s = 0; s < QuibController::kSlots; ++s) {
    const int b = c->SlotFlag(s);
    ASSERT_GE(b, 17) << s;
    ASSERT_LE(b, 31) << s;
    bits.push_back(b);
  }
  std::sort(bits.begin(), bits.end());
  EXPECT_EQ(std::adjacent_find(bits.begin(), bits.end()), bits.end()) << "slots share no bit";
  // Another user asking for bit 17 gets a nonzero bit that no slot holds.
  const int other = c->Negotiate(17, "OtherUser");
  ASSERT_NE(other, 0);
  EXPECT_EQ(std::find(bits.begin(), bits.end(), other), bits.end()) << "another user gets a free bit";
  // The signal numbered flag bit + 50 is named after the slot.
  EXPECT_STREQ(c->SignalName(c->SlotFlag(QuibController::kSlotVoltage) + 50), "HvVoltage");
  // Turning a slot on sets only its own bit, not the other user's.
  curErr.x = 1.0;
  SetPoint(*c, 50.0);
  c->CheckState(1);
  EXPECT_NE(c->Flags() & (1u << c->SlotFlag(QuibController::kSlotCurrent)), 0u);
  EXPECT_EQ(c->Flags() & (1u << other), 0u);
}

// ---------------------------------------------------------------- frequency file

TEST_F(QuibTest, FrequencyFileIsReadAtStartAndRewrittenByCalibration) {
  // The .cpa file is named after the controller and is read when the controller is built: FrqCmd
  // 20 puts (20 - 12) x 20 / 13 on the frequency device.
  zeltest::WriteFile("hvCtl.cpa", "frqcmd = 20.0\n");
  CtlPtr c = Make(0);
  double v = 0;
  ASSERT_TRUE(c->GetParam(QuibController::kParFrqCmd, &v));
  EXPECT_EQ(v, 20.0);
  EXPECT_NEAR(frq.Value(), 8.0 * 20.0 / 13.0, 1e-9);
  ASSERT_TRUE(c->SetParam(QuibController::kParFrqCmd, 18.0));
  // A successful calibration writes the present FrqCmd and leaves the calibration slot off. A
  // failed one writes -1 and turns the slot on.
  c->Calibrate(0.0, true);
  EXPECT_EQ(zeltest::ReadFile("hvCtl.cpa"), "frqcmd = 18.0\n");
  EXPECT_FALSE(c->SlotOn(QuibController::kSlotCalib));
  c->Calibrate(0.0, false);
  EXPECT_EQ(zeltest::ReadFile("hvCtl.cpa"), "frqcmd = -1.0\n");
  EXPECT_TRUE(c->SlotOn(QuibController::kSlotCalib));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // "calib" and "index" are left out of the listing; apart from them, only the .cpa file may
  // remain.
  std::erase_if(names, [](const std::string& n) { return n == "calib" || n == "index"; });
  EXPECT_EQ(names, std::vector<std::string>{"hvCtl.cpa"}) << "no temporary file left";
}

TEST_F(QuibTest, NamesLeavingTheWorkingDirectoryHaveNoFile) {
  // Names with a path separator, any "..", control characters or nothing at all give no path.
  for (const char* name : {"../hvEsc", "sub/hvEsc", "..", "a..b", "", "hv\nEsc", "hv\x1b[2J"}) {
    char buf[64];
    EXPECT_FALSE(QuibController::CpaPath(name, buf, sizeof buf)) << name;
  }
  char buf[64];
  ASSERT_TRUE(QuibController::CpaPath("hvOk", buf, sizeof buf));
  EXPECT_STREQ(buf, "hvOk.cpa");
  // A controller named "../hvEsc", built and calibrated inside a subdirectory, must not write
  // hvEsc.cpa into the parent.
  std::filesystem::create_directory("inner");
  ASSERT_EQ(chdir("inner"), 0);
  {
    CtlPtr c = Make(0, "../hvEsc");
    c->Calibrate(0.0, true);
  }
  ASSERT_EQ(chdir(".."), 0);
  EXPECT_FALSE(std::filesystem::exists("hvEsc.cpa")) << "nothing written above the working directory";
}

// ---------------------------------------------------------------- keyword

namespace {

// The configuration domain "QBT" with one controller type. Its destruction unregisters every
// controller the keyword made, so reset() stands in for a restart.
struct QuibTypes {
  CfgDomain domain{"QBT", 2, 0};
  CfgType<QuibCfgPart> ctl;
  QuibTypes() { domain.AddType(&ctl); }
  ~QuibTypes() {
    for (unsigned i = 0; QuibCfgPart* r = ctl.Instance(i); ++i) regtest::Unregister()(r->Controller());
  }
};

// Every connection option, naming the fixture's devices.
const char* const kEntry =
    "-use_output \"hvOut\" -use_input \"hvAct\" -use_enable \"hvEn\" -use_curlim \"hvCurLim\" "
    "-use_curint \"hvCurErr\" -use_slplim \"hvSlpLim\" -use_slpint \"hvSlpErr\" -use_frqcmd \"hvFrq\" "
    "-use_toggle \"hvTog\" -use_curact \"hvCur\" -use_curtrf \"hvTrf\"";

QuibController* madeByBoard = nullptr;
int boardType = -1;
// Notes the type it was asked for and hands back the prepared controller only for the name
// "hvBoard"; any other name gets null.
QuibCfgPart* BoardCreator(const dstr& name, int type) {
  boardType = type;
  return std::string(name.c_str()) == "hvBoard" && madeByBoard != nullptr ? &madeByBoard->CfgPart() : nullptr;
}

class QuibCfg : public QuibTest {
 protected:
  // The alternative creator and the keyword's controllers are removed before the base fixture
  // tears down.
  void TearDown() override {
    SetAlternativeQuibCreator(nullptr);
    types.reset();
    QuibTest::TearDown();
  }
  int Load(const std::string& body) { return cfgtest::LoadDomain("QBT", body); }
  std::string Dump() { return cfgtest::DumpDomain("QBT"); }
  std::vector<std::string> Messages() { return cfgtest::TakeMessages(rec); }
  std::vector<std::string> Wiring() {
    std::vector<std::string> w;
    for (unsigned i = 0; QuibCfgPart* p = types->ctl.Instance(i); ++i) {
      QuibController* r = p->Controller();
      std::string s = std::string(r->Name()) + ":" + QuonBase::TypeName(r->TypeIndex());
      // Lists each connection from 2 up to kConnSlpError in turn, with "-" for an empty one, so
      // the whole wiring is compared as one string.
      for (int c = 2; c <= QuibController::kConnSlpError; ++c) {
        ZelDevice* d = r->GetConnection(c, nullptr, nullptr);
        s += std::string(" ") + (d != nullptr ? d->Name() : "-");
      }
      w.push_back(s);
    }
    return w;
  }
  std::optional<QuibTypes> types{std::in_place};
  cfgtest::EventRecorder rec;
};

}  // namespace

TEST_F(QuibCfg, EntriesMakeWiredControllersAndTheDumpLoadsBack) {
  ASSERT_EQ(Load(std::string("QUIBCONTROLLER:\n-name \"hvK1\" -type \"tarnbell21\" ") + kEntry + "\n"), 1);
  EXPECT_TRUE(Messages().empty());
  const std::vector<std::string> wiring = {
      "hvK1:TarnBell21 hvOut hvAct hvTog hvEn hvCurLim hvSlpLim hvFrq hvCur hvTrf hvCurErr hvSlpErr"};
  EXPECT_EQ(Wiring(), wiring);
  const std::string dump = Dump();
  EXPECT_NE(dump.find("QUIBCONTROLLER:"), std::string::npos) << dump;
  // After the controllers go, scanning the dump must rebuild the same wiring and dump the same
  // text again.
  types.reset();
  ASSERT_EQ(ZelDevice::FindExisting("hvK1"), nullptr);
  types.emplace();
  EXPECT_EQ(cfgtest::ScanText(dump), 1) << dump;
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(Wiring(), wiring);
  EXPECT_EQ(Dump(), dump);
}

TEST_F(QuibCfg, BadEntriesAreRefusedWithTheirMessage) {
  struct Case {
    std::string entry;
    const char* message;
  } const cases[] = {
      {std::string("-name \"hvBad\" -type \"NoSuchGun\" ") + kEntry, "invalid type"},
      {std::string("-name \"hvAct\" -type \"Dravon\" ") + kEntry, "dupl name"},
      {"-name \"hvBad\" -type \"Dravon\" -use_output \"hvNowhere\" -use_input \"hvAct\"", "dev not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(Load("QUIBCONTROLLER:\n" + c.entry + "\n"), -1);
    const std::vector<std::string> m = Messages();
    EXPECT_NE(std::find(m.begin(), m.end(), c.message), m.end());
    EXPECT_EQ(types->ctl.InstanceCount(), 0u);
    EXPECT_EQ(ZelDevice::FindExisting("hvBad"), nullptr);
  }
}

TEST_F(QuibCfg, BoardCreatorBuildsTheEntryFromNameAndType) {
  CtlPtr board = Make(13, "hvBoard");
  madeByBoard = board.get();
  SetAlternativeQuibCreator(&BoardCreator);
  // The name is not "hvBoard", so the creator returns null; the entry names no devices, and the
  // load fails with "dev not found". boardType shows that WelmoHF was handed over as type 11.
  EXPECT_EQ(Load("QUIBCONTROLLER:\n-name \"hvBoard2\" -type \"WelmoHF\"\n"), -1);
  EXPECT_EQ(boardType, 11);
  const std::vector<std::string> m = Messages();
  EXPECT_NE(std::find(m.begin(), m.end(), "dev not found"), m.end());
  madeByBoard = nullptr;
}
