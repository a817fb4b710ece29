// The RYV channel devices on the simulated board's plain register memory.
//
// Expected numbers, worked out by hand:
//   position: MotorMin 1000, MotorMax 3000: 50 % -> 2000; 120 % -> 3000;
//   -5 % -> 1000; actual 1500 -> 25 %; MotorMin = MotorMax = 1000, actual
//   1500 -> (1500 - 1000) x 100 / -1 = -50000 %.
//   pressure set point 2.5 bar -> 2.5 x 16 = 40; 29 psi -> 29 x 0.0689475729
//   = 1.9994796 bar -> x 16 = 31.99 -> 31.
//   sensor range: 10.342135 bar x 14.5037738 = 149.99999 psi; 344.737854
//   mbar x 14.5037738 / 1000 = 5.0000 psi (both 150 and 5 to 1e-4).
//   IEEE single 0.07 = 0x3D8F5C29 -> low 0x5C29, high 0x3D8F; 0.24 =
//   0x3E75C28F.
#include "Zel4Drv/Mirt/Ryv/ryvchan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "OS/platform/regwin.h"
#include "OS/requester.h"
#include "OS/platform/simboard.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "tests/Zel4/DevTables/devtables_check.h"
#include "tests/Zel4/domain_events.h"

namespace ryvchan_test {

using namespace ryvdpr;

// The same RAM address the board tests use, written out without a separate FPGA base.
constexpr uint64_t kDprPhys = 0xE0000000u + kByteOffset;

uint16_t Peek(unsigned w) {
  uint32_t v = 0;
  zelplat::SimPeek(kDprPhys + 2 * w, 2, &v);
  return static_cast<uint16_t>(v);
}
void Poke(unsigned w, uint16_t v) { zelplat::SimPoke(kDprPhys + 2 * w, 2, v); }
// Reads channel n's word k through ChannelWord, so tests can name words relative to the channel;
// PokeCh writes the same way.
uint16_t Ch(unsigned n, unsigned k) { return Peek(ChannelWord(n, k)); }
void PokeCh(unsigned n, unsigned k, uint16_t v) { Poke(ChannelWord(n, k), v); }

class RyvChanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zelplat::SimResetRegisters();
    // The board is owned by the fixture. The service code is put in the environment only around
    // the SetParam call that gives kParTuneCode the same 6402, which opens the service parameters
    // for the fixture's session.
    board = ZelDevice::Owner<RyvDev>(ZelDevice::Make<RyvDev>(MirtFpgaInterface::Instance().Area(kByteOffset)));
    setenv(RyvDev::kServiceCodeSetting, "6402", 1);
    board->SetParam(RyvDev::kParTuneCode, 6402);
    unsetenv(RyvDev::kServiceCodeSetting);
  }
  // Devices are released users first: the regulator, then the flow meter, the sensors and the
  // valve, with the board last.
  void TearDown() override {
    reg.reset();
    fs.reset();
    ps.reset();
    dps.reset();
    valve.reset();
    board.reset();
    zelplat::SimResetRegisters();
  }
  // Gives the channel a motor range of 1000 to 3000 before the valve exists, which every percent
  // conversion below relies on: 50 % is 1000 + 0.5 x 2000 = 2000.
  RyvValve& Valve(unsigned n = 1, const char* name = "ryv/v1") {
    PokeCh(n, ryvch::kMotorMin, 1000);
    PokeCh(n, ryvch::kMotorMax, 3000);
    valve.reset(board->CreateRyvValve(name, n));
    return *valve;
  }
  // Channel 1's pressure sensors and the flow meter on them.
  void Sensors() {
    // Index 0 is the plain pressure sensor and index 1 the differential one; the flow meter takes
    // both.
    ps.reset(board->CreateRyvPS("ryvtest/ps1", 1, 0));
    dps.reset(board->CreateRyvPS("ryvtest/dps1", 1, 1));
    fs.reset(board->CreateRyvFS("ryvtest/fs1", 1, ps.get(), dps.get()));
    ASSERT_TRUE(ps && dps && fs);
  }

  // The test's lines act for one shell session, which gave the code.
  RequesterScope session{Requester{Requester::NewSession(), true}};
  ZelDevice::Owner<RyvDev> board;
  ZelDevice::Owner<RyvValve> valve;
  ZelDevice::Owner<RyvPS> ps;
  ZelDevice::Owner<RyvPS> dps;
  ZelDevice::Owner<RyvFS> fs;
  ZelDevice::Owner<RyvReg> reg;
};

TEST_F(RyvChanTest, OnlyTheThreeChannelsGetDevices) {
  // Only channels 1 to 3 are accepted, so 0, 4, 7 and the largest unsigned are refused. A sensor
  // index of 2 is refused as well.
  for (unsigned n : {0u, 4u, 7u, 0xFFFFFFFFu}) {
    EXPECT_EQ(board->CreateRyvValve("ryvtest/v", n), nullptr) << n;
    EXPECT_EQ(board->CreateRyvPS("ryvtest/ps", n, 0), nullptr) << n;
  }
  EXPECT_EQ(board->CreateRyvPS("ryvtest/ps", 1, 2), nullptr);
}

TEST_F(RyvChanTest, PositionSetPointsAreClampedToTheMotorRange) {
  RyvValve& v = Valve(2, "ryvtest/v2");
  EXPECT_EQ(v.RunMode(), ryvch::kModePosition);
  struct Case {
    double percent;
    uint16_t word;
  };
  // Set points are clamped to the motor range: 120 % would be 3400 and becomes 3000, and -5 %
  // would be 900 and becomes 1000.
  for (const Case& c : {Case{50, 2000}, Case{120, 3000}, Case{-5, 1000}, Case{0, 1000}}) {
    v.TrigNow(c.percent);
    EXPECT_EQ(Ch(2, ryvch::kPosSet), c.word) << c.percent;
  }
  // 1500 reads back as (1500 - 1000) x 100 / 2000 = 25 %.
  PokeCh(2, ryvch::kActPos, 1500);
  double p = 0;
  ASSERT_TRUE(v.Read(RyvValve::kSigActual, &p));
  EXPECT_DOUBLE_EQ(p, 25.0);
  // An empty motor range gives negative percentages, no division by zero.
  PokeCh(2, ryvch::kMotorMax, 1000);
  ASSERT_TRUE(v.Read(RyvValve::kSigActual, &p));
  EXPECT_DOUBLE_EQ(p, -50000.0);
}

TEST_F(RyvChanTest, TimedWritesOutsideTheModesLimitsAreClippedWithAWarning) {
  // Four writes yield exactly the event codes 3214 and then 3215, while every TrigWrite still
  // answers true.
  domtest::EventCatcher events;
  RyvValve& v = Valve();
  ASSERT_TRUE(v.SetRunMode(5));
  EXPECT_TRUE(v.TrigWrite(12.0, 0));
  EXPECT_TRUE(v.TrigWrite(-1.0, 0));
  EXPECT_TRUE(v.TrigWrite(9.0, 0));
  ASSERT_TRUE(v.SetRunMode(6));
  EXPECT_TRUE(v.TrigWrite(900.0, 0));
  EXPECT_EQ(domtest::EventCatcher::Codes(events.Drain()), (std::vector<int>{3214, 3215}));
}

TEST_F(RyvChanTest, RunModeChangesStartAtTheActualPositionAndRefuseUnknownModes) {
  RyvValve& v = Valve();
  PokeCh(1, ryvch::kActPos, 1234);
  PokeCh(1, ryvch::kPressSet, 50);
  PokeCh(1, ryvch::kFlowSet, 60);
  // Changing the mode makes the actual position (1234) the new position set point and zeroes both
  // the pressure and flow set points.
  ASSERT_TRUE(v.Write(RyvValve::kSigMode, 5, 0));
  EXPECT_EQ(Ch(1, ryvch::kMode), 5);
  EXPECT_EQ(Ch(1, ryvch::kPosSet), 1234);
  EXPECT_EQ(Ch(1, ryvch::kPressSet), 0);
  EXPECT_EQ(Ch(1, ryvch::kFlowSet), 0);
  // Mode 7 is refused, and the mode word keeps 5.
  EXPECT_FALSE(v.Write(RyvValve::kSigMode, 7, 0));
  EXPECT_EQ(Ch(1, ryvch::kMode), 5);

  // Pressure mode: the set point in the board's unit.
  v.TrigNow(2.5);
  EXPECT_EQ(Ch(1, ryvch::kPressSet), 40);
  board->SetParam(RyvDev::kParUsUnits, 1);
  v.TrigNow(29.0);
  // Truncates rather than rounds, so 31.99 is stored as 31.
  EXPECT_EQ(Ch(1, ryvch::kPressSet), 31);
  EXPECT_EQ(v.RangeTrunc(12.0), 10.0);
  ASSERT_TRUE(v.Write(RyvValve::kSigMode, 6, 0));
  v.TrigNow(-2.0);
  // Flow uses the same x16 scaling as pressure: -2.0 is stored as -32 in two's complement.
  EXPECT_EQ(Ch(1, ryvch::kFlowSet), static_cast<uint16_t>(-32));
  EXPECT_EQ(v.RangeTrunc(1200.0), 1000.0);
}

TEST_F(RyvChanTest, BoardShutdownShutsTheValveAndGivesItsModeBack) {
  RyvValve& v = Valve();
  ASSERT_TRUE(v.SetRunMode(5));
  PokeCh(1, ryvch::kPressSet, 40);
  // Shutting the valves writes the shut mode, zeroes the pressure set point, sets the position set
  // point to MotorMin (1000) and blocks the valve.
  board->ShutdownValves(true, RyvDev::kReasonNone);
  EXPECT_EQ(Ch(1, ryvch::kMode), ryvch::kModeShut);
  EXPECT_EQ(Ch(1, ryvch::kPressSet), 0);
  EXPECT_EQ(Ch(1, ryvch::kPosSet), 1000);
  EXPECT_TRUE(v.IsBlocked());
  // A second shut-down does not forget the mode to come back to.
  board->ShutdownValves(true, RyvDev::kReasonNone);
  board->ShutdownValves(false, RyvDev::kReasonNone);
  EXPECT_EQ(Ch(1, ryvch::kMode), 5);
  EXPECT_FALSE(v.IsBlocked());

  // Low supply pressure only blocks the valve.
  board->ShutdownValves(true, RyvDev::kReasonSupply);
  EXPECT_EQ(Ch(1, ryvch::kMode), 5);
  EXPECT_TRUE(v.IsBlocked());
  board->ShutdownValves(false, RyvDev::kReasonSupply);
  EXPECT_FALSE(v.IsBlocked());
}

TEST_F(RyvChanTest, MotorParametersChangeOnlyWithTheServiceCode) {
  RyvValve& v = Valve();
  // Parameter 8 lands in channel word 50 as a signed 16-bit value, so -200 is stored as 0xFF38.
  ASSERT_TRUE(v.SetParam(8, -200));
  EXPECT_EQ(Ch(1, 50), static_cast<uint16_t>(-200));
  double x = 0;
  EXPECT_TRUE(v.GetParam(8, &x));
  EXPECT_EQ(x, -200);
  EXPECT_STREQ(v.ParamName(8), "MotorClose");
  {
    // Open for the session that gave the code, not for another one.
    RequesterScope const other(Requester{Requester::NewSession(), true});
    EXPECT_FALSE(v.SetParam(9, 5000));
    EXPECT_EQ(Ch(1, ryvch::kMotorMax), 3000);
  }
  // A tune code other than 6402 closes the service parameters, even for the fixture's own session.
  board->SetParam(RyvDev::kParTuneCode, 1);
  EXPECT_FALSE(v.SetParam(9, 5000));
  EXPECT_EQ(Ch(1, ryvch::kMotorMax), 3000);
  // Reading a closed service parameter answers false, yet x still receives the RAM value of 3000.
  EXPECT_FALSE(v.GetParam(9, &x));
  EXPECT_EQ(x, 3000);
}

TEST_F(RyvChanTest, StuckValveIsReportedOnceAndItsBitCleared) {
  domtest::EventCatcher events;
  RyvValve& v = Valve();
  // The stuck bit is set next to an unrelated 0x4. After two checks only 0x4 remains and one event
  // was raised, so clearing the bit keeps it from being reported twice.
  PokeCh(1, ryvch::kStatus, ryvch::kValveStuck | 0x4);
  v.CheckState(100);
  v.CheckState(100);
  EXPECT_EQ(Ch(1, ryvch::kStatus), 0x4);
  std::vector<domtest::Event> ev = events.Drain();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].code, 3205);
  EXPECT_STREQ(v.SignalName(100), "Valve stuck");
  EXPECT_STREQ(v.SignalName(102), "ValveError #03");
}

TEST_F(RyvChanTest, SensorsReadTheirWordsAndReportFailureToTheBoard) {
  ps.reset(board->CreateRyvPS("ryvtest/ps2", 2, 0));
  dps.reset(board->CreateRyvPS("ryvtest/dps2", 2, 1));
  // Sensor words are in sixteenths, so 80 reads as 5.0 and -8 as -0.5.
  PokeCh(2, ryvch::kPressAct, 5 * 16);
  PokeCh(2, ryvch::kDiffAct, static_cast<uint16_t>(-8));
  double v = 0;
  ASSERT_TRUE(ps->Read(kSigValue, &v));
  EXPECT_DOUBLE_EQ(v, 5.0);
  ASSERT_TRUE(dps->Read(kSigValue, &v));
  EXPECT_DOUBLE_EQ(v, -0.5);
  ASSERT_TRUE(ps->GetParam(kParMaxVal, &v));
  EXPECT_DOUBLE_EQ(v, 10.342135);
  board->SetParam(RyvDev::kParUsUnits, 1);
  ASSERT_TRUE(ps->GetParam(kParMaxVal, &v));
  EXPECT_NEAR(v, 150.0, 1e-4);
  ASSERT_TRUE(dps->GetParam(kParMaxVal, &v));
  EXPECT_NEAR(v, 5.0, 1e-4);
  EXPECT_EQ(dps->SignalUnit(kSigValue), kUnitPsi);
  board->SetParam(RyvDev::kParUsUnits, 0);

  // A negative offset keeps its sign in the RAM and reads back.
  ASSERT_TRUE(dps->SetParam(4, -2.0));
  EXPECT_EQ(Ch(2, 32), 0);
  EXPECT_EQ(Ch(2, 33), 0xFFFE);
  ASSERT_TRUE(dps->GetParam(4, &v));
  EXPECT_DOUBLE_EQ(v, -2.0);

  // A sensor at the end of its word has failed: the board's halt reason
  // of that sensor follows it.
  PokeCh(2, ryvch::kDiffAct, 0x7FFF);
  dps->CheckState(100);
  EXPECT_TRUE(board->IsBlocked());
  EXPECT_EQ(board->Flags() & (1u << 20), 1u << 20);   // DPSFail2
  EXPECT_EQ(dps->Status() & 1u, 1u);
  EXPECT_EQ(ps->Status() & 1u, 1u);   // the board is blocked
  PokeCh(2, ryvch::kDiffAct, 0);
  dps->CheckState(100);
  EXPECT_FALSE(board->IsBlocked());
}

TEST_F(RyvChanTest, FlowMeanAndVolumeRestartWhenEitherIsWritten) {
  ps.reset(board->CreateRyvPS("ryvtest/ps1", 1, 0));
  dps.reset(board->CreateRyvPS("ryvtest/dps1", 1, 1));
  fs.reset(board->CreateRyvFS("ryvtest/fs1", 1, ps.get(), dps.get()));
  ASSERT_NE(fs, nullptr);
  // Flow words are also in sixteenths: 160 is 10 and 320 is 20. After two monitor rounds, signal 4
  // is their mean of 15 and signal 5 the volume (10 + 20) x MonitorRate / 60 / 1000.
  PokeCh(1, ryvch::kFlowAct, 10 * 16);
  fs->MonitorState();
  PokeCh(1, ryvch::kFlowAct, 20 * 16);
  fs->MonitorState();
  double v = 0;
  ASSERT_TRUE(fs->Read(kSigValue, &v));
  EXPECT_DOUBLE_EQ(v, 20.0);
  ASSERT_TRUE(fs->Read(4, &v));
  EXPECT_DOUBLE_EQ(v, 15.0);
  ASSERT_TRUE(fs->Read(5, &v));
  EXPECT_DOUBLE_EQ(v, 30.0 * ZelInputDevice::MonitorRate() / 60.0 / 1000.0);
  // After one more round, writing either signal 4 or signal 5 zeroes both of them.
  for (int sig : {4, 5}) {
    fs->MonitorState();
    ASSERT_TRUE(fs->Write(sig, 0, 0));
    ASSERT_TRUE(fs->Read(4, &v));
    EXPECT_EQ(v, 0.0) << sig;
    ASSERT_TRUE(fs->Read(5, &v));
    EXPECT_EQ(v, 0.0) << sig;
  }
  // Parameter 3 accepts 800, which scales the maximum by 1.8882069732269897; 1201 is refused.
  ASSERT_TRUE(fs->SetParam(3, 800));
  ASSERT_TRUE(fs->GetParam(kParMaxVal, &v));
  EXPECT_NEAR(v, 800 * 1.8882069732269897, 1e-9);
  EXPECT_FALSE(fs->SetParam(3, 1201));
}

TEST_F(RyvChanTest, RegulatorChoosesFlowOrPressureByItsActualValue) {
  Valve();
  Sensors();

  // A regulator over a flow meter is the flow kind and puts the channel in flow mode. Writing the
  // connect signal as 0 returns the channel to position mode.
  reg.reset(board->CreateRyvReg("ryvtest/reg1", 1, valve.get(), fs.get()));
  ASSERT_NE(reg, nullptr);
  EXPECT_TRUE(reg->IsFlow());
  EXPECT_EQ(Ch(1, ryvch::kMode), ryvch::kModeFlow);
  EXPECT_EQ(Ch(1, 42), 0x5C29);
  EXPECT_EQ(Ch(1, 43), 0x3D8F);
  ASSERT_TRUE(reg->Write(kSigConnect, 0, 0));
  EXPECT_EQ(Ch(1, ryvch::kMode), ryvch::kModePosition);
  double v = 1;
  ASSERT_TRUE(reg->Read(kSigValue, &v));
  EXPECT_EQ(v, 0.0);
  reg.reset();

  // Over a pressure sensor the regulator switches the channel to pressure mode and reports that
  // sensor's maximum, 10.342135 bar.
  reg.reset(board->CreateRyvReg("ryvtest/ip1", 1, valve.get(), ps.get()));
  EXPECT_FALSE(reg->IsFlow());
  EXPECT_EQ(Ch(1, ryvch::kMode), ryvch::kModePressure);
  EXPECT_EQ(Ch(1, 36), 0xC28F);
  EXPECT_EQ(Ch(1, 37), 0x3E75);
  ASSERT_TRUE(reg->GetParam(kParMaxVal, &v));
  EXPECT_DOUBLE_EQ(v, 10.342135);
  // The limit is stored signed in channel word 51, so -5 becomes 0xFFFB.
  ASSERT_TRUE(reg->SetParam(RyvReg::kParDerrLim, -5));
  EXPECT_EQ(Ch(1, 51), static_cast<uint16_t>(-5));
  // A regulator is refused when the device passed in the valve's place is a pressure sensor.
  EXPECT_EQ(board->CreateRyvReg("ryvtest/bad", 1, ps.get(), ps.get()), nullptr);
}

// Every class of the board keeps the rules of its rows, the service
// parameters with the code open for the session (the fixture's).
TEST_F(RyvChanTest, RowsOfTheBoardAndChannelDevicesKeepTheirRules) {
  Valve();
  Sensors();
  reg.reset(board->CreateRyvReg("ryvtest/reg1", 1, valve.get(), fs.get()));
  ASSERT_NE(reg, nullptr);
  // Runs the row checks on all six devices while the fixture's service code is still open.
  for (ZelDevice* dev : std::initializer_list<ZelDevice*>{board.get(), valve.get(), ps.get(), dps.get(), fs.get(), reg.get()})
    devtables::ExpectRowRules(*dev);
}

}  // namespace ryvchan_test
