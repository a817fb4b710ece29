// Published signals and parameters of the alarm devices.
#include "Zel4/Dev/Alarms/deviationalarm.h"
#include "Zel4/Dev/Alarms/limitalarm.h"
#include "Zel4/Dev/Alarms/peakdetect.h"
#include "Zel4/Dev/Alarms/potlifealarm.h"
#include "tests/Zel4/DevTables/devtables_check.h"
#include "tests/Zel4/DevTables/listed.h"

using devtables::ExpectParams;
using devtables::ExpectSignals;
using devtables::Listed;

// Without a target the thresholds range over +-1e100 and have no unit; the
// signals that follow the target take the dummy device's unit.
TEST(AlarmsTables, PeakDetect) {
  // Made with only a name, so nothing is supervised yet; the threshold signals below report
  // kNoUnit and the time signal alone keeps a unit of its own.
  Listed<PeakDetect> dev{dstr("tabPeak")};
  ExpectSignals(dev, {{1, "Enable", kUnitBoolean},
                      {3, "Active", kUnitBoolean},
                      {4, "NegPeakDetected", kUnitBoolean},
                      {5, "PosPeakDetected", kUnitBoolean},
                      {6, "NegPeak", kNoUnit},
                      {7, "PosPeak", kNoUnit},
                      {8, "NegPeakDetect", kNoUnit},
                      {9, "PosPeakDetect", kNoUnit},
                      {10, "DetectDelay", kUnitMs}});
  // NegPeakDetect defaults to the bottom of its range and PosPeakDetect to the top, and Interval's
  // default of 16 is also its maximum, so each default sits at an end of its range.
  ExpectParams(dev, {{3, "NegPeakDetect", kNoUnit, true, -1e100, -1e100, 1e100},
                     {4, "PosPeakDetect", kNoUnit, true, 1e100, -1e100, 1e100},
                     {5, "DetectDelay", kUnitMs, true, 128, 0, 10000},
                     {6, "Interval", kUnitMs, true, 16, 1, 16}});
}

namespace {

// A supervised device: signal 3 in unit valueUnit, signal 5 "Accu" in
// accuUnit, range 10 to 90, and a granted negotiation.
class TabTarget : public ZelDevice {
 public:
  // Publishes itself on construction so an alarm can connect to it; the base constructor's
  // arguments are used as given.
  TabTarget(const char* name, ZelUnit valueUnit, ZelUnit accuUnit)
      : ZelDevice(name, false, 7, 2), valueUnit(valueUnit), accuUnit(accuUnit) {
    Publish();
  }
  // Withdraws what the constructor published and then retires, in the reverse order of setting up.
  ~TabTarget() override {
    Withdraw();
    Retire();
  }
  // Only signal 3 (kSigValue) and signal 5 take the units chosen at construction; every other
  // number falls back to the base class, which lets each alarm test pick the unit its limits or
  // Volume should follow.
  int SignalUnit(int sig) const override {
    return sig == kSigValue ? valueUnit : sig == 5 ? accuUnit : ZelDevice::SignalUnit(sig);
  }
  // Reads always give 0, but only signals 3, 5 and 7 report success, so a read of any other number
  // fails.
  bool Read(int sig, double* v) const override {
    *v = 0.0;
    return sig == kSigValue || sig == 5 || sig == 7;
  }
  // Supplies the 10..90 range that the alarm expectations below see again as limit defaults and as
  // AbsLimit's default and maximum of 90.
  bool GetParam(int par, double* v) const override {
    if (par != kParMinVal && par != kParMaxVal) return false;
    *v = par == kParMinVal ? 10.0 : 90.0;
    return true;
  }
  // Returns 0 for codes of 128 and above and 5 below that; the comment above the class calls this
  // a granted negotiation, which DeviationAlarm needs before it gets a handle.
  int Negotiate(int code, const char*) override { return code >= 128 ? 0 : 5; }

 private:
  // Fixed at construction: valueUnit serves signal 3 and accuUnit signal 5.
  const ZelUnit valueUnit, accuUnit;
};

}  // namespace

// Without a target the limits have no unit and default to 0; an on/off
// target signal gives its limits as real numbers.
TEST(AlarmsTables, LimitAlarm) {
  // The two targets differ only in the unit of signal 3; the alarm starts with a null target, so
  // the first lists describe the unconnected state.
  TabTarget bar("tabLimitBar", kUnitBar, kNoUnit);
  TabTarget flag("tabLimitFlag", kUnitOnOff, kNoUnit);
  Listed<LimitAlarm> dev(dstr("tabLimit"), nullptr, kSigValue);
  // The alarm's state signals are on/off flags even before a target is connected, unlike its
  // limits.
  ExpectSignals(dev, {{3, "Value", kUnitOnOff},
                      {4, "ValTooLo", kUnitOnOff},
                      {5, "ValTooHi", kUnitOnOff},
                      {6, "ValWarnLo", kUnitOnOff},
                      {7, "ValWarnHi", kUnitOnOff}});
  ExpectParams(dev, {{1, "MinVal", kNoUnit, true, 0, -1e100, 1e100},
                     {2, "MaxVal", kNoUnit, true, 0, -1e100, 1e100},
                     {3, "LowWarn", kNoUnit, true, 0, -1e100, 1e100},
                     {4, "HighWarn", kNoUnit, true, 0, -1e100, 1e100},
                     {5, "HaltPos", kUnitBoolean, true, 1, 0, 1},
                     {6, "HaltNeg", kUnitBoolean, true, 1, 0, 1},
                     {7, "Silent", kUnitBoolean, true, 0, 0, 1},
                     {8, "ErrTime", kUnitMs, true, 0, 0, 10000},
                     {9, "HighPri", kUnitBoolean, true, 0, 0, 1}});

  // Connecting to the bar target gives the four limits the bar unit and the target's numbers as
  // defaults: 10 for MinVal and LowWarn, 90 for MaxVal and HighWarn, while the range stays ±1e100.
  ASSERT_TRUE(dev.SetConnection(AlarmDevice::kTargetConn, &bar, kSigValue));
  ExpectParams(dev, {{1, "MinVal", kUnitBar, true, 10, -1e100, 1e100},
                     {2, "MaxVal", kUnitBar, true, 90, -1e100, 1e100},
                     {3, "LowWarn", kUnitBar, true, 10, -1e100, 1e100},
                     {4, "HighWarn", kUnitBar, true, 90, -1e100, 1e100}});
  // Reusing kTargetConn for the on/off target keeps the 10 and 90 defaults; only the unit changes.
  ASSERT_TRUE(dev.SetConnection(AlarmDevice::kTargetConn, &flag, kSigValue));
  ExpectParams(dev, {{1, "MinVal", kUnitRealNumber, true, 10, -1e100, 1e100},
                     {4, "HighWarn", kUnitRealNumber, true, 90, -1e100, 1e100}});
}

// "Notify" is published only while the negotiation with the supervised
// device holds a handle; without a target "AbsLimit" ranges over 0 to 0.
TEST(AlarmsTables, DeviationAlarm) {
  // One signal list serves both set-ups, because the alarm's signals do not change with the
  // supervised device.
  const std::initializer_list<devtables::Signal> signals = {
      {3, "Active", kUnitOnOff},    {4, "DevTooHi", kUnitOnOff}, {5, "DevTooLo", kUnitOnOff},
      {6, "DevWarnHi", kUnitOnOff}, {7, "DevWarnLo", kUnitOnOff}, {8, "NoSignal", kUnitOnOff}};
  {
    // The braces end this unsupervised alarm before the supervised one is built.
    Listed<DeviationAlarm> dev(dstr("tabDevNone"), nullptr, kSigValue, nullptr, 0);
    ExpectSignals(dev, signals);
    ExpectParams(dev, {{3, "HoldOff", kUnitMs, true, 200, 0, 10000},
                       {4, "ErrTime", kUnitMs, true, 0, 0, 10000},
                       {5, "AbsLimit", kNoUnit, true, 0, 0, 0},
                       {6, "RelLimit", kUnitPercent, true, 100, 0, 100},
                       {7, "WarnLimit", kUnitPercent, true, 100, 0, 100},
                       {8, "Notify", kUnitBoolean, false, 0, 0, 0},
                       {9, "ZeroSup", kUnitBoolean, true, 1, 0, 1},
                       {10, "FbkHoldOff", kUnitMs, true, 200, 0, 10000}});
  }
  TabTarget sup("tabDevSup", kUnitBar, kNoUnit);
  Listed<DeviationAlarm> dev(dstr("tabDev"), &sup, kSigValue, nullptr, 0);
  // Notify's expectations only hold once the negotiation has produced a handle, so the test stops
  // here if there is none.
  ASSERT_GT(dev.Handle(), 0);
  ExpectSignals(dev, signals);
  // AbsLimit now takes sup's bar unit, and its default and maximum both become 90, the target's
  // MaxVal; Notify gains a definition with range 0..1.
  ExpectParams(dev, {{5, "AbsLimit", kUnitBar, true, 90, 0, 90}, {8, "Notify", kUnitBoolean, true, 0, 0, 1}});
}

// "Volume" takes the unit of the target's signal 5 (none on the dummy).
TEST(AlarmsTables, PotLifeAlarm) {
  // Signal 3 has no unit and signal 5 is accumulated ml/min, so only Volume should differ between
  // the two passes.
  TabTarget mix("tabPotMix", kNoUnit, Accumulated(kUnitMlPerMin));
  // Runs the same checks against the shared dummy device and against mix; the casts give the
  // braced list one element type.
  for (ZelDevice* target : {static_cast<ZelDevice*>(&ZelDevice::DummyDevice), static_cast<ZelDevice*>(&mix)}) {
    Listed<PotLifeAlarm> dev(dstr("tabPot"), target);
    const ZelUnit volume = target == &mix ? Accumulated(kUnitMlPerMin) : kNoUnit;
    ExpectSignals(dev, {{3, "TimedOut", kUnitOnOff}, {4, "WarnState", kUnitOnOff}, {5, "TimeLeft", 184}});
    // Only Volume's unit depends on the target; its default of 100 and its 10..10000 range stay
    // the same.
    ExpectParams(dev, {{3, "Volume", volume, true, 100, 10, 10000}, {4, "WarnTime", 184, true, 60, 10, 86400}});
  }
}
