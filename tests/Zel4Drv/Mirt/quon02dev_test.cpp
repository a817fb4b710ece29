// The high-voltage controller board's tables and telegram computations:
// limit interpolation and the DSP's factor/offset words, parameter words,
// cascade classification, slope boosts, status-bit handling, service codes.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "OS/clock.h"
#include "OS/platform/simboard.h"
#include "Zel4Drv/Mirt/quon02dev.h"
#include "sim/sim_dsp.h"
#include "sim/sim_hvdsp.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/stepped_clock.h"

namespace quon02dev_test {

using namespace quon02;

// Interpolate(3, 6, kV) holds the 30 kV value up to 30 kV and then rises by (6 - 3) / 60 per kV,
// keeping that slope past 90 kV. So 60 kV gives 3 + 1.5 = 4.5 and 120 kV gives 7.5.
TEST(Quon02LimitsTest, InterpolationUsesThe30kVValueUpTo30kV) {
  struct Case {
    double kV;
    double want;
  } const cases[] = {{0, 3}, {30, 3}, {60, 4.5}, {90, 6}, {120, 7.5}};
  for (auto const& c : cases) EXPECT_DOUBLE_EQ(Interpolate(3, 6, c.kV), c.want) << c.kV;
}

// The expected words are uint16_t, so a negative result shows as its two's complement: -545 is
// 0xFDDF and -163 is 0xFF5D. Both come from truncation toward zero, -545.9 to -545 and -163.8 to
// -163.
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
  // Falling case traced: k = (819 - 1638) / 16383 = -0.04999, so the factor is -163.8, truncated
  // to -163. The offset is 1638 + 0.04999 x 8191 = 2047.5, truncated to 2047. In the flat case k
  // is 0, so the factor is 0 and the offset is q30 itself.
  for (auto const& c : cases) {
    // The third argument, 120, is the full scale in kV that sets Q15(30 kV) = 8191 and Q15(60 kV)
    // = 16383.
    FactorOffset const fo = IpolFactorOffset(c.q30, c.q90, 120);
    EXPECT_EQ(fo.factor, c.factor) << c.what;
    EXPECT_EQ(fo.offset, c.offset) << c.what;
  }
}

// Each limit fills four telegram words: the 30 kV word, the 90 kV word, the factor and the offset.
// In set1 they start at words 1 and 9; in set2 they start at words 1, 5 and 9. A value is scaled
// as value / full scale x 32767 and truncated, so 3 kV of 120 is 819.2, giving 819.
TEST(Quon02LimitsTest, IpolTelegramsCarryEachLimitInItsFullScale) {
  // Class 1 defaults (scale index 1: 120 kV, 1800 uA, 2940 uA/s, 15 A).
  LimitPair limits[kLimits];
  // The table is indexed by limit, then by the two interpolation points, then by scale index;
  // column 1 gives the class 1 defaults listed above.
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
  // Word 11 is the third limit's factor; its two points are equal, so k and the factor are 0.
  EXPECT_EQ(set1.words[11], 0) << "a flat limit has no slope";
  EXPECT_EQ(set1.words[13], 0x1234) << "the under-voltage limit stays";
  EXPECT_EQ(set2.words[1], 728);    // CurLimit 40 uA
  EXPECT_EQ(set2.words[2], 3276);   // 180 uA
  EXPECT_EQ(set2.words[4], 0xFDDF);
  EXPECT_EQ(set2.words[5], 835);    // SlpLimit 75 uA/s of 2940: 835.9
  EXPECT_EQ(set2.words[6], 1671);   // 150 uA/s: 1671.8
  EXPECT_EQ(set2.words[7], 10922);  // TrafoCurr 5 A of 15
  EXPECT_EQ(set2.words[9], 0);
  // Word 10 is the transformer limit's 90 kV word; it equals word 7 because 5 A is used at both
  // points.
  EXPECT_EQ(set2.words[10], 10922);
}

// The checked words are truncated: 32756.08 gives 32756, 98.3 gives 98 and 455.1 gives 455. Word 3
// holds 8191, the Q15 value of 30 kV at 120 kV, and word 0 is never compared.
TEST(Quon02ParamsTest, Parameter1AndControllerWords) {
  // Method: MaxVal 90 kV of 120 = 24575; tauFact = exp(-1/3000) x 32767 =
  // 32756.08; rampStep = 24575 / 2000 x 8 = 98.3; underCurr 5 uA of 360 =
  // 455.1.
  QuonSpiTelegram p1;
  FillParameter1({0, 90, 3, 2, 20, 5}, 0, &p1);
  uint16_t const want[8] = {0, 0, 24575, 8191, 32756, 98, 20, 455};
  for (unsigned i = 1; i < 8; ++i) EXPECT_EQ(p1.words[i], want[i]) << "word " << i;

  QuonSpiTelegram c;
  // Each float is sent as two words of its IEEE 754 single-precision bits, high word first. So 1.5
  // is 0x3FC00000, 0.025 is 0x3CCCCCCD, 2.0 is 0x40000000 and 0.2 is 0x3E4CCCCD. Bools become 1 or
  // 0, and 45 and 3 go in unchanged as words 11 and 13.
  FillControllerParam({1.5, 0.025, 2.0, 0.2, true, 45, false, 3, true, true}, &c);
  uint16_t const cw[16] = {0, 0, 0x3FC0, 0x0000, 0x3CCC, 0xCCCD, 0x4000, 0x0000, 0x3E4C, 0xCCCD,
                           1, 45, 0, 3, 1, 1};
  for (unsigned i = 1; i < 16; ++i) EXPECT_EQ(c.words[i], cw[i]) << "word " << i;
}

// These cases pin both edges of each band of ClassifyCascade: 0-287 gives 4, 288-416 gives 3,
// 417-1023 gives 5, 1024-1536 gives 2, and 1537 and above gives 1.
TEST(Quon02CascadeTest, ReadingsAndFaults) {
  struct Case {
    uint16_t raw;
    int result;
  } const cases[] = {{0, 4}, {287, 4}, {288, 3}, {416, 3}, {417, 5}, {1023, 5},
                     {1024, 2}, {1536, 2}, {1537, 1}, {4095, 1}};
  for (auto const& c : cases) EXPECT_EQ(ClassifyCascade(c.raw), c.result) << c.raw;

  // A signal of 0 means no fault. The type matters only for some results: result 2 gives 38 for
  // types 0 and 2 but nothing for 3, and result 3 gives 38 for types 3 and 13 but nothing for 2.
  struct Fault {
    int result, type, signal;
  } const faults[] = {{0, 0, 0},  {1, 5, 36}, {4, 5, 37}, {5, 0, 39}, {2, 0, 38}, {2, 2, 38},
                      {2, 3, 0},  {3, 2, 0},  {3, 3, 38}, {3, 13, 38}};
  for (auto const& f : faults)
    EXPECT_EQ(CascadeFaultSignal(f.result, f.type), f.signal) << f.result << " type " << f.type;
}

// The first BoostSlot field is the amount added, the second the duration in ms, and the third the
// count that StartBoost fills. Slot 2 shows a negative delay counted as 0: 200 / 16 + 1 = 13.5,
// truncated to 13.
TEST(Quon02BoostTest, SlotsCountSixteenMsCyclesAndTheSumIsLimited) {
  // 100 ms / 16 + 1 = 7.25 -> 7 cycles; 200 ms + 30 ms delay: 15.375 -> 15.
  BoostSlot slots[3] = {{100, 100, 0}, {50, 200, 0}, {25, 200, 0}};
  StartBoost(&slots[0], 0);
  EXPECT_EQ(slots[0].count, 7);
  StartBoost(&slots[1], 30);
  EXPECT_EQ(slots[1].count, 15);
  StartBoost(&slots[2], -5);
  EXPECT_EQ(slots[2].count, 13) << "a delay in the past adds nothing";

  // Each call adds the amount of every slot with a count left and counts each such slot down by
  // one. Here that gives 200 + 100 + 50 + 25 = 375, and slot 0 goes from 7 to 6.
  EXPECT_DOUBLE_EQ(AdjustSlopeLimit(200, slots, 2940), 375);
  EXPECT_EQ(slots[0].count, 6);
  // The sum 2900 + 175 = 3075 is cut to the full scale of 2940.
  EXPECT_DOUBLE_EQ(AdjustSlopeLimit(2900, slots, 2940), 2940) << "limited to the full scale";
  for (int i = 0; i < 20; ++i) AdjustSlopeLimit(0, slots, 2940);
  EXPECT_DOUBLE_EQ(AdjustSlopeLimit(200, slots, 2940), 200) << "every slot ran out";
  // Slot 1 started at 15 and was counted 23 times, yet it reads 0: a count stops at 0 and never
  // goes below.
  EXPECT_EQ(slots[1].count, 0);
}

// CheckStatus takes the old status and status2 words, then the new ones, then the zero-set-point
// flag. It reports each bit that differs, in table order, and the last change decides errorNo and
// ackErr.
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

// Bit 4 (0x0010) turning on is a Warning, and turning off is no change at all. Bit 10 (0x0400) is
// an Error unless the set point is 0, when it is a StateChange. Bits 3 and 0 report nothing. The
// kind is only checked when a change is expected.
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

// The setting is changed between calls and each call follows it. An unset or empty setting, or one
// that is not all whole numbers, falls back to the default codes 6402 and 473. The old value is
// put back afterwards, and an empty one is left unset.
TEST(Quon02ServiceCodeTest, CodesComeFromTheSetting) {
  const char* kName = "ZEL_QUON_SERVICE_CODES";
  std::string const saved = getenv(kName) ? getenv(kName) : "";
  struct Case {
    const char* setting;   // null: not set
    double code;
    bool open;
  } const cases[] = {
      {nullptr, 6402, true}, {nullptr, 473, true}, {nullptr, 180, false}, {nullptr, 6402.5, false},
      {"1234, 99", 1234, true}, {"1234, 99", 99, true}, {"1234, 99", 6402, false}, {"", 473, true},
      {"6402.5", 5, false}, {"6402.5", 6402, true},   // not whole numbers: the default codes
  };
  for (auto const& c : cases) {
    if (c.setting)
      setenv(kName, c.setting, 1);
    else
      unsetenv(kName);
    EXPECT_EQ(ServiceCodeOpen(c.code), c.open) << (c.setting ? c.setting : "(default)") << " " << c.code;
  }
  if (saved.empty())
    unsetenv(kName);
  else
    setenv(kName, saved.c_str(), 1);
}

// ------------------------------------------------------------------ on the board

constexpr uint64_t kFpga = 0xE0000000u;

// The set-up order is: registers reset, board and HV DSP installed, DSP forced to boot, and only
// then the SPI link created and initialised. The final SimDspTelegramsTake drops the telegrams of
// set-up, so Count sees only those the test sends.
class Quon02BoardTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    zelplat::SimResetRegisters();
    ASSERT_TRUE(zelplat::SimBoardInstall(32));
    zelplat::SimInstallHvDsp(32);
    zelplat::SimDspForceBoot();
    link = f2812DspSpiMIRT::Create();
    ASSERT_TRUE(link->InitSpi());
    dspIf = std::make_unique<Quon02DspIf>(link);
    zelplat::SimDspTelegramsTake();
  }
  void TearDown() override {
    zelplat::SimResetRegisters();
    ScratchDirTest::TearDown();
  }
  // Count empties the recorded telegrams and counts those whose word 0 has type in its high byte.
  static size_t Count(int type) {
    size_t n = 0;
    for (auto const& t : zelplat::SimDspTelegramsTake()) n += (t[0] >> 8) == type;
    return n;
  }
  f2812DspSpiMIRT* link = nullptr;
  std::unique_ptr<Quon02DspIf> dspIf;
};

// The test gives the simulated DSP an analog reading on input 1, or makes telegram 13 fail. 352
// falls in the 288-416 band, so the result is 3. When the analog telegram fails the result is 0
// and only the first 13 alive telegrams are sent, yet the register log still shows the output
// switched on and then off.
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
    // The watch covers the four bytes from kCascadeWord. The SimRegLogTake right after it drops
    // anything logged before the run.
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

// By these cases only the file's first word counts, and it must start with the key. So "skipper"
// and a "skip" after blank lines match, while "noskip skip" and "ski" do not.
TEST_F(Quon02BoardTest, SkipKeyFile) {
  struct Case {
    const char* content;   // null: no file
    bool skip;
  } const cases[] = {{nullptr, false},      {"", false},         {"skip_testcascade\n", true},
                     {"skipper x\n", true}, {"  \n skip\n", true}, {"noskip skip\n", false},
                     {"ski\n", false}};
  for (auto const& c : cases) {
    // The relative name and dir + "/option.key" must be the same file, so the cases rely on the
    // working directory being dir.
    std::remove("option.key");
    if (c.content) zeltest::WriteFile(dir + "/option.key", c.content);
    EXPECT_EQ(CheckKey("option.key", "skip"), c.skip) << (c.content ? c.content : "(no file)");
  }
  ASSERT_TRUE(CascadeTestSkip(true));
  EXPECT_EQ(zeltest::ReadFile(dir + "/option.key"), "skip_testcascade\n");
  EXPECT_TRUE(CheckKey("option.key", "skip"));
  ASSERT_TRUE(CascadeTestSkip(false));
  // CascadeTestSkip(false) truncates the file to empty rather than removing it, and an empty file
  // reads as no skip.
  EXPECT_EQ(zeltest::ReadFile(dir + "/option.key"), "") << "off leaves an empty file";
  EXPECT_FALSE(CheckKey("option.key", "skip"));
}

// Once PutDspIntoReset holds the DSP, the alive telegram gets no answer, so
// SendAndCheckAliveTelegram fails.
TEST_F(Quon02BoardTest, ResetHoldsTheDsp) {
  ASSERT_FALSE(zelplat::SimDspHeld());
  EXPECT_TRUE(PutDspIntoReset());
  EXPECT_TRUE(zelplat::SimDspHeld());
  EXPECT_FALSE(dspIf->SendAndCheckAliveTelegram()) << "a held DSP answers nothing";
}

}  // namespace quon02dev_test
