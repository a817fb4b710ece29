// Published signals and parameters of the alarm devices.
#include "Zel4/Dev/Alarms/peakdetect.h"
#include "tests/Zel4/DevTables/devtables_check.h"

using devtables::ExpectParams;
using devtables::ExpectSignals;

// Without a target the thresholds range over +-1e100 and have no unit; the
// signals that follow the target take the dummy device's unit.
TEST(AlarmsTables, PeakDetect) {
  PeakDetect dev{ZelDevice::CtorDelay(dstr("tabPeak"))};
  ExpectSignals(dev, {{1, "Enable", kUnitBoolean},
                      {3, "Active", kUnitBoolean},
                      {4, "NegPeakDetected", kUnitBoolean},
                      {5, "PosPeakDetected", kUnitBoolean},
                      {6, "NegPeak", kNoUnit},
                      {7, "PosPeak", kNoUnit},
                      {8, "NegPeakDetect", kNoUnit},
                      {9, "PosPeakDetect", kNoUnit},
                      {10, "DetectDelay", kUnitMs}});
  ExpectParams(dev, {{3, "NegPeakDetect", kNoUnit, true, -1e100, -1e100, 1e100},
                     {4, "PosPeakDetect", kNoUnit, true, 1e100, -1e100, 1e100},
                     {5, "DetectDelay", kUnitMs, true, 128, 0, 10000},
                     {6, "Interval", kUnitMs, true, 16, 1, 16}});
}
