// Published signals and parameters of the interlocker and the strobe device.
#include "Zel4/Dev/Interlock/interlock.h"
#include "tests/Zel4/DevTables/devtables_check.h"
#include "tests/Zel4/DevTables/listed.h"

using devtables::ExpectParams;
using devtables::ExpectSignals;
using devtables::Listed;

namespace {

// A member output whose signal 3 is in bar.
class BarOutput : public ZelInOutDevice {
 public:
  explicit BarOutput(const char* name) : ZelInOutDevice(name, false, 7, 6) { Publish(); }
  ~BarOutput() override {
    Retire();
  }
  int SignalUnit(int sig) const override { return sig == kSigValue ? kUnitBar : ZelInOutDevice::SignalUnit(sig); }
};

}  // namespace

// Only "SafetyZone" is published: the in/out base's parameters 1 to 6 are
// unnamed and undefined. Their units are those the device answered before
// its base described its parameters as data (the limits in the unit of
// signal 3, the others as integers). A member signal takes the member's name
// and the unit of its signal 3; an empty slot keeps the base's answer.
TEST(InterlockTables, InterLocker) {
  BarOutput member("tabIlMember");
  Listed<InterLocker> dev{dstr("tabIl")};
  ExpectSignals(dev, {{3, "Active", kUnitBoolean}});
  ExpectParams(dev, {{1, "- undef -", kUnitBoolean, false, 0, 0, 0},
                     {2, "- undef -", kUnitBoolean, false, 0, 0, 0},
                     {3, "- undef -", kUnitInteger, false, 0, 0, 0},
                     {4, "- undef -", kUnitInteger, false, 0, 0, 0},
                     {5, "- undef -", kUnitInteger, false, 0, 0, 0},
                     {6, "- undef -", kUnitInteger, false, 0, 0, 0},
                     {7, "SafetyZone", kUnitMs, true, 0, 0, 200}});
  EXPECT_STREQ(dev.SignalName(4), "Mean");
  ASSERT_TRUE(dev.SetConnection(InterLocker::kFirstMember, &member, kSigValue));
  ExpectSignals(dev, {{4, "tabIlMember", kUnitBar}});
  ASSERT_TRUE(dev.SetConnection(InterLocker::kFirstMember, nullptr, 0));
}

TEST(InterlockTables, StrobeDevice) {
  Listed<StrobeDevice> dev{dstr("tabStrobe")};
  ExpectSignals(dev, {{3, "Value", kUnitInteger}, {6, "RawVal", kUnitInteger}, {7, "Toggle", kUnitBoolean}});
}
