// Published signals and parameters of the system port.
#include "Zel4/Dev/SysPort/sysport.h"
#include "lib/util/sup/port.h"
#include "tests/Zel4/DevTables/devtables_check.h"

using devtables::ExpectParams;
using devtables::ExpectSignals;

namespace {

class ZeroPort : public Port {
 public:
  WORD GetBit(WORD) const override { return 0; }
  WORD GetAt(WORD, WORD) const override { return 0; }
};

// Bit 0 "Door", bit 2 "Lamp", bit 15 "Fan"; the others have no name.
const char* const kBits[16] = {"Door",  nullptr, "Lamp",  nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "Fan"};

}  // namespace

// Every signal but the port word has the unit of a bit; a bit without a
// name keeps the name ZelInputDevice gives its number.
TEST(SysPortTables, SystemPort) {
  ZeroPort port;
  SystemPort sp{dstr("tabSysPort"), port, kBits};
  ExpectSignals(sp, {{1, "Enable", kUnitOnOff},
                     {2, "Connect", kUnitOnOff},
                     {3, "Value", kUnitHexWord},
                     {4, "Door", kUnitOnOff},
                     {5, "Accu", kUnitOnOff},
                     {6, "Lamp", kUnitOnOff},
                     {19, "Fan", kUnitOnOff}});
  EXPECT_STREQ(sp.SignalName(7), "- undef -");
  EXPECT_EQ(sp.SignalUnit(7), kUnitOnOff);
  EXPECT_EQ(sp.SignalUnit(20), kUnitOnOff);
  ExpectParams(sp, {{1, "LogEnable", kUnitBoolean, true, 0, 0, 1},
                    {2, "StopFilter", kUnitHexWord, true, 0, 0, 65535},
                    {3, "LogInterval", kUnitInteger, true, 20, 4, 1000}});

  SystemPort bare{dstr("tabSysPortBare"), port, nullptr};
  ExpectSignals(bare, {{4, "Mean", kUnitOnOff}, {5, "Accu", kUnitOnOff}, {6, "RawVal", kUnitOnOff}});
}
