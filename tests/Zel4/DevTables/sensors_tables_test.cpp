// Published signals and parameters of the sensors. The input reports bar
// for its signals 3, 4, 6 (its "Accu" in bar x s) and its range as 0 (def)
// and 10 (def) within -100..100; without a curve the sensor shows it as it
// is.
#include <cmath>
#include <memory>

#include "Zel4/Dev/Sensors/sensor.h"
#include "Zel4/Dev/zelinput.h"
#include "tests/Zel4/Dev/regulator_plant.h"
#include "tests/Zel4/DevTables/devtables_check.h"

using devtables::ExpectParams;
using devtables::ExpectSignals;

namespace {

class Src : public ZelInputDevice {
 public:
  Src(const char* name, ZelUnit unit) : ZelInputDevice(name, false, 7, 2), unit(unit) { Publish(); }
  ~Src() override {
    Retire();
  }
  int SignalUnit(int sig) const override {
    if (sig == 3 || sig == 4 || sig == 6) return unit;
    if (sig == 5) return Accumulated(unit);
    return ZelInputDevice::SignalUnit(sig);
  }
  bool DefParam(int par, double* def, double* min, double* max) const override {
    if (par != 1 && par != 2) return false;
    return PutParamDef(def, min, max, par == 1 ? 0.0 : 10.0, -100.0, 100.0);
  }
  const ZelUnit unit;
};

template <class T>
using Ptr = std::unique_ptr<T, regtest::Unregister>;

}  // namespace

TEST(SensorsTables, Sensor) {
  Src in("tabSenIn", kUnitBar);
  Ptr<Sensor> s(ZelDevice::Make<Sensor>(dstr("tabSen"), in, 3, kUnitBar, nullptr, Sensor::kSignalLast, Sensor::kParamLast));
  ExpectSignals(*s, {{3, "Value", kUnitBar}, {4, "Mean", kUnitBar}, {5, "Accu", Accumulated(kUnitBar)}, {6, "RawVal", kUnitBar}});
  ExpectParams(*s, {{1, "MinVal", kUnitBar, true, 0, -100, 100}, {2, "MaxVal", kUnitBar, true, 10, -100, 100}});
}

// A unit that is not configured (0) is the input signal's; a unit above
// 100 has no accumulated form.
TEST(SensorsTables, SensorUnitFromTheInput) {
  Src in("tabSenIn2", kUnitInteger);
  Ptr<Sensor> s(ZelDevice::Make<Sensor>(dstr("tabSen2"), in, 3, 0, nullptr, Sensor::kSignalLast, Sensor::kParamLast));
  ExpectSignals(*s, {{3, "Value", kUnitInteger}, {5, "Accu", kUnitInteger}});
}

// Unit Nl/min. Without sensors both pressures count as 1 bar: the largest
// flow is (scale 1/256) x sqrt(p2 x dp / (1 - beta4 x p2 / p1)) with p1 = 2,
// p2 = 1, dp = 1 and beta4 = 1/65536.
TEST(SensorsTables, VenturiSensor) {
  ZelInputDevice::SetMonitorRate(16);
  Ptr<VenturiSensor> v(ZelDevice::Make<VenturiSensor>(dstr("tabVen")));
  ExpectSignals(*v, {{3, "Value", kUnitNlPerMin},
                     {4, "Mean", kUnitNlPerMin},
                     {5, "Accu", Accumulated(kUnitNlPerMin)},
                     {6, "RawVal", kUnitNlPerMin}});
  const double maxFlow = 1.0 / 256.0 * std::sqrt(1.0 / (1.0 - 1.0 / 65536.0 / 2.0));
  const ZelUnit mm = 113;  // "mm"
  ExpectParams(*v, {{1, "MinVal", kUnitNlPerMin, true, 0, 0, 0},
                    {2, "MaxVal", kUnitNlPerMin, true, maxFlow, maxFlow, maxFlow},
                    {3, "OrifDiam", mm, true, 1, 1, 16},
                    {4, "TubeDiam", mm, true, 2, 2, 40},
                    {5, "ScaleFac", kUnitRealNumber, true, 1, 1, 4000},
                    {6, "PsOutSide", kUnitBoolean, true, 0, 0, 1}});
  // The orifice's range follows the tube, the tube's the orifice.
  ASSERT_TRUE(ZelDevice::SetParam(v.get(), 3, 5.0));
  EXPECT_FALSE(ZelDevice::SetParam(v.get(), 3, 17.0));
  ExpectParams(*v, {{4, "TubeDiam", mm, true, 6, 6, 40}});
  EXPECT_FALSE(ZelDevice::SetParam(v.get(), 4, 5.5));
  ASSERT_TRUE(ZelDevice::SetParam(v.get(), 4, 20.0));
  ExpectParams(*v, {{3, "OrifDiam", mm, true, 1, 1, 20}});
}
