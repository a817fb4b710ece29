// Published signals and parameters of the regulators. Units and ranges that
// follow a connected device are checked with plant devices of known units
// and ranges: Actual in bar over 0..100 (its "Accu" in bar x s), Output in
// % over 0..10, monitor rate 16 ms.
#include <functional>
#include <memory>

#include "Zel4/Dev/Regulators/bellreg.h"
#include "Zel4/Dev/Regulators/ffwdreg.h"
#include "Zel4/Dev/Regulators/quibctl.h"
#include "tests/Zel4/Dev/Regulators/regulator_fixture.h"
#include "tests/Zel4/Dev/regulator_plant.h"
#include "tests/Zel4/DevTables/devtables_check.h"

using devtables::ExpectParams;
using devtables::ExpectRowRules;
using devtables::ExpectSignals;
using regtest::PlantIn;
using regtest::PlantOut;

namespace {

// Expected unit of a regulator's signal 5 "Accu" when its Actual device reports bar; it is the
// accumulated form of bar, which BarIn also reports for its own signal 5.
constexpr ZelUnit kBarSec = Accumulated(kUnitBar);

// A plant input whose signals 3 and 4 report the given unit and whose signal 5 reports the
// accumulated form of that unit; every other signal answers as PlantIn does. The default of bar
// fits the fixture's Actual device, and the quib tests reuse the class with volt and on/off.
class BarIn : public PlantIn {
 public:
  // lo and hi go to PlantIn unchanged. The fixture's 0 and 100 show up below as the 0..100 range
  // of MinVal, MaxVal and the brake limits.
  BarIn(const char* name, double lo, double hi, ZelUnit unit = kUnitBar) : PlantIn(name, lo, hi), unit(unit) {}
  // With unit kUnitVolt, for example, signals 3 and 4 answer volt, signal 5 answers
  // Accumulated(kUnitVolt), and signal 7 answers whatever PlantIn gives.
  int SignalUnit(int sig) const override {
    if (sig == 3 || sig == 4) return unit;
    if (sig == 5) return Accumulated(unit);
    return PlantIn::SignalUnit(sig);
  }
  // Fixed at construction, so a device never changes its reported unit during a test.
  const ZelUnit unit;
};

// A plant output whose signal 3 reports the given unit; all other signals answer as PlantOut does.
// On the fixture's out this unit (%) is the one the regulator's ZeroOutput and CompAbsLim take.
class UnitOut : public PlantOut {
 public:
  UnitOut(const char* name, double lo, double hi, ZelUnit unit) : PlantOut(name, lo, hi), unit(unit) {}
  int SignalUnit(int sig) const override { return sig == 3 ? unit : PlantOut::SignalUnit(sig); }
  const ZelUnit unit;
};

// The second template argument 16 matches the 16 ms monitor rate; each regulator's "Interval"
// default and minimum of 16 follow it. The members are built in declaration order, out, in, brake,
// and outlive every regulator a test makes in its body.
class RegTables : public regtest::ManualTimeTest<500000, 16> {
 protected:
  // Its upper bound 10 reappears as the maximum of ZeroOutput and CompAbsLim, and as CompAbsLim's
  // default.
  UnitOut out{"tabRegOut", 0.0, 10.0, kUnitPercent};
  // Units bar, Accu bar x s and range 0..100 are the values the regulators' SetPoint, Actual,
  // MinVal and MaxVal rows follow.
  BarIn in{"tabRegIn", 0.0, 100.0};
  // Only the "BellSpdReg with a brake" row case connects this device; every other regulator gets
  // nullptr in its place.
  UnitOut brake{"tabRegBrake", 0.0, 1.0, kUnitOnOff};
};

}  // namespace

// The regulator base: what every regulator publishes unless it says
// otherwise.
TEST_F(RegTables, Regulator) {
  // Built directly on the stack rather than through ZelDevice::Make.
  Regulator reg(dstr("tabReg"), out, in, nullptr, 10, 8);
  ExpectSignals(reg, {{2, "Connect", kUnitBoolean},
                      {3, "SetPoint", kUnitBar},
                      {4, "Mean", kUnitBar},
                      {5, "Accu", kBarSec},
                      {7, "Actual", kUnitBar},
                      {8, "RegGain", kUnitPercent},
                      {9, "CurveNo", kUnitInteger},
                      {10, "RegEnable", kUnitBoolean}});
  // MinVal defaults to 0 and MaxVal to 100, both ranging 0..100, taken from in. ZeroOutput ranges
  // from -1 up to out's 10. CurveSize has no definition on the base, so its row shows false and
  // zeros.
  ExpectParams(reg, {{1, "MinVal", kUnitBar, true, 0, 0, 100},
                     {2, "MaxVal", kUnitBar, true, 100, 0, 100},
                     {6, "ZeroOutput", kUnitPercent, true, 0, -1, 10},
                     {7, "Interval", kUnitMs, true, 16, 16, 10000},
                     {8, "CurveSize", kUnitInteger, false, 0, 0, 0}});
  // ZeroOutput -1 holds the output: a plain number then.
  ASSERT_TRUE(reg.SetParam(6, -1.0));
  // After the write, parameter 6 reports kUnitInteger instead of the kUnitPercent it reported
  // before.
  EXPECT_EQ(reg.ParamUnit(6), kUnitInteger);
}

// Without a range of its own the Actual device gives 0..100.
TEST_F(RegTables, RegulatorRangeWithoutActualRange) {
  // A BarIn that refuses every parameter read, so the regulator cannot learn the input's own range
  // of 5..50.
  class NoRange : public BarIn {
   public:
    using BarIn::BarIn;
    // Returning false for every parameter is what sends the regulator to its fallback range.
    bool GetParam(int, double*) const override { return false; }
  } bare{"tabRegBare", 5.0, 50.0, kUnitMlPerMin};
  Regulator reg(dstr("tabRegB"), out, bare, nullptr, 10, 8);
  // The unit still follows the input's signal 3 (ml/min), but the range is the fallback 0..100,
  // not the 5..50 handed to the constructor.
  ExpectParams(reg, {{1, "MinVal", kUnitMlPerMin, true, 0, 0, 100}, {2, "MaxVal", kUnitMlPerMin, true, 100, 0, 100}});
}

// Unlike the base, FeedFwdReg defines CurveSize (default 10, range 3..32) and adds the Comp and
// HoldOff rows.
TEST_F(RegTables, FeedFwdReg) {
  // Made through ZelDevice::Make and held with regtest::Unregister as deleter, so the regulator
  // goes before the fixture's plant devices.
  std::unique_ptr<FeedFwdReg, regtest::Unregister> reg(ZelDevice::Make<FeedFwdReg>(dstr("tabFfwd"), out, in, nullptr));
  ExpectSignals(*reg, {{2, "Connect", kUnitBoolean},
                       {3, "SetPoint", kUnitBar},
                       {7, "Actual", kUnitBar},
                       {8, "RegGain", kUnitPercent},
                       {9, "CurveNo", kUnitInteger},
                       {10, "RegEnable", kUnitBoolean},
                       {11, "CompCheck", kUnitBoolean},
                       {12, "CompError", kUnitOnOff},
                       {13, "CompTooHi", kUnitOnOff},
                       {14, "CompTooLo", kUnitOnOff}});
  // CompAbsLim's default and maximum of 10 equal out's upper bound; CompRelLim and CompWarnLim are
  // percentages from 1 to 100.
  ExpectParams(*reg, {{1, "MinVal", kUnitBar, true, 0, 0, 100},
                      {2, "MaxVal", kUnitBar, true, 100, 0, 100},
                      {7, "Interval", kUnitMs, true, 16, 16, 10000},
                      {8, "CurveSize", kUnitInteger, true, 10, 3, 32},
                      {9, "HoldOffUp", kUnitMs, true, 0, 0, 10000},
                      {10, "HoldOffDn", kUnitMs, true, 0, 0, 10000},
                      {11, "CompHoldUp", kUnitMs, true, 0, 0, 10000},
                      {12, "CompHoldDn", kUnitMs, true, 0, 0, 10000},
                      {13, "CompAbsLim", kUnitPercent, true, 10, 0, 10},
                      {14, "CompRelLim", kUnitPercent, true, 100, 1, 100},
                      {15, "CompWarnLim", kUnitPercent, true, 100, 1, 100},
                      {16, "CompCutReg", kUnitBoolean, true, 0, 0, 1},
                      {17, "CrvEnable", kUnitInteger, true, 1, 0, 2},
                      {18, "CrvFilter", kUnitInteger, true, 3, 1, 9}});
}

TEST_F(RegTables, BellSpdReg) {
  // The final nullptr sits where the brake-row case passes &brake, so this regulator has no brake
  // device.
  std::unique_ptr<BellSpdReg, regtest::Unregister> reg(ZelDevice::Make<BellSpdReg>(dstr("tabBell"), out, in, nullptr, nullptr));
  ExpectSignals(*reg, {{2, "Connect", kUnitBoolean},
                       {3, "SetPoint", kUnitBar},
                       {7, "Actual", kUnitBar},
                       {9, "CurveNo", kUnitInteger},
                       {10, "RegEnable", kUnitBoolean}});
  // PntCrvLevel is unbounded both ways. The three brake limits take in's unit bar and its upper
  // bound 100.
  ExpectParams(*reg, {{8, "CurveSize", kUnitInteger, true, 10, 2, 32},
                      {9, "PntCrvLevel", kUnitRealNumber, true, 400, -1e100, 1e100},
                      {10, "BrakeOnLim", kUnitBar, true, 100, 0, 100},
                      {11, "BrakeOffLim", kUnitBar, true, 0, 0, 100},
                      {12, "BrakePosLim", kUnitBar, true, 2, 0, 100}});
  // The brake limits follow "MaxVal".
  ASSERT_TRUE(ZelDevice::SetParam(reg.get(), 2, 40.0));
  // Setting MaxVal to 40 moves BrakeOnLim's default and maximum together from 100 to 40, while its
  // minimum stays 0.
  ExpectParams(*reg, {{10, "BrakeOnLim", kUnitBar, true, 40, 0, 40}});
}

// The rules of the rows (devtables_check.h) on one regulator of each class,
// each made fresh on the fixture's plant devices. The bell's curves hold at
// least 3 points: its "CurveSize" 2 is taken as 3 (stepped).
TEST_F(RegTables, RowsKeepTheirRules) {
  using Made = std::unique_ptr<ZelDevice, regtest::Unregister>;
  // One row per regulator class: cls labels the trace, make builds a fresh device on the fixture's
  // plants, and stepped is the parameter number handed to ExpectRowRules.
  const struct {
    const char* cls;
    // The lambdas capture the fixture by reference to reach out, in and brake; std::function lets
    // them share one array type.
    std::function<Made()> make;
    // Regulator::kParCurveSize for the two bell cases, whose CurveSize 2 is taken as 3; 0 for the
    // others.
    int stepped;
  } cases[] = {
      {"Regulator", [&] { return Made(ZelDevice::Make<Regulator>(dstr("rowReg"), out, in, nullptr, 10, 8)); },
       0},
      {"BellSpdReg", [&] { return Made(ZelDevice::Make<BellSpdReg>(dstr("rowBell"), out, in, nullptr, nullptr)); },
       Regulator::kParCurveSize},
      {"BellSpdReg with a brake", [&] { return Made(ZelDevice::Make<BellSpdReg>(dstr("rowBellBr"), out, in, nullptr, &brake)); },
       Regulator::kParCurveSize},
      {"FeedFwdReg", [&] { return Made(ZelDevice::Make<FeedFwdReg>(dstr("rowFfwd"), out, in, nullptr)); }, 0},
  };
  // Cases run in array order; each regulator is destroyed at the end of its own iteration, before
  // the next one is made.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cls);
    // The label from SCOPED_TRACE above marks any failure raised while this device is built or
    // checked.
    Made reg = c.make();
    // The braces make a one-element list holding c.stepped.
    ExpectRowRules(*reg, {c.stepped});
  }
}

namespace {

// Adds eleven high-voltage plant devices on top of the RegTables ones; Make hands them to
// QuibController in one fixed order.
class QuibTables : public RegTables {
 protected:
  using CtlPtr = std::unique_ptr<QuibController, regtest::Unregister>;
  // type selects the controller's class tables, e.g. 0 for class 0 and 7 for class 3. The result
  // is held with regtest::Unregister as deleter.
  CtlPtr Make(int type, const char* name) {
    return CtlPtr(ZelDevice::Make<QuibController>(dstr(name), type, hvOut, hvAct, hvTog, hvEn, hvCurLim, hvSlpLim, hvFrq,
                                     hvCur, hvTrf, hvCurErr, hvSlpErr));
  }
  // The controller tables below are in kilovolt, microamp, ampere and kilohertz; none of them is
  // one of the units these plants report.
  UnitOut hvOut{"tabHvOut", 0.0, 10.0, kUnitMilliamp};
  BarIn hvAct{"tabHvAct", 0.0, 10.0, kUnitVolt};
  UnitOut hvTog{"tabHvTog", 0.0, 1.0, kUnitOnOff};
  UnitOut hvEn{"tabHvEn", 0.0, 100.0, kUnitOnOff};
  UnitOut hvCurLim{"tabHvCurLim", 0.0, 20.0, kUnitMilliamp};
  UnitOut hvSlpLim{"tabHvSlpLim", 0.0, 20.0, kUnitMilliamp};
  UnitOut hvFrq{"tabHvFrq", 0.0, 20.0, kUnitMilliamp};
  BarIn hvCur{"tabHvCur", 0.0, 10.0, kUnitVolt};
  BarIn hvTrf{"tabHvTrf", 0.0, 10.0, kUnitVolt};
  BarIn hvCurErr{"tabHvCurErr", 0.0, 1.0, kUnitOnOff};
  BarIn hvSlpErr{"tabHvSlpErr", 0.0, 1.0, kUnitOnOff};
};

}  // namespace

// Type 0 is of class 0; its limits, boosts and ramp come from the class
// tables: OverVolt 3/6 (max 10), UnderVolt 10/20 (100), CurBuffer 300/900
// (1100), CurLimit 400/1000 (1000), SlpLimit 294/588 (2940), TrafoCurr 9/9
// (10); RampLimit 2 s, TauPeriod 3 s.
TEST_F(QuibTables, QuibController) {
  // Type 0 is of class 0, so the limits below come from the class 0 tables.
  CtlPtr c = Make(0, "tabHv");
  ExpectSignals(*c, {{2, "Connect", kUnitBoolean},
                     {3, "SetPoint", kUnitKilovolt},
                     {4, "Mean", kUnitKilovolt},
                     {5, "SlpPeak", kUnitMicroampPerSec},
                     {6, "SlpPeakB", kUnitMicroampPerSec},
                     {7, "Actual", kUnitKilovolt},
                     {8, "RegGain", kUnitPercent},
                     {9, "CurveNo", kUnitInteger},
                     {10, "RegEnable", kUnitBoolean},
                     {11, "Output", kUnitPercent},
                     {12, "Current", kUnitMicroamp},
                     {13, "Slope", kUnitMicroampPerSec},
                     {14, "TrafoCur", kUnitAmpere},
                     {15, "WatchDog", kUnitOnOff},
                     {16, "CurBuff", kUnitBoolean},
                     {17, "ErrorNo", kUnitInteger},
                     {18, "OverVoltLim", kUnitKilovolt},
                     {19, "UnderVoltLimit", kUnitKilovolt},
                     {20, "CurBuffLim", kUnitMicroamp},
                     {21, "CurLimit", kUnitMicroamp},
                     {22, "SlopeLimit", kUnitMicroampPerSec},
                     {23, "TrafoLimit", kUnitAmpere}});
  // The published list names 24 "Deviation" and 25 "CalibErr"; the
  // controller has never named them (nothing reads or writes them), and a
  // peer finds them as it always has: unnamed, without a unit.
  EXPECT_STREQ(c->SignalName(24), "- undef -");
  // Signal 25 answers the same as signal 24: no name and no unit.
  EXPECT_STREQ(c->SignalName(25), "- undef -");
  EXPECT_EQ(c->SignalUnit(24), kNoUnit);
  EXPECT_EQ(c->SignalUnit(25), kNoUnit);

  // Unit of parameters 23, 25 and 27 to 29, whose values are seconds: RampLimit 2 and TauPeriod 3.
  const ZelUnit sec = Accumulated(kUnitOnOff);
  // MinVal is pinned at 0 (range 0..0); MaxVal defaults to and tops out at 90 kV for class 0, with
  // a floor of 10.
  ExpectParams(*c, {{1, "MinVal", kUnitKilovolt, true, 0, 0, 0},
                    {2, "MaxVal", kUnitKilovolt, true, 90, 10, 90},
                    {7, "Interval", kUnitMs, true, 16, 16, 10000},
                    {9, "OverVolt30", kUnitKilovolt, true, 3, 0, 10},
                    {10, "OverVolt90", kUnitKilovolt, true, 6, 0, 10},
                    {11, "UnderVolt30", kUnitKilovolt, true, 10, 0, 100},
                    {12, "UnderVolt90", kUnitKilovolt, true, 20, 0, 100},
                    {13, "CurBuffer30", kUnitMicroamp, true, 300, 0, 1100},
                    {14, "CurBuffer90", kUnitMicroamp, true, 900, 0, 1100},
                    {15, "CurLimit30", kUnitMicroamp, true, 400, 0, 1000},
                    {16, "CurLimit90", kUnitMicroamp, true, 1000, 0, 1000},
                    {17, "SlpLimit30", kUnitMicroampPerSec, true, 294, 0, 2940},
                    {18, "SlpLimit90", kUnitMicroampPerSec, true, 588, 0, 2940},
                    {19, "TrafoCurr30", kUnitAmpere, true, 9, 0, 10},
                    {20, "TrafoCurr90", kUnitAmpere, true, 9, 0, 10},
                    {21, "FrqCmd", kUnitKilohertz, true, 15, 12, 25},
                    {22, "SlpBoost", kUnitMicroampPerSec, true, 588, 0, 2940},
                    {23, "SlpBoostTm", sec, true, 0.1, 0, 1},
                    {24, "SlpBPntUp", kUnitMicroampPerSec, true, 588, 0, 2940},
                    {25, "SlpBPntUpTm", sec, true, 0.2, 0, 3},
                    {26, "SlpBPntDn", kUnitMicroampPerSec, true, 588, 0, 2940},
                    {27, "SlpBPntDnTm", sec, true, 0.2, 0, 3},
                    {28, "RampLimit", sec, true, 2, 0.1, 10},
                    {29, "TauPeriod", sec, true, 3, 0.1, 10}});
  // "ZeroOutput" is not available: no name at all, and no definition.
  EXPECT_EQ(c->ParamName(6), nullptr);
  // With all three out-pointers null, DefParam still returns false for parameter 6.
  EXPECT_FALSE(c->DefParam(6, nullptr, nullptr, nullptr));
}

// Class 3 (type 7) tops out at 60 kV; its SlpLimit maximum is 235.
TEST_F(QuibTables, QuibControllerOfClassThree) {
  // Type 7 selects class 3: MaxVal becomes 60 (range 10..60), and the SlpLimit and SlpBoost rows
  // cap at 235 with defaults 58 and 47.
  CtlPtr c = Make(7, "tabHv3");
  ExpectParams(*c, {{2, "MaxVal", kUnitKilovolt, true, 60, 10, 60},
                    {17, "SlpLimit30", kUnitMicroampPerSec, true, 58, 0, 235},
                    {22, "SlpBoost", kUnitMicroampPerSec, true, 47, 0, 235}});
}

// The rules of the rows on controllers of class 0 and class 3.
TEST_F(QuibTables, RowsKeepTheirRules) {
  // One type per class, 0 for class 0 and 7 for class 3. Each controller is destroyed before the
  // next one is made, so both can reuse the name "rowHv".
  for (int type : {0, 7}) {
    SCOPED_TRACE(type);
    CtlPtr c = Make(type, "rowHv");
    ExpectRowRules(*c);
  }
}
