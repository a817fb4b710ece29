// Published signals and parameters of the brush device.
#include <string>

#include "Zel4/Dev/Brush/brushdev.h"
#include "tests/Zel4/DevTables/devtables_check.h"
#include "tests/Zel4/DevTables/listed.h"
#include "tests/support/scratch_dir.h"

using devtables::ExpectParams;
using devtables::ExpectSignals;
using devtables::Listed;

namespace {

// A channel whose signal 3 is in bar.
class BarChannel : public ZelDevice {
 public:
  // Published on construction so the brush device can connect to it.
  explicit BarChannel(const char* name) : ZelDevice(name, false, 3, 2) { Publish(); }
  ~BarChannel() override {
    Withdraw();
    Retire();
  }
  // Only signal 3 reports bar; every other number keeps the base unit.
  int SignalUnit(int sig) const override { return sig == kSigValue ? kUnitBar : ZelDevice::SignalUnit(sig); }
};

// ScratchDirTest supplies dir, and the brush device gets a tables path inside it.
class BrushTables : public ScratchDirTest {};

}  // namespace

// The channel signals take the unit of their channel's signal (none while
// the channel is empty); 1 to 3 are read-only counts without a definition.
TEST_F(BrushTables, BrushDevice) {
  // Declared before dev, so it is destroyed after the brush device that connects to it.
  BarChannel channel("tabBrushCh");
  Listed<BrushDevice> dev{dstr("tabBrush"), dstr((dir + "/tables").c_str())};
  ExpectSignals(dev, {{2, "Table", kUnitInteger},
                      {3, "Number", kUnitInteger},
                      {4, "Param1", kNoUnit},
                      {5, "Param2", kNoUnit},
                      {6, "Param3", kNoUnit},
                      {7, "Param4", kNoUnit},
                      {8, "Param5", kNoUnit},
                      {9, "Changed", kUnitBoolean}});
  // Tables, Brushes and Channels have no definition; only SysLag and the five Offset percentages
  // carry a default and a range.
  ExpectParams(dev, {{1, "Tables", kUnitInteger, false, 0, 0, 0},
                     {2, "Brushes", kUnitInteger, false, 0, 0, 0},
                     {3, "Channels", kUnitInteger, false, 0, 0, 0},
                     {4, "SysLag", kUnitMs, true, 0, 0, 3000},
                     {5, "Offset1", kUnitPercent, true, 100, 1, 200},
                     {6, "Offset2", kUnitPercent, true, 100, 1, 200},
                     {7, "Offset3", kUnitPercent, true, 100, 1, 200},
                     {8, "Offset4", kUnitPercent, true, 100, 1, 200},
                     {9, "Offset5", kUnitPercent, true, 100, 1, 200}});
  // Connection kFirstChannelConn + 1 feeds Param2, so the bar channel gives Param2 the bar unit.
  ASSERT_TRUE(dev.SetConnection(BrushDevice::kFirstChannelConn + 1, &channel, kSigValue));
  ExpectSignals(dev, {{5, "Param2", kUnitBar}});
  // Undoes the connection while both devices still exist.
  ASSERT_TRUE(dev.SetConnection(BrushDevice::kFirstChannelConn + 1, nullptr, kSigValue));
}
