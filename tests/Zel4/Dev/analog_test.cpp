// Analog channels: mean and integral over the monitor cycles, the voltage and
// current ranges, the range rules of the output and the clipping of a timed
// zero.
#include "Zel4/Dev/zelanalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OS/clock.h"
#include "filters/movingaverage.h"
#include "tests/Zel4/domain_events.h"

namespace {

// The manual clock's start in ms; SetUp turns it into the clock's nanoseconds.
constexpr uint32_t kStartMs = 200000;

// An analog input whose hardware is a sample the test feeds.
class TestAnin : public ZelAnin {
 public:
  explicit TestAnin(const char* name) : ZelAnin(name, 6, 3) { Publish(); }
  ~TestAnin() override { Retire(); }
  // Puts one sample into the input filter, as the hardware would.
  void Feed(double x) { InputFilter().SampleReal(x); }
};

// An analog output recording each value it applies and the maximum in force
// at that moment.
class TestAnout : public ZelAnout {
 public:
  explicit TestAnout(const char* name) : ZelAnout(name) { Publish(); }
  ~TestAnout() override {
    Retire();
  }
  // Each applied value is logged with MaxVal and MinVal as they stand at that moment, and then it
  // becomes the output value.
  void TrigNow(double v) override {
    applied.push_back(v);
    maxAtApply.push_back(MaxValue());
    minAtApply.push_back(MinValue());
    SetOutputValue(v);
  }
  std::vector<double> applied, maxAtApply, minAtApply;
};

// A mirror output that records direct writes.
class MirrorOut : public ZelInOutDevice {
 public:
  explicit MirrorOut(const char* name) : ZelInOutDevice(name, false, 7, 6) { SetRange(-100, 100); }
  ~MirrorOut() override { Retire(); }
  void DirectWrite(double v) override { writes.push_back(v); }
  std::vector<double> writes;
};

// Records parameter-change reports of one device.
class ParamChanges : public ZelDevEvent {
 public:
  explicit ParamChanges(const ZelDevice* d) : dev(d) { JoinObservers(); }
  // Only this device's reports are kept, as "par=value" with the value truncated to an int.
  void OnParamChanged(const ZelDevice* d, int par, double value) override {
    if (d == dev) seen.push_back(std::to_string(par) + "=" + std::to_string(static_cast<int>(value)));
  }
  const ZelDevice* dev;
  std::vector<std::string> seen;
};

double ReadSig(const ZelDevice& d, int sig) {
  double v = -1.0;
  EXPECT_TRUE(d.Read(sig, &v)) << "signal " << sig;
  return v;
}

double Param(const ZelDevice& d, int par) {
  double v = -1.0;
  EXPECT_TRUE(d.GetParam(par, &v)) << "parameter " << par;
  return v;
}

class AnalogTest : public ::testing::Test {
 protected:
  // The rates are saved for TearDown to restore; the clock and the alarm jobs are switched to
  // manual.
  void SetUp() override {
    monitorRate = ZelInputDevice::MonitorRate();
    refreshRate = ZelHwInputDevice::RefreshRate();
    linuxHlpClockManual(true, int64_t{kStartMs} * 1000000);
    AlarmJob::ManualDispatch(true);
  }
  // Undone in the reverse order.
  void TearDown() override {
    AlarmJob::ManualDispatch(false);
    linuxHlpClockManual(false);
    ZelInputDevice::SetMonitorRate(monitorRate);
    ZelHwInputDevice::SetRefreshRate(refreshRate);
  }
  // Runs the high-priority alarm jobs due at the manual clock's time; the timed output write below
  // is applied only here.
  static void RunTrig() { AlarmTask::RunDue(AlarmJobPriHi, linuxHlpClockMs()); }
  int32_t monitorRate = 16, refreshRate = 16;
};

// ---------------------------------------------------------------- input

TEST_F(AnalogTest, InputMeanAndAccuFollowTheMonitorCyclesAndReset) {
  ZelInputDevice::SetMonitorRate(10);
  ZelHwInputDevice::SetRefreshRate(20);
  TestAnin in("AninMean");
  ASSERT_TRUE(in.IsMonitored());
  EXPECT_EQ(ReadSig(in, 4), 0.0) << "mean before any cycle";
  EXPECT_EQ(ReadSig(in, 5), 0.0) << "accu before any cycle";

  in.Feed(2.0);
  ZelInputDevice::MonitorAll();
  in.Feed(4.0);
  ZelInputDevice::MonitorAll();
  // The mean over the two cycles: (2 + 4) / 2 = 3.
  EXPECT_DOUBLE_EQ(ReadSig(in, 4), 3.0);
  // 6 volt-cycles of the 20 ms hardware refresh (not the 10 ms monitor).
  EXPECT_DOUBLE_EQ(ReadSig(in, 5), 6.0 / 1000.0 * 20.0);

  // Writing either signal, whatever the value, zeroes both. Each round then runs one more cycle,
  // so at the end one cycle at 4 V is counted.
  for (int sig : {4, 5}) {
    EXPECT_TRUE(in.Write(sig, 123.0, 0));
    EXPECT_EQ(ReadSig(in, 4), 0.0) << "after writing " << sig;
    EXPECT_EQ(ReadSig(in, 5), 0.0) << "after writing " << sig;
    ZelInputDevice::MonitorAll();
  }

  // A refresh period of 0 never zeroes (or breaks) the integral.
  ZelHwInputDevice::SetRefreshRate(0);
  // The integral is scaled at read time by the period then in force. The same one cycle at 4 V,
  // which gives 0.08 at 20 ms, gives 4 / 1000 at 0, as with a 1 ms period.
  EXPECT_DOUBLE_EQ(ReadSig(in, 5), 4.0 / 1000.0);
}

TEST_F(AnalogTest, InputValueIsFilteredRawValIsNotAndTheMirrorGetsTheFilteredValue) {
  TestAnin in("AninFilter");
  MovingAverage avg(2);
  ASSERT_TRUE(in.InputFilter().SetFilter(&avg));
  MirrorOut mirror("AninMirror");
  ASSERT_TRUE(in.SetConnection(static_cast<int>(ZelDevice::ConnSide | 3u), &mirror, 3));
  mirror.writes.clear();

  in.Feed(0.0);
  in.Feed(4.0);
  // The moving average of 0 and 4 is 2; RawVal (6) keeps the last sample, 4.
  EXPECT_DOUBLE_EQ(ReadSig(in, 3), 2.0);
  EXPECT_DOUBLE_EQ(ReadSig(in, 6), 4.0);
  ZelInputDevice::MonitorAll();
  // The mirror was cleared after connecting, so it holds only the cycle's filtered 2.
  EXPECT_EQ(mirror.writes, std::vector<double>{2.0});
  EXPECT_DOUBLE_EQ(ReadSig(in, 4), 2.0);
  // The filter is detached before the local avg goes, since in outlives it.
  in.InputFilter().SetFilter(nullptr);
}

TEST_F(AnalogTest, InputRangeFollowsCurrentAtOnceAndLimitsAreReadOnly) {
  TestAnin in("AninRange");
  EXPECT_EQ(in.SignalUnit(3), kUnitVolt);
  // The voltage range: MaxVal is 10, and neither limit has a definition.
  EXPECT_EQ(Param(in, 2), 10.0);
  EXPECT_FALSE(in.DefParam(1, nullptr, nullptr, nullptr));
  EXPECT_FALSE(in.DefParam(2, nullptr, nullptr, nullptr));

  // Parameter 3 at 1 switches to current: MaxVal 20, MinVal 0, milliamp units and 182 for the
  // integral.
  EXPECT_TRUE(ZelDevice::SetParam(&in, 3, 1.0));
  EXPECT_EQ(Param(in, 3), 1.0);
  EXPECT_EQ(Param(in, 2), 20.0);
  EXPECT_EQ(Param(in, 1), 0.0);
  EXPECT_EQ(in.SignalUnit(3), kUnitMilliamp);
  EXPECT_EQ(in.SignalUnit(4), kUnitMilliamp);
  EXPECT_EQ(in.SignalUnit(5), 182);
  EXPECT_EQ(in.SignalUnit(6), kUnitMilliamp);
  EXPECT_EQ(in.ParamUnit(2), kUnitMilliamp);

  // The limits can't be set directly.
  EXPECT_FALSE(in.SetParam(1, 0.0));
  EXPECT_FALSE(in.SetParam(2, 20.0));
  // -1 switches back to voltage: MaxVal is 10 again and the integral unit 181.
  EXPECT_TRUE(in.SetParam(3, -1.0));
  EXPECT_EQ(Param(in, 2), 10.0);
  EXPECT_EQ(in.SignalUnit(5), 181);
}

// ---------------------------------------------------------------- output

TEST_F(AnalogTest, OutputMeanUsesTheAppliedValueAndTheMonitorPeriod) {
  ZelInputDevice::SetMonitorRate(10);
  ZelHwInputDevice::SetRefreshRate(20);
  TestAnout out("AnoutMean");
  ASSERT_TRUE(out.IsMonitored());
  EXPECT_EQ(ReadSig(out, 4), 0.0);
  EXPECT_EQ(ReadSig(out, 5), 0.0);
  out.DirectWrite(5.0);
  EXPECT_EQ(ReadSig(out, 3), 5.0);
  ZelInputDevice::MonitorAll();
  ZelInputDevice::MonitorAll();
  EXPECT_DOUBLE_EQ(ReadSig(out, 4), 5.0);
  // The output's integral uses the 10 ms monitor period, not the 20 ms refresh: 5 + 5 = 10
  // volt-cycles x 10 / 1000 = 0.1.
  EXPECT_DOUBLE_EQ(ReadSig(out, 5), 10.0 / 1000.0 * 10.0);
  // Writing 0 to the integral zeroes the mean too.
  EXPECT_TRUE(out.Write(5, 0.0, 0));
  EXPECT_EQ(ReadSig(out, 4), 0.0);
  EXPECT_EQ(ReadSig(out, 5), 0.0);
}

TEST_F(AnalogTest, OutputRangeSwitchSetsMaxValAndReportsIt) {
  TestAnout out("AnoutRange");
  ParamChanges changes(&out);
  EXPECT_EQ(Param(out, 2), 10.0);
  EXPECT_EQ(Param(out, 7), 0.0);

  // Through ZelDevice::SetParam both the MaxVal change it brings and parameter 7 itself are
  // reported, MaxVal first.
  EXPECT_TRUE(ZelDevice::SetParam(&out, 7, 1.0));
  EXPECT_EQ(Param(out, 2), 20.0);
  EXPECT_EQ(out.SignalUnit(5), 182);
  EXPECT_EQ(changes.seen, (std::vector<std::string>{"2=20", "7=1"}));

  // Same range again: no change, no report of parameter 2.
  changes.seen.clear();
  // 5 counts as the current range already chosen, so nothing changes and nothing is reported.
  EXPECT_TRUE(out.SetParam(7, 5.0));
  EXPECT_TRUE(changes.seen.empty());

  // Back to volts with MinVal 12 and the output at 15: MaxVal becomes 10 all
  // the same, MinVal and the output stay.
  ASSERT_TRUE(out.SetParam(1, 12.0));
  out.DirectWrite(15.0);
  out.applied.clear();
  // Called directly, only the MaxVal change is reported. MaxVal 10 is below MinVal 12 and the
  // output 15, yet neither of them is touched and nothing reaches the hardware.
  EXPECT_TRUE(out.SetParam(7, 0.0));
  EXPECT_EQ(Param(out, 2), 10.0);
  EXPECT_EQ(Param(out, 1), 12.0);
  EXPECT_EQ(out.OutputValue(), 15.0);
  EXPECT_TRUE(out.applied.empty());
  EXPECT_EQ(changes.seen, std::vector<std::string>{"2=10"});
}

TEST_F(AnalogTest, OutputMaxValRules) {
  struct Case {
    const char* what;
    double min, output, value;
    bool ok;
    double maxAfter;
    std::vector<double> applied;  // what reached the hardware, in order
  } const cases[] = {
      {"below the output drives the output first", 0, 8, 5, true, 5, {5}},
      {"above the output leaves it", 0, 3, 5, true, 5, {}},
      {"the range limit", 0, 3, 10, true, 10, {}},
      {"above the range limit", 0, 3, 10.5, false, 10, {}},
      {"equal to MinVal", 2, 3, 2, false, 10, {}},
      {"below MinVal", 2, 3, 1, false, 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh output is made for each case; it is released at the end of the iteration, before the
    // next takes the same name.
    TestAnout out("AnoutMax");
    ASSERT_TRUE(out.SetParam(1, c.min));
    out.DirectWrite(c.output);
    out.applied.clear();
    out.maxAtApply.clear();
    // In the first case, MaxVal 5 is below the output 8, so 5 is applied first and then becomes
    // the maximum.
    EXPECT_EQ(out.SetParam(2, c.value), c.ok);
    EXPECT_EQ(Param(out, 2), c.maxAfter);
    EXPECT_EQ(out.applied, c.applied);
    // The output moved while the old maximum was still in force.
    for (double m : out.maxAtApply) EXPECT_EQ(m, 10.0);
  }
  TestAnout out("AnoutMaxSame");
  EXPECT_TRUE(out.SetParam(2, 10.0)) << "an unchanged equal value succeeds";
}

TEST_F(AnalogTest, OutputMinValRules) {
  struct Case {
    const char* what;
    double before, output, value;
    bool ok;
    double minAfter;
    std::vector<double> applied;
  } const cases[] = {
      {"above the output drives the output first", 0, 1, 3, true, 3, {3}},
      {"below the output leaves it", 0, 5, 3, true, 3, {}},
      {"lower than before", 4, 6, 0.5, true, 0.5, {}},
      {"zero", 4, 6, 0, true, 0, {}},
      {"negative", 4, 6, -0.5, false, 4, {}},
      {"equal to MaxVal", 4, 6, 10, false, 4, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestAnout out("AnoutMin");
    // MinVal starts at before, and then the output is written.
    ASSERT_TRUE(out.SetParam(1, c.before));
    out.DirectWrite(c.output);
    out.applied.clear();
    out.minAtApply.clear();
    EXPECT_EQ(out.SetParam(1, c.value), c.ok);
    EXPECT_EQ(Param(out, 1), c.minAfter);
    EXPECT_EQ(out.applied, c.applied);
    // As with MaxVal, any output move happened while the old MinVal was in force.
    for (double m : out.minAtApply) EXPECT_EQ(m, c.before);
  }
}

TEST_F(AnalogTest, TimedZeroBelowMinValAppliesMinValWithAWarning) {
  domtest::EventCatcher events;
  TestAnout out("AnoutZero");
  ASSERT_TRUE(out.SetParam(1, 2.0));
  out.DirectWrite(5.0);
  out.applied.clear();

  // Due 10 ms from now on the manual clock.
  out.TrigSet(0.0, linuxHlpClockMs() + 10);
  EXPECT_TRUE(out.applied.empty()) << "not before its time";
  linuxHlpClockAdvanceMs(10);
  RunTrig();
  // 0 is below MinVal 2, so 2 is applied instead.
  EXPECT_EQ(out.applied, std::vector<double>{2.0});
  std::vector<domtest::Event> ev = events.Drain();
  ASSERT_EQ(ev.size(), 1u);
  // One warning is raised, with code 3215 and the device's name as its text.
  EXPECT_EQ(ev[0].code, 3215);
  EXPECT_EQ(ev[0].type, ZelElog::Warning);
  EXPECT_EQ(ev[0].text, "AnoutZero");

  // Any other value passes unchanged and silently.
  out.TrigSet(3.0, linuxHlpClockMs());
  RunTrig();
  EXPECT_EQ(out.applied, (std::vector<double>{2.0, 3.0}));
  EXPECT_TRUE(events.Drain().empty());
}

}  // namespace
