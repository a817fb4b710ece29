// Published signals and parameters of the interpolation axis and the
// manipulator.
#include "Zel4/Dev/Motion/ipolaxis.h"
#include "tests/Zel4/DevTables/devtables_check.h"
#include "tests/Zel4/DevTables/listed.h"

using devtables::ExpectParams;
using devtables::ExpectSignals;
using devtables::Listed;

namespace {

constexpr ZelUnit kMm = Accumulated(kUnitMmPerSec);
constexpr ZelUnit kDegree = Accumulated(kUnitDegreePerSec);

// A device that is no servo: the axis over it stays in servo mode without
// an output, and a manipulator over two of them has dummy joints.
class Plain : public ZelDevice {
 public:
  explicit Plain(const char* name) : ZelDevice(name, false, 3, 0) { Publish(); }
  ~Plain() override {
    Withdraw();
    Retire();
  }
};

}  // namespace

// Positions in mm and speeds in mm/s; a rotary axis turns both into
// degrees.
TEST(MotionTables, IpolAxisServoMode) {
  Plain plain("tabAxisOut");
  Listed<IpolAxis> dev{dstr("tabAxis"), &plain, kSigValue};
  ASSERT_EQ(dev.AxisMode(), IpolAxis::ServoMode);
  ExpectSignals(dev, {{1, "Enable", kUnitBoolean},
                      {2, "Connect", kUnitBoolean},
                      {3, "SetPos", kMm},
                      {7, "ActPos", kMm},
                      {8, "Move", kUnitBoolean},
                      {9, "InPos", kUnitBoolean},
                      {10, "Speed", kUnitPercent},
                      {11, "Paths", kUnitInteger},
                      {12, "PosDev", kMm},
                      {13, "RefPos", kMm},
                      {14, "RefVel", kUnitMmPerSec},
                      {15, "ActVel", kUnitMmPerSec}});
  ExpectParams(dev, {{1, "MinVal", kMm, true, -1e100, -1e100, 1e100},
                     {2, "MaxVal", kMm, true, 1e100, -1e100, 1e100},
                     {7, "VelMax", kUnitMmPerSec, true, 100, 0, 10000},
                     {8, "AccMax", kUnitRealNumber, true, 100, 1, 10000},
                     {9, "Rotary", kUnitBoolean, true, 0, 0, 1},
                     {10, "GearFac", kUnitRealNumber, true, 1, 0, 1e100}});
  ASSERT_TRUE(dev.SetParam(9, 1.0));
  ExpectSignals(dev, {{3, "SetPos", kDegree}, {13, "RefPos", kDegree}, {15, "ActVel", kUnitDegreePerSec}});
  ExpectParams(dev, {{1, "MinVal", kDegree, true, -1e100, -1e100, 1e100},
                     {7, "VelMax", kUnitDegreePerSec, true, 100, 0, 10000}});
}

// The Cartesian axis of a manipulator swaps signals 3 and 8, has one signal
// per Cartesian axis from 16 on, and no "Rotary" or "GearFac"; the
// manipulator names its joints from signal 4 on.
TEST(MotionTables, ManipulatorMode) {
  Plain j1("tabManJ1"), j2("tabManJ2");
  Listed<GlonIpol> manip{dstr("tabMan"), &j1, &j2};
  IpolAxis* cart = manip.Cartesian();
  ASSERT_NE(cart, nullptr);
  ASSERT_EQ(cart->AxisMode(), IpolAxis::ManipMode);
  ExpectSignals(*cart, {{3, "Move", kUnitBoolean},
                        {8, "SetPos", kMm},
                        {13, "RefPos", kMm},
                        {16, "AxisX", kMm},
                        {17, "AxisY", kMm}});
  ExpectParams(*cart, {{1, "MinVal", kMm, true, -1e100, -1e100, 1e100},
                       {9, "Rotary", kUnitBoolean, false, 0, 0, 0},
                       {10, "GearFac", kUnitRealNumber, false, 0, 0, 0}});
  ExpectSignals(manip, {{2, "Connect", kUnitBoolean}, {4, "Axis1", kNoUnit}, {5, "Axis2", kNoUnit}});
}

// The rules of the rows on each kind of axis and on the manipulator.
TEST(MotionTables, EveryAxisKeepsTheRulesOfItsRows) {
  Plain servoOut("rowsAxisOut");
  Listed<IpolAxis> servoAxis{dstr("rowsAxis"), &servoOut, kSigValue};
  devtables::ExpectRowRules(servoAxis);

  Plain j1("rowsManJ1"), j2("rowsManJ2");
  Listed<GlonIpol> manip{dstr("rowsMan"), &j1, &j2};
  devtables::ExpectRowRules(manip);
  IpolAxis* cart = manip.Cartesian();
  ASSERT_NE(cart, nullptr);
  devtables::ExpectRowRules(*cart);
  ASSERT_NE(cart->Child(0), nullptr);
  devtables::ExpectRowRules(*cart->Child(0));
}
