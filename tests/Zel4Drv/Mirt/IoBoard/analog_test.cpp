// Analog channels of the Gwin, Losk04 and Tirv02 boards on the simulated
// board's plain register memory: input words are put into the FPGA's
// memory byte by byte (high byte first, as the board's bus has them) and
// output words are read back the same way, so the tests hold on a host of
// either byte order.
//
// How the expected numbers were worked out (by hand and with a calculator,
// from the boards' conversion rules, not from the code):
//   Gwin in:    word 0x4000 = 16384 -> 16384 x 10.24 / 32767 = 5.1201563;
//               0x7FFF -> 10.24; 0x8000 and 0xFFFF are negative -> 0.
//   Losk04 in:  volts: 16384 x 10 / 32767 x 1.017 + 0.04 = 5.1251552;
//               0xC000 = -16384 -> -5.0451552; 0x7FFF -> 10.21.
//               mA: 0x7FFF: 16383 x 20 / 16383 x 1.017 + 0.08 = 20.42;
//               0xFFFF = -1, shifted right (arithmetic) stays -1 ->
//               -20 / 16383 x 1.017 + 0.08 = 0.0787585 (a division by two
//               would give 0 and read 0.08).
//   Tirv02 in:  channels 1-8, FS 138 (variant 2) or 124 (variant 1):
//               0 -> FS; 0x7FFF -> 0; 0x4000 -> 138 - 138 x 16384 / 32767
//               = 68.997894; channels 9-24 as Gwin.
//   Gwin out:   5 V: 5 x 16383 / 10 = 8191.5 -> 8191, << 1 = 0x3FFE;
//               10 V -> 16383 << 1 = 0x7FFE; 10 mA: 10 x 16383 / 20 -> 8191
//               -> 0x3FFE; 2.5 V -> 4095 -> 0x1FFE.
//   Losk04 out: raw = value x 16383 / 10 (V) or / 20 (mA), truncated;
//               word = (raw x 2 & 0xFFFE) ^ 0x8000: 0 V -> 0x8000;
//               10 V -> 16383 -> 0x7FFE ^ 0x8000 = 0xFFFE; -10 V -> -16383
//               -> 0x8002 ^ 0x8000 = 0x0002; 5 V -> 0xBFFE; -2.5 V -> -4095
//               -> 0xE002 ^ 0x8000 = 0x6002; 10 mA -> 8191 -> 0xBFFE.
//   Tirv02 out: raw = value x 4095 / (FS x f), << 3: channel 1, 5 V:
//               2009.32 -> 2009 -> 0x3EC8; channel 1, 10 mA (f 2): same;
//               channel 5 (current, FS 11.28): 10 mA -> 1815.16 -> 0x38B8;
//               channel 9 (FS 12.56): 10 V -> 3260.35 -> 0x65E0; channel
//               16 (FS 10.19): 10 V -> 4018.6 -> 0x7D90.
//   Tirv02 DAC: (divisor / 2 - offset) x 255 / divisor, truncated:
//               276: offset 0 -> 127 (0x3F80 in bits 7-14), 100 -> 35,
//               -100 -> 219, -37.5 -> 162; 248: -100 -> 230, 100 -> 24.
#include "Zel4Drv/Mirt/IoBoard/analog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "OS/alarm.h"
#include "OS/clock.h"
#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "Zel4Drv/Mirt/IoBoard/iofpga.h"
#include "tests/Zel4/DevTables/devtables_check.h"
#include "tests/Zel4/domain_events.h"

// A named namespace: the test files of a folder share unity batches.
namespace analog_test {

constexpr uint64_t kIoBase = 0xE0100000;
constexpr uint64_t kGwinIn = kIoBase + 512;
constexpr uint64_t kGwinOut = kIoBase + 1024;
constexpr uint64_t kLoskIo = kIoBase;
constexpr uint64_t kIn = kIoBase + 256;    // Losk04 and Tirv02 inputs
constexpr uint64_t kOut = kIoBase + 512;   // Losk04 and Tirv02 outputs
constexpr uint32_t kStartMs = 300000;

enum class Board { Gwin, Losk04, Tirv02v1, Tirv02v2 };

std::unique_ptr<ZelFxDevManager> MakeAnin(Board b) {
  switch (b) {
    case Board::Gwin: return std::make_unique<GwinAninManager>();
    case Board::Losk04: return std::make_unique<Losk04AninManager>();
    case Board::Tirv02v1: return std::make_unique<Tirv02AninManager>(1);
    case Board::Tirv02v2: return std::make_unique<Tirv02AninManager>(2);
  }
  return nullptr;
}

std::unique_ptr<ZelFxDevManager> MakeAnout(Board b) {
  switch (b) {
    case Board::Gwin: return std::make_unique<GwinAnoutManager>();
    case Board::Losk04: return std::make_unique<Losk04AnoutManager>();
    case Board::Tirv02v1:
    case Board::Tirv02v2: return std::make_unique<Tirv02AnoutManager>();
  }
  return nullptr;
}

uint64_t InputWord(Board b, unsigned channel) { return (b == Board::Gwin ? kGwinIn : kIn) + 2 * (channel - 1); }
uint64_t OutputWord(Board b, unsigned channel) { return (b == Board::Gwin ? kGwinOut : kOut) + 2 * (channel - 1); }

void PokeWord(uint64_t phys, uint16_t w) {
  ASSERT_TRUE(zelplat::SimPoke(phys, 1, w >> 8));
  ASSERT_TRUE(zelplat::SimPoke(phys + 1, 1, w & 0xFF));
}

uint16_t PeekWord(uint64_t phys) {
  uint32_t hi = 0, lo = 0;
  EXPECT_TRUE(zelplat::SimPeek(phys, 1, &hi));
  EXPECT_TRUE(zelplat::SimPeek(phys + 1, 1, &lo));
  return static_cast<uint16_t>(hi << 8 | lo);
}

double Param(ZelDevice* d, int par) {
  double v = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(d->GetParam(par, &v)) << d->Name() << " parameter " << par;
  return v;
}

double Signal(ZelDevice* d, int sig) {
  double v = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(d->Read(sig, &v)) << d->Name() << " signal " << sig;
  return v;
}

class IoAnalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZeroOutputWords();
    linuxHlpClockManual(true, int64_t{kStartMs} * 1000000);
    AlarmJob::ManualDispatch(true);
  }
  void TearDown() override {
    anin.reset();
    anout.reset();
    AlarmJob::ManualDispatch(false);
    linuxHlpClockManual(false);
    zelplat::SimResetRegisters();
  }

  // Output words are written through ports shared per word that outlive a
  // manager (and the Losk04 and Tirv02 boards share words): every case
  // starts from zeroed words and ports.
  static void ZeroOutputWords() {
    zelplat::SimResetRegisters();
    for (unsigned n = 0; n < 32; ++n) {
      HwDoPort::FindOrCreate(Tirv02FpgaInterface::Instance().DpOutput().Word(n))->SetAt(0, 16, 0);
      HwDoPort::FindOrCreate(GwinFpgaInterface::Instance().DpOutput().Word(n))->SetAt(0, 16, 0);
    }
    HwDoPort::FindOrCreate(Losk04FpgaInterface::Instance().DpIo().Word(3))->SetAt(0, 16, 0);
  }

  ZelDevice* In(unsigned channel) { return anin->Create(dstr(("Anin" + std::to_string(channel)).c_str())); }
  ZelDevice* Out(unsigned channel) { return anout->Create(dstr(("Anout" + std::to_string(channel)).c_str())); }
  static void RunTrig() { AlarmTask::RunDue(AlarmJobPriHi, linuxHlpClockMs()); }

  std::unique_ptr<ZelFxDevManager> anin, anout;
};

// ---------------------------------------------------------------- conversions

TEST_F(IoAnalogTest, InputWordsConvertPerFamily) {
  struct Case {
    Board board;
    unsigned channel;
    bool current;   // parameter 3 "Current" set first (Gwin, Losk04)
    uint16_t word;
    double value;
  } const cases[] = {
      {Board::Gwin, 1, false, 0x0000, 0.0},
      {Board::Gwin, 1, false, 0x4000, 5.1201563},
      {Board::Gwin, 8, false, 0x7FFF, 10.24},
      {Board::Gwin, 2, false, 0x8000, 0.0},   // negative reads 0
      {Board::Gwin, 2, false, 0xFFFF, 0.0},
      {Board::Gwin, 3, true, 0x4000, 5.1201563},   // the range does not scale the input
      {Board::Losk04, 1, false, 0x0000, 0.04},
      {Board::Losk04, 1, false, 0x4000, 5.1251552},
      {Board::Losk04, 16, false, 0x7FFF, 10.21},
      {Board::Losk04, 2, false, 0xC000, -5.0451552},   // negative stays negative
      {Board::Losk04, 3, true, 0x0000, 0.08},
      {Board::Losk04, 3, true, 0x7FFF, 20.42},
      {Board::Losk04, 4, true, 0xFFFF, 0.0787585},
      {Board::Tirv02v2, 1, false, 0x0000, 138.0},   // current input: full scale at 0
      {Board::Tirv02v2, 1, false, 0x7FFF, 0.0},     // and 0 at full count
      {Board::Tirv02v2, 8, false, 0x4000, 68.997894},
      {Board::Tirv02v2, 2, false, 0x8000, 138.0},
      {Board::Tirv02v1, 1, false, 0x0000, 124.0},
      {Board::Tirv02v1, 1, false, 0x7FFF, 0.0},
      {Board::Tirv02v2, 9, false, 0x7FFF, 10.24},
      {Board::Tirv02v1, 24, false, 0x4000, 5.1201563},
      {Board::Tirv02v2, 10, false, 0xFFFF, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "board " << static_cast<int>(c.board) << " channel " << c.channel
                                      << " word 0x" << std::hex << c.word);
    ZeroOutputWords();
    anin = MakeAnin(c.board);
    ZelDevice* d = In(c.channel);
    ASSERT_NE(d, nullptr);
    if (c.current) {
      ASSERT_TRUE(ZelDevice::SetParam(d, 3, 1.0));
    }
    PokeWord(InputWord(c.board, c.channel), c.word);
    auto* hw = dynamic_cast<ZelHwInputDevice*>(d);
    ASSERT_NE(hw, nullptr);
    ASSERT_TRUE(hw->IsRefreshed());
    hw->RefreshInput();
    EXPECT_NEAR(Signal(d, 6), c.value, 1e-6);
    anin.reset();
  }
}

TEST_F(IoAnalogTest, OutputValuesConvertToTheirWords) {
  struct Case {
    Board board;
    unsigned channel;
    bool current;   // parameter 7 "Current" set first
    double value;
    uint16_t word;
  } const cases[] = {
      {Board::Gwin, 1, false, 5.0, 0x3FFE},
      {Board::Gwin, 4, false, 10.0, 0x7FFE},
      {Board::Gwin, 2, false, 2.5, 0x1FFE},
      {Board::Gwin, 2, true, 10.0, 0x3FFE},
      {Board::Gwin, 3, true, 20.0, 0x7FFE},
      {Board::Losk04, 1, false, 0.0, 0x8000},
      {Board::Losk04, 12, false, 10.0, 0xFFFE},
      {Board::Losk04, 2, false, -10.0, 0x0002},
      {Board::Losk04, 3, false, 5.0, 0xBFFE},
      {Board::Losk04, 3, false, -2.5, 0x6002},
      {Board::Losk04, 4, true, 10.0, 0xBFFE},
      {Board::Losk04, 4, true, 20.0, 0xFFFE},
      {Board::Tirv02v2, 1, false, 5.0, 0x3EC8},
      {Board::Tirv02v2, 1, true, 10.0, 0x3EC8},
      {Board::Tirv02v2, 5, false, 10.0, 0x38B8},   // current output from the start
      {Board::Tirv02v2, 9, false, 10.0, 0x65E0},
      {Board::Tirv02v2, 16, false, 10.0, 0x7D90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "board " << static_cast<int>(c.board) << " channel " << c.channel
                                      << " value " << c.value);
    ZeroOutputWords();
    anout = MakeAnout(c.board);
    ZelDevice* d = Out(c.channel);
    ASSERT_NE(d, nullptr);
    if (c.current) {
      ASSERT_TRUE(ZelDevice::SetParam(d, 7, 1.0));
    }
    d->DirectWrite(c.value);
    EXPECT_EQ(PeekWord(OutputWord(c.board, c.channel)), c.word) << std::hex << PeekWord(OutputWord(c.board, c.channel));
    EXPECT_EQ(Signal(d, 3), c.value);
    anout.reset();
  }
}

// A timed value that fires after the range was narrowed, and a value that
// is not a number, must not wrap around in the word: they are limited to
// what the word holds, with a clip warning.
TEST_F(IoAnalogTest, OutputValuesTheWordCannotHoldAreLimitedAndReported) {
  domtest::EventCatcher events;
  struct Case {
    Board board;
    unsigned channel;
    uint16_t fullScaleWord;   // 15 mA fired on a 10 V output
    uint16_t nanWord;         // what a value that is not a number puts out
  } const cases[] = {
      {Board::Gwin, 1, 0x7FFE, 0x0000},
      {Board::Losk04, 2, 0xFFFE, 0x8000},
      {Board::Tirv02v2, 3, 0x7FF8, 0x0000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.board));
    ZeroOutputWords();
    anout = MakeAnout(c.board);
    ZelDevice* d = Out(c.channel);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(ZelDevice::SetParam(d, 7, 1.0));
    ASSERT_TRUE(d->TrigWrite(15.0, linuxHlpClockMs() + 50));
    ASSERT_TRUE(ZelDevice::SetParam(d, 7, 0.0));
    ASSERT_EQ(Param(d, 2), 10.0);
    events.Drain();
    linuxHlpClockAdvanceMs(50);
    RunTrig();
    EXPECT_EQ(PeekWord(OutputWord(c.board, c.channel)), c.fullScaleWord);
    std::vector<domtest::Event> seen = events.Drain();
    ASSERT_EQ(domtest::EventCatcher::Codes(seen), std::vector<int>{ZelElog::ClipMax});
    EXPECT_EQ(seen[0].type, ZelElog::Warning);

    d->DirectWrite(std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(PeekWord(OutputWord(c.board, c.channel)), c.nanWord);
    EXPECT_EQ(domtest::EventCatcher::Codes(events.Drain()), std::vector<int>{ZelElog::ClipMin});
    anout.reset();
  }
}

// ---------------------------------------------------------------- parameters

TEST_F(IoAnalogTest, Losk04OutputsStartAtZeroAndSwitchRangeAndMinVal) {
  for (unsigned n = 1; n <= 12; ++n) PokeWord(OutputWord(Board::Losk04, n), 0x1234);
  anout = MakeAnout(Board::Losk04);
  for (unsigned n = 1; n <= 12; ++n) EXPECT_EQ(PeekWord(OutputWord(Board::Losk04, n)), 0x8000) << n;
  ZelDevice* d = Out(3);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Param(d, 1), -10.0);
  EXPECT_EQ(Param(d, 2), 10.0);
  double def = 0, lo = 0, hi = 0;
  ASSERT_TRUE(d->DefParam(1, &def, &lo, &hi));
  EXPECT_EQ(std::vector<double>({def, lo, hi}), std::vector<double>({-10.0, -10.0, 10.0}));

  // Current: range bit 2 (output 3) on, MinVal 0, MaxVal 20, unit mA.
  ASSERT_TRUE(ZelDevice::SetParam(d, 7, 1.0));
  EXPECT_EQ(PeekWord(kLoskIo + 6), 0x0004);
  EXPECT_EQ(Param(d, 1), 0.0);
  EXPECT_EQ(Param(d, 2), 20.0);
  EXPECT_EQ(d->SignalUnit(3), kUnitMilliamp);
  ASSERT_TRUE(d->DefParam(1, &def, &lo, &hi));
  EXPECT_EQ(std::vector<double>({def, lo, hi}), std::vector<double>({0.0, 0.0, 20.0}));
  // A MinVal below the current range is refused and leaves the lowest
  // current, never a negative one.
  EXPECT_FALSE(d->SetParam(1, -5.0));
  EXPECT_EQ(Param(d, 1), 0.0);

  // A second output keeps its own bit.
  ZelDevice* d1 = Out(1);
  ASSERT_TRUE(ZelDevice::SetParam(d1, 7, 1.0));
  EXPECT_EQ(PeekWord(kLoskIo + 6), 0x0005);

  // Back to volts: bit off, MinVal -10, MaxVal 10.
  ASSERT_TRUE(ZelDevice::SetParam(d, 7, 0.0));
  EXPECT_EQ(PeekWord(kLoskIo + 6), 0x0001);
  EXPECT_EQ(Param(d, 1), -10.0);
  EXPECT_EQ(Param(d, 2), 10.0);

  // MinVal above the output drives the output there first.
  ASSERT_TRUE(ZelDevice::SetParam(d, 1, 5.0));
  EXPECT_EQ(Param(d, 1), 5.0);
  EXPECT_EQ(PeekWord(OutputWord(Board::Losk04, 3)), 0xBFFE);
  // The same range again goes to the base alone: MinVal stays.
  ASSERT_TRUE(d->SetParam(7, 0.0));
  EXPECT_EQ(Param(d, 1), 5.0);
  // A refused MinVal leaves MinVal at the lowest voltage.
  EXPECT_FALSE(d->SetParam(1, 10.0));
  EXPECT_EQ(Param(d, 1), -10.0);
  EXPECT_TRUE(d->SetParam(1, -3.0));
  EXPECT_EQ(Param(d, 1), -3.0);
}

TEST_F(IoAnalogTest, Losk04InputMinValFollowsTheRange) {
  anin = MakeAnin(Board::Losk04);
  ZelDevice* d = In(5);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(Param(d, 1), -10.0);
  ASSERT_TRUE(ZelDevice::SetParam(d, 3, 1.0));
  EXPECT_EQ(Param(d, 1), 0.0);
  EXPECT_EQ(Param(d, 2), 20.0);
}

TEST_F(IoAnalogTest, Tirv02CurrentInputsOffsetDacs) {
  struct Case {
    Board board;
    unsigned channel;
    double offset;
    uint16_t dac;
  } const cases[] = {
      {Board::Tirv02v2, 1, 100.0, 35},   {Board::Tirv02v2, 8, -100.0, 219},
      {Board::Tirv02v2, 4, -37.5, 162},  {Board::Tirv02v1, 1, -100.0, 230},
      {Board::Tirv02v1, 2, 100.0, 24},   {Board::Tirv02v1, 3, 0.0, 127},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "board " << static_cast<int>(c.board) << " channel " << c.channel
                                      << " offset " << c.offset);
    const uint64_t dacWord = kOut + 2 * (16 + c.channel - 1);
    ZeroOutputWords();
    anin = MakeAnin(c.board);
    ZelDevice* d = In(c.channel);
    ASSERT_NE(d, nullptr);
    // Half scale from the start (127 with either divisor) in bits 7-14.
    EXPECT_EQ(PeekWord(dacWord), 127 << 7);
    EXPECT_EQ(Param(d, 4), 0.0);
    ASSERT_TRUE(ZelDevice::SetParam(d, 4, c.offset));
    EXPECT_EQ(PeekWord(dacWord), c.dac << 7);
    EXPECT_EQ(Param(d, 4), c.offset);
    // Outside its range the offset is refused, also when asked directly.
    EXPECT_FALSE(ZelDevice::SetParam(d, 4, 100.5));
    EXPECT_FALSE(d->SetParam(4, -150.0));
    EXPECT_FALSE(d->SetParam(4, std::numeric_limits<double>::quiet_NaN()));
    EXPECT_EQ(PeekWord(dacWord), c.dac << 7);
    EXPECT_EQ(Param(d, 4), c.offset);
    anin.reset();
  }
}

TEST_F(IoAnalogTest, Tirv02InputParametersAndUnits) {
  anin = MakeAnin(Board::Tirv02v2);
  struct Case {
    unsigned channel;
    int unit;        // of signal 3
    double maxVal;
    bool offsetAdj;  // parameter 4 offered
  } const cases[] = {{1, 9, 100.0, true}, {8, 9, 100.0, true}, {9, kUnitVolt, 10.0, false}, {24, kUnitVolt, 10.0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    ZelDevice* d = In(c.channel);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->SignalUnit(3), c.unit);
    EXPECT_EQ(d->SignalUnit(5), c.unit + 100);
    EXPECT_EQ(Param(d, 1), 0.0);
    EXPECT_EQ(Param(d, 2), c.maxVal);
    EXPECT_EQ(d->ParamUnit(2), c.unit);
    // "Current" is not offered: no name, refused both ways.
    EXPECT_STREQ(d->ParamName(3), "- undef -");
    EXPECT_FALSE(d->SetParam(3, 1.0));
    EXPECT_FALSE(ZelDevice::SetParam(d, 3, 1.0));
    double v = 0;
    EXPECT_FALSE(d->GetParam(3, &v));
    EXPECT_EQ(d->SignalUnit(3), c.unit);
    EXPECT_EQ(d->ParamLast(), c.offsetAdj ? 4 : 3);
    EXPECT_STREQ(d->ParamName(4), c.offsetAdj ? "OffsetAdj" : "- undef -");
    EXPECT_EQ(d->GetParam(4, &v), c.offsetAdj);
    EXPECT_EQ(d->SetParam(4, 1.0), c.offsetAdj);
    if (c.offsetAdj) {
      EXPECT_EQ(d->ParamUnit(4), 9);
    }
  }
}

TEST_F(IoAnalogTest, Tirv02OutputRangesByChannel) {
  anout = MakeAnout(Board::Tirv02v2);
  struct Case {
    unsigned channel;
    bool selectable;   // parameter 7 offered
    int unit;          // at the start
  } const cases[] = {{1, true, kUnitVolt},   {4, true, kUnitVolt},   {5, false, kUnitMilliamp},
                     {8, false, kUnitMilliamp}, {9, false, kUnitVolt}, {16, false, kUnitVolt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    ZelDevice* d = Out(c.channel);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->SignalUnit(3), c.unit);
    EXPECT_EQ(Param(d, 2), c.unit == kUnitMilliamp ? 20.0 : 10.0);
    double v = -1;
    EXPECT_EQ(d->GetParam(7, &v), c.selectable);
    EXPECT_EQ(ZelDevice::SetParam(d, 7, c.unit == kUnitMilliamp ? 0.0 : 1.0), c.selectable);
    EXPECT_STREQ(d->ParamName(7), c.selectable ? "Current" : "- undef -");
    const int after = c.selectable ? (c.unit == kUnitMilliamp ? kUnitVolt : kUnitMilliamp) : c.unit;
    EXPECT_EQ(d->SignalUnit(3), after);
  }
}

// Each number once in a table, a read-only number refuses writes, a
// writable one reads back what it took: every family, both kinds of Tirv02
// channel.
TEST_F(IoAnalogTest, ChannelsKeepTheRowRules) {
  struct Case {
    Board board;
    bool output;
    unsigned channel;
  } const cases[] = {
      {Board::Gwin, false, 1},     {Board::Gwin, true, 1},      {Board::Losk04, false, 1},
      {Board::Losk04, true, 1},    {Board::Tirv02v2, false, 1}, {Board::Tirv02v2, false, 9},
      {Board::Tirv02v2, true, 1},  {Board::Tirv02v2, true, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "board " << static_cast<int>(c.board) << (c.output ? " out " : " in ")
                                      << c.channel);
    ZeroOutputWords();
    anin = MakeAnin(c.board);
    anout = MakeAnout(c.board);
    ZelDevice* d = c.output ? Out(c.channel) : In(c.channel);
    ASSERT_NE(d, nullptr);
    devtables::ExpectRowRules(*d);
    anin.reset();
    anout.reset();
  }
}

// ---------------------------------------------------------------- managers

TEST_F(IoAnalogTest, ManagersMakeTheChannelsOfTheirBoardOnly) {
  struct Case {
    Board board;
    bool inputs;
    unsigned count;
  } const cases[] = {
      {Board::Gwin, true, 8},      {Board::Gwin, false, 4},      {Board::Losk04, true, 16},
      {Board::Losk04, false, 12},  {Board::Tirv02v2, true, 24}, {Board::Tirv02v2, false, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "board " << static_cast<int>(c.board) << (c.inputs ? " in" : " out"));
    std::unique_ptr<ZelFxDevManager>& m = c.inputs ? anin : anout;
    m = c.inputs ? MakeAnin(c.board) : MakeAnout(c.board);
    const std::string word = c.inputs ? "Anin" : "Anout";
    EXPECT_STREQ(m->Name(), word.c_str());
    auto name = [&](const std::string& s) { return dstr(s.c_str()); };
    ZelDevice* last = m->Create(name(word + std::to_string(c.count)));
    ASSERT_NE(last, nullptr);
    EXPECT_STREQ(last->Name(), (word + std::to_string(c.count)).c_str());
    EXPECT_EQ(m->Create(name(word + std::to_string(c.count))), last) << "made once";
    EXPECT_EQ(ZelDevice::FindOrCreate(name(word + "2")), m->Create(name(word + "2"))) << "found by look-up";
    EXPECT_STREQ(m->Create(name(c.inputs ? "aNIN1" : "anOUT1"))->Name(), (word + "1").c_str());
    for (const std::string& bad : {word + std::to_string(c.count + 1), word + "0", word, word + "1x",
                                  word + "99999999999", std::string(c.inputs ? "Anout1" : "Anin1")})
      EXPECT_EQ(m->Create(name(bad)), nullptr) << bad;
    EXPECT_TRUE(m->Allocate(c.count - 1, 1));
    EXPECT_FALSE(m->Allocate(c.count, 1));
    m.reset();
    EXPECT_EQ(ZelDevice::FindExisting(name(word + "1")), nullptr) << "the channels go with the manager";
  }
}

TEST_F(IoAnalogTest, ManagersRefuseChannelsWithoutTheirFpgaArea) {
  const FpgaArea none{};
  const FpgaArea in = Tirv02FpgaInterface::Instance().DpInput();
  const FpgaArea out = Tirv02FpgaInterface::Instance().DpOutput();
  const FpgaArea io = Losk04FpgaInterface::Instance().DpIo();
  struct Case {
    const char* what;
    std::function<ZelFxDevManager*()> make;
    const char* name;
    bool made;
  } const cases[] = {
      {"Gwin in", [&] { return new GwinAninManager(none); }, "Anin1", false},
      {"Gwin out", [&] { return new GwinAnoutManager(none); }, "Anout1", false},
      {"Losk04 in", [&] { return new Losk04AninManager(none); }, "Anin1", false},
      {"Losk04 out", [&] { return new Losk04AnoutManager(none, io); }, "Anout1", false},
      {"Losk04 out, no range select", [&] { return new Losk04AnoutManager(out, none); }, "Anout1", false},
      {"Tirv02 out", [&] { return new Tirv02AnoutManager(none); }, "Anout1", false},
      {"Tirv02 in", [&] { return new Tirv02AninManager(2, none, out); }, "Anin9", false},
      {"Tirv02 current in without DACs", [&] { return new Tirv02AninManager(2, in, none); }, "Anin8", false},
      {"Tirv02 voltage in without DACs", [&] { return new Tirv02AninManager(2, in, none); }, "Anin9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ZelFxDevManager> m(c.make());
    EXPECT_EQ(m->Create(dstr(c.name)) != nullptr, c.made);
  }
}

}  // namespace analog_test
