// Published signals and parameters of the engine devices.
#include <string>

#include "Zel4/Dev/Engines/batchdevice.h"
#include "Zel4/Dev/Engines/elogcatch.h"
#include "Zel4/Dev/Engines/mcengine.h"
#include "Zel4/Dev/Engines/partlogger.h"
#include "tests/Zel4/DevTables/devtables_check.h"
#include "tests/Zel4/data_dirs.h"
#include "tests/support/scratch_dir.h"

using devtables::ExpectParams;
using devtables::ExpectSignals;

namespace {

// The part logger's input: signal 5 in ml/min.
class AccuSource : public ZelDevice {
 public:
  explicit AccuSource(const char* name) : ZelDevice(name, false, 5, 2) { Publish(); }
  ~AccuSource() override {
    Withdraw();
    Retire();
  }
  int SignalUnit(int sig) const override { return sig == 5 ? kUnitMlPerMin : ZelDevice::SignalUnit(sig); }
};

class EnginesTables : public ScratchDirTest {};

}  // namespace

TEST_F(EnginesTables, BatchDevice) {
  BatchDevice dev(dstr("tabBatch"), (dir + "/b$$.bat").c_str());
  ExpectSignals(dev, {{4, "Command", kUnitInteger}, {5, "Result", kUnitInteger}});
  ExpectParams(dev, {{3, "AutoGen", kUnitBoolean, true, 0, 0, 1}});
}

// "ListSize" is read only: it has no definition.
TEST_F(EnginesTables, ElogCatchDevice) {
  ElogCatchDevice dev(dstr("tabCatch"), (dir + "/catch.def").c_str());
  ExpectSignals(dev, {{3, "Active", kUnitBoolean}});
  ExpectParams(dev, {{3, "ListSize", kUnitInteger, false, 0, 0, 0}});
}

// Signals 3 to 7 share the integer unit.
TEST_F(EnginesTables, McEngine) {
  domtest::DataDirs dirs(dir);
  McEngine dev(dstr("tabMc"), "mc.tab");
  ExpectSignals(dev, {{1, "Enable", kUnitBoolean},
                      {3, "Request", kUnitInteger},
                      {4, "Pending", kUnitInteger},
                      {5, "Current", kUnitInteger},
                      {6, "Prepare", kUnitInteger},
                      {7, "Force", kUnitInteger}});
  ExpectParams(dev, {{1, "2KMode", kUnitBoolean, true, 0, 0, 1}});
}

// The slot signals exist with the slots and take the unit of the input's
// signal 5; before the slots are made the base names those numbers.
TEST_F(EnginesTables, PartLogger) {
  AccuSource in("tabPartIn");
  PartLogger dev(dstr("tabPart"), in);
  ExpectSignals(dev, {{2, "Connect", kUnitBoolean}, {3, "SlotNo", kUnitInteger}});
  ExpectParams(dev, {{2, "MaxVal", kUnitInteger, true, 0, 0, 20}});
  EXPECT_STREQ(dev.SignalName(4), "Mean");
  ASSERT_TRUE(ZelDevice::SetParam(&dev, PartLogger::kParSlots, 3.0));
  ExpectSignals(dev, {{4, "SlotAccu1", kUnitMlPerMin}, {5, "SlotAccu2", kUnitMlPerMin}, {6, "SlotAccu3", kUnitMlPerMin}});
  EXPECT_STREQ(dev.SignalName(7), "Actual");
}
