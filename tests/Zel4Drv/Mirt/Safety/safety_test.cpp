// Board safety and status devices: temperature, bit ports, the TIRV-01
// enable chain, brakes and PTC inputs. Ports stand over plain host words;
// time, the brake job and the supervision checks are stepped by hand.
//
// Expected temperatures: the FPGA word holds a signed 10-bit count of
// quarter degrees, so 100 = 25.0, 0x3FF = -1 count = -0.25, 0x200 = -512
// counts = -128.0; 25 degrees Celsius are 25 * 9 / 5 + 32 = 77 Fahrenheit.
#include "Zel4Drv/Mirt/Safety/safety.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Zel4/Dev/zelcodes.h"
#include "lib/util/sup/port.h"
#include "tests/Zel4/DevTables/devtables_check.h"
#include "tests/Zel4Drv/Mirt/Safety/safety_fixture.h"

namespace safety_tests {

using safetytest::ManualTime;
using safetytest::MirrorSink;
using safetytest::ReadSig;
using safetytest::SafetyEvents;

// ------------------------------------------------------------------ temperature

TEST(FpgaTempReaderTest, SignedTenBitQuarterDegrees) {
  // Each case pairs a raw register word with the Celsius value that Convert must give for it.
  struct Case {
    WORD raw;
    double celsius;
  };
  // Worked values: 0x01FF is 511 counts, so 127.75. 0x039C is 924, which as 10-bit signed is 924 -
  // 1024 = -100 counts, so -25.0. 0xFC64 keeps only its low ten bits, 0x064 = 100, so 25.0.
  const Case cases[] = {
      {0x0000, 0.0},    {0x0001, 0.25},   {0x0064, 25.0},    {0x01FF, 127.75},
      {0x03FF, -0.25},  {0x0200, -128.0}, {0x039C, -25.0},
      {0xFC64, 25.0},   // bits above the reading are not part of it
  };
  // Convert is checked on its own, without a register. A failing case prints its raw word in hex.
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(FpgaTempReader::Convert(c.raw), c.celsius) << std::hex << c.raw;

  // The reader reads the register through RegWord on each call, so changing word later changes the
  // next reading. GetTempCelsius returns 1 when it gave a value.
  WORD word = 0x0064;
  FpgaTempReader reader{RegWord(&word)};
  double t = -1;
  EXPECT_EQ(reader.GetTempCelsius(&t), 1);
  EXPECT_DOUBLE_EQ(t, 25.0);
  word = 0x03FF;
  EXPECT_EQ(reader.GetTempCelsius(&t), 1);
  EXPECT_DOUBLE_EQ(t, -0.25);
}

// Signal 3 and parameter 3 are the device's only own rows. The parameter switches both the unit
// the signal reports and the value it reads.
TEST(BoardTempDeviceTest, CelsiusOrFahrenheit) {
  WORD word = 0x0064;  // 25.0
  FpgaTempReader reader{RegWord(&word)};
  Board board(&reader);
  EXPECT_STREQ(board.Name(), "Board");
  EXPECT_EQ(board.SignalLast(), 3);
  EXPECT_EQ(board.ParamLast(), 3);
  EXPECT_STREQ(board.SignalName(3), "BoardTemp");
  EXPECT_STREQ(board.ParamName(3), "US-Units");
  EXPECT_EQ(board.ParamUnit(3), kUnitBoolean);

  EXPECT_EQ(board.SignalUnit(3), kUnitCelsius);
  EXPECT_DOUBLE_EQ(ReadSig(board, 3), 25.0);

  // With US units on, the same 25.0 reading is reported as 77.0 and the unit becomes Fahrenheit.
  ASSERT_TRUE(ZelDevice::SetParam(&board, 3, 1));
  EXPECT_EQ(board.SignalUnit(3), kUnitFahrenheit);
  EXPECT_DOUBLE_EQ(ReadSig(board, 3), 77.0);
  double v = -1;
  ASSERT_TRUE(board.GetParam(3, &v));
  EXPECT_EQ(v, 1.0);
  // The flag is boolean, so 2 is refused and the setting stays at 1.
  EXPECT_FALSE(ZelDevice::SetParam(&board, 3, 2)) << "range 0..1";

  ASSERT_TRUE(ZelDevice::SetParam(&board, 3, 0));
  EXPECT_EQ(board.SignalUnit(3), kUnitCelsius);
  EXPECT_DOUBLE_EQ(ReadSig(board, 3), 25.0);
}

// A bare TempReader has no sensor: it returns 0 and writes 0.0. Board must treat that as no
// reading, so Read fails.
TEST(BoardTempDeviceTest, ReaderWithoutSensorReadsNothing) {
  TempReader none;
  double t = -1;
  EXPECT_EQ(none.GetTempCelsius(&t), 0);
  EXPECT_EQ(t, 0.0);
  Board board(&none);
  EXPECT_FALSE(board.Read(3, &t)) << "no reading is not a temperature of 0";
}

// ------------------------------------------------------------------ bit ports

TEST(BitPortDeviceTest, Family) {
  // make builds the device over a given port, bits lists the names of signals 4 onward in bit
  // order, and output tells whether writes are allowed.
  struct Case {
    const char* name;
    std::function<ZelDevice::Owner<BitPortDevice>(Port&)> make;
    std::vector<const char*> bits;
    bool output;
  };
  const std::vector<Case> cases = {
      {"Led", [](Port& p) { return ZelDevice::Owner<Losk04UserLed>(ZelDevice::Make<Losk04UserLed>(p)); }, {"Usr1", "Usr2", "Usr3", "Usr4"}, true},
      {"PntOut",
       [](Port& p) { return ZelDevice::Owner<Tirv02PaintOutput>(ZelDevice::Make<Tirv02PaintOutput>(p)); },
       {"UserLED1", "UserLED2", "UserLED3", "UserLED4", "MAC_ENABLE", "HV_ENABLE"},
       true},
      {"SafOut", [](Port& p) { return ZelDevice::Owner<Tirv02SafetyOutput>(ZelDevice::Make<Tirv02SafetyOutput>(p)); }, {"SW_OK", "WD_OK", "PTC_TEST"}, true},
      {"SafStat",
       [](Port& p) { return ZelDevice::Owner<Tirv02SafetyStatus>(ZelDevice::Make<Tirv02SafetyStatus>(p)); },
       {"CabinInterlock", "SafetyInterlock", "BrakePower", "TirvPower"},
       false},
  };
  // Static, so each word keeps one fixed address for the whole run; the port found or created for
  // that address refers to it.
  static WORD words[4];
  for (size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    SCOPED_TRACE(c.name);
    WORD& word = words[k];
    word = 0;
    Port& port = *HwDoRwPort::FindOrCreate(RegWord(&word));
    ZelDevice::Owner<BitPortDevice> dev = c.make(port);
    const int width = static_cast<int>(c.bits.size());
    // Covers the device's own bits: width 3 gives 0x0007, width 4 gives 0x000F, width 6 gives
    // 0x003F.
    const WORD fieldMask = static_cast<WORD>((1u << width) - 1u);

    EXPECT_STREQ(dev->Name(), c.name);
    EXPECT_EQ(dev->SignalLast(), 3 + width);
    EXPECT_EQ(dev->SignalUnit(3), kUnitHexWord);
    for (int b = 0; b < width; ++b) {
      EXPECT_STREQ(dev->SignalName(4 + b), c.bits[b]);
      EXPECT_EQ(dev->SignalUnit(4 + b), kUnitOnOff);
    }

    // Signal 3 is the group only; the bits beyond it belong to others.
    word = static_cast<WORD>(0xA5C3 & ~(1u << (width - 1)));
    // 0xA5C3 already has the top field bit clear for widths 3, 4 and 6. For width 4, signal 3
    // reads 0xA5C3 & 0xF = 0x3.
    EXPECT_EQ(ReadSig(*dev, 3), word & fieldMask);
    EXPECT_EQ(ReadSig(*dev, 4), word & 1u);
    // Signal 3 + width is the field's highest bit, cleared above, so it reads 0 even though higher
    // word bits are set.
    EXPECT_EQ(ReadSig(*dev, 3 + width), 0.0);
    double v;
    // One past the last bit signal is not a row and cannot be read.
    EXPECT_FALSE(dev->Read(4 + width, &v));

    const WORD before = word;
    if (c.output) {
      EXPECT_TRUE(dev->Write(3, 0xFFFF, 0));
      // For width 4: 0xA5C3 | 0x000F = 0xA5CF. The bits above the field keep their values.
      EXPECT_EQ(word, before | fieldMask) << "only the group's bits change";
      EXPECT_TRUE(dev->Write(4 + width - 1, 0, 0));
      // Writing 0 to the last bit signal clears only that bit: 0xA5CF becomes 0xA5C7 for width 4.
      EXPECT_EQ(word, (before | fieldMask) & ~(1u << (width - 1)));
      EXPECT_TRUE(dev->Write(4, 0.5, 0)) << "any non-zero value sets";
      EXPECT_EQ(word & 1u, 1u);
      EXPECT_FALSE(dev->Write(4 + width, 1, 0));
    } else {
      // Input devices refuse writes to the group and to single bits alike, and the word stays
      // untouched.
      EXPECT_FALSE(dev->Write(3, 0, 0));
      EXPECT_FALSE(dev->Write(4, 1, 0));
      EXPECT_EQ(word, before);
    }
  }
}

// Making the device already sets bit 1, the second named bit "WD_OK", with no write.
TEST(BitPortDeviceTest, SafetyOutputSetsWatchdogOkWhenMade) {
  static WORD word = 0;
  word = 0;
  Port& port = *HwDoRwPort::FindOrCreate(RegWord(&word));
  Tirv02SafetyOutput out(port);
  EXPECT_EQ(word, 0x0002);
}

// ------------------------------------------------------------------ enable chain

TEST(JeldEnableChainTest, BitsElevenToFifteenAfterInversion) {
  // The port's second argument is the mask of bits that read inverted; here only bit 14 is
  // inverted. The chain reports word bits 11..15 as signal 3.
  WORD word = 0;
  HwDiPort in2(RegWord(&word), 0x4000);  // "PortTirvIn2"
  JeldEnableChain chain(in2);
  EXPECT_STREQ(chain.Name(), "SafJeldEnaCh");
  EXPECT_EQ(chain.SignalLast(), 8);
  EXPECT_STREQ(chain.SignalName(4), "JeldEnaChOK");
  EXPECT_STREQ(chain.SignalName(8), "LIMITS_OK");
  EXPECT_EQ(chain.SignalUnit(3), kUnitInteger);
  EXPECT_EQ(chain.SignalUnit(7), kUnitOnOff);

  // Bits 11..15 read 0 after inverting bit 14, so the chain value is 0.
  word = 0x4000;  // bit 14 inverted reads 0
  EXPECT_EQ(ReadSig(chain, 3), 0.0);
  word = 0x0800 | 0x07FF;  // "ENA_CHAIN" set; bits below 11 are not part of it
  // Bit 11 gives value bit 0 (1), and inverted bit 14 gives value bit 3 (8), so 1 + 8 = 0x09.
  EXPECT_EQ(ReadSig(chain, 3), 0x09);  // bit 14 reads 1 through the inversion
  // Signals 4..8 are value bits 0..4: signal 4 is bit 11, signal 5 is bit 12, signal 7 is bit 14.
  EXPECT_EQ(ReadSig(chain, 4), 1.0);
  EXPECT_EQ(ReadSig(chain, 5), 0.0);
  EXPECT_EQ(ReadSig(chain, 7), 1.0);

  // The value follows into a mirror on every monitor pass.
  MirrorSink sink;
  ASSERT_TRUE(chain.SetConnection(safetytest::kMirrorConn, &sink, 3));
  // Bits 15 and 11 are set; bit 14 is set and so reads 0. The value is 0x10 | 0x01 = 0x11.
  word = 0x8800 | 0x4000;
  ZelInputDevice::MonitorAll();
  ASSERT_FALSE(sink.values.empty());
  EXPECT_EQ(sink.values.back(), 0x11);
  // Disconnecting before the local sink is destroyed means the chain no longer points at it.
  ASSERT_TRUE(chain.SetConnection(safetytest::kMirrorConn, nullptr, 3));
}

// ------------------------------------------------------------------ TIRV-01 brakes

class JeldBrakeTest : public ::testing::Test {
 protected:
  // The brake power signal needs both of these input bits. kSwOk is output bit 7, the "TIRV_SW_OK"
  // output.
  static constexpr WORD kPower = 0x0100 | 0x0800;  // "BRK_GOT_PWR", "ENA_CHAIN"
  static constexpr WORD kSwOk = 0x0080;

  // The out port is shared through FindOrCreate on a static word, so it carries state over between
  // tests. Resetting its sixteen bits and both words gives each test the same start.
  JeldBrakeTest() {
    outPort.SetAt(0, 16, 0);
    outWord = 0;
    inWord = 0x4000 | kPower;  // bit 14 reads inverted
  }

  // The low seven output bits are the brakes Release1..Release7.
  WORD Releases() const { return outWord & 0x7F; }
  // Each call is one supervision step with the brake's own period, so n calls stand for n periods.
  void Check(int n = 1) {
    for (int i = 0; i < n; ++i) brake.CheckState(Brake::kCheckPeriodMs);
  }

  ManualTime time;
  SafetyEvents events;
  // Static inline, so the out port found for this address stays valid for every test of the
  // fixture.
  static inline WORD outWord = 0;
  static inline WORD inWord = 0;
  HwDoPort& outPort = *HwDoPort::FindOrCreate(RegWord(&outWord));  // "PortTirvOut1"
  HwDiPort inPort{RegWord(&inWord), 0x4000};                      // "PortTirvIn2"
  Brake brake{outPort, inPort};
};

TEST_F(JeldBrakeTest, SignalsAndParameters) {
  EXPECT_STREQ(brake.Name(), "SafBrake");
  EXPECT_EQ(brake.SignalLast(), 11);
  EXPECT_EQ(brake.ParamLast(), 3);
  EXPECT_STREQ(brake.SignalName(4), "Release1");
  EXPECT_STREQ(brake.SignalName(10), "Release7");
  EXPECT_STREQ(brake.SignalName(11), "ReleaseAll");
  EXPECT_EQ(brake.SignalUnit(3), kUnitInteger);
  EXPECT_EQ(brake.SignalUnit(1), kUnitOnOff);
  EXPECT_EQ(brake.SignalUnit(11), kUnitOnOff);
  EXPECT_EQ(brake.Period(), Brake::kCheckPeriodMs);
  double def = -1, lo = -1, hi = -1;
  ASSERT_TRUE(brake.DefParam(3, &def, &lo, &hi));
  EXPECT_EQ(def, 150.0);
  EXPECT_EQ(hi, 1000.0);
  EXPECT_EQ(brake.ParamUnit(3), kUnitMs);

  // Brake power needs both the power bit and the enable chain.
  const struct {
    WORD in;
    double power;
  } cases[] = {{kPower, 1.0}, {0x0100, 0.0}, {0x0800, 0.0}, {0, 0.0}};
  // Power reads 1 only when both 0x0100 and 0x0800 are set.
  for (const auto& c : cases) {
    inWord = c.in;
    EXPECT_EQ(ReadSig(brake, 1), c.power) << std::hex << c.in;
  }
}

TEST_F(JeldBrakeTest, SingleBrakesAndMask) {
  EXPECT_TRUE(brake.Write(4, 1, 0));
  EXPECT_TRUE(brake.Write(10, 1, 0));
  // Release1 is bit 0 and Release7 is bit 6, so together they give 0x01 | 0x40 = 0x41.
  EXPECT_EQ(Releases(), 0x41);
  EXPECT_TRUE(brake.Write(4, 0, 0));
  EXPECT_EQ(Releases(), 0x40);
  EXPECT_EQ(ReadSig(brake, 10), 1.0);
  EXPECT_EQ(ReadSig(brake, 3), 0x40);

  // 0x105 & 0x7F = 0x05. Bit 8 is outside the brake mask and is ignored.
  EXPECT_TRUE(brake.Write(3, 0x105, 0)) << "bits above the seven brakes are dropped";
  EXPECT_EQ(Releases(), 0x05);
  EXPECT_EQ(outWord & 0xFF00, 0) << "the port's other outputs stay";
  EXPECT_FALSE(brake.Write(12, 1, 0));
  EXPECT_FALSE(brake.Write(1, 1, 0)) << "other signals are refused";
}

TEST_F(JeldBrakeTest, ReleaseAllStagesTheMainAxes) {
  // Parameter 3 is the delay before the remaining brakes follow axes 4 and 5.
  ASSERT_TRUE(ZelDevice::SetParam(&brake, 3, 150));
  ASSERT_TRUE(brake.Write(11, 1, 0));
  // Axes 4 and 5 are bits 3 and 4: 0x08 | 0x10 = 0x18.
  EXPECT_EQ(Releases(), 0x18) << "axes 4 and 5 at once";
  EXPECT_EQ(ReadSig(brake, 11), 1.0);

  EXPECT_FALSE(brake.Write(4, 1, 0)) << "single brakes are refused under ReleaseAll";
  EXPECT_EQ(Releases(), 0x18);

  // At 149 ms the delayed job is not yet due. At exactly 150 ms it runs and releases all seven.
  time.Advance(149);
  EXPECT_EQ(Releases(), 0x18);
  time.Advance(1);
  EXPECT_EQ(Releases(), 0x7F) << "all seven after MainAxisDly";
  // Signal 3 adds the ReleaseAll flag, bit 0x80, to the seven brakes: 0x7F | 0x80 = 0xFF.
  EXPECT_EQ(ReadSig(brake, 3), 0xFF);

  // A mask while all are released engages all and is refused.
  EXPECT_FALSE(brake.Write(3, 0x01, 0));
  EXPECT_EQ(Releases(), 0);
  EXPECT_EQ(ReadSig(brake, 11), 0.0);
  EXPECT_TRUE(brake.Write(3, 0x01, 0));
  EXPECT_EQ(Releases(), 0x01);

  // Bit 0x80 of signal 3 releases all too.
  EXPECT_TRUE(brake.Write(3, 0x80, 0));
  EXPECT_EQ(ReadSig(brake, 11), 1.0);
  EXPECT_EQ(Releases() & 0x18, 0x18);
  time.Advance(150);
  EXPECT_EQ(Releases(), 0x7F);
}

// The job set by a ReleaseAll write acts only if the flag is still set when it runs.
TEST_F(JeldBrakeTest, ReleaseAllTakenBackBeforeItsTime) {
  ASSERT_TRUE(brake.Write(11, 1, 0));
  time.Advance(100);
  ASSERT_TRUE(brake.Write(11, 0, 0));
  EXPECT_EQ(Releases(), 0);
  time.Advance(100);
  EXPECT_EQ(Releases(), 0) << "the job finds the flag cleared and does nothing";

  // Taken back and given again: the second request's own delay counts.
  ASSERT_TRUE(brake.Write(11, 1, 0));
  time.Advance(100);
  ASSERT_TRUE(brake.Write(11, 0, 0));
  ASSERT_TRUE(brake.Write(11, 1, 0));
  time.Advance(100);
  EXPECT_EQ(Releases(), 0x18);
  time.Advance(50);
  EXPECT_EQ(Releases(), 0x7F);
}

TEST_F(JeldBrakeTest, PowerLostWhileReleasingEngagesAll) {
  Check(10);
  // kSwOk is bit 7 of the out word, which the checks alone leave at 0 here.
  EXPECT_EQ(outWord & kSwOk, 0) << "nothing raises TIRV_SW_OK without a fault";
  // Signal 5 is Release2, bit 1, so the releases read 0x02.
  ASSERT_TRUE(brake.Write(5, 1, 0));
  inWord = 0x4000 | 0x0100;  // enable chain gone
  Check(5);
  EXPECT_EQ(Releases(), 0x02) << "five checks are not yet enough";
  EXPECT_TRUE(events.Take().empty());
  // TIRV_SW_OK is set by hand so the fault's dropping of it can be seen.
  outPort.SetBit(7, true);
  Check(1);
  EXPECT_EQ(Releases(), 0) << "sixth check: all brakes engaged";
  EXPECT_EQ(outWord & kSwOk, 0) << "TIRV_SW_OK dropped";
  // The event is code 7095 with one argument, the robot number 5 that ManualTime derives from MAC
  // id 9.
  EXPECT_EQ(events.Take(), std::vector<std::string>{"7095 5"});

  // Power returns; TIRV_SW_OK comes back on the tenth check after the fault.
  inWord = 0x4000 | kPower;
  // With power back, nine checks still leave TIRV_SW_OK low; the tenth raises it again.
  Check(9);
  EXPECT_EQ(outWord & kSwOk, 0);
  Check(1);
  EXPECT_EQ(outWord & kSwOk, kSwOk);
  Check(20);
  EXPECT_TRUE(events.Take().empty());
}

// Missing power while no brake is released raises no event, however many checks pass.
TEST_F(JeldBrakeTest, NoPowerWithoutReleasesIsNoFault) {
  inWord = 0x4000;
  Check(20);
  EXPECT_TRUE(events.Take().empty());
  // A release of all without power is engaged again after six checks.
  ASSERT_TRUE(brake.Write(11, 1, 0));
  Check(6);
  EXPECT_EQ(Releases(), 0);
  EXPECT_EQ(ReadSig(brake, 11), 0.0);
  EXPECT_EQ(events.Take(), std::vector<std::string>{"7095 5"});
  time.Advance(1000);
  EXPECT_EQ(Releases(), 0) << "its job finds the flag cleared";
}

TEST_F(JeldBrakeTest, CheckBringsTheOutputRegisterUpToDate) {
  // 0x21 is Release1 (bit 0) and Release6 (bit 5).
  ASSERT_TRUE(brake.Write(3, 0x21, 0));
  // Each check writes the brake state the device holds back to the register, so a lost value is
  // restored.
  outWord = 0;  // the register lost its value
  Check(1);
  EXPECT_EQ(outWord, 0x21);
}

TEST_F(JeldBrakeTest, ReleaseAllAgainstItsJob) {
  // A delay of 0 makes each ReleaseAll job due right away, so every RunJobs in the race can act on
  // it.
  ASSERT_TRUE(ZelDevice::SetParam(&brake, 3, 0));
  EXPECT_EQ(safetytest::ReleaseAllRace(brake, brake, time, 11, Brake::kReleaseAllBit), 0);
  // The race's last write is 0, so afterwards no brake and no flag may remain set.
  EXPECT_EQ(ReadSig(brake, 3), 0.0);
  EXPECT_EQ(Releases(), 0);
}

TEST_F(JeldBrakeTest, MirrorGetsSignalThree) {
  MirrorSink sink;
  ASSERT_TRUE(brake.SetConnection(safetytest::kMirrorConn, &sink, 3));
  ASSERT_TRUE(brake.Write(11, 1, 0));
  ZelInputDevice::MonitorAll();
  ASSERT_FALSE(sink.values.empty());
  // Just after ReleaseAll: the flag 0x80 plus axes 4 and 5 (0x18) gives 0x98.
  EXPECT_EQ(sink.values.back(), 0x98);
  ASSERT_TRUE(brake.SetConnection(safetytest::kMirrorConn, nullptr, 3));
}

// ------------------------------------------------------------------ PTC

TEST(SafPtcTest, RisingTripsAreReported) {
  ManualTime time;
  SafetyEvents events;
  WORD w1 = 0, w2 = 0x4000;
  // PTC bits are in the low byte of in1 and read inverted, so a raw 1 means not tripped. Bit 14 of
  // in2 is "AnyPtc", also inverted.
  HwDiPort in1(RegWord(&w1), 0x00FF);  // "PortTirvIn1": the PTC bits read inverted
  HwDiPort in2(RegWord(&w2), 0x4000);
  Ptc ptc(in1, in2);
  EXPECT_STREQ(ptc.Name(), "SafPtc");
  EXPECT_EQ(ptc.SignalLast(), 12);
  EXPECT_EQ(ptc.Period(), Ptc::kCheckPeriodMs);
  EXPECT_STREQ(ptc.SignalName(4), "Motor1");
  EXPECT_STREQ(ptc.SignalName(11), "BreshBoard");
  EXPECT_STREQ(ptc.SignalName(12), "AnyPtc");
  EXPECT_EQ(ptc.SignalUnit(3), kUnitInteger);

  w1 = 0x00FF;  // no PTC tripped
  ptc.CheckState(800);
  EXPECT_TRUE(events.Take().empty());
  EXPECT_EQ(ReadSig(ptc, 3), 0.0);

  // Clearing raw bits 2 and 6 makes them read 1: Motor3 (signal 6) and Motor7 (signal 10).
  w1 = 0x00FF & ~0x0044;  // motors 3 and 7 trip
  w2 = 0;                 // "AnyPtc"
  // The motor bits give 0x44, and "AnyPtc" adds bit 8: 0x44 | 0x100 = 0x144.
  EXPECT_EQ(ReadSig(ptc, 3), 0x144);
  EXPECT_EQ(ReadSig(ptc, 12), 1.0);
  EXPECT_EQ(ReadSig(ptc, 6), 1.0);
  ptc.CheckState(800);
  // One 7090 event per newly tripped motor, with the motor number and robot 5, in motor order.
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"7090 3 5", "7090 7 5"}));
  ptc.CheckState(800);
  EXPECT_TRUE(events.Take().empty()) << "a trip is reported once";

  // Motor 3 is still tripped and so is not reported again; motor 7 has gone back.
  w1 = 0x00FF & ~0x0004;  // motor 7 back, motor 3 still tripped
  ptc.CheckState(800);
  EXPECT_TRUE(events.Take().empty());
  w1 = 0x00FF & ~0x0044;
  ptc.CheckState(800);
  // Motor 7 tripping again is a new rising edge and is reported once more.
  EXPECT_EQ(events.Take(), std::vector<std::string>{"7090 7 5"});
}

TEST(SafPtcTest, Tirv02FallingInputsAreReported) {
  ManualTime time;
  SafetyEvents events;
  WORD w = 0;
  // A mask of 0 inverts nothing, so on this board a raw 0 means tripped.
  HwDiPort in(RegWord(&w), 0);
  Tirv02Ptc ptc(in);
  EXPECT_STREQ(ptc.Name(), "SafPtc");
  EXPECT_EQ(ptc.SignalLast(), 17);
  EXPECT_STREQ(ptc.SignalName(11), "Motor8");
  EXPECT_STREQ(ptc.SignalName(12), "Ombr");
  EXPECT_STREQ(ptc.SignalName(17), "Process5");
  EXPECT_EQ(ptc.SignalUnit(3), kUnitHexWord);
  EXPECT_EQ(ptc.Period(), Tirv02Ptc::kCheckPeriodMs);

  w = 0xFFFF;
  // Fourteen inputs give fourteen bits: 0x3FFF. Signals 4..17 are those inputs in order.
  EXPECT_EQ(ReadSig(ptc, 3), 0x3FFF) << "14 inputs";
  ptc.CheckState(800);
  EXPECT_TRUE(events.Take().empty());

  // 0x2001 clears bit 0 (input 1, Motor1) and bit 13 (input 14, Process5).
  w = 0xFFFF & ~0x2001;  // motor 1 and "Process5" trip (0 = tripped)
  // Signal 4 shows the raw level, 0, for the tripped Motor1.
  EXPECT_EQ(ReadSig(ptc, 4), 0.0);
  EXPECT_EQ(ReadSig(ptc, 5), 1.0);
  ptc.CheckState(800);
  // Code 7099 carries the input number 1..14 and robot 5.
  EXPECT_EQ(events.Take(), (std::vector<std::string>{"7099 1 5", "7099 14 5"}));
  ptc.CheckState(800);
  EXPECT_TRUE(events.Take().empty());
  w = 0xFFFF;
  ptc.CheckState(800);
  EXPECT_TRUE(events.Take().empty()) << "coming back is not reported";
}

// ------------------------------------------------------------------ rows

// Each number once in a table, a read-only number refuses writes, a
// writable one reads back what it took.
TEST(SafetyRowsTest, BoardBitPortsAndChain) {
  WORD temp = 0x0064;
  FpgaTempReader reader{RegWord(&temp)};
  // Static, so each word keeps a fixed address for the ports found or created over it.
  static WORD out = 0, in = 0;
  Port& outPort = *HwDoRwPort::FindOrCreate(RegWord(&out));
  Port& inPort = *HwDoRwPort::FindOrCreate(RegWord(&in));
  WORD chainWord = 0;
  HwDiPort chainPort(RegWord(&chainWord), 0x4000);
  Board board(&reader);
  // The three output devices share one port over out.
  Losk04UserLed led(outPort);
  Tirv02PaintOutput paint(outPort);
  Tirv02SafetyOutput safOut(outPort);
  Tirv02SafetyStatus safStat(inPort);
  JeldEnableChain chain(chainPort);
  for (ZelDevice* d : {static_cast<ZelDevice*>(&board), static_cast<ZelDevice*>(&led),
                       static_cast<ZelDevice*>(&paint), static_cast<ZelDevice*>(&safOut),
                       static_cast<ZelDevice*>(&safStat), static_cast<ZelDevice*>(&chain)})
    devtables::ExpectRowRules(*d);
}

TEST_F(JeldBrakeTest, RowRules) { devtables::ExpectRowRules(brake); }

TEST(SafetyRowsTest, Ptc) {
  ManualTime time;
  WORD w1 = 0, w2 = 0;
  HwDiPort in1(RegWord(&w1), 0x00FF), in2(RegWord(&w2), 0x4000);
  {
    Ptc ptc(in1, in2);
    devtables::ExpectRowRules(ptc);
  }
  Tirv02Ptc ptc(in1);
  devtables::ExpectRowRules(ptc);
}

}  // namespace safety_tests
