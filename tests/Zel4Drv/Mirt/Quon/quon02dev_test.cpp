// The high-voltage controller board's tables and telegram computations:
// limit interpolation and the DSP's factor/offset words, parameter words,
// cascade classification, slope boosts, status-bit handling, service codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "OS/clock.h"
#include "OS/requester.h"
#include "OS/platform/simboard.h"
#include "Zel4Drv/Bsp/dspspi.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "Zel4Drv/Mirt/Quon/quon02adev.h"
#include "Zel4Drv/Mirt/Quon/quon02dev.h"
#include "lib/core/cfg/cfgtemplates.h"
#include "sim/sim_dsp.h"
#include "sim/sim_hvdsp.h"
#include "tests/Zel4/DevTables/devtables_check.h"
#include "tests/Zel4/domain_events.h"
#include "tests/lib/core/cfg/cfg_test_util.h"
#include "tests/support/memstream.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/stepped_clock.h"
#include "tests/support/wait_until.h"
#include "tests/support/hvboard.h"

namespace quon02dev_test {

using namespace quon02;

TEST(Quon02LimitsTest, InterpolationUsesThe30kVValueUpTo30kV) {
  struct Case {
    double kV;
    double want;
  } const cases[] = {{0, 3}, {30, 3}, {60, 4.5}, {90, 6}, {120, 7.5}};
  for (auto const& c : cases) EXPECT_DOUBLE_EQ(Interpolate(3, 6, c.kV), c.want) << c.kV;
}

TEST(Quon02LimitsTest, FactorAndOffsetAreSignedWords) {
  // Method: Q15(60 kV) = 16383, Q15(30 kV) = 8191 at 120 kV full scale;
  // k = (q90 - q30) / 16383; factor = k / 10 x 32767; offset = q30 - k x 8191,
  // each truncated through a signed 32-bit number.
  struct Case {
    const char* what;
    uint16_t q30, q90;
    uint16_t factor, offset;
  } const cases[] = {
      // OverVolt 3 -> 6 kV: k = 0.04999; factor 163.8; offset 409.5
      {"rising", 819, 1638, 163, 409},
      // CurLimit 40 -> 180 uA of 1800: k = 0.15553; offset 728 - 1273.9 = -545.9
      {"negative offset", 728, 3276, 509, 0xFDDF},
      // OverVolt 6 -> 3 kV: factor -163.8; offset 1638 + 409.5
      {"falling limit", 1638, 819, 0xFF5D, 2047},
      {"flat", 1000, 1000, 0, 1000},
  };
  for (auto const& c : cases) {
    FactorOffset const fo = IpolFactorOffset(c.q30, c.q90, 120);
    EXPECT_EQ(fo.factor, c.factor) << c.what;
    EXPECT_EQ(fo.offset, c.offset) << c.what;
  }
}

TEST(Quon02LimitsTest, IpolTelegramsCarryEachLimitInItsFullScale) {
  // Class 1 defaults (scale index 1: 120 kV, 1800 uA, 2940 uA/s, 15 A).
  LimitPair limits[kLimits];
  for (int l = 0; l < kLimits; ++l) limits[l] = {kLimitTable[l][0][1], kLimitTable[l][1][1]};
  QuonSpiTelegram set1;
  QuonSpiTelegram set2;
  set1.words[13] = 0x1234;
  FillIpolParameters(limits, ScaleIndex(1), &set1, &set2);
  EXPECT_EQ(set1.words[1], 819);    // 3 kV
  EXPECT_EQ(set1.words[2], 1638);   // 6 kV
  EXPECT_EQ(set1.words[3], 163);
  EXPECT_EQ(set1.words[4], 409);
  EXPECT_EQ(set1.words[9], 3822);   // 210 uA of 1800: 3822.8
  EXPECT_EQ(set1.words[11], 0) << "a flat limit has no slope";
  EXPECT_EQ(set1.words[13], 0x1234) << "the under-voltage limit stays";
  EXPECT_EQ(set2.words[1], 728);    // CurLimit 40 uA
  EXPECT_EQ(set2.words[2], 3276);   // 180 uA
  EXPECT_EQ(set2.words[4], 0xFDDF);
  EXPECT_EQ(set2.words[5], 835);    // SlpLimit 75 uA/s of 2940: 835.9
  EXPECT_EQ(set2.words[6], 1671);   // 150 uA/s: 1671.8
  EXPECT_EQ(set2.words[7], 10922);  // TrafoCurr 5 A of 15
  EXPECT_EQ(set2.words[9], 0);
  EXPECT_EQ(set2.words[10], 10922);
}

TEST(Quon02ParamsTest, Parameter1AndControllerWords) {
  // Method: MaxVal 90 kV of 120 = 24575; tauFact = exp(-1/3000) x 32767 =
  // 32756.08; rampStep = 24575 / 2000 x 8 = 98.3; underCurr 5 uA of 360 =
  // 455.1.
  QuonSpiTelegram p1;
  FillParameter1({0, 90, 3, 2, 20, 5}, 0, &p1);
  uint16_t const want[8] = {0, 0, 24575, 8191, 32756, 98, 20, 455};
  for (unsigned i = 1; i < 8; ++i) EXPECT_EQ(p1.words[i], want[i]) << "word " << i;

  QuonSpiTelegram c;
  FillControllerParam({1.5, 0.025, 2.0, 0.2, true, 45, false, 3, true, true}, &c);
  uint16_t const cw[16] = {0, 0, 0x3FC0, 0x0000, 0x3CCC, 0xCCCD, 0x4000, 0x0000, 0x3E4C, 0xCCCD,
                           1, 45, 0, 3, 1, 1};
  for (unsigned i = 1; i < 16; ++i) EXPECT_EQ(c.words[i], cw[i]) << "word " << i;
}

TEST(Quon02CascadeTest, ReadingsAndFaults) {
  struct Case {
    uint16_t raw;
    int result;
  } const cases[] = {{0, 4}, {287, 4}, {288, 3}, {416, 3}, {417, 5}, {1023, 5},
                     {1024, 2}, {1536, 2}, {1537, 1}, {4095, 1}};
  for (auto const& c : cases) EXPECT_EQ(ClassifyCascade(c.raw), c.result) << c.raw;

  struct Fault {
    int result, type, signal;
  } const faults[] = {{0, 0, 0},  {1, 5, 36}, {4, 5, 37}, {5, 0, 39}, {2, 0, 38}, {2, 2, 38},
                      {2, 3, 0},  {3, 2, 0},  {3, 3, 38}, {3, 13, 38}};
  for (auto const& f : faults)
    EXPECT_EQ(CascadeFaultSignal(f.result, f.type), f.signal) << f.result << " type " << f.type;
}

TEST(Quon02BoostTest, SlotsCountSixteenMsCyclesAndTheSumIsLimited) {
  // 100 ms / 16 + 1 = 7.25 -> 7 cycles; 200 ms + 30 ms delay: 15.375 -> 15.
  BoostSlot slots[3] = {{100, 100, 0}, {50, 200, 0}, {25, 200, 0}};
  StartBoost(&slots[0], 0);
  EXPECT_EQ(slots[0].count, 7);
  StartBoost(&slots[1], 30);
  EXPECT_EQ(slots[1].count, 15);
  StartBoost(&slots[2], -5);
  EXPECT_EQ(slots[2].count, 13) << "a delay in the past adds nothing";

  EXPECT_DOUBLE_EQ(AdjustSlopeLimit(200, slots, 2940), 375);
  EXPECT_EQ(slots[0].count, 6);
  EXPECT_DOUBLE_EQ(AdjustSlopeLimit(2900, slots, 2940), 2940) << "limited to the full scale";
  for (int i = 0; i < 20; ++i) AdjustSlopeLimit(0, slots, 2940);
  EXPECT_DOUBLE_EQ(AdjustSlopeLimit(200, slots, 2940), 200) << "every slot ran out";
  EXPECT_EQ(slots[1].count, 0);
}

TEST(Quon02StatusTest, ChangesInTableOrderAndTheLastOneSetsErrorNo) {
  // CurrLimInt (status bit 14) and OverVolt (bit 6) come on: both reported,
  // ErrorNo from OverVolt, the last in the table.
  StatusResult r = CheckStatus(0, 0, 0x4040, 0, false);
  ASSERT_EQ(r.changes.size(), 2u);
  EXPECT_STREQ(r.changes[0].rule->name, "CurrLimInt");
  EXPECT_EQ(r.changes[0].rule->haltSlot, 17);
  EXPECT_STREQ(r.changes[1].rule->name, "OverVolt");
  EXPECT_EQ(r.errorNo, 4);
  EXPECT_TRUE(r.ackErr);

  // OverVolt goes away while HVConnBrok (status2 bit 15) comes on.
  r = CheckStatus(0x4040, 0, 0x4000, 0x8000, false);
  ASSERT_EQ(r.changes.size(), 2u);
  EXPECT_FALSE(r.changes[0].on);
  EXPECT_EQ(r.changes[1].rule->haltSlot, 24);
  EXPECT_EQ(r.errorNo, 8);

  // The last change went off: ErrorNo stays.
  r = CheckStatus(0, 0x8000, 0x4000, 0, false);
  ASSERT_EQ(r.changes.size(), 2u);
  EXPECT_EQ(r.errorNo, -1);
  EXPECT_FALSE(r.ackErr);

  // The watchdog bit halts on the Watchdog signal's slot.
  r = CheckStatus(0, 0, 0x1000, 0, false);
  ASSERT_EQ(r.changes.size(), 1u);
  EXPECT_EQ(r.changes[0].rule->haltSlot, kLostContactHaltSlot);
  EXPECT_EQ(kLostContactHaltSlot, 21);
}

TEST(Quon02StatusTest, WarningsAndStateChanges) {
  struct Case {
    const char* what;
    uint16_t oldS, s;
    bool spZero;
    size_t changes;
    EventKind kind;
  } const cases[] = {
      {"under-voltage warning on", 0, 0x0010, false, 1, EventKind::Warning},
      {"under-voltage warning off: nothing", 0x0010, 0, false, 0, EventKind::Error},
      {"24 V power with a set point", 0, 0x0400, false, 1, EventKind::Error},
      {"24 V power at set point 0", 0, 0x0400, true, 1, EventKind::StateChange},
      {"unused bits 3 and 0", 0, 0x0009, false, 0, EventKind::Error},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    StatusResult const r = CheckStatus(c.oldS, 0, c.s, 0, c.spZero);
    ASSERT_EQ(r.changes.size(), c.changes);
    if (c.changes) {
      EXPECT_EQ(r.changes[0].kind, c.kind);
    }
  }
  EXPECT_EQ(CheckStatus(0, 0, 0x0010, 0, false).errorNo, -1) << "a warning sets no ErrorNo";
}

// ------------------------------------------------------------------ on the board

constexpr uint64_t kFpga = 0xE0000000u;

class Quon02BoardTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    link = zeltest::StartHvBoard();
    ASSERT_NE(link, nullptr);
    dspIf = std::make_unique<Quon02DspIf>(link);
  }
  void TearDown() override {
    zelplat::SimResetRegisters();
    ScratchDirTest::TearDown();
  }
  static size_t Count(int type) {
    size_t n = 0;
    for (auto const& t : zelplat::SimDspTelegramsTake()) n += (t[0] >> 8) == type;
    return n;
  }
  f2812DspSpiMIRT* link = nullptr;
  std::unique_ptr<Quon02DspIf> dspIf;
};

TEST_F(Quon02BoardTest, CascadeTestPulsesTheOutputAndClassifiesTheReading) {
  struct Case {
    const char* reading;   // CurrentOut raw, or "fail": the analog telegram fails
    int result;
    size_t alive;          // 200 ms = 13 alive telegrams before and after
  } const cases[] = {{"352", 3, 26}, {"1536", 2, 26}, {"1537", 1, 26}, {"fail", 0, 13}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.reading);
    if (std::string(c.reading) == "fail") {
      ASSERT_EQ(zelplat::SimControl("hvdsp fault 13 wrongtype"), "ok");
    } else {
      ASSERT_EQ(zelplat::SimControl(std::string("hvdsp anin 1 ") + c.reading), "ok");
    }
    zelplat::SimRegLogWatch(kFpga + kCascadeWord, kFpga + kCascadeWord + 3);
    zelplat::SimRegLogTake();
    int result = -1;
    zeltest::RunStepped([&] { result = TestCascade(dspIf.get()); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(Count(2), c.alive);
    std::vector<uint32_t> bits;
    for (auto const& w : zelplat::SimRegLogTake()) bits.push_back(w.value & kCascadeBit);
    EXPECT_EQ(bits, (std::vector<uint32_t>{1, 0})) << "output on, then off";
  }
}

TEST_F(Quon02BoardTest, SkipKeyFile) {
  struct Case {
    const char* content;   // null: no file
    bool skip;
  } const cases[] = {{nullptr, false},      {"", false},         {"skip_testcascade\n", true},
                     {"skipper x\n", true}, {"  \n skip\n", true}, {"noskip skip\n", false},
                     {"ski\n", false}};
  for (auto const& c : cases) {
    std::remove("option.key");
    if (c.content) zeltest::WriteFile(dir + "/option.key", c.content);
    EXPECT_EQ(CheckKey("option.key", "skip"), c.skip) << (c.content ? c.content : "(no file)");
  }
  ASSERT_TRUE(CascadeTestSkip(true));
  EXPECT_EQ(zeltest::ReadFile(dir + "/option.key"), "skip_testcascade\n");
  EXPECT_TRUE(CheckKey("option.key", "skip"));
  ASSERT_TRUE(CascadeTestSkip(false));
  EXPECT_EQ(zeltest::ReadFile(dir + "/option.key"), "") << "off leaves an empty file";
  EXPECT_FALSE(CheckKey("option.key", "skip"));
}

TEST_F(Quon02BoardTest, ResetHoldsTheDsp) {
  ASSERT_FALSE(zelplat::SimDspHeld());
  EXPECT_TRUE(PutDspIntoReset());
  EXPECT_TRUE(zelplat::SimDspHeld());
  EXPECT_FALSE(dspIf->SendAndCheckAliveTelegram()) << "a held DSP answers nothing";
}

}  // namespace quon02dev_test

// ---------------------------------------------------------------- devices
//
// The high-voltage board devices: the telegram board against the simulated
// high-voltage DSP (sim/sim_hvdsp.h), the RAM board against a plain RAM
// region where the test plays the DSP. Cycles are stepped by hand (the
// devices' tasks are not started); sleeps run on the manual clock.
//
// Expected numbers, worked out by hand (applicator type 0, class 0, scale
// index 1: 120 kV, 1800 uA, slope 2940 uA/s; limit table class 0):
//   OverVolt at 60 kV: 3 + (6 - 3) x (60 - 30) / 60 = 4.5 kV; at 30 kV and
//   below: 3 kV. CurLimit at 90 kV: 1000 uA; at 45 kV: 400 + 600 x 15/60
//   = 550 uA.
//   Q15 of OverVolt30: 3 / 120 x 32767 = 819.2 -> 819; OverVolt90: 6 / 120 x
//   32767 = 1638.4 -> 1638. Q15(60 kV) = 16383, Q15(30 kV) = 8191.
//   factor: k = (1638 - 819) / 16383 = 0.04999; k / 10 x 32767 = 163.8 ->
//   163; offset: 819 - 0.04999 x 8191 = 409.5 -> 409.
//   Slope boost 1 (100 ms): 100 x 0.0625 + 1 = 7.25 -> 7 cycles; boost 2
//   and 3 (200 ms): 13 cycles. Boost amount: 2940 / 5 = 588 uA/s.
//   Slope limit at 30 kV without boost: 750 uA/s; with one boost: 1338.
namespace quon02device_test {

using zelplat::SimControl;

// The event log shows a quick event's device and signal as "device/signal".
bool HasEvent(std::vector<domtest::Event> const& ev, int code, std::string const& sig) {
  for (auto const& e : ev)
    if (e.code == code && !e.args.empty() && e.args.back() == sig) return true;
  std::string seen;
  for (auto const& e : ev) {
    seen += std::to_string(e.code);
    for (auto const& a : e.args) seen += " " + a;
    seen += "; ";
  }
  ADD_FAILURE() << "no event " << code << " with " << sig << " among: " << seen;
  return false;
}

// Every parameter row of the device's own table appears once, and every
// writable one reads back what was written, after all were written (so no
// two rows share a field): by the session that gave the service code, so
// the tuning ones too. The service code itself reads back as open, never as
// the code. Each row gets its own value inside its range that is no
// default (on/off ones flip), whole where the range is wide.
void ParamsReadBack(Quon02Core& dev, ZelDeviceTables const& tables, int tuneCode) {
  setenv("ZEL_QUON_SERVICE_CODES", "1234", 1);
  Requester const console{Requester::NewSession(), true};
  RequesterScope const as(console);
  ASSERT_TRUE(dev.SetParam(tuneCode, 1234));
  ASSERT_FALSE(tables.params.empty());
  std::set<int> seen;
  std::vector<std::pair<ZelParamSpec, double>> written;
  for (ZelParamSpec const& p : tables.params) {
    EXPECT_TRUE(seen.insert(p.num).second) << "parameter " << p.num << " twice";
    if (p.num == tuneCode) continue;
    double def = 0, lo = 0, hi = 0;
    ASSERT_TRUE(dev.DefParam(p.num, &def, &lo, &hi)) << p.name;
    double v = lo + (hi - lo) * (0.2 + 0.6 * static_cast<double>(written.size()) / static_cast<double>(tables.params.size()));
    if (lo == 0.0 && hi == 1.0)
      v = 1.0 - def;
    else if (hi - lo >= 8.0)
      v = std::floor(v);
    else
      v = std::round(v * 1000.0) / 1000.0;
    ASSERT_TRUE(dev.SetParam(p.num, v)) << p.name;
    written.emplace_back(p, v);
  }
  for (auto const& [p, v] : written) {
    double back = -1;
    ASSERT_TRUE(dev.GetParam(p.num, &back)) << p.name;
    EXPECT_DOUBLE_EQ(back, v) << p.name;
  }
  double open = 0;
  ASSERT_TRUE(dev.GetParam(tuneCode, &open));
  EXPECT_EQ(open, 1.0);
  unsetenv("ZEL_QUON_SERVICE_CODES");
}

// The rules of the device's rows (devtables::ExpectRowRules), the tuning
// parameters open for the session that gave the service code.
void RowRulesWithTheCodeGiven(Quon02Core& dev, int tuneCode) {
  setenv("ZEL_QUON_SERVICE_CODES", "1234", 1);
  RequesterScope const as(Requester{Requester::NewSession(), true});
  ASSERT_TRUE(dev.SetParam(tuneCode, 1234));
  devtables::ExpectRowRules(dev);
  unsetenv("ZEL_QUON_SERVICE_CODES");
}

// ------------------------------------------------------------------ telegram board

class Quon02DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    link = zeltest::StartHvBoard();
    ASSERT_NE(link, nullptr);
    dspIf = std::make_unique<Quon02DspIf>(link);
    ASSERT_TRUE(dir.WorkIn());
    unsetenv("ZEL_QUON_SERVICE_CODES");
  }
  void TearDown() override {
    dev.reset();
    dir.Leave();
    zelplat::SimDspSetMode(zelplat::SimDspMode::Answer);
    zelplat::SimResetRegisters();
  }
  // Made on the test's thread: the device's task belongs to the thread
  // that built it. The contact loop's pauses are 1 ms.
  void Make(int type = 0) { dev = ZelDevice::Owner<Quon02Device>(ZelDevice::Make<Quon02Device>("hvq", type, dspIf.get(), false)); }
  // Cycles until the cascade test has passed (skipped by "option.key").
  void PassCascade() {
    ASSERT_TRUE(quon02::CascadeTestSkip(true));
    zeltest::RunStepped([&] {
      for (int i = 0; i < 3 && !dev->CascadePassed(); ++i) dev->Cycle();
    });
    ASSERT_TRUE(dev->CascadePassed());
  }
  void Cycles(int n) {
    zeltest::RunStepped([&] {
      for (int i = 0; i < n; ++i) dev->Cycle();
    });
  }
  static std::vector<std::array<uint16_t, 16>> Received(int type) {
    std::vector<std::array<uint16_t, 16>> out;
    for (auto const& t : zelplat::SimDspTelegramsTake())
      if ((t[0] >> 8) == type) out.push_back(t);
    return out;
  }
  double Sig(int sig) {
    double v = -1;
    EXPECT_TRUE(dev->Read(sig, &v)) << sig;
    return v;
  }

  ScratchDir dir{"quondev_test_"};
  domtest::EventCatcher events;
  f2812DspSpiMIRT* link = nullptr;
  std::unique_ptr<Quon02DspIf> dspIf;
  ZelDevice::Owner<Quon02Device> dev;
};

TEST_F(Quon02DeviceTest, ConstructionNamesHaltSlotsAndLoadsTheParameters) {
  zelplat::SimDspTelegramsTake();
  Make();
  ASSERT_FALSE(dev->NoContact());
  // Each halt signal's name owns slot signal - 4.
  for (int sig = 21; sig <= 29; ++sig) EXPECT_EQ(dev->Negotiate(17, dev->SignalName(sig)), sig - 4) << sig;
  std::vector<int> types;
  for (auto const& t : zelplat::SimDspTelegramsTake()) types.push_back(t[0] >> 8);
  for (int t : {11, 14, 7, 9}) EXPECT_NE(std::find(types.begin(), types.end(), t), types.end()) << t;
  // The interpolation set as worked out at the top.
  ASSERT_TRUE(dev->SetParam(7, 3.0));
  auto const sent = Received(7);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][1], 819);
  EXPECT_EQ(sent[0][2], 1638);
  EXPECT_EQ(sent[0][3], 163);
  EXPECT_EQ(sent[0][4], 409);
  EXPECT_EQ(sent[0][13], 32767) << "UnderVoltLim 100 %";
  zeltest::MemOut out;
  dev->DspCommStatus(out.get());
  EXPECT_EQ(out.Text(), "Ok\n");
}

TEST_F(Quon02DeviceTest, NoContactAtStartBlocksOnTheWatchdogSlot) {
  ASSERT_EQ(SimControl("hvdsp mode silent"), "ok");
  Make();
  EXPECT_TRUE(dev->NoContact());
  EXPECT_TRUE(dev->HaltSet(quon02::kLostContactHaltSlot));
  EXPECT_EQ(quon02::kLostContactHaltSlot, 21);
  EXPECT_TRUE(dev->Status() & 1u);
  EXPECT_TRUE(HasEvent(events.Drain(), 3203, "hvq/DspCommErr"));
  zeltest::MemOut out;
  dev->DspCommStatus(out.get());
  EXPECT_EQ(out.Text(), "dsp boot failed\n");
  double v = 0;
  ASSERT_TRUE(dev->Read(25, &v));
  EXPECT_EQ(v, 1.0) << "Watchdog shows the halt";
}

TEST_F(Quon02DeviceTest, SetPointRampsTheActualValueAndLimitsFollowIt) {
  Make();
  PassCascade();
  dev->TrigNow(60.0);
  EXPECT_DOUBLE_EQ(dev->LimitNow(QuonBase::OverVolt), 4.5);
  dev->TrigNow(45.0);
  EXPECT_DOUBLE_EQ(dev->LimitNow(QuonBase::CurLimit), 550.0);
  dev->TrigNow(30.0);
  EXPECT_DOUBLE_EQ(dev->LimitNow(QuonBase::OverVolt), 3.0);
  dev->TrigNow(60.0);
  double last = -1;
  for (int i = 0; i < 12; ++i) {
    Cycles(1);
    double const a = Sig(7);
    EXPECT_GE(a, last);
    last = a;
  }
  Cycles(80);
  EXPECT_NEAR(Sig(7), 60.0, 0.1);
  EXPECT_NEAR(Sig(3), 60.0, 0.01) << "set point echo";
  EXPECT_EQ(dspIf->HvOn(), true);
  dev->TrigNow(0.0);
  Cycles(80);
  EXPECT_NEAR(Sig(7), 0.0, 0.1);
  EXPECT_FALSE(dspIf->HvOn());
}

TEST_F(Quon02DeviceTest, SlopeBoostsCountTheirCycles) {
  Make();
  PassCascade();
  dev->TrigNow(30.0);
  EXPECT_EQ(dev->BoostCount(0), 2) << "3 set by the rise, one added in TrigNow's step";
  EXPECT_DOUBLE_EQ(dev->SlopeLimitInForce(), 750.0 + 588.0);
  Cycles(1);   // still ramping: slot 1 re-armed, 7 cycles, one used
  EXPECT_EQ(dev->BoostCount(0), 6);
  ASSERT_TRUE(dev->Write(Quon02Core::kSigBoostPoint, 20.0, linuxHlpClockMs()));
  EXPECT_EQ(dev->BoostCount(1), 13);
  ASSERT_TRUE(dev->Write(Quon02Core::kSigBoostPoint, 10.0, linuxHlpClockMs() + 160));
  EXPECT_EQ(dev->BoostCount(2), 23) << "(200 + 160) x 0.0625 + 1";
  QuonSpiTelegram const c = dspIf->CommandCopy();
  EXPECT_TRUE(c.words[3] & Quon02DspIf::kCmdBoost);
}

TEST_F(Quon02DeviceTest, StatusBitsSetHaltSlotsErrorNoAndEvents) {
  Make();
  PassCascade();
  events.Drain();
  struct Case {
    const char* status;
    int slot, errorNo, code;
    const char* sig;
  } const cases[] = {
      {"hvdsp status 4000 0", 17, 1, 3207, "Current"},        // CurrLimInt
      {"hvdsp status 0040 0", 20, 4, 3209, "Actual"},         // OverVolt
      {"hvdsp status 0 8000", 24, 8, 3203, "cable"},          // HVConnBrok
      {"hvdsp status 0002 0", 24, 8, 3207, "CascadeFault"},   // T1T2dev
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.status);
    ASSERT_EQ(SimControl(c.status), "ok");
    Cycles(2);
    EXPECT_TRUE(dev->HaltSet(c.slot));
    EXPECT_EQ(dev->ErrorNo(), c.errorNo);
    EXPECT_TRUE(HasEvent(events.Drain(), c.code, std::string("hvq/") + c.sig));
    ASSERT_EQ(SimControl("hvdsp status 0 0"), "ok");
    Cycles(2);
    EXPECT_FALSE(dev->HaltSet(c.slot)) << "cleared when the DSP reports the end";
  }
}

TEST_F(Quon02DeviceTest, FailedCascadeReadingIsNoPass) {
  Make(0);
  ASSERT_EQ(SimControl("hvdsp fault 13 silent"), "ok");
  Cycles(2);
  EXPECT_FALSE(dev->CascadePassed()) << "no reading, no pass: the test runs again";
  EXPECT_FALSE(dev->HaltSet(24));
  ASSERT_EQ(SimControl("hvdsp fault 13 none"), "ok");
  Cycles(502);
  EXPECT_TRUE(dev->CascadePassed()) << "the model's 2or4A cascade fits type 0";
}

TEST_F(Quon02DeviceTest, CascadeFaultAtStartHaltsAndSkipKeyPasses) {
  Make(0);
  ASSERT_EQ(SimControl("hvdsp anin 1 2000"), "ok");   // not connected
  Cycles(2);   // the counter starts at 500: the test runs in the second cycle
  EXPECT_FALSE(dev->CascadePassed());
  EXPECT_TRUE(dev->HaltSet(24));
  EXPECT_TRUE(HasEvent(events.Drain(), 3204, "hvq/CascadeNotConn"));
  zeltest::MemOut info;
  dev->DumpCascadeInfo(info.get(), false);
  EXPECT_EQ(info.Text(), "measured value    : 0x07d0\nconfigured cascade: TMWA\nconnnected cascade: not connected (1)\n");

  ASSERT_TRUE(dev->cascade_test_skip(true));
  Cycles(502);
  EXPECT_TRUE(dev->CascadePassed());
  EXPECT_FALSE(dev->HaltSet(24));
  EXPECT_TRUE(dspIf->CommandCopy().words[3] & Quon02DspIf::kCmdInitParams);
}

TEST_F(Quon02DeviceTest, FiveAliveFailuresLoseTheDspAlternatingOnesNever) {
  Make();
  PassCascade();
  zelplat::RegWindow* w = MirtFpgaInterface::Instance().GetMirtFpgaMemMap();
  ASSERT_TRUE(w->SetBits32(quon02::kDspResetWord, quon02::kDspRelease));
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(SimControl(i % 2 ? "hvdsp fault 2 none" : "hvdsp fault 2 wrongtype"), "ok");
    Cycles(1);
  }
  EXPECT_FALSE(dev->DspInReset());
  EXPECT_LE(dev->AliveFailures(), 1);
  ASSERT_EQ(SimControl("hvdsp fault 2 wrongtype"), "ok");
  Cycles(4);
  EXPECT_FALSE(dev->DspInReset());
  Cycles(1);
  EXPECT_TRUE(dev->DspInReset());
  EXPECT_TRUE(dev->HaltSet(quon02::kLostContactHaltSlot));
  EXPECT_TRUE(HasEvent(events.Drain(), 3203, "hvq/DspCommErr"));
  uint32_t word = 0;
  ASSERT_TRUE(w->Read32(quon02::kDspResetWord, &word));
  EXPECT_EQ(word & quon02::kDspRelease, 0u) << "DSP held in reset";
  zeltest::MemOut out;
  dev->DspCommStatus(out.get());
  EXPECT_EQ(out.Text(), "watchdog failed\n");
}

TEST_F(Quon02DeviceTest, TuningParametersOnlyForTheSessionThatGaveTheCode) {
  Make();
  Requester const console{Requester::NewSession(), true};
  Requester const other{Requester::NewSession(), true};
  Requester const stranger{Requester::NewSession(), false};
  double v = 0;
  {
    // No code of its own: the documented codes of old open nothing.
    RequesterScope const as(console);
    ASSERT_TRUE(dev->SetParam(Quon02Core::kParTuneCode, 6402));
    EXPECT_FALSE(dev->GetParam(Quon02Core::kParKp, &v));
    EXPECT_FALSE(dev->SetParam(Quon02Core::kParDisableLim, 1.0));
  }
  setenv("ZEL_QUON_SERVICE_CODES", "1234", 1);
  zelplat::SimDspTelegramsTake();
  {
    RequesterScope const as(stranger);
    EXPECT_FALSE(dev->SetParam(Quon02Core::kParTuneCode, 1234)) << "a stranger gives no code";
    EXPECT_FALSE(dev->SetParam(Quon02Core::kParDisableLim, 1.0));
  }
  {
    RequesterScope const as(console);
    EXPECT_FALSE(dev->SetParam(Quon02Core::kParKp, 7.0));
    ASSERT_TRUE(dev->SetParam(Quon02Core::kParTuneCode, 1234));
    ASSERT_TRUE(dev->GetParam(Quon02Core::kParTuneCode, &v));
    EXPECT_EQ(v, 1.0) << "a read shows open, never the code";
    ASSERT_TRUE(dev->GetParam(Quon02Core::kParKp, &v));
    EXPECT_EQ(v, 4.0) << "regulator default of scale 1";
    ASSERT_TRUE(dev->SetParam(Quon02Core::kParKp, 7.0));
  }
  auto const ctl = Received(14);
  ASSERT_EQ(ctl.size(), 1u) << "only the console's write reached the DSP";
  EXPECT_EQ(ctl[0][2], 0x40E0) << "7.0f high word";
  EXPECT_EQ(ctl[0][12], 0) << "DisableLim untouched";
  for (Requester const& who : {other, stranger, Requester{}}) {
    RequesterScope const as(who);
    EXPECT_FALSE(dev->SetParam(Quon02Core::kParKp, 8.0)) << who.session;
    ASSERT_TRUE(dev->GetParam(Quon02Core::kParTuneCode, &v));
    EXPECT_EQ(v, 0.0) << who.session;
  }
  {
    RequesterScope const as(console);
    ASSERT_TRUE(dev->SetParam(Quon02Core::kParTuneCode, 0));
    EXPECT_FALSE(dev->SetParam(Quon02Core::kParKp, 8.0)) << "0 closes";
  }
  unsetenv("ZEL_QUON_SERVICE_CODES");
}

TEST_F(Quon02DeviceTest, EveryParameterRowOnceAndReadsBackWhatWasWritten) {
  Make();
  ParamsReadBack(*dev, Quon02Device::ClassTables(), Quon02Core::kParTuneCode);
}

TEST_F(Quon02DeviceTest, RowsKeepTheirRules) {
  Make();
  RowRulesWithTheCodeGiven(*dev, Quon02Core::kParTuneCode);
}

TEST_F(Quon02DeviceTest, ConcurrentSetPointsAndPeakResetsNeverSendATornCommand) {
  Make();
  PassCascade();
  zelplat::SimDspTelegramsTake();
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 3000; ++i) dev->TrigNow(i % 2 ? 30.0 : 90.0);
    done = true;
  });
  std::thread resetter([&] {
    while (!done.load()) dev->Write(Quon02Core::kSigSlope, 1.0, 0);
  });
  std::thread task([&] {
    while (!done.load()) dev->Cycle();
  });
  writer.join();
  resetter.join();
  task.join();
  // Every command carries the slope word of its own set point, whichever
  // thread sent it: 30 kV gives 750 or 1338 uA/s, 90 kV 1250 or 1838 (with
  // a boost).
  std::set<uint16_t> slopes30, slopes90;
  for (auto const& t : Received(3)) {
    if (t[1] == Quon02Q15(30, 120)) slopes30.insert(t[2]);
    if (t[1] == Quon02Q15(90, 120)) slopes90.insert(t[2]);
  }
  ASSERT_FALSE(slopes30.empty());
  ASSERT_FALSE(slopes90.empty());
  for (uint16_t s : slopes30) EXPECT_EQ(slopes90.count(s), 0u) << s;
}

// ------------------------------------------------------------------ RAM board

class Quon02ADeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zelplat::SimResetRegisters();
    dpr = MirtFpgaInterface::Instance().Area(quondpr::kByteOffset);
    ASSERT_TRUE(dpr);
    ASSERT_TRUE(dir.WorkIn());
  }
  void TearDown() override {
    dev.reset();
    dir.Leave();
    zelplat::SimResetRegisters();
  }
  uint16_t W(unsigned w) {
    uint16_t v = 0;
    dpr.Read16(w, &v);
    return v;
  }
  void P(unsigned w, uint16_t v) { dpr.Write16(w, v); }
  void Make(int type = 0) { dev = ZelDevice::Owner<Quon02ADevice>(ZelDevice::Make<Quon02ADevice>("hvqa", type, dpr, false)); }
  void Cycles(int n, bool dspAlive = true) {
    zeltest::RunStepped([&] {
      for (int i = 0; i < n; ++i) {
        if (dspAlive) P(quondpr::kAlive, 1);
        dev->Cycle();
      }
    });
  }
  void PassCascade() {
    ASSERT_TRUE(quon02::CascadeTestSkip(true));
    Cycles(2);
    ASSERT_TRUE(dev->CascadePassed());
  }

  ScratchDir dir{"quonadev_test_"};
  domtest::EventCatcher events;
  FpgaArea dpr;
  ZelDevice::Owner<Quon02ADevice> dev;
};

TEST_F(Quon02ADeviceTest, ConstructionWritesParametersAndHandsOver) {
  Make();
  EXPECT_EQ(W(quondpr::kAlive), 1);
  EXPECT_EQ(W(quondpr::kParamWrite), 0);
  EXPECT_EQ(W(quondpr::kOVolt30), 819);
  EXPECT_EQ(W(quondpr::kOVolt30 + 2), 163);
  EXPECT_EQ(W(quondpr::kUVoltWarn), 32767);
  EXPECT_EQ(W(quondpr::kKp), 0x0000) << "4.0f low word first";
  EXPECT_EQ(W(quondpr::kKp + 1), 0x4080);
  // Own numbering: halt signals 27 .. 31 follow the limits.
  EXPECT_STREQ(dev->SignalName(27), "Watchdog");
  EXPECT_STREQ(dev->SignalName(31), "DspCommErr");
  EXPECT_STREQ(dev->SignalName(25), "RtIndex");
  EXPECT_STREQ(dev->ParamName(48), "TuneCode");
  EXPECT_STREQ(dev->ParamName(47), "SlopeFilter");
  double v = 0;
  EXPECT_FALSE(dev->GetParam(41, &v)) << "no ResetDspOnError here";
  EXPECT_FALSE(dev->SetParam(46, 1.0)) << "DisableWD is a tuning parameter";
  setenv("ZEL_QUON_SERVICE_CODES", "6402", 1);
  RequesterScope const session(Requester{Requester::NewSession(), true});
  ASSERT_TRUE(dev->SetParam(48, 6402));
  unsetenv("ZEL_QUON_SERVICE_CODES");
  EXPECT_TRUE(dev->SetParam(46, 1.0));
  EXPECT_TRUE(dev->SetParam(32, 2.0));
  EXPECT_EQ(W(quondpr::kKp + 1), 0x4000) << "2.0f";
  EXPECT_EQ(W(quondpr::kParamWrite), 0);
  // A limit falling over the set point gives a negative factor: OverVolt30
  // 9 kV -> Q15 2457, OverVolt90 6 kV -> 1638; k = -819 / 16383 = -0.04999;
  // factor -163.8 -> -163 = 0xFF5D; offset 2457 + 0.04999 x 8191 = 2866.5
  // -> 2866.
  ASSERT_TRUE(dev->SetParam(7, 9.0));
  EXPECT_EQ(W(quondpr::kOVolt30), 2457);
  EXPECT_EQ(W(quondpr::kOVolt30 + 2), 0xFF5D);
  EXPECT_EQ(W(quondpr::kOVolt30 + 3), 2866);
}

TEST_F(Quon02ADeviceTest, EveryParameterRowOnceAndReadsBackWhatWasWritten) {
  Make();
  ParamsReadBack(*dev, Quon02ADevice::ClassTables(), 48);
}

TEST_F(Quon02ADeviceTest, RowsKeepTheirRules) {
  Make();
  RowRulesWithTheCodeGiven(*dev, 48);
}

TEST_F(Quon02ADeviceTest, SetPointAndStatusBitsThroughTheRam) {
  Make();
  PassCascade();
  EXPECT_TRUE(W(quondpr::kControl) & quondpr::kCtlInitParDone);
  dev->TrigNow(60.0);
  EXPECT_EQ(W(quondpr::kSetPoint), 16383);
  P(quondpr::kActVoltQ15, 16383);
  double v = 0;
  ASSERT_TRUE(dev->Read(7, &v));
  EXPECT_NEAR(v, 60.0, 0.01);
  events.Drain();
  P(quondpr::kError2, quondpr::kErr2HVConnBroken);
  Cycles(1);
  EXPECT_TRUE(dev->HaltSet(24));
  EXPECT_EQ(dev->ErrorNo(), 8);
  EXPECT_TRUE(W(quondpr::kError2Ack) & quondpr::kErr2HVConnBroken);
  EXPECT_TRUE(HasEvent(events.Drain(), 3203, "hvqa/cable"));
  P(quondpr::kError2, 0);
  Cycles(1);
  EXPECT_FALSE(dev->HaltSet(24));
  // HVEnabled falling clears the set point word.
  P(quondpr::kStatus, quondpr::kStHVEnabled);
  Cycles(1);
  P(quondpr::kStatus, 0);
  Cycles(1);
  EXPECT_EQ(W(quondpr::kSetPoint), 0);
}

TEST_F(Quon02ADeviceTest, SilentDspIsFoundAtTheSecondCheckAndNotWhileParametersAreWritten) {
  Make();
  PassCascade();
  P(quondpr::kParamWrite, 1);
  Cycles(5, false);
  EXPECT_FALSE(dev->DspInReset()) << "no check while parameters are written";
  P(quondpr::kParamWrite, 0);
  P(quondpr::kAlive, 1);
  Cycles(1, false);   // finds it set, clears it
  EXPECT_FALSE(dev->DspInReset());
  Cycles(1, false);
  EXPECT_TRUE(dev->DspInReset());
  EXPECT_TRUE(dev->HaltSet(Quon02ADevice::kLostContactSlot));
  EXPECT_EQ(dev->ErrorNo(), 9);
  double v = 0;
  ASSERT_TRUE(dev->Read(31, &v));
  EXPECT_EQ(v, 1.0) << "DspCommErr on slot 25";
  EXPECT_TRUE(HasEvent(events.Drain(), 3203, "hvqa/DspCommErr"));
}

TEST_F(Quon02ADeviceTest, CascadeReadingOfTheAdcWord) {
  struct Case {
    uint16_t raw;
    int type;
    bool fault;
  } const cases[] = {
      {1537, 0, true},   // not connected
      {1536, 0, true},   // "10A" on a small-cascade type
      {1536, 3, false},
      {288, 0, false},   // "2or4A"
      {288, 3, true},
      {287, 3, true},    // shorted
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.raw);
    Make(c.type);
    P(quondpr::kCascadeAdc, static_cast<uint16_t>(c.raw << 4));
    Cycles(2);
    EXPECT_EQ(dev->CascadePassed(), !c.fault);
    EXPECT_EQ(dev->HaltSet(24), c.fault);
    dev.reset();
  }
}

TEST_F(Quon02ADeviceTest, ConcurrentControlEditsKeepEveryBit) {
  Make();
  // Two threads flip two different bits of the control word; a torn
  // read-modify-write would lose one of them.
  std::thread a([&] {
    for (int i = 0; i < 2000; ++i) dev->TrigNow(i % 2 ? 30.0 : 0.0);
  });
  std::thread b([&] {
    for (int i = 0; i < 300; ++i) dev->Write(13, 1.0, 0);
  });
  a.join();
  b.join();
  EXPECT_FALSE(W(quondpr::kControl) & quondpr::kCtlResetPeakValues) << "every pulse ended";
}

// ------------------------------------------------------------------ keyword

TEST_F(Quon02ADeviceTest, QuibControllerEntryMakesTheBoardDevice) {
  CfgDomain domain{"QBH", 2, 0};
  CfgType<QuibCfgPart> ctl;
  domain.AddType(&ctl);
  Quon02ADevice::SetDpr(dpr);
  SetAlternativeQuibCreator(&Quon02ACreator);
  ASSERT_EQ(cfgtest::LoadDomain("QBH", "QUIBCONTROLLER:\n-name \"hvA\" -type \"TarnBell21\"\n"), 1);
  QuibCfgPart* part = ctl.Instance(0);
  ASSERT_NE(part, nullptr);
  EXPECT_STREQ(part->Name(), "hvA");
  EXPECT_EQ(part->TypeIndex(), 7);
  auto* made = dynamic_cast<Quon02ADevice*>(&part->Device());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(QuonHvDevice::Current(), made);
  EXPECT_EQ(Quon02ACreator("other", 0), part) << "one device per process";
  std::string const dump = cfgtest::DumpDomain("QBH");
  EXPECT_NE(dump.find("-type \"TarnBell21\""), std::string::npos) << dump;
  EXPECT_EQ(dump.find("use_output"), std::string::npos) << dump;
  SetAlternativeQuibCreator(nullptr);
  // The device made for the configuration runs its task: each monitor
  // pass releases one cycle.
  EXPECT_TRUE(made->IsMonitored());
  made->MonitorState();
  EXPECT_TRUE(zeltest::WaitUntil([&] { return made->Cycles() >= 1; }));

  made->EnableMonitor(false);
  delete made;
  EXPECT_EQ(QuonHvDevice::Current(), nullptr);
}

}  // namespace quon02device_test
