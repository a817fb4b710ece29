// Published signals and parameters of the digital and analog channels, the
// servo drive and the selector filter.
#include <memory>

#include "Zel4/Dev/selectorfilter.h"
#include "Zel4/Dev/zelanalog.h"
#include "Zel4/Dev/zeldigital.h"
#include "Zel4/Dev/zelservo.h"
#include "lib/util/sup/port.h"
#include "tests/Zel4/DevTables/devtables_check.h"

using devtables::Owned;
using devtables::ExpectParams;
using devtables::ExpectSignals;

namespace {

// A port whose bits all read 0.
class ZeroPort : public Port {
 public:
  // Every read gives 0 and every write is dropped, so channels built on it see a quiet port.
  WORD GetBit(WORD) const override { return 0; }
  WORD GetAt(WORD, WORD) const override { return 0; }
  void SetBit(WORD, bool) override {}
  void SetAt(WORD, WORD, WORD) override {}
};

class TabAnin : public ZelAnin {
 public:
  // The base constructor's arguments are used as given; the destructor retires the channel.
  explicit TabAnin(const char* name) : ZelAnin(dstr(name), 6, 3) {}
  ~TabAnin() override { Retire(); }
};

class TabAnout : public ZelAnout {
 public:
  explicit TabAnout(const char* name) : ZelAnout(dstr(name)) {}
  ~TabAnout() override {
    Retire();
  }
  // Ignores triggers.
  void TrigNow(double) override {}
};

// A drive with a maximum torque of 3 Nm that takes every servo type.
class TabServo : public ZelServo {
 public:
  explicit TabServo(const char* name) : ZelServo(dstr(name), false, 9, 12) {}
  // Stops the servo on destruction; the drive methods below keep no state and report fixed values.
  ~TabServo() override { StopServo(); }
  void SetDirection(bool) override {}
  bool GetDirection() const override { return false; }
  void SetMotorOn(bool) override {}
  bool GetMotorOn() const override { return false; }
  void SetVelocity(double) override {}
  double GetVelocity() const override { return 0.0; }
  void SetPosition(double) override {}
  double GetPosition() const override { return 0.0; }
  void SetTorque(trq_set, double) override {}
  // Only the maximum torque is nonzero; the torque limit ranges below are built on this 3 Nm:
  // TrqStartLim goes up to 3 and TrqRunLim up to 1.5.
  double GetTorque(trq_get which) const override { return which == TrqGetMax ? 3.0 : 0.0; }
  // Accepts every type, so the test can switch to ServoPosition and ServoTorque.
  bool SetServoType(ZelServoType) override { return true; }
};

}  // namespace

// "MinVal" and "MaxVal" of the inputs are the base's: the unit of signal 3
// and no definition.
TEST(CoreTables, DigitalInputs) {
  // One zero port serves both the bit input and the port input.
  ZeroPort port;
  Owned<ZelDigin> bitDev(ZelDevice::Make<ZelDigin>(dstr("tabDigin"), port, 1));
  const ZelDigin& bit = *bitDev;
  // A single bit reports Mean in percent and accumulates its on/off unit, whereas the port input
  // below reports the integer unit for Value, Mean and Accu alike.
  ExpectSignals(bit, {{3, "Value", kUnitOnOff}, {4, "Mean", kUnitPercent}, {5, "Accu", Accumulated(kUnitOnOff)}});
  ExpectParams(bit, {{1, "MinVal", kUnitOnOff, false, 0, 0, 0}, {2, "MaxVal", kUnitOnOff, false, 0, 0, 0}});

  Owned<ZelInPort> fieldDev(ZelDevice::Make<ZelInPort>(dstr("tabInPort"), port, 0, 4));
  const ZelInPort& field = *fieldDev;
  ExpectSignals(field, {{3, "Value", kUnitInteger}, {4, "Mean", kUnitInteger}, {5, "Accu", kUnitInteger}});
  ExpectParams(field, {{1, "MinVal", kUnitInteger, false, 0, 0, 0}, {2, "MaxVal", kUnitInteger, false, 0, 0, 0}});
}

TEST(CoreTables, DigitalOutputs) {
  ZeroPort port;
  Owned<ZelDigout> bitDev(ZelDevice::Make<ZelDigout>(dstr("tabDigout"), port, 1));
  const ZelDigout& bit = *bitDev;
  ExpectSignals(bit,
                {{3, "SetPoint", kUnitOnOff}, {4, "Mean", kUnitPercent}, {5, "Accu", Accumulated(kUnitOnOff)}});

  Owned<ZelOutPort> narrowDev(ZelDevice::Make<ZelOutPort>(dstr("tabOutPort4"), port, 0, 4));
  const ZelOutPort& narrow = *narrowDev;
  ExpectSignals(narrow, {{3, "SetPoint", kUnitInteger},
                         {4, "Mean", kUnitInteger},
                         {5, "Accu", kUnitInteger},
                         {8, "Cascade", kUnitInteger}});
  // On this narrow port InterLock defaults to 0 within 0..2, and SafetyZone is a time of up to 200
  // ms.
  ExpectParams(narrow, {{7, "InterLock", kUnitInteger, true, 0, 0, 2}, {8, "SafetyZone", kUnitMs, true, 0, 0, 200}});
  // MaxVal is checked by name and unit only, since it is not in the ExpectParams list above.
  EXPECT_STREQ(narrow.ParamName(2), "MaxVal");
  EXPECT_EQ(narrow.ParamUnit(2), kUnitInteger);

  // Wider than 16 bits: one-of-N from the start.
  Owned<ZelOutPort> wideDev(ZelDevice::Make<ZelOutPort>(dstr("tabOutPort20"), port, 0, 20));
  const ZelOutPort& wide = *wideDev;
  // Only the default moves, from 0 to 1; the range stays 0..2.
  ExpectParams(wide, {{7, "InterLock", kUnitInteger, true, 1, 0, 2}});
}

// L, the range limit, is 10 in the voltage range and 20 in the current range.
TEST(CoreTables, AnalogChannelsFollowTheirRange) {
  TabAnin in("tabAnin");
  ExpectSignals(in, {{3, "Value", kUnitVolt},
                     {4, "Mean", kUnitVolt},
                     {5, "Accu", Accumulated(kUnitVolt)},
                     {6, "RawVal", kUnitVolt}});
  ExpectParams(in, {{1, "MinVal", kUnitVolt, false, 0, 0, 0},
                    {2, "MaxVal", kUnitVolt, false, 0, 0, 0},
                    {3, "Current", kUnitBoolean, true, 0, 0, 1}});
  // In current mode every value signal changes from volts to milliamps, and Accu follows as
  // accumulated milliamps.
  ASSERT_TRUE(in.SetParam(ZelAnin::kParCurrent, 1.0));
  ExpectSignals(in, {{3, "Value", kUnitMilliamp},
                     {4, "Mean", kUnitMilliamp},
                     {5, "Accu", Accumulated(kUnitMilliamp)},
                     {6, "RawVal", kUnitMilliamp}});
  // The input's MaxVal still has no definition; only its unit follows the mode.
  ExpectParams(in, {{2, "MaxVal", kUnitMilliamp, false, 0, 0, 0}});

  TabAnout out("tabAnout");
  ExpectSignals(out, {{3, "SetPoint", kUnitVolt}, {4, "Mean", kUnitVolt}, {5, "Accu", Accumulated(kUnitVolt)}});
  ExpectParams(out, {{1, "MinVal", kUnitVolt, true, 0, 0, 10},
                     {2, "MaxVal", kUnitVolt, true, 10, 0, 10},
                     {7, "Current", kUnitBoolean, true, 0, 0, 1}});
  // On the output, current mode changes the range as well: 0..10 V becomes 0..20 mA, and MaxVal's
  // default moves to 20.
  ASSERT_TRUE(out.SetParam(ZelAnout::kParCurrent, 1.0));
  ExpectSignals(out, {{3, "SetPoint", kUnitMilliamp},
                      {4, "Mean", kUnitMilliamp},
                      {5, "Accu", Accumulated(kUnitMilliamp)}});
  ExpectParams(out, {{1, "MinVal", kUnitMilliamp, true, 0, 0, 20}, {2, "MaxVal", kUnitMilliamp, true, 20, 0, 20}});
}

// Signals 3, 5, 7 and 8 follow the servo type; the torque limits range over
// each other and the drive's maximum (3 Nm here).
TEST(CoreTables, ServoFollowsItsType) {
  TabServo servo("tabServo");
  ExpectSignals(servo, {{1, "Enable", kUnitBoolean},
                        {2, "Connect", kUnitBoolean},
                        {3, "SetPoint", kUnitRpm},
                        {5, "Accu", Accumulated(kUnitRpm)},
                        {7, "Actual", kUnitRpm},
                        {8, "Torque", kUnitNewtonMetre},
                        {9, "MotorOn", kUnitBoolean}});
  // In the default speed type MinVal and MaxVal default to -2000 and 2000 rpm over an unbounded
  // range; IdleTmOut may go down to -1.
  ExpectParams(servo, {{1, "MinVal", kUnitRpm, true, -2000, -1e100, 1e100},
                       {2, "MaxVal", kUnitRpm, true, 2000, -1e100, 1e100},
                       {7, "ClockWise", kUnitBoolean, true, 0, 0, 1},
                       {8, "IdleTmOut", Accumulated(kUnitOnOff), true, 20, -1, 3600},
                       {9, "ServoType", kUnitInteger, true, 0, 0, 2},
                       {10, "TrqRunLim", kUnitNewtonMetre, true, 0.5, 0, 1.5},
                       {11, "TrqStartLim", kUnitNewtonMetre, true, 1.5, 0.5, 3},
                       {12, "TrqTimeLim", kUnitMs, true, 100, 0, 1000}});
  // TabServo is recognised as a servo.
  EXPECT_TRUE(ZelServo::IsServo(&servo, false));

  // Position type: SetPoint and Actual become accumulated rpm, signal 5 becomes Velocity in plain
  // rpm, and MinVal keeps its numbers in the new unit.
  ASSERT_TRUE(servo.SetParam(9, ServoPosition));
  ExpectSignals(servo, {{3, "SetPoint", Accumulated(kUnitRpm)},
                        {5, "Velocity", kUnitRpm},
                        {7, "Actual", Accumulated(kUnitRpm)},
                        {8, "Torque", kUnitNewtonMetre}});
  ExpectParams(servo, {{1, "MinVal", Accumulated(kUnitRpm), true, -2000, -1e100, 1e100}});

  // Torque type: SetPoint and Actual move to Nm, signal 5 is Accu again, and signal 8 changes from
  // Torque to Velocity.
  ASSERT_TRUE(servo.SetParam(9, ServoTorque));
  ExpectSignals(servo, {{3, "SetPoint", kUnitNewtonMetre},
                        {5, "Accu", Accumulated(kUnitRpm)},
                        {7, "Actual", kUnitNewtonMetre},
                        {8, "Velocity", kUnitRpm}});
}

TEST(CoreTables, SelectorFilter) {
  // The name is passed as a plain string here, not through dstr.
  Owned<SelectorFilter> selDev(ZelDevice::Make<SelectorFilter>("tabSelFilter"));
  const SelectorFilter& sel = *selDev;
  // FilterNo is the only signal whose name and unit this test checks.
  ExpectSignals(sel, {{4, "FilterNo", kUnitInteger}});
}
