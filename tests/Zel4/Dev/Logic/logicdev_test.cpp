// Logic, variable, filter and PWM devices: the logic of the inputs, the
// history, mean and integral of a variable device and its "vdt" command,
// the filter device's catch-up sampling and output ownership, the PWM on
// time in whole monitor periods and its periods across the millisecond
// wrap, and the four configuration keywords.
#include "Zel4/Dev/Logic/filterdev.h"
#include "Zel4/Dev/Logic/logicdev.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <algorithm>
#include <string>
#include <vector>

#include "OS/alarm.h"
#include "OS/clock.h"
#include "filters/digitalfilter.h"
#include "tests/Zel4/Dev/regulator_plant.h"
#include "tests/lib/core/cfg/cfg_test_util.h"
#include "tests/support/fake_device.h"
#include "tests/support/memstream.h"
#include "tests/support/shell_line.h"

namespace {

using regtest::PlantIn;
using regtest::PlantOut;

constexpr int32_t kRate = 16;
constexpr uint32_t kStartMs = 500000;

template <class T>
using DevPtr = std::unique_ptr<T, regtest::Unregister>;

class LogicDevTest : public ::testing::Test {
 protected:
  // Each test starts on a manual clock at kStartMs, with alarms dispatched only when the test runs
  // them; TearDown hands both back to automatic so later tests see the real clock again.
  void SetUp() override { Start(kStartMs); }
  void TearDown() override {
    AlarmJob::ManualDispatch(false);
    linuxHlpClockManual(false);
  }
  static void Start(uint32_t ms) {
    // Manual mode is switched off before it is set again, so a second Start (as in the wrap test,
    // after SetUp already started) sets a new time; the time is given in nanoseconds, which is why
    // the milliseconds are widened to int64 first: 500000 ms is 5e11 ns, far beyond 32 bits.
    linuxHlpClockManual(false);
    linuxHlpClockManual(true, int64_t{ms} * 1000000);
    // With manual dispatch a timed write waits until the test calls AlarmTask::RunDue, as the
    // variable device test does.
    AlarmJob::ManualDispatch(true);
    ZelInputDevice::SetMonitorRate(kRate);
  }
  // The millisecond counter is 32 bits wide and wraps, which the PWM wrap test relies on.
  static uint32_t Now() { return linuxHlpClockMs(); }
};

// Runs one shell line and returns what it printed.
std::string RunCmd(const std::string& line, int* result) {
  // The shell line writes into this memory stream; its result code goes back through result and
  // its text is the return value.
  zeltest::MemOut out;
  *result = zeltest::RunLine(line, nullptr, out.get());
  return out.Text();
}

}  // namespace

// ---------------------------------------------------------------- logic

TEST(LogicDevice, CombinesInputsUpToTheFirstEmptySlot) {
  PlantIn a("lgA", 0, 10), b("lgB", 0, 10), c("lgC", 0, 10);
  zeltest::FakeDevice bad("lgUnreadable", 3, 2);  // signal 3 cannot be read
  // Mode 1 is AND and mode 2 is OR as the cases use them; AND gives 1 rather than a product (2,
  // -1, 0.5 give 1), OR gives the first non-zero input itself (0, 3.5, 1 give 3.5), and with no
  // input before the first empty slot AND gives 1 and OR gives 0.
  struct Case {
    const char* what;
    int mode;
    std::vector<ZelDevice*> slots;   // null: an empty slot
    std::vector<double> values;      // of a, b, c
    double expected;
  } const cases[] = {
      {"OR gives the first non-zero value itself", 2, {&a, &b, &c}, {0, 3.5, 1}, 3.5},
      {"OR of zeros", 2, {&a, &b}, {0, 0, 0}, 0},
      {"AND of non-zeros", 1, {&a, &b, &c}, {2, -1, 0.5}, 1},
      {"AND with one zero", 1, {&a, &b, &c}, {2, 0, 1}, 0},
      {"an empty first slot hides the second (AND)", 1, {nullptr, &b}, {0, 0, 0}, 1},
      {"an empty first slot hides the second (OR)", 2, {nullptr, &b}, {0, 7, 0}, 0},
      {"a failed read counts 0 (AND)", 1, {&a, &bad}, {1, 0, 0}, 0},
      {"a failed read counts 0 (OR)", 2, {&bad, &a}, {4, 0, 0}, 4},
  };
  // Each case makes and destroys its own device, so the name lgDev is free again for the next
  // pass.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    DevPtr<LogicDevice> dev(ZelDevice::Make<LogicDevice>("lgDev"));
    ASSERT_TRUE(ZelDevice::SetParam(dev.get(), LogicDevice::kParMode, k.mode));
    for (size_t i = 0; i < k.slots.size(); ++i)
      ASSERT_TRUE(dev->SetConnection(LogicDevice::kFirstInputConn + static_cast<int>(i), k.slots[i], 3));
    // The inputs are set after connecting; reading kSigValue reads them at that moment, with no
    // monitor pass needed.
    a.x = k.values[0];
    b.x = k.values[1];
    c.x = k.values[2];
    double v = -1;
    ASSERT_TRUE(dev->Read(LogicDevice::kSigValue, &v));
    EXPECT_EQ(v, k.expected);
  }
}

TEST(LogicDevice, InputsReadThroughAndOutOfRangeConnectionsAreRefused) {
  PlantIn a("lgA", 0, 10);
  DevPtr<LogicDevice> dev(ZelDevice::Make<LogicDevice>("lgDev"));
  // Connection 2 is the first input and reads as signal 4; the peer signal 6 takes the plant's raw
  // value instead of its value.
  ASSERT_TRUE(dev->SetConnection(2, &a, 6));   // RawVal
  a.x = 2;
  a.rawOffset = 0.25;
  double v = 0;
  ASSERT_TRUE(dev->Read(4, &v));
  // The raw value is x plus rawOffset: 2 + 0.25 = 2.25.
  EXPECT_EQ(v, 2.25);
  EXPECT_FALSE(dev->Read(5, &v));   // empty slot
  // Inputs use connections 2 to 9: 10 is past the last and 1 is below the first, and signal 11
  // (connection 9) is the eighth input.
  EXPECT_FALSE(dev->SetConnection(10, &a, 3));
  EXPECT_FALSE(dev->SetConnection(1, &a, 3));
  // Only modes 1 and 2 are accepted.
  EXPECT_FALSE(ZelDevice::SetParam(dev.get(), LogicDevice::kParMode, 3));
  EXPECT_STREQ(dev->SignalName(11), "Input8");
}

// An input whose own inputs lead back to the device is refused; the slot
// keeps what it had.
TEST(LogicDevice, AnInputThatLeadsBackIsRefused) {
  PlantIn a("lgCa", 0, 10);
  DevPtr<LogicDevice> first(ZelDevice::Make<LogicDevice>("lgC1"));
  DevPtr<LogicDevice> second(ZelDevice::Make<LogicDevice>("lgC2"));
  DevPtr<LogicDevice> third(ZelDevice::Make<LogicDevice>("lgC3"));
  ASSERT_TRUE(first->SetConnection(2, &a, 3));
  ASSERT_TRUE(second->SetConnection(2, first.get(), 3));
  ASSERT_TRUE(second->SetConnection(3, first.get(), 3));  // shared inputs are no circle
  ASSERT_TRUE(third->SetConnection(2, second.get(), 3));
  // A device as its own input is refused, as is third, which reads second, which reads first.
  EXPECT_FALSE(first->SetConnection(2, first.get(), 3));
  EXPECT_FALSE(first->SetConnection(3, third.get(), 3));
  // Input takes a zero-based index: 0 is connection 2, which keeps a, and 1 (connection 3) stays
  // empty after the refusal.
  EXPECT_EQ(first->Input(0), &a);
  EXPECT_EQ(first->Input(1), nullptr);
}

// A device that reads its partner's signal straight back (a circle the
// configuration check cannot see): reads through inputs stop at a fixed
// depth with an error instead of running the thread out of stack.
TEST(LogicDevice, ReadsRoundACircleEndWithAnError) {
  // Echo's signal 3 reads signal 4 of its partner, which is the partner's first input, that is
  // Echo itself, so each read recurses until the device gives up.
  class Echo : public ZelDevice {
   public:
    Echo() : ZelDevice("lgEcho", false, 3, 2) { Publish(); }
    ~Echo() override {
      Withdraw();
      Retire();
    }
    bool Read(int sig, double* v) const override { return sig == 3 && partner != nullptr && partner->Read(4, v); }
    const ZelDevice* partner = nullptr;
  } echo;
  PlantIn a("lgEa", 0, 10);
  DevPtr<LogicDevice> dev(ZelDevice::Make<LogicDevice>("lgE"));
  ASSERT_TRUE(dev->SetConnection(2, &echo, 3));
  ASSERT_TRUE(dev->SetConnection(3, &a, 3));
  // The partner is set only after connecting, so the connection check finds no circle and the loop
  // exists only at read time.
  echo.partner = dev.get();
  double v = 1.0;
  // Reading the first input runs round the circle and fails instead of recursing without end.
  EXPECT_FALSE(dev->Read(4, &v));
  ASSERT_TRUE(dev->Read(LogicDevice::kSigValue, &v));
  EXPECT_EQ(v, 0.0) << "an input that cannot be read counts as off";
  // Echo outlives dev (it is declared first), so the partner is cleared before dev is freed.
  echo.partner = nullptr;
}

// ---------------------------------------------------------------- variable

TEST_F(LogicDevTest, VariableDeviceKeepsChangesMeanAndIntegral) {
  DevPtr<VariableDevice> dev(ZelDevice::Make<VariableDevice>("vdVar", kUnitBar));
  dev->DirectWrite(5.0);
  linuxHlpClockAdvanceMs(10);
  // The second write, 10 ms later, adds no entry: newest stays 1 and that entry keeps the time of
  // the first write.
  dev->DirectWrite(5.0);   // the same value: no new entry
  VarDevBuf h = dev->History();
  EXPECT_EQ(h.newest, 1u);
  EXPECT_EQ(h.entries[1].time, kStartMs);

  // A timed write is taken at its due time.
  ASSERT_TRUE(dev->Write(3, 7.0, Now() + 100));
  double v = 0;
  ASSERT_TRUE(dev->Read(3, &v));
  EXPECT_EQ(v, 5.0);
  linuxHlpClockAdvanceMs(100);
  AlarmTask::RunDue(AlarmJobPriHi, Now());
  ASSERT_TRUE(dev->Read(3, &v));
  EXPECT_EQ(v, 7.0);
  ASSERT_TRUE(dev->Read(VariableDevice::kSigTrigTime, &v));
  // The trigger time is the due time, which equals Now once the clock has been advanced by 100 ms.
  EXPECT_EQ(v, Now());

  // 10 passes at 7: mean 7; integral 7 x 160 ms = 1.12 bar s, per minute
  // (bar is no unit per second): 1.12 / 60.
  for (int i = 0; i < 10; ++i) dev->MonitorState();
  ASSERT_TRUE(dev->Read(VariableDevice::kSigMean, &v));
  EXPECT_NEAR(v, 7.0, 1e-9);
  ASSERT_TRUE(dev->Read(VariableDevice::kSigAccu, &v));
  EXPECT_NEAR(v, 1.12 / 60.0, 1e-9);
  EXPECT_EQ(dev->SignalUnit(VariableDevice::kSigAccu), 101);
  // Writing 0 to the accumulated value resets it, and the mean reads 0 after it as well.
  ASSERT_TRUE(dev->Write(VariableDevice::kSigAccu, 0, 0));
  ASSERT_TRUE(dev->Read(VariableDevice::kSigMean, &v));
  EXPECT_EQ(v, 0.0);

  // Range parameters never cross.
  EXPECT_TRUE(ZelDevice::SetParam(dev.get(), 2, 50.0));
  EXPECT_FALSE(ZelDevice::SetParam(dev.get(), 1, 60.0));
  EXPECT_TRUE(ZelDevice::SetParam(dev.get(), 1, -5.0));
  EXPECT_FALSE(ZelDevice::SetParam(dev.get(), 2, -6.0));
}

TEST_F(LogicDevTest, VdtShowsHistoryOldestFirstAndWrapsAt40) {
  DevPtr<VariableDevice> dev(ZelDevice::Make<VariableDevice>("vdHist", VariableDevice::kDefaultUnit));
  ASSERT_NE(UserCmd::Find("vdt"), nullptr);
  // Value i is written at kStartMs + i - 1; the history keeps 40 entries, so values 1 and 2 fall
  // out.
  for (int i = 1; i <= 42; ++i) {
    dev->DirectWrite(i);
    linuxHlpClockAdvanceMs(1);
  }
  int result = -1;
  std::string out = RunCmd("vdt vdHist", &result);
  EXPECT_EQ(result, 0);
  // 40 entries: the values 3 to 42, at kStartMs + 2 to + 41.
  std::string expected;
  for (int i = 3; i <= 42; ++i) {
    char line[64];
    snprintf(line, sizeof line, "%ld -> %f\n", static_cast<long>(kStartMs + i - 1), static_cast<double>(i));
    expected += line;
  }
  EXPECT_EQ(out, expected);

  // After 1 is written to the trigger time signal, vdt prints no line for this device.
  ASSERT_TRUE(dev->Write(VariableDevice::kSigTrigTime, 1, 0));
  EXPECT_EQ(RunCmd("vdt vdHist", &result), "");

  DevPtr<LogicDevice> other(ZelDevice::Make<LogicDevice>("vdNotVar"));
  // A device that is not a variable device and a name that does not exist give the same message
  // and result 4.
  for (const char* name : {"vdNotVar", "vdNowhere"}) {
    EXPECT_EQ(RunCmd(std::string("vdt ") + name, &result), "vardev not found\n");
    EXPECT_EQ(result, 4);
  }
}

// ---------------------------------------------------------------- filter

namespace {

// Counts its samples; output = last input.
class CountingFilter : public DigitalFilter {
 public:
  // Counts every sample, so the tests can see how many milliseconds the filter device fed it.
  CountingFilter() : DigitalFilter("lgCount") {}
  // Release is called here because the filter object can be destroyed while still attached.
  ~CountingFilter() override { Release(); }
  void SampleReal(double x) override {
    ++samples;
    last = x;
  }
  double RealValue(bool) const override { return last; }
  void SetHistory(double x, double) override { last = x; }
  std::atomic<long> samples{0};
  std::atomic<double> last{0.0};
};

}  // namespace

TEST_F(LogicDevTest, FilterSamplesEachMillisecondFromCreationAndSkipsLongGaps) {
  PlantOut out("ftOut", -100, 100);
  DevPtr<FilterDevice> dev(ZelDevice::Make<FilterDevice>("ftDev"));
  ASSERT_TRUE(dev->SetConnection(FilterDevice::kOutputConn, &out, 3));
  ASSERT_TRUE(dev->IsConnected());
  CountingFilter f;
  ASSERT_TRUE(dev->SetPointFilter().SetFilter(&f));

  linuxHlpClockAdvanceMs(20);
  dev->TrigNow(3.0);
  // The device samples each millisecond since it was made: 20 ms pass, then TrigNow adds one
  // sample with the new value, 21 in all.
  EXPECT_EQ(f.samples, 20 + 1);   // 20 held samples since creation, then the value
  EXPECT_EQ(dev->SampledTo(), Now());
  EXPECT_EQ(out.Value(), 3.0);

  // Far behind (an hour): at most the catch-up limit is sampled.
  f.samples = 0;
  // One hour is 3600000 ms behind; the catch-up is capped at kMaxCatchUpMs samples plus the
  // current one, and the elapsed-time check shows it does not walk the whole hour.
  linuxHlpClockAdvanceMs(3600 * 1000);
  const auto t0 = std::chrono::steady_clock::now();
  dev->MonitorState();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  EXPECT_EQ(f.samples, FilterDevice::kMaxCatchUpMs + 1);
  EXPECT_EQ(dev->SampledTo(), Now());
  // The filter is detached before f goes out of scope, since f is declared after dev and is
  // destroyed first.
  ASSERT_TRUE(dev->SetPointFilter().SetFilter(nullptr));
}

TEST_F(LogicDevTest, FilterDeviceOwnsItsOutputWhileConnected) {
  PlantOut out("ftOut", -100, 100);
  PlantOut other("ftOther", 0, 5);
  DevPtr<FilterDevice> dev(ZelDevice::Make<FilterDevice>("ftDev"));
  ASSERT_TRUE(dev->SetConnection(FilterDevice::kOutputConn, &out, 3));
  EXPECT_EQ(out.Owner(), dev.get());
  double v = 0;
  // Parameter 2 carries the output's upper limit, 100 here, copied on connection.
  ASSERT_TRUE(dev->GetParam(2, &v));
  EXPECT_EQ(v, 100.0);

  dev->DirectWrite(4.0);
  EXPECT_EQ(out.Value(), 4.0);
  // Releasing: the output goes to 0 and is free; writes no longer reach it.
  ASSERT_TRUE(dev->Write(FilterDevice::kSigConnect, 0, 0));
  EXPECT_EQ(out.Value(), 0.0);
  EXPECT_EQ(out.Owner(), nullptr);
  ASSERT_TRUE(dev->Read(FilterDevice::kSigConnect, &v));
  EXPECT_EQ(v, 0.0);
  // Once released, writes are refused and a monitor pass does not drive the output either.
  EXPECT_FALSE(dev->Write(3, 6.0, Now()));
  dev->MonitorState();
  EXPECT_EQ(out.Value(), 0.0);

  // Another owner takes the output: connecting is refused and stays off.
  ASSERT_TRUE(out.SetConnection(1, &other, 5));
  EXPECT_FALSE(dev->Write(FilterDevice::kSigConnect, 1, 0));
  EXPECT_TRUE(dev->IsBlocked());
  ASSERT_TRUE(out.SetConnection(1, &other, 0));
  ASSERT_TRUE(dev->Write(FilterDevice::kSigConnect, 1, 0));
  EXPECT_FALSE(dev->IsBlocked());
  dev->DirectWrite(2.0);
  EXPECT_EQ(out.Value(), 2.0);

  // Moving to another output frees the first one and copies the range.
  ASSERT_TRUE(dev->SetConnection(FilterDevice::kOutputConn, &other, 3));
  EXPECT_EQ(out.Owner(), nullptr);
  EXPECT_EQ(other.Owner(), dev.get());
  ASSERT_TRUE(dev->GetParam(2, &v));
  EXPECT_EQ(v, 5.0);
  // Only peer signal 3 is accepted for the output.
  EXPECT_FALSE(dev->SetConnection(FilterDevice::kOutputConn, &other, 4));
}

// ---------------------------------------------------------------- PWM

TEST_F(LogicDevTest, PwmOnTimeInWholeMonitorPeriods) {
  PlantOut out("pwOut", 0, 1);
  DevPtr<PwmDevice> dev(ZelDevice::Make<PwmDevice>("pwDev", &out));
  ASSERT_TRUE(dev->IsConnected());
  // The default period is 100 monitor passes: 100 x 16 = 1600 ms.
  EXPECT_EQ(dev->Period(), 100 * kRate);
  ASSERT_TRUE(ZelDevice::SetParam(dev.get(), PwmDevice::kParPeriod, 1000));
  // Periods are whole passes: 1000 ms is 62.5 passes and becomes 63 passes, 1008 ms.
  EXPECT_EQ(dev->Period(), 1008);
  struct Case {
    double set;
    int32_t on;
    double duty;
  } const cases[] = {{50, 512, 50.79}, {1, 16, 1.587}, {0, 0, 0}, {100, 1008, 100}, {150, 1008, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    ASSERT_TRUE(dev->Write(3, c.set, Now()));
    EXPECT_EQ(dev->OnTime(), c.on);
    double v = 0;
    ASSERT_TRUE(dev->Read(3, &v));
    EXPECT_NEAR(v, c.duty, 0.005);
  }
  // A new period keeps the duty: 100 % stays 100 %; 50.79 % of 160 is 81.3,
  // which rounds to 80.
  ASSERT_TRUE(dev->Write(3, 50, Now()));
  ASSERT_TRUE(ZelDevice::SetParam(dev.get(), PwmDevice::kParPeriod, 160));
  EXPECT_EQ(dev->OnTime(), 80);
  // A period of one pass is refused.
  EXPECT_FALSE(ZelDevice::SetParam(dev.get(), PwmDevice::kParPeriod, 16));
}

TEST_F(LogicDevTest, PwmPeriodsStayWholeAcrossTheMillisecondWrap) {
  // Start 40 passes before the 32-bit millisecond counter wraps; 2^32 is no
  // multiple of the period, so "now modulo period" would cut a period there.
  Start(static_cast<uint32_t>(0x100000000ull - 40 * kRate));
  PlantOut out("pwOut", 0, 1);
  DevPtr<PwmDevice> dev(ZelDevice::Make<PwmDevice>("pwDev", &out));
  // 160 ms is 10 passes; 30 % of it is 48 ms, 3 passes.
  ASSERT_TRUE(ZelDevice::SetParam(dev.get(), PwmDevice::kParPeriod, 10 * kRate));
  ASSERT_TRUE(dev->Write(3, 30, Now()));
  ASSERT_EQ(dev->OnTime(), 3 * kRate);
  std::vector<int> pattern;
  for (int i = 0; i < 100; ++i) {
    // Each pass drives the output for the current time and then the clock moves on one pass, so
    // 100 passes cover 1600 ms and cross the wrap at pass 40.
    dev->MonitorState();
    pattern.push_back(out.Value() != 0.0);
    linuxHlpClockAdvanceMs(kRate);
  }
  // After 1600 ms the counter reads 1600 - 640 = 960.
  ASSERT_LT(Now(), 100000u);   // the counter did wrap
  // Every period of 10 passes is on for its first 3, including the one that spans the wrap.
  for (size_t i = 0; i < pattern.size(); ++i) EXPECT_EQ(pattern[i], i % 10 < 3 ? 1 : 0) << "pass " << i;
  double mean = 0;
  ASSERT_TRUE(dev->Read(4, &mean));
  EXPECT_NEAR(mean, 30.0, 1e-9);
}

TEST_F(LogicDevTest, PwmReleaseStopsDrivingAndFreesTheOutput) {
  PlantOut out("pwOut", 0, 1);
  DevPtr<PwmDevice> dev(ZelDevice::Make<PwmDevice>("pwDev", &out));
  EXPECT_EQ(out.Owner(), dev.get());
  ASSERT_TRUE(dev->Write(3, 100, Now()));
  ASSERT_TRUE(dev->Write(PwmDevice::kSigConnect, 0, 0));
  EXPECT_EQ(out.Owner(), nullptr);
  // The write count is taken after the release, so any write from the monitor pass would show.
  const int writes = out.Writes();
  dev->MonitorState();
  EXPECT_EQ(out.Writes(), writes);
  double v = 1;
  ASSERT_TRUE(dev->Read(PwmDevice::kSigConnect, &v));
  EXPECT_EQ(v, 0.0);
}

// ---------------------------------------------------------------- keywords

namespace {

// Registers the four keywords in domain LGT; destroying it unregisters every instance each type
// still counts.
struct LogicTypes {
  CfgDomain domain{"LGT", 2, 0};
  CfgType<PwmDevice> pwm;
  CfgType<VariableDevice> var;
  CfgType<FilterDevice> filter;
  CfgType<LogicDevice> logic;
  LogicTypes() {
    domain.AddType(&pwm);
    domain.AddType(&var);
    domain.AddType(&filter);
    domain.AddType(&logic);
  }
  ~LogicTypes() {
    // Instance returns null past the last instance, which ends each loop.
    for (unsigned i = 0; PwmDevice* d = pwm.Instance(i); ++i) regtest::Unregister()(d);
    for (unsigned i = 0; VariableDevice* d = var.Instance(i); ++i) regtest::Unregister()(d);
    for (unsigned i = 0; FilterDevice* d = filter.Instance(i); ++i) regtest::Unregister()(d);
    for (unsigned i = 0; LogicDevice* d = logic.Instance(i); ++i) regtest::Unregister()(d);
  }
};

class LogicCfg : public LogicDevTest {
 protected:
  void TearDown() override {
    // The types go first and take their counted devices with them; after that, only names that
    // failed entries leave registered are removed by hand.
    types.reset();
    for (const char* n : {"kwLeft", "kwNine"})
      if (ZelDevice* d = ZelDevice::FindExisting(n)) regtest::Unregister()(d);
    LogicDevTest::TearDown();
  }
  int Load(const std::string& body) { return cfgtest::LoadDomain("LGT", body); }
  std::string Dump() { return cfgtest::DumpDomain("LGT"); }
  std::vector<std::string> Messages() { return cfgtest::TakeMessages(rec); }
  PlantIn in1{"kwIn1", 0, 10};
  PlantIn in2{"kwIn2", 0, 10};
  PlantOut out{"kwOut", 0, 1};
  PlantOut out2{"kwOut2", 0, 1};
  std::optional<LogicTypes> types{std::in_place};
  cfgtest::EventRecorder rec;
};

}  // namespace

TEST_F(LogicCfg, EntriesMakeTheDevicesAndTheDumpLoadsBack) {
  // Five entries make five devices; kwVarDef gets no unit and so takes the default.
  ASSERT_EQ(Load("PWMDEVICE:\n-name \"kwPwm\" -use_output \"kwOut\"\n"
                 "VARIABLEDEVICE:\n-name \"kwVar\" -unit 5\n-name \"kwVarDef\"\n"
                 "FILTERDEVICE:\n-name \"kwFilter\" -use_output \"kwOut2\"\n"
                 "LOGICDEVICE:\n-name \"kwLogic\" -use_input \"kwIn1\" -use_input \"kwIn2:RawVal\"\n"),
            5);
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(types->var.Instance(0)->Unit(), 5);
  EXPECT_EQ(types->var.Instance(1)->Unit(), 202);
  EXPECT_EQ(out.Owner(), types->pwm.Instance(0));
  EXPECT_EQ(out2.Owner(), types->filter.Instance(0));
  int sig = 0;
  // The ":RawVal" suffix selects signal 6 of kwIn2, and it must survive the dump and reload below.
  EXPECT_EQ(types->logic.Instance(0)->Input(1, &sig), &in2);
  EXPECT_EQ(sig, 6);

  const std::string dump = Dump();
  // Resetting the types removes every device they made, so the rescan below makes them afresh from
  // the dump text.
  types.reset();
  ASSERT_EQ(ZelDevice::FindExisting("kwLogic"), nullptr);
  types.emplace();
  EXPECT_EQ(cfgtest::ScanText(dump), 5) << dump;
  EXPECT_TRUE(Messages().empty());
  EXPECT_EQ(types->logic.Instance(0)->Input(1, &sig), &in2);
  EXPECT_EQ(sig, 6);
  EXPECT_EQ(Dump(), dump);
}

TEST_F(LogicCfg, BadEntriesAreRefusedWithTheirMessage) {
  // Nine inputs are one more than the eight input slots, so the ninth connection fails.
  const std::string nine = [] {
    std::string s = "-name \"kwNine\"";
    for (int i = 0; i < 9; ++i) s += " -use_input \"kwIn1\"";
    return s;
  }();
  struct Case {
    const char* keyword;
    std::string entry;
    const char* message;
    const char* left;   // a device made before the failure, which stays
  } const cases[] = {
      {"VARIABLEDEVICE", "-name \"kwBad\" -unit 0", "unit range err", nullptr},
      {"VARIABLEDEVICE", "-name \"kwBad\" -unit 101", "unit range err", nullptr},
      {"VARIABLEDEVICE", "-name \"kwIn1\"", "dupl name", nullptr},
      {"PWMDEVICE", "-name \"kwBad\" -use_output \"kwNowhere\"", "dev not found", nullptr},
      {"PWMDEVICE", "-name \"kwBad\"", "dev not found", nullptr},
      {"FILTERDEVICE", "-name \"kwBad\" -use_output \"kwNowhere\"", "dev not found", nullptr},
      {"LOGICDEVICE", "-name \"kwLeft\" -use_input \"kwIn1\"", "dev not found", "kwLeft"},
      {"LOGICDEVICE", "-name \"kwBad\" -use_input \"kwIn1\" -use_input \"kwIn2:Nothing\"", "dev not found",
       "kwBad"},
      {"LOGICDEVICE", nine, "connection failed", "kwNine"},
      // An input that is the device itself would read it for ever.
      {"LOGICDEVICE", "-name \"kwSelf\" -use_input \"kwSelf\" -use_input \"kwIn1\"", "connection failed", "kwSelf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // A refused entry makes the load return -1 and records its message.
    EXPECT_EQ(Load(std::string(c.keyword) + ":\n" + c.entry + "\n"), -1);
    const std::vector<std::string> m = Messages();
    EXPECT_NE(std::find(m.begin(), m.end(), c.message), m.end());
    // Devices made before a failed connection stay registered and are removed here so later
    // entries can reuse the name.
    if (c.left != nullptr) {
      ZelDevice* d = ZelDevice::FindExisting(c.left);
      EXPECT_NE(d, nullptr);
      if (d != nullptr) regtest::Unregister()(d);
    } else {
      EXPECT_EQ(ZelDevice::FindExisting("kwBad"), nullptr);
    }
  }
  // Both ends of the unit range are accepted.
  EXPECT_EQ(Load("VARIABLEDEVICE:\n-name \"kwU1\" -unit 1\n-name \"kwU100\" -unit 100\n"), 2);
  // An output that is not an output device is refused.
  EXPECT_EQ(Load("PWMDEVICE:\n-name \"kwLeft\" -use_output \"kwIn1\"\n"), -1);
  const std::vector<std::string> m = Messages();
  EXPECT_NE(std::find(m.begin(), m.end(), "connection failed"), m.end());
}
