// Brakes and enable chains of the Mesk01 and Tirv02 boards. Ports stand
// over plain host words; the release job and the 64 ms supervision steps are
// run by hand on the manual clock. Events read "<code> <robot> [<brake>]";
// the MAC id is 9, so the robot is 5.
#include "Zel4Drv/Mirt/Safety/brakes.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Zel4/Dev/zelcodes.h"
#include "lib/util/sup/port.h"
#include "tests/Zel4/DevTables/devtables_check.h"
#include "tests/Zel4Drv/Mirt/Safety/safety_fixture.h"

namespace brake_tests {

using safetytest::ManualTime;
using safetytest::ReadSig;
using safetytest::SafetyEvents;
using Events = std::vector<std::string>;

// Tests the brake devices of two boards, plus the brake-status and enable-chain devices, over host
// words wrapped in ports, so a test can set inputs directly and read back what the device drove.
// Time is manual: time.Advance and time.RunJobs drive the release-of-all job, and Steps runs
// supervision passes of kCheckPeriodMs each. The tests pin how many passes or milliseconds each
// fault and each stage of the release of all needs, and which events and port words result. The
// fixtures differ only in the brake built over the shared words.
constexpr WORD kPowerStatus = 0x0004;  // status bit 2: brake power present

void Steps(ZelAlarm& a, int n) {
  // Each call is one supervision pass, matching the brake's own period.
  for (int i = 0; i < n; ++i) a.CheckState(ManipulatorBrake::kCheckPeriodMs);
}

// The words and ports of one board's brake; the words start as a healthy
// board with brake power on and no brake released.
struct Words {
  // The words are static, so every Words shares them and each new Words resets them. The ports
  // FindOrCreate makes over the same addresses are shared too, so a second Words and brake work on
  // the same words as the fixture's.
  static inline WORD release = 0, powerEnable = 0, status = 0, feedback = 0, shortCircuit = 0, actual = 0;
  Words() {
    // Release and power-enable are set through their ports and the inputs directly: power on,
    // every feedback bit set, no short and no actual release.
    releasePort.SetAt(0, 16, 0);
    powerEnablePort.SetAt(0, 16, 1);
    status = kPowerStatus;
    feedback = 0xFF;
    shortCircuit = 0;
    actual = 0;
  }
  Port& releasePort = *HwDoRwPort::FindOrCreate(RegWord(&release));
  Port& powerEnablePort = *HwDoRwPort::FindOrCreate(RegWord(&powerEnable));
  HwDiPort statusPort{RegWord(&status), 0};
  HwDiPort feedbackPort{RegWord(&feedback), 0};
  HwDiPort shortPort{RegWord(&shortCircuit), 0};
  HwDiPort actualPort{RegWord(&actual), 0};
};

class Mesk01BrakeTest : public ::testing::Test {
 protected:
  ManualTime time;
  SafetyEvents events;
  Words w;
  // Declared after time and w, so the manual clock and the ports exist before the brake is built.
  Mesk01Brake brake{w.releasePort, w.feedbackPort, w.powerEnablePort, w.statusPort};
};

class Tirv02BrakeTest : public ::testing::Test {
 protected:
  ManualTime time;
  SafetyEvents events;
  Words w;
  Tirv02Brake brake{w.shortPort, w.actualPort, w.releasePort, w.powerEnablePort, w.statusPort};
};

// ------------------------------------------------------------------ common

TEST_F(Tirv02BrakeTest, SignalsAndParameters) {
  EXPECT_STREQ(brake.Name(), "SafBrake");
  EXPECT_TRUE(brake.IsFixedDevice());
  EXPECT_EQ(brake.SignalLast(), 12);
  EXPECT_EQ(brake.ParamLast(), 4);
  EXPECT_EQ(brake.Period(), ManipulatorBrake::kCheckPeriodMs);
  EXPECT_STREQ(brake.Name(), "SafBrake");
  EXPECT_STREQ(static_cast<AlarmJob&>(brake).Name(), "Tirv02Brake");
  EXPECT_EQ(brake.Level(), AlarmJobPriMed);
  EXPECT_STREQ(brake.SignalName(1), "Enable");
  EXPECT_STREQ(brake.SignalName(3), "SetValue");
  EXPECT_STREQ(brake.SignalName(4), "Release1");
  EXPECT_STREQ(brake.SignalName(11), "Release8");
  EXPECT_STREQ(brake.SignalName(12), "ReleaseAll");

  struct Par {
    int n;
    const char* name;
    ZelUnit unit;
    double def, lo, hi;
  };
  // Each parameter starts at its default, refuses hi + 1 and takes hi.
  for (const Par& p : {Par{3, "OpenCircuitMask", kUnitHexWord, 0, 0, 255}, Par{4, "MainAxisDly", kUnitMs, 150, 0, 1000}}) {
    EXPECT_STREQ(brake.ParamName(p.n), p.name);
    EXPECT_EQ(brake.ParamUnit(p.n), p.unit);
    double def = -1, lo = -1, hi = -1, v = -1;
    ASSERT_TRUE(brake.DefParam(p.n, &def, &lo, &hi));
    EXPECT_EQ(def, p.def);
    EXPECT_EQ(lo, p.lo);
    EXPECT_EQ(hi, p.hi);
    ASSERT_TRUE(brake.GetParam(p.n, &v));
    EXPECT_EQ(v, p.def) << p.name << " starts at its default";
    EXPECT_FALSE(ZelDevice::SetParam(&brake, p.n, p.hi + 1));
    EXPECT_TRUE(ZelDevice::SetParam(&brake, p.n, p.hi));
    ASSERT_TRUE(brake.GetParam(p.n, &v));
    EXPECT_EQ(v, p.hi);
  }

  // Signal 1 is the brake power.
  EXPECT_EQ(ReadSig(brake, 1), 1.0);
  w.status = 0;
  EXPECT_EQ(ReadSig(brake, 1), 0.0);
}

TEST_F(Tirv02BrakeTest, SingleBrakesAndMask) {
  EXPECT_TRUE(brake.Write(4, 1, 0));
  // Any nonzero value releases: 7 on Release8 sets bit 7, which with Release1 gives 0x81.
  EXPECT_TRUE(brake.Write(11, 7, 0));
  EXPECT_EQ(w.release, 0x81);
  EXPECT_EQ(ReadSig(brake, 3), 0x81);
  EXPECT_EQ(ReadSig(brake, 11), 1.0);
  EXPECT_TRUE(brake.Write(11, 0, 0));
  EXPECT_EQ(w.release, 0x01);
  // Only the low eight bits of the mask are used, so 0x1F0 becomes 0xF0.
  EXPECT_TRUE(brake.Write(3, 0x1F0, 0));
  EXPECT_EQ(w.release, 0xF0) << "eight brakes";
  // Signals 1, 2, 13 and 100 refuse writes and leave the word unchanged.
  for (int sig : {1, 2, 13, 100}) EXPECT_FALSE(brake.Write(sig, 1, 0)) << sig;
  EXPECT_EQ(w.release, 0xF0);
}

// ------------------------------------------------------------------ release of all

TEST_F(Tirv02BrakeTest, ReleaseAllMainBrakesFirst) {
  ASSERT_TRUE(brake.Write(4, 1, 0));
  // The release of all first releases brakes 4 to 6 (0x38) and keeps the single release of brake
  // 1.
  ASSERT_TRUE(brake.Write(12, 1, 0));
  EXPECT_EQ(w.release & 0x38, 0x38) << "brakes 4-6 at once";
  EXPECT_EQ(ReadSig(brake, 12), 1.0);
  EXPECT_FALSE(brake.Write(6, 1, 0)) << "Release3 is refused under ReleaseAll";
  EXPECT_EQ(w.release & 0x04, 0);

  // The other brakes follow after MainAxisDly, 150 ms by default; at 149 ms the word is still 0x38
  // | 0x01 = 0x39.
  time.Advance(149);
  EXPECT_EQ(w.release, 0x39) << "brake 1 keeps its release; no others yet";
  time.Advance(1);
  EXPECT_EQ(w.release, 0xFF);
  // Signal 3 reads 511: 256 on top of the mask 0xFF while the release of all is on.
  EXPECT_EQ(ReadSig(brake, 3), 256 + 255);

  // A mask write during the release of all is refused and clears every release rather than taking
  // 0x01.
  EXPECT_FALSE(brake.Write(3, 0x01, 0)) << "a mask takes the release of all back";
  EXPECT_EQ(w.release, 0);
  EXPECT_EQ(ReadSig(brake, 12), 0.0);
}

TEST_F(Tirv02BrakeTest, ReleaseAllTakenBackBeforeItsTime) {
  ASSERT_TRUE(brake.Write(12, 1, 0));
  time.Advance(100);
  // Taken back at 100 ms, before the 150 ms stage.
  ASSERT_TRUE(brake.Write(12, 0, 0));
  EXPECT_EQ(w.release, 0);
  time.Advance(200);
  EXPECT_EQ(w.release, 0) << "the job finds the flag cleared and does nothing";
}

TEST_F(Mesk01BrakeTest, ReleaseAllWithPower) {
  // MainAxisDly is set to 100 ms for this board.
  ASSERT_TRUE(ZelDevice::SetParam(&brake, 4, 100));
  ASSERT_TRUE(brake.Write(12, 1, 0));
  // On this board nothing is released until the job has run and found brake power.
  EXPECT_EQ(w.release, 0) << "nothing before the job has found brake power";
  EXPECT_FALSE(brake.Write(6, 1, 0)) << "Release3 is refused under ReleaseAll";
  time.RunJobs();
  EXPECT_EQ(w.release, 0x38);
  time.Advance(99);
  EXPECT_EQ(w.release, 0x38);
  time.Advance(1);
  EXPECT_EQ(w.release, 0xFF);
  EXPECT_EQ(ReadSig(brake, 3), 256 + 255);
  EXPECT_TRUE(events.Take().empty());
}

TEST_F(Mesk01BrakeTest, ReleaseAllWithoutPowerGivesUpAfterTenTries) {
  w.status = 0;
  ASSERT_TRUE(brake.Write(12, 1, 0));
  time.RunJobs();  // first try
  // Tries are 10 ms apart: the first at RunJobs, tries 2 to 9 at 10 to 80 ms; 9 ms more reaches 89
  // ms, still before the tenth.
  for (int i = 2; i <= 9; ++i) time.Advance(10);
  time.Advance(9);
  EXPECT_TRUE(events.Take().empty());
  EXPECT_EQ(ReadSig(brake, 12), 1.0);
  time.Advance(1);  // tenth try, 90 ms after the first
  EXPECT_EQ(events.Take(), Events{"7096 5"});
  EXPECT_EQ(ReadSig(brake, 12), 0.0);
  EXPECT_EQ(w.release, 0);
  EXPECT_EQ(w.powerEnable & 1, 0) << "brake power switched off";

  // Brake power is switched on again 8 supervision steps after the fault.
  Steps(brake, 7);
  EXPECT_EQ(w.powerEnable & 1, 0);
  Steps(brake, 1);
  EXPECT_EQ(w.powerEnable & 1, 1);
  // After giving up, the job does not try again; the brakes stay engaged and no further event
  // comes.
  time.Advance(1000);
  EXPECT_TRUE(events.Take().empty());
  EXPECT_EQ(w.release, 0);
}

TEST_F(Mesk01BrakeTest, ReleaseAllPowerComesDuringTheWait) {
  w.status = 0;
  ASSERT_TRUE(brake.Write(12, 1, 0));
  time.RunJobs();
  time.Advance(50);
  // Power returns at 50 ms; the try at 60 ms finds it and releases 0x38, and the rest follow after
  // the default 150 ms.
  w.status = kPowerStatus;
  time.Advance(10);
  EXPECT_EQ(w.release, 0x38);
  time.Advance(150);
  EXPECT_EQ(w.release, 0xFF);
  EXPECT_TRUE(events.Take().empty());
}

// ------------------------------------------------------------------ Mesk01 circuits

TEST_F(Mesk01BrakeTest, OpenCircuitRefusesTheRelease) {
  // Mask 0x02 tests only brake 2 for an open circuit.
  ASSERT_TRUE(ZelDevice::SetParam(&brake, 3, 0x02));
  w.feedback = 0xFD;  // brake 2 has no feedback
  // The release is refused before it is made: event 7098 names brake 2 and brake power goes off.
  EXPECT_FALSE(brake.Write(5, 1, 0));
  EXPECT_EQ(events.Take(), Events{"7098 5 2"});
  EXPECT_EQ(w.release, 0);
  EXPECT_EQ(w.powerEnable & 1, 0);

  // Brakes outside the mask are not tested; nor is any without power.
  EXPECT_TRUE(brake.Write(6, 1, 0));
  EXPECT_EQ(w.release, 0x04);
  // Without brake power the open-circuit test is skipped even for brake 2, so 0x06 is written.
  w.status = 0;
  EXPECT_TRUE(brake.Write(3, 0x06, 0));
  EXPECT_EQ(w.release, 0x06);
  EXPECT_TRUE(events.Take().empty());
}

TEST_F(Mesk01BrakeTest, OpenCircuitStopsTheReleaseOfAll) {
  ASSERT_TRUE(ZelDevice::SetParam(&brake, 3, 0xFF));
  w.feedback = 0x7F;  // brake 8
  ASSERT_TRUE(brake.Write(12, 1, 0));
  // The job checks the masked brakes before releasing and stops: nothing is released and the flag
  // clears.
  time.RunJobs();
  EXPECT_EQ(events.Take(), Events{"7098 5 8"});
  EXPECT_EQ(w.release, 0);
  EXPECT_EQ(ReadSig(brake, 12), 0.0);
  time.Advance(1000);
  EXPECT_EQ(w.release, 0);
}

TEST_F(Mesk01BrakeTest, ShortCircuitActsAtOnce) {
  ASSERT_TRUE(ZelDevice::SetParam(&brake, 3, 0x04));
  ASSERT_TRUE(brake.Write(6, 1, 0));
  Steps(brake, 3);
  EXPECT_TRUE(events.Take().empty());
  w.feedback = 0xFB;  // brake 3 released and its feedback gone
  // Unlike the five-pass faults, this short circuit is reported on the first pass that sees it.
  Steps(brake, 1);
  EXPECT_EQ(events.Take(), Events{"7097 5 3"});
  EXPECT_EQ(w.release, 0);
  EXPECT_EQ(w.powerEnable & 1, 0);
}

TEST_F(Mesk01BrakeTest, PowerMissingForFiveSteps) {
  ASSERT_TRUE(brake.Write(7, 1, 0));
  w.status = 0;
  // Four passes without power are tolerated; the fifth engages the brakes with event 7096.
  Steps(brake, 4);
  EXPECT_TRUE(events.Take().empty());
  EXPECT_EQ(w.release, 0x08);
  Steps(brake, 1);
  EXPECT_EQ(events.Take(), Events{"7096 5"});
  EXPECT_EQ(w.release, 0);
  Steps(brake, 20);
  EXPECT_TRUE(events.Take().empty()) << "nothing requested, nothing counted";
}

TEST_F(Mesk01BrakeTest, OpenCircuitMaskZeroDisablesTheCircuitChecks) {
  w.feedback = 0;  // no brake shows feedback
  EXPECT_TRUE(brake.Write(3, 0xFF, 0));
  Steps(brake, 10);
  EXPECT_TRUE(events.Take().empty());
  EXPECT_EQ(w.release, 0xFF);
}

// ------------------------------------------------------------------ Tirv02 faults

TEST_F(Tirv02BrakeTest, FaultsActAfterFiveSteps) {
  struct Case {
    const char* what;
    // Each case sets up its fault through the brake's own writes and the shared words.
    std::function<void(Tirv02Brake&, Words&)> set;
    const char* event;
  };
  const Case cases[] = {
      {"brake power missing while released",
       [](Tirv02Brake& b, Words& w) {
         b.Write(4, 1, 0);
         w.actual = 0x01;
         w.status = 0;
       },
       "7096 5"},
      {"short circuit (whatever the mask)",
       [](Tirv02Brake& b, Words& w) {
         b.Write(5, 1, 0);
         w.actual = 0x02;
         w.shortCircuit = 0x02;
       },
       "7097 5 2"},
      {"short circuit comes before an open circuit",
       [](Tirv02Brake& b, Words& w) {
         ZelDevice::SetParam(&b, 3, 0xFF);
         b.Write(3, 0x05, 0);
         // Brakes 1 and 3 are released with no actual state, so both also look open, but the short
         // on brake 3 is what gets reported.
         w.shortCircuit = 0x04;
       },
       "7097 5 3"},
      {"open circuit",
       [](Tirv02Brake& b, Words& w) {
         ZelDevice::SetParam(&b, 3, 0xFF);
         b.Write(3, 0x06, 0);
         // Brakes 2 and 3 are released and only brake 2 shows its actual state, so brake 3 is the
         // open circuit.
         w.actual = 0x02;
       },
       "7098 5 3"},
      {"uncommanded release, the highest brake",
       [](Tirv02Brake& b, Words& w) {
         ZelDevice::SetParam(&b, 3, 0xFF);
         b.Write(4, 1, 0);
         // 0x13 shows brakes 1, 2 and 5 released with only brake 1 commanded; the highest
         // uncommanded one, 5, is reported.
         w.actual = 0x13;
       },
       "7260 5 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh Words resets the shared static words, so each case starts from a healthy board.
    Words words;
    Tirv02Brake b(words.shortPort, words.actualPort, words.releasePort, words.powerEnablePort, words.statusPort);
    c.set(b, words);
    Steps(b, 4);
    EXPECT_TRUE(events.Take().empty());
    EXPECT_NE(words.release, 0);
    Steps(b, 1);
    EXPECT_EQ(events.Take(), Events{c.event});
    EXPECT_EQ(words.release, 0) << "all brakes engaged";
    EXPECT_EQ(ReadSig(b, 3), 0.0);
    EXPECT_EQ(words.powerEnable & 1, 0) << "brake power off";
    // Each fault starts the re-enable countdown at its full value.
    EXPECT_EQ(b.ReEnableCountdown(), ManipulatorBrake::kReEnableSteps);
  }
}

TEST_F(Tirv02BrakeTest, AStepWithoutTheFaultStartsTheCountAgain) {
  ASSERT_TRUE(brake.Write(5, 1, 0));
  w.shortCircuit = 0x02;
  // Four faulty passes followed by one clean pass reset the count, so four more are not enough.
  Steps(brake, 4);
  w.shortCircuit = 0;
  Steps(brake, 1);
  w.shortCircuit = 0x02;
  Steps(brake, 4);
  EXPECT_TRUE(events.Take().empty());
  Steps(brake, 1);
  EXPECT_EQ(events.Take(), Events{"7097 5 2"});
}

TEST_F(Tirv02BrakeTest, OpenCircuitMaskZeroDisablesOpenAndUncommanded) {
  // Under a nonzero mask, the four released brakes without actual state and the four unreleased
  // ones with it would be open and uncommanded faults.
  ASSERT_TRUE(brake.Write(3, 0x0F, 0));
  w.actual = 0xF0;  // released brakes without actual state, others with
  Steps(brake, 20);
  EXPECT_TRUE(events.Take().empty());
  EXPECT_EQ(w.release, 0x0F);
}

TEST_F(Tirv02BrakeTest, PowerComesBackEightStepsAfterAFault) {
  ASSERT_TRUE(brake.Write(4, 1, 0));
  w.status = 0;
  Steps(brake, 5);
  ASSERT_EQ(events.Take(), Events{"7096 5"});
  ASSERT_EQ(w.powerEnable & 1, 0);
  Steps(brake, 7);
  EXPECT_EQ(w.powerEnable & 1, 0);
  Steps(brake, 1);
  EXPECT_EQ(w.powerEnable & 1, 1);
  EXPECT_EQ(w.release, 0) << "the brakes stay engaged until a new request";
}

TEST_F(Tirv02BrakeTest, UncommandedReleaseIsReportedOnceUntilReleaseAllIsWritten) {
  ASSERT_TRUE(ZelDevice::SetParam(&brake, 3, 0xFF));
  w.actual = 0x40;  // brake 7 released, no command
  // Five passes report brake 7 and later passes do not repeat it; with nothing commanded, brake
  // power stays on.
  Steps(brake, 5);
  ASSERT_EQ(events.Take(), Events{"7260 5 7"});
  Steps(brake, 30);
  EXPECT_TRUE(events.Take().empty()) << "reported once";
  EXPECT_EQ(w.powerEnable & 1, 1);

  // Writing ReleaseAll, even 0, arms the report again, which then comes after the usual five
  // passes.
  ASSERT_TRUE(brake.Write(12, 0, 0));
  Steps(brake, 4);
  EXPECT_TRUE(events.Take().empty());
  Steps(brake, 1);
  EXPECT_EQ(events.Take(), Events{"7260 5 7"}) << "a write of ReleaseAll arms the report again";
}

// Writers, the job and the check share the release state: a release of all
// taken back while its job runs must never leave brakes released with the
// flag clear.
TEST_F(Tirv02BrakeTest, ReleaseAllAgainstItsJob) {
  ASSERT_TRUE(ZelDevice::SetParam(&brake, 4, 0));
  EXPECT_EQ(safetytest::ReleaseAllRace(brake, brake, time, 12, 256), 0);
  EXPECT_EQ(ReadSig(brake, 3), 0.0);
  EXPECT_EQ(w.release, 0);
}

TEST_F(Mesk01BrakeTest, ReleaseAllAgainstItsJob) {
  ASSERT_TRUE(ZelDevice::SetParam(&brake, 4, 0));
  EXPECT_EQ(safetytest::ReleaseAllRace(brake, brake, time, 12, 256), 0);
  EXPECT_EQ(ReadSig(brake, 3), 0.0);
  EXPECT_EQ(w.release, 0);
}

// ------------------------------------------------------------------ status and chains

TEST(Tirv02BrakeStatTest, WordsSideBySide) {
  Words w;
  Tirv02BrakeStat stat(w.shortPort, w.actualPort, w.releasePort, w.statusPort);
  EXPECT_STREQ(stat.Name(), "SafBrakeStat");
  EXPECT_EQ(stat.SignalLast(), 7);
  EXPECT_STREQ(stat.SignalName(4), "BrakeSetValue");
  EXPECT_STREQ(stat.SignalName(5), "BrakeActual");
  EXPECT_STREQ(stat.SignalName(6), "BrakeShrtCircuit");
  EXPECT_STREQ(stat.SignalName(7), "BrakePower");
  // Only the low byte of each word is shown: 0x1A5 reads 0xA5, 0x2C3 reads 0xC3 and 0x310 reads
  // 0x10.
  w.releasePort.SetAt(0, 16, 0x1A5);
  w.actual = 0x2C3;
  w.shortCircuit = 0x310;
  EXPECT_EQ(ReadSig(stat, 4), 0xA5);
  EXPECT_EQ(ReadSig(stat, 5), 0xC3);
  EXPECT_EQ(ReadSig(stat, 6), 0x10);
  EXPECT_EQ(ReadSig(stat, 7), 1.0);
  // 0xFB clears status bit 2, so BrakePower reads 0.
  w.status = 0xFB;
  EXPECT_EQ(ReadSig(stat, 7), 0.0);
}

TEST(SafEnableChainTest, BitSignalsAndLastSignal) {
  struct Case {
    const char* board;
    std::function<ZelDevice::Owner<EnableChainDevice>(Port&)> make;
    int last;
    std::vector<const char*> bits;
  };
  const std::vector<Case> cases = {
      {"Mesk01",
       [](Port& p) { return ZelDevice::Owner<Mesk01EnableChain>(ZelDevice::Make<Mesk01EnableChain>(p)); },
       10,
       {"MAN_ENA_OK", "SW_OK", "PTC,0=OK", "PROC_ENA_OK", "IO_PWR_OK", "HW_OK", "WD_OK"}},
      {"Tirv02",
       [](Port& p) { return ZelDevice::Owner<Tirv02EnableChain>(ZelDevice::Make<Tirv02EnableChain>(p)); },
       11,
       {"MAN_ENA_OK", "SW_OK", "EXT2_OK", "PTC,0=OK", "EXT1_OK", "PWR_OK", "HW_OK", "WD_OK"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.board);
    WORD word = 0;
    HwDiPort port(RegWord(&word), 0);
    ZelDevice::Owner<EnableChainDevice> chain = c.make(port);
    const int width = static_cast<int>(c.bits.size());
    EXPECT_STREQ(chain->Name(), "SafJeldEnaCh");
    EXPECT_EQ(chain->SignalLast(), c.last);
    // Signal 3 is the whole word and each signal from 4 on is one bit, so the last signal is 3 +
    // width.
    EXPECT_EQ(3 + width, c.last);
    for (int b = 0; b < width; ++b) EXPECT_STREQ(chain->SignalName(4 + b), c.bits[b]);
    EXPECT_EQ(chain->SignalUnit(3), kUnitInteger);
    EXPECT_EQ(chain->SignalUnit(c.last), kUnitOnOff);

    word = 0xFF55;
    // Signal 3 keeps only the low width bits, and 0x55 fits in both 7 and 8 bits; signal 4 is bit
    // 0 (set) and signal 5 is bit 1 (clear).
    EXPECT_EQ(ReadSig(*chain, 3), 0x55 & ((1 << width) - 1));
    EXPECT_EQ(ReadSig(*chain, 4), 1.0);
    EXPECT_EQ(ReadSig(*chain, 5), 0.0);
    // With only the top bit of the chain set, the last signal reads 1.
    word = static_cast<WORD>(1u << (width - 1));
    EXPECT_EQ(ReadSig(*chain, c.last), 1.0);
    double v;
    EXPECT_FALSE(chain->Read(c.last + 1, &v));
  }
}

// ------------------------------------------------------------------ rows

// Each number once in a table, a read-only number refuses writes, a
// writable one reads back what it took.
TEST_F(Mesk01BrakeTest, RowRules) { devtables::ExpectRowRules(brake); }
TEST_F(Tirv02BrakeTest, RowRules) { devtables::ExpectRowRules(brake); }

TEST(SafetyRowsTest, BrakeStatAndChains) {
  Words w;
  WORD word = 0;
  HwDiPort port(RegWord(&word), 0);
  {
    Tirv02BrakeStat stat(w.shortPort, w.actualPort, w.releasePort, w.statusPort);
    devtables::ExpectRowRules(stat);
  }
  {
    Mesk01EnableChain chain(port);
    devtables::ExpectRowRules(chain);
  }
  Tirv02EnableChain chain(port);
  devtables::ExpectRowRules(chain);
}

}  // namespace brake_tests
