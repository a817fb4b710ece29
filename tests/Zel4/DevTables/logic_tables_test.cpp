// Published signals and parameters of the logic, variable, filter and PWM
// devices.
#include <memory>

#include "Zel4/Dev/Logic/filterdev.h"
#include "Zel4/Dev/Logic/logicdev.h"
#include "tests/Zel4/DevTables/devtables_check.h"

using devtables::Owned;
using devtables::ExpectParams;
using devtables::ExpectSignals;

// An empty input slot gives its signal no unit (the published list names
// only the connected case).
TEST(LogicTables, LogicDeviceInputsTakeTheirInputsUnits) {
  Owned<LogicDevice> logicDev(ZelDevice::Make<LogicDevice>(dstr("tabLogic")));
  LogicDevice& logic = *logicDev;
  ExpectSignals(logic, {{3, "Value", kNoUnit},
                        {4, "Input1", kNoUnit},
                        {5, "Input2", kNoUnit},
                        {6, "Input3", kNoUnit},
                        {7, "Input4", kNoUnit},
                        {8, "Input5", kNoUnit},
                        {9, "Input6", kNoUnit},
                        {10, "Input7", kNoUnit},
                        {11, "Input8", kNoUnit}});
  ExpectParams(logic, {{1, "MinVal", kNoUnit, false, 0, 0, 0},
                       {2, "MaxVal", kNoUnit, false, 0, 0, 0},
                       {3, "Mode", kUnitInteger, true, 1, 1, 2}});

  Owned<VariableDevice> inDev(ZelDevice::Make<VariableDevice>(dstr("tabLogicIn"), kUnitOnOff));
  VariableDevice& in = *inDev;
  ASSERT_TRUE(logic.SetConnection(LogicDevice::kFirstInputConn, &in, 3));
  ASSERT_TRUE(logic.SetConnection(LogicDevice::kFirstInputConn + 1, &in, 5));
  ExpectSignals(logic, {{4, "Input1", kUnitOnOff}, {5, "Input2", Accumulated(kUnitOnOff)}});
}

// MinVal and MaxVal range over each other; TrigTime is a time in ms
// whatever the unit.
TEST(LogicTables, VariableDeviceUsesItsUnit) {
  Owned<VariableDevice> varDev(ZelDevice::Make<VariableDevice>(dstr("tabVar"), kUnitVolt));
  VariableDevice& var = *varDev;
  ExpectSignals(var, {{3, "SetPoint", kUnitVolt},
                      {4, "Mean", kUnitVolt},
                      {5, "Accu", Accumulated(kUnitVolt)},
                      {8, "TrigTime", kUnitMs}});
  ExpectParams(var, {{1, "MinVal", kUnitVolt, true, -1e100, -1e100, 1e100},
                     {2, "MaxVal", kUnitVolt, true, 1e100, -1e100, 1e100}});
  ASSERT_TRUE(var.SetParam(2, 50.0));
  ExpectParams(var, {{1, "MinVal", kUnitVolt, true, -1e100, -1e100, 50}});

  // A unit above 100 is not accumulated again.
  Owned<VariableDevice> accDev(ZelDevice::Make<VariableDevice>(dstr("tabVarAccu"), Accumulated(kUnitVolt)));
  VariableDevice& acc = *accDev;
  ExpectSignals(acc, {{5, "Accu", Accumulated(kUnitVolt)}});
}

// Without an output the followed entries are those of the dummy device:
// no unit and no definition.
TEST(LogicTables, FilterDeviceTakesItsOutputsEntries) {
  Owned<VariableDevice> outDev(ZelDevice::Make<VariableDevice>(dstr("tabFilterOut"), kUnitBar));
  VariableDevice& out = *outDev;
  Owned<FilterDevice> filterDev(ZelDevice::Make<FilterDevice>(dstr("tabFilter")));
  FilterDevice& filter = *filterDev;
  ExpectSignals(filter, {{2, "Connect", kUnitBoolean},
                         {3, "SetPoint", kNoUnit},
                         {4, "Mean", kNoUnit},
                         {5, "Accu", kNoUnit},
                         {7, "Actual", kNoUnit}});
  ExpectParams(filter, {{1, "MinVal", kNoUnit, false, 0, 0, 0}, {2, "MaxVal", kNoUnit, false, 0, 0, 0}});

  ASSERT_TRUE(filter.SetConnection(FilterDevice::kOutputConn, &out, 3));
  ExpectSignals(filter, {{3, "SetPoint", kUnitBar}, {4, "Mean", kUnitBar}, {5, "Accu", Accumulated(kUnitBar)}});
  ExpectParams(filter, {{1, "MinVal", kUnitBar, true, -1e100, -1e100, 1e100},
                        {2, "MaxVal", kUnitBar, true, 1e100, -1e100, 1e100}});
  ASSERT_TRUE(filter.SetConnection(FilterDevice::kOutputConn, &ZelDevice::DummyDevice, 3));
}

// r is the monitor period when the device is made.
TEST(LogicTables, PwmDevice) {
  const double r = ZelInputDevice::MonitorRate() > 0 ? ZelInputDevice::MonitorRate() : 1;
  Owned<PwmDevice> pwmDev(ZelDevice::Make<PwmDevice>(dstr("tabPwm"), &ZelDevice::DummyDevice));
  PwmDevice& pwm = *pwmDev;
  ExpectSignals(pwm, {{2, "Connect", kUnitBoolean},
                      {3, "SetPoint", kUnitPercent},
                      {4, "Mean", kUnitPercent},
                      {5, "Accu", Accumulated(kUnitPercent)}});
  ExpectParams(pwm, {{7, "Period", kUnitMs, true, 100 * r, 2 * r, static_cast<int>(100000 / r) * r}});
}
