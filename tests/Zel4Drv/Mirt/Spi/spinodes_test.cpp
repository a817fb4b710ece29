// The Kasp, Rulp and Fenk modules and their channels on the board model's
// loop (Kasp at address 1, Rulp at 2, Fenk at 3; input words 16 words into
// each node's data area).
//
// Expected values: Kasp 10.0 at 32767, so 16384 gives 16384 x 10 / 32767 =
// 5.00015; an output of 5.0 gives int(5 x 32767 / 10) = 16383. Fenk: raw x
// 15 / 32767 x 20 - 100, so 10001 gives -8.4353 and 13652 gives 24.9916;
// board word 120 = 120 / 4 = 30.0 degrees Celsius = 86.0 Fahrenheit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Zel4/Dev/zelelog.h"
#include "Zel4Drv/Mirt/Spi/spinodes.h"
#include "tests/Zel4/DevTables/devtables_check.h"
#include "tests/Zel4/domain_events.h"
#include "tests/Zel4Drv/Mirt/Spi/spi_fixture.h"
#include "tests/support/log_records.h"

namespace {

using spitest::SpiFixture;

class SpiNodesTest : public SpiFixture {
 public:
  void SetUp() override {
    SpiFixture::SetUp();
    loop = MakeLoop();
    prefix = std::string(loop->GetName()) + "/";
  }
  ZelDevice* Line(SpiNodeManager& mgr, const std::string& rest) {
    std::string const line = prefix + rest;
    return mgr.Create(line.c_str());
  }
  static double Value(ZelDevice* d, int sig = 3) {
    double v = -12345;
    EXPECT_TRUE(d->Read(sig, &v));
    return v;
  }
  static std::string Out(unsigned addr, unsigned word) {
    return Ctl("spiout " + std::to_string(addr) + " " + std::to_string(word));
  }
  Spi* loop = nullptr;
  std::string prefix;
};

TEST_F(SpiNodesTest, KaspNodeMakesItsChannelsOnce) {
  KaspManager mgr(loop);
  auto* kasp = dynamic_cast<Kasp*>(Keep(mgr.AllocateNode(0, 0)));
  ASSERT_NE(kasp, nullptr);
  EXPECT_EQ(Out(1, 4), "ok 16");   // module enable, digital outputs off
  EXPECT_EQ(Reg(spireg::kEnable) & 1, 1);
  EXPECT_EQ(mgr.AllocateNode(1, 0), nullptr);

  ZelDevice* in3 = Line(mgr, "Kasp1/Anin3");
  ASSERT_NE(in3, nullptr);
  EXPECT_STREQ(in3->Name(), (prefix + "Kasp1/Anin3").c_str());
  EXPECT_EQ(Line(mgr, "kasp1/anin3"), in3);
  ZelDevice* out4 = Line(mgr, "Kasp1/Anout4");
  ASSERT_NE(out4, nullptr);
  ZelDevice* do2 = Line(mgr, "Kasp1/Digout2");
  ASSERT_NE(do2, nullptr);
  EXPECT_STREQ(do2->Name(), (prefix + "Kasp1/Digout2").c_str());
  for (const char* bad : {"Kasp1/Anin9", "Kasp1/Anin0", "Kasp1/Anout5", "Kasp1/Digout5", "Kasp1/Anin3x", "Kasp2/Anin1"})
    EXPECT_EQ(Line(mgr, bad), nullptr) << bad;
}

// A line that the node made for it refuses is looked up through all the
// managers; when none makes it, nothing is made, the node device stays and
// the loop is restarted (retry flag).
TEST_F(SpiNodesTest, RefusedLineOfANewNodeIsLookedUpOnceElsewhere) {
  KaspManager mgr(loop);
  ZelFxDevManager::SetTimeoutHandler(nullptr);
  std::string const line = prefix + "Kasp1/Nothing1";
  EXPECT_EQ(ZelFxDevManager::Find(line.c_str()), nullptr);
  ZelSpi* kasp = Keep(mgr.FindInstance(0));
  ASSERT_NE(kasp, nullptr);   // the node device stays made
  EXPECT_EQ(loop->GetState(), SpiDisconnected);   // and the retry reset the loop
}

TEST_F(SpiNodesTest, KaspAninReadsSignedWordsNegativeAsZero) {
  KaspManager mgr(loop);
  Keep(mgr.AllocateNode(0, 0));
  auto* in = dynamic_cast<KaspAnin*>(Line(mgr, "Kasp1/Anin8"));
  ASSERT_NE(in, nullptr);
  struct Case {
    unsigned raw;
    double value;
  } const cases[] = {{0, 0.0}, {32767, 10.0}, {16384, 5.00015}, {0x8001, 0.0}, {0xFFFF, 0.0}, {1, 0.000305}};
  for (const Case& c : cases) {
    EXPECT_EQ(Ctl("spiin 1 7 " + std::to_string(c.raw)), "ok");
    in->RefreshInput();
    EXPECT_NEAR(Value(in), c.value, 1e-5) << c.raw;
  }
  EXPECT_FALSE(in->SetParam(ZelAnin::kParCurrent, 1.0));
}

TEST_F(SpiNodesTest, KaspAnoutWritesFifteenBitsAndClampsNegativeValues) {
  KaspManager mgr(loop);
  Keep(mgr.AllocateNode(0, 0));
  auto* out = dynamic_cast<KaspAnout*>(Line(mgr, "Kasp1/Anout2"));
  ASSERT_NE(out, nullptr);
  zeltest::LogRecords logs;
  logs.Forget();
  struct Case {
    double value;
    const char* word;
    double applied;
  } const cases[] = {{5.0, "ok 16383", 5.0}, {10.0, "ok 32767", 10.0}, {0.0, "ok 0", 0.0}, {-2.5, "ok 0", 0.0},
                     {12.0, "ok 32767", 10.0}};
  for (const Case& c : cases) {
    out->TrigNow(c.value);
    EXPECT_EQ(Out(1, 1), c.word) << c.value;
    EXPECT_EQ(out->OutputValue(), c.applied) << c.value;
  }
  EXPECT_TRUE(logs.WaitCount("below 0 set to 0", 1));
  EXPECT_EQ(Out(1, 0), "ok 0");   // the neighbour word is untouched
  EXPECT_FALSE(out->SetParam(ZelAnout::kParCurrent, 1.0));
}

TEST_F(SpiNodesTest, AllocateFindsTheRightOneOfTwoKaspNodes) {
  // The FPGA reports the node at address 2 as a second Kasp.
  uint64_t const entry1 = spitest::kIoBase + loop->TableAddress() + 16;
  ASSERT_TRUE(zelplat::SimPoke(entry1, 2, 2u << 8 | SpiKasp));
  KaspManager mgr(loop);
  EXPECT_EQ(mgr.AllocateNode(2, 0), nullptr);
  EXPECT_EQ(mgr.FindInstance(2), nullptr);

  ZelDevice* second = Keep(dynamic_cast<ZelSpi*>(Line(mgr, "Kasp2")));
  ASSERT_NE(second, nullptr);
  double addr = 0;
  second->Read(3, &addr);
  EXPECT_EQ(addr, 2);
  ZelDevice* first = Keep(dynamic_cast<ZelSpi*>(Line(mgr, "Kasp1")));
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(Line(mgr, "Kasp1"), first);
  EXPECT_EQ(Line(mgr, "Kasp2"), second);
  ZelDevice* in = Line(mgr, "Kasp1/Anin1");
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(Line(mgr, "Kasp1/Anin1"), in);
  EXPECT_EQ(mgr.FindInstance(0), first);
  EXPECT_EQ(mgr.FindInstance(1), second);
}

TEST_F(SpiNodesTest, RulpInputsFollowTheNodeAndItsMovedData) {
  RulpManager mgr(loop);
  auto* rulp = dynamic_cast<Rulp*>(Keep(mgr.AllocateNode(0, 0)));
  ASSERT_NE(rulp, nullptr);
  rulp->CheckState(500);
  EXPECT_EQ(Ctl("spiin 2 0 0xA5C3"), "ok");
  EXPECT_EQ(rulp->GetAt(0, 16), 0xA5C3);
  EXPECT_EQ(rulp->GetAt(4, 4), 0xC);
  EXPECT_EQ(rulp->GetBit(0), 1);
  EXPECT_EQ(rulp->GetBit(2), 0);
  EXPECT_TRUE(rulp->Operational());
  ZelDevice* bit1 = Line(mgr, "Rulp1/Digin1");
  ASSERT_NE(bit1, nullptr);
  EXPECT_STREQ(bit1->Name(), (prefix + "Rulp1/Digin1").c_str());

  // The loop is rebuilt with the node's data elsewhere: the port follows.
  EXPECT_EQ(Ctl("spimove 2 0x3800"), "ok");
  EXPECT_EQ(Ctl("spierr 2 5 0"), "ok");
  rulp->CheckState(500);
  EXPECT_FALSE(rulp->Operational());
  StepTo(loop, SpiConnected);
  rulp->CheckState(500);
  EXPECT_TRUE(rulp->Operational());
  EXPECT_EQ(rulp->DataOffset(), 0x3800u);
  EXPECT_EQ(Ctl("spiin 2 0 0x0F0F"), "ok");
  EXPECT_EQ(rulp->GetAt(0, 16), 0x0F0F);
}

TEST_F(SpiNodesTest, KaspWithMovedDataStaysOffline) {
  KaspManager mgr(loop);
  ZelSpi* kasp = Keep(mgr.AllocateNode(0, 0));
  ASSERT_NE(kasp, nullptr);
  kasp->CheckState(500);
  EXPECT_EQ(Ctl("spimove 1 0x3800"), "ok");
  EXPECT_EQ(Ctl("spierr 1 0 5"), "ok");
  kasp->CheckState(500);
  StepTo(loop, SpiConnected);
  kasp->CheckState(500);
  EXPECT_EQ(kasp->Status(), ZelSpi::kFlagOffline);
}

TEST_F(SpiNodesTest, FenkChannelsConvertAndReportOutOfRangeWords) {
  FenkManager mgr(loop);
  auto* fenk = dynamic_cast<Fenk*>(Keep(mgr.AllocateNode(0, 0)));
  ASSERT_NE(fenk, nullptr);
  auto* ch = dynamic_cast<FenkAnin*>(Line(mgr, "Fenk1/Anin2"));
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(Line(mgr, "Fenk1/Anin2"), ch);

  domtest::EventCatcher events;
  struct Case {
    unsigned raw;
    double offset;
    double value;
    int event;   // 0: none
  } const cases[] = {{13652, 0, 24.9916, 0},  {512, 0, -100.0, ZelElog::StatusFault2},
                     {512, 5, -95.0, ZelElog::StatusFault2}, {10001, 0, -8.4353, ZelElog::StatusFault1},
                     {10000, 0, -8.4445, 0}, {514, 0, -95.2941, 0}, {511, 0, -95.3215, 0}};
  for (const Case& c : cases) {
    EXPECT_TRUE(ch->SetParam(FenkAnin::kParOffsetAdj, c.offset));
    EXPECT_EQ(Ctl("spiin 3 1 " + std::to_string(c.raw)), "ok");
    ch->RefreshInput();
    EXPECT_NEAR(Value(ch), c.value, 1e-4) << c.raw;
    auto ev = events.Drain();
    if (c.event == 0) {
      EXPECT_TRUE(ev.empty()) << c.raw;
    } else {
      ASSERT_EQ(ev.size(), 1u) << c.raw;
      EXPECT_EQ(ev[0].code, c.event);
      EXPECT_EQ(ev[0].type, ZelElog::Warning);
      EXPECT_EQ(ev[0].text, ch->Name());
    }
  }

  double v = 0;
  EXPECT_TRUE(ch->GetParam(kParMinVal, &v));
  EXPECT_EQ(v, 0.0);
  EXPECT_TRUE(ch->GetParam(kParMaxVal, &v));
  EXPECT_EQ(v, 100.0);
  EXPECT_FALSE(ch->SetParam(ZelAnin::kParCurrent, 1.0));
  EXPECT_FALSE(ch->SetParam(FenkAnin::kParOffsetAdj, 100.5));
  EXPECT_STREQ(ch->ParamName(FenkAnin::kParOffsetAdj), "OffsetAdj");
  double def = 0, lo = 0, hi = 0;
  EXPECT_TRUE(ch->DefParam(FenkAnin::kParOffsetAdj, &def, &lo, &hi));
  EXPECT_EQ(def, 3.0);
  EXPECT_EQ(ch->SignalUnit(3), kUnitMillivolt);

  // Status and "Connect" are the node's.
  fenk->CheckState(500);
  EXPECT_EQ(Value(ch, 2), 1.0);
  EXPECT_EQ(Ctl("spierr 3 5 0"), "ok");
  fenk->CheckState(500);
  EXPECT_EQ(ch->Status(), ZelSpi::kFlagOffline);
  EXPECT_EQ(Value(ch, 2), 0.0);
  events.Drain();

  // A line the node refuses makes nothing (and, with the retry flag, has
  // restarted the loop).
  for (const char* bad : {"Fenk1/Anin9", "Fenk1/Anin0", "Fenk1/Anout1"}) EXPECT_EQ(Line(mgr, bad), nullptr) << bad;
}

TEST_F(SpiNodesTest, FenkBoardTemperatureInEitherUnit) {
  FenkManager mgr(loop);
  auto* fenk = dynamic_cast<Fenk*>(Keep(mgr.AllocateNode(0, 0)));
  ASSERT_NE(fenk, nullptr);
  EXPECT_STREQ(fenk->SignalName(Fenk::kSigBoardTemp), "BoardTemp");
  EXPECT_EQ(Value(fenk, Fenk::kSigBoardTemp), 30.0);
  EXPECT_EQ(fenk->SignalUnit(Fenk::kSigBoardTemp), kUnitCelsius);
  EXPECT_TRUE(ZelDevice::SetParam(fenk, Fenk::kParUsUnits, 1));
  EXPECT_EQ(Value(fenk, Fenk::kSigBoardTemp), 86.0);
  EXPECT_EQ(fenk->SignalUnit(Fenk::kSigBoardTemp), kUnitFahrenheit);
  EXPECT_FALSE(ZelDevice::SetParam(fenk, Fenk::kParUsUnits, 2));
  // Negative readings: the 10-bit value is signed (0x3FF is -0.25).
  EXPECT_EQ(Fenk::BoardCelsius(0x3FF), -0.25);
  EXPECT_EQ(Fenk::BoardCelsius(0x200), -128.0);
}

// Each number once in a table, a read-only number refuses writes, a
// writable one reads back what it took: the node devices and their
// channels.
TEST_F(SpiNodesTest, NodesAndChannelsKeepTheRowRules) {
  KaspManager kasps(loop);
  RulpManager rulps(loop);
  FenkManager fenks(loop);
  ZelSpi* kasp = Keep(kasps.AllocateNode(0, 0));
  ZelSpi* rulp = Keep(rulps.AllocateNode(0, 0));
  ZelSpi* fenk = Keep(fenks.AllocateNode(0, 0));
  ASSERT_TRUE(kasp && rulp && fenk);
  for (ZelDevice* d : {static_cast<ZelDevice*>(kasp), static_cast<ZelDevice*>(rulp), static_cast<ZelDevice*>(fenk),
                       Line(kasps, "Kasp1/Anin1"), Line(kasps, "Kasp1/Anout1"), Line(fenks, "Fenk1/Anin1")}) {
    ASSERT_NE(d, nullptr);
    devtables::ExpectRowRules(*d);
  }
}

}  // namespace
