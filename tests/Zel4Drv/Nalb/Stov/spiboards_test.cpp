// The Horv, Gosk and Luzk boards on the simulated Stov board's SPI loops
// (loop 1: Horv at address 1, Gosk at 2; loop 2: Luzk at 1, then Fenk, Rulp
// and Kasp; input words 16 words into each node's data area).
#include "Zel4Drv/Nalb/Stov/spiboards.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OS/alarm.h"
#include "OS/clock.h"
#include "OS/platform/platform.h"
#include "OS/platform/regwin.h"
#include "OS/platform/simboard.h"
#include "Zel4/Dev/SysPort/sysport.h"
#include "Zel4/Dev/zeltrigdevice.h"
#include "Zel4/Qal/qalvnode.h"
#include "Zel4Drv/Nalb/Stov/stovparts.h"
#include "tests/support/log_records.h"

namespace {

// Address the test's register window opens at, the same address the other safety tests poke as the
// board's FPGA word 0.
constexpr uint64_t kStov = 0xE0000000u;

// Passes the model's reply back unchecked, so tests can compare whole replies, including "error
// ..." ones.
std::string Ctl(const std::string& line) { return zelplat::SimControl(line); }

zelplat::RegWindow* Window() {
  // Opened once and released from its owner, so the window outlives every test; the loops made in
  // the first SetUp keep using it.
  static zelplat::RegWindow* w = zelplat::RegWindow::Open("StovSpiTest", kStov, 24 * 1024, nullptr).release();
  return w;
}

// The board's two loops, made once with the bring-up's names, with the
// bring-up's managers; every test starts from a fresh model with both
// loops running again and the node devices that earlier tests made.
class StovSpi : public ::testing::Test {
 protected:
  // Faults are cleared before the registers are reset and the board is installed, so both loops
  // can connect; time and alarm jobs are switched to manual before any loop job runs.
  void SetUp() override {
    for (const char* f : {"spi1node", "spi2node", "spi1node:2"}) zelplat::SimSetFault(f, false);
    zelplat::SimResetRegisters();
    ASSERT_TRUE(zelplat::SimBoardInstall(zelplat::kBoardStov));
    ZelVirtualNode::SetPresenceMaker(&QalDeviceNode::Make);
    linuxHlpClockManual(true, int64_t{1000000} * 1000000);
    AlarmJob::ManualDispatch(true);
    // Loops and their node managers are made only in the first test and kept in statics, because
    // the managers stay registered for the whole program; later tests reuse them with whatever
    // nodes they already made.
    static bool made = false;
    if (!made) {
      made = true;
      spi1 = new Spi("Spi1", Window(), 2 * 240, 16, LED::NoLed(), LED::NoLed(), false);
      spi2 = new Spi("Spi2", Window(), 2 * 244, 16, LED::NoLed(), LED::NoLed(), true);
      stov::MakeSpiNodeManagers(spi1, 1);
      stov::MakeSpiNodeManagers(spi2, 2);
    } else {
      // The model was reset: run both loops again (a loop that an earlier
      // test left restarting goes on from where it stopped).
      for (Spi* l : {spi1, spi2}) {
        // A state past SpiInit means the loop was started before and needs a LoopReset; otherwise
        // its job is started fresh. At most five steps are allowed to reach SpiConnected, and the
        // asserts below fail the test if that is not enough.
        if (l->GetState() > SpiInit)
          l->LoopReset(nullptr);
        else
          l->StartJob();
        for (int i = 0; i < 5 && l->GetState() != SpiConnected; ++i) Step(Spi::kStepMs);
      }
    }
    ASSERT_EQ(spi1->GetState(), SpiConnected);
    ASSERT_EQ(spi2->GetState(), SpiConnected);
  }
  // Cancels both loops' jobs before switching dispatch and the clock back, so nothing of the loops
  // runs on real time between tests.
  void TearDown() override {
    for (Spi* l : {spi1, spi2}) l->Cancel(0);
    AlarmJob::ManualDispatch(false);
    linuxHlpClockManual(false);
  }
  // Advances the manual clock, then runs the low-priority alarm jobs due at the new time; this is
  // how the loop state machines move in these tests.
  static void Step(uint32_t ms) {
    linuxHlpClockAdvanceMs(ms);
    AlarmTask::RunDue(AlarmJobPriLo, linuxHlpClockMs());
  }
  static ZelDevice* Find(const char* name) { return ZelFxDevManager::Find(dstr(name)); }
  // Exact, case-sensitive name match over the registered managers; yields nullptr when the name is
  // absent or the manager is not a SpiNodeManager.
  static SpiNodeManager* Manager(const char* name) {
    for (ZelFxDevManager* m = ZelFxDevManager::Next(nullptr); m != nullptr; m = ZelFxDevManager::Next(m))
      if (std::string(m->Name()) == name) return dynamic_cast<SpiNodeManager*>(m);
    return nullptr;
  }
  // Starts at -1, so a failed Read shows as -1 as well as failing the expectation.
  static double Value(ZelDevice* d, int sig) {
    double v = -1;
    EXPECT_TRUE(d->Read(sig, &v)) << d->Name() << " " << sig;
    return v;
  }
  static Spi* spi1;
  static Spi* spi2;
};
Spi* StovSpi::spi1 = nullptr;
Spi* StovSpi::spi2 = nullptr;

// Only managers whose names start with "Spi" are collected, so other managers do not disturb the
// order check: loop 1's first, then loop 2's, with Luzk last.
TEST_F(StovSpi, ManagersInTheBringUpsOrderAndNames) {
  std::vector<std::string> names;
  for (ZelFxDevManager* m = ZelFxDevManager::Next(nullptr); m != nullptr; m = ZelFxDevManager::Next(m))
    if (std::string(m->Name()).rfind("Spi", 0) == 0) names.push_back(m->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"Spi1/Horv", "Spi1/Gosk", "Spi2/Fenk", "Spi2/Rulp", "Spi2/Kasp",
                                             "Spi2/Luzk"}));
  for (const char* n : {"Spi1/Horv", "Spi1/Gosk", "Spi2/Luzk"}) ASSERT_NE(Manager(n), nullptr) << n;
  EXPECT_NE(dynamic_cast<HorvManager*>(Manager("Spi1/Horv")), nullptr);
  EXPECT_NE(dynamic_cast<GoskManager*>(Manager("Spi1/Gosk")), nullptr);
  EXPECT_NE(dynamic_cast<LuzkManager*>(Manager("Spi2/Luzk")), nullptr);
}

// The hub looks the safety inputs up by name; PNL_MOF reads inverted.
TEST_F(StovSpi, HorvPortsByNameWithTheirBits) {
  auto* in1 = dynamic_cast<SystemPort*>(Find("Spi1/Horv1/InPort1"));
  ASSERT_NE(in1, nullptr);
  EXPECT_STREQ(in1->Name(), "Spi1/Horv1/InPort1");
  auto* horv = dynamic_cast<Horv*>(ZelDevice::FindExisting("Spi1/Horv1"));
  ASSERT_NE(horv, nullptr);
  // The verb takes exactly the loop number; any further word gives the usage error.
  EXPECT_EQ(Ctl("spistate 1 2"), "error usage: spistate (after the verb: the loop number)");
  std::string const st = Ctl("spistate 1");
  EXPECT_EQ(st.substr(0, 15), "ok 257 16384 2 ");   // running, table 0x4000, two nodes

  // Bit 1 (PNL_MOF) reads inverted and other bits as written: raw 0x0000 gives bit 1 = 1 and raw
  // 0x0002 gives 0, while raw 0x0001 gives bit 0 = 1.
  struct Case {
    uint32_t raw;
    unsigned bit;
    unsigned reads;
  } const cases[] = {
      {0x0000, 1, 1}, {0x0002, 1, 0}, {0x0000, 0, 0}, {0x0001, 0, 1}, {0x2000, 13, 1},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Ctl("spiin 1 1 0 " + std::to_string(c.raw)), "ok");
    EXPECT_EQ(in1->GetBit(static_cast<WORD>(c.bit)), c.reads) << c.raw << " bit " << c.bit;
  }
  // Bit signals are numbered from 4, so bit n is signal 4 + n.
  EXPECT_STREQ(in1->SignalName(4 + 1), "PNL_MOF");
  EXPECT_STREQ(in1->SignalName(4 + 13), "TPU_ENA2");

  // The other input words, each a port of its own.
  struct Port {
    const char* name;
    unsigned word;
    unsigned bit;
    const char* bitName;
  } const ports[] = {
      {"Spi1/Horv1/InPort2", 1, 11, "GMS2"},
      {"Spi1/Horv1/InPort3", 2, 0, "EMY_24V_OK"},
      {"Spi1/Horv1/InPort4", 3, 15, "TPU_ES2_ERROR"},
      {"Spi1/Horv1/InPort5", 4, 11, "MAIN_EMY"},
  };
  // Each port gets a single bit set in its own input word and must return the whole 16-bit word
  // unchanged, so a port bound to the wrong word shows up.
  for (const Port& p : ports) {
    auto* port = dynamic_cast<SystemPort*>(Find(p.name));
    ASSERT_NE(port, nullptr) << p.name;
    ASSERT_EQ(Ctl("spiin 1 1 " + std::to_string(p.word) + " " + std::to_string(1u << p.bit)), "ok");
    EXPECT_EQ(port->GetAt(0, 16), 1u << p.bit) << p.name;
    EXPECT_STREQ(port->SignalName(4 + static_cast<int>(p.bit)), p.bitName);
  }
  // Only five input words are ports.
  EXPECT_EQ(Find("Spi1/Horv1/InPort6"), nullptr);

  auto* out1 = dynamic_cast<SystemPort*>(Find("Spi1/Horv1/OutPort1"));
  ASSERT_NE(out1, nullptr);
  out1->SetBit(6, true);   // BRAKE_CH1_ON
  out1->SetBit(10, true);  // SAF_PWR_ENA
  // 1088 is 0x440, bit 6 (64) plus bit 10 (1024), the two outputs just set.
  EXPECT_EQ(Ctl("spiout 1 1 0"), "ok 1088");
  EXPECT_EQ(out1->GetAt(0, 16), 1088u);   // read back from the word
  EXPECT_STREQ(out1->SignalName(4 + 10), "SAF_PWR_ENA");
  // The node devices persist across tests, so the output word is cleared for the tests after this
  // one.
  out1->SetAt(0, 16, 0);
}

TEST_F(StovSpi, GoskPortsAndItsGenericInputsAndOutputs) {
  ASSERT_EQ(Ctl("spiout 1 2 1"), "ok 0");
  auto* gosk = dynamic_cast<Gosk*>(Find("Spi1/Gosk1"));
  ASSERT_NE(gosk, nullptr);
  // A status of 0 after a check means the node is online.
  gosk->CheckState(500);
  EXPECT_EQ(gosk->Status(), 0u);
  struct Port {
    const char* name;
    unsigned bit;
    const char* bitName;
  } const ports[] = {
      {"Spi1/Gosk1/InPort1", 9, "BRAKE_CH2_FB"}, {"Spi1/Gosk1/InPort2", 6, "v_24V_IO_ENA "},
      {"Spi1/Gosk1/InPort3", 15, "RS485TEST_21_ERR"}, {"Spi1/Gosk1/InPort4", 12, "Test"},
      {"Spi1/Gosk1/InPort5", 6, "EXP_CH1_PWR_H "}, {"Spi1/Gosk1/InPort6", 5, "PURG_SENSOR2_OK"},
      {"Spi1/Gosk1/InPort7", 9, "CPLD_FPGA_OK"}, {"Spi1/Gosk1/OutPort1", 15, "PURGE_VALVE"},
      {"Spi1/Gosk1/OutPort2", 15, "TEST_RS485_LOOP"}, {"Spi1/Gosk1/OutPort3", 0, "DRVXLIM1"},
  };
  for (const Port& p : ports) {
    auto* port = dynamic_cast<SystemPort*>(Find(p.name));
    ASSERT_NE(port, nullptr) << p.name;
    EXPECT_STREQ(port->SignalName(4 + static_cast<int>(p.bit)), p.bitName) << p.name;
  }
  // Both ends of the word, bits 0 and 15, must come through.
  ASSERT_EQ(Ctl("spiin 1 2 6 0x8001"), "ok");
  EXPECT_EQ(dynamic_cast<SystemPort*>(Find("Spi1/Gosk1/InPort7"))->GetAt(0, 16), 0x8001u);

  // Generic inputs on InPort4 bits 0 and 1, outputs on OutPort2 bits 0, 1.
  ZelDevice* din2 = Find("Spi1/Gosk1/Digin2");
  ASSERT_NE(din2, nullptr);
  EXPECT_EQ(Find("Spi1/Gosk1/Digin3"), nullptr);
  // Writing 2 sets bit 1 of word 3, which Digin2 reads as 1: generic input n is bit n - 1.
  ASSERT_EQ(Ctl("spiin 1 2 3 2"), "ok");
  EXPECT_EQ(Value(din2, kSigValue), 1.0);
  ZelDevice* dout2 = Find("Spi1/Gosk1/Digout2");
  ASSERT_NE(dout2, nullptr);
  EXPECT_EQ(Find("Spi1/Gosk1/Digout3"), nullptr);
  ASSERT_NE(dynamic_cast<ZelTrigDevice*>(dout2), nullptr);
  // Setting Digout2 sets bit 1 of output word 1, which reads back as 2.
  dynamic_cast<ZelTrigDevice*>(dout2)->TrigNow(1.0);
  EXPECT_EQ(Ctl("spiout 1 2 1"), "ok 2");
  dynamic_cast<ZelTrigDevice*>(dout2)->TrigNow(0.0);
  EXPECT_EQ(Ctl("spiout 1 2 1"), "ok 0");
}

// A second board that is not there makes nothing and says so; so does a
// count other than 0.
TEST_F(StovSpi, MissingGoskAndHorvNodesMakeNothingAndLog) {
  zeltest::LogRecords logs;
  SpiNodeManager* gosk = Manager("Spi1/Gosk");
  SpiNodeManager* horv = Manager("Spi1/Horv");
  ASSERT_TRUE(gosk && horv);
  // No second Gosk on the loop, so nothing is made and both Gosk log lines below appear once.
  EXPECT_EQ(gosk->AllocateNode(1, 0), nullptr);
  EXPECT_EQ(Find("Spi1/Gosk2"), nullptr);
  EXPECT_EQ(horv->AllocateNode(0, 1), nullptr);
  EXPECT_FALSE(horv->Allocate(0, 2));
  EXPECT_TRUE(logs.WaitCount("GoskManager::Allocate mSpi->FindNode()=0", 1));
  EXPECT_TRUE(logs.WaitCount("GoskManager::Allocate cur=0", 1));
  // Twice, one for each refused Horv request above.
  EXPECT_TRUE(logs.WaitCount("HorvManager::Allocate() returns 0", 2));
  EXPECT_EQ(ZelDevice::FindExisting("Spi1/Gosk2"), nullptr);
}

// After a loop restart with the node's data elsewhere, Gosk (bound to its
// data area) stays offline; Luzk follows its node.
TEST_F(StovSpi, MovedNodesAfterALoopRestart) {
  auto* gosk = dynamic_cast<ZelSpi*>(Find("Spi1/Gosk1"));
  auto* luzk = dynamic_cast<Luzk*>(Find("Spi2/Luzk1"));
  ASSERT_TRUE(gosk && luzk);
  for (ZelSpi* n : {gosk, static_cast<ZelSpi*>(luzk)}) n->CheckState(500);
  EXPECT_EQ(gosk->Status(), 0u);
  EXPECT_EQ(luzk->Status(), 0u);

  // Gosk's data moves to 0x5000 and errors are injected, so the next check takes it offline and
  // restarts loop 1.
  ASSERT_EQ(Ctl("spimove 1 2 0x5000"), "ok");
  ASSERT_EQ(Ctl("spierr 1 2 5 0"), "ok");
  gosk->CheckState(500);   // too many errors: offline, loop restarted
  EXPECT_EQ(gosk->Status(), ZelSpi::kFlagOffline);
  for (int i = 0; i < 5 && spi1->GetState() != SpiConnected; ++i) Step(Spi::kStepMs);
  ASSERT_EQ(spi1->GetState(), SpiConnected);
  gosk->CheckState(500);
  // Still offline after reconnecting, because Gosk keeps its old data area.
  EXPECT_EQ(gosk->Status(), ZelSpi::kFlagOffline);

  // Luzk is moved and restarted the same way, but after reconnecting its data offset follows the
  // node to 0x5800.
  ASSERT_EQ(Ctl("spimove 2 1 0x5800"), "ok");
  ASSERT_EQ(Ctl("spierr 2 1 0 5"), "ok");
  luzk->CheckState(500);
  EXPECT_EQ(luzk->Status(), ZelSpi::kFlagOffline);
  EXPECT_EQ(luzk->InputDevice()->Status(), ZelSpi::kFlagOffline);
  for (int i = 0; i < 5 && spi2->GetState() != SpiConnected; ++i) Step(Spi::kStepMs);
  luzk->CheckState(500);
  EXPECT_EQ(luzk->Status(), 0u);
  EXPECT_EQ(luzk->DataOffset(), 0x5800u);
  // Input word 13 is signal 17 (4 + 13).
  ASSERT_EQ(Ctl("spiin 2 1 13 4321"), "ok");
  EXPECT_EQ(Value(luzk->InputDevice(), 17), 4321.0);

  // Back to its first place, for the tests after this one.
  ASSERT_EQ(Ctl("spimove 2 1 0"), "ok");
  ASSERT_EQ(Ctl("spierr 2 1 0 5"), "ok");
  luzk->CheckState(500);
  for (int i = 0; i < 5 && spi2->GetState() != SpiConnected; ++i) Step(Spi::kStepMs);
  luzk->CheckState(500);
  EXPECT_EQ(luzk->Status(), 0u);
}

TEST_F(StovSpi, LuzkAxisValues) {
  auto* luzk = dynamic_cast<Luzk*>(Find("Spi2/Luzk1"));
  ASSERT_NE(luzk, nullptr);
  LuzkInput* in = luzk->InputDevice();
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(ZelDevice::FindExisting("Spi2/Luzk1Input"), in);
  // The manager's lookup ignores case and returns the existing input device.
  EXPECT_EQ(Manager("Spi2/Luzk")->Create(dstr("spi2/luzk1input")), in);
  for (const char* none : {"Spi2/Luzk2", "Spi2/Luzk2Input", "Spi2/Luzk0Input", "Spi2/Luzk1Inputs"})
    EXPECT_EQ(Find(none), nullptr) << none;
  // Word w gets 1000 * w + 7, except word 13 which gets 60000; for example word 2 holds 2007 and
  // reads as Axis2X on signal 6. 60000 lies above the signed 16-bit range, so it shows the words
  // read unsigned.
  for (unsigned w = 0; w < 14; ++w)
    ASSERT_EQ(Ctl("spiin 2 1 " + std::to_string(w) + " " + std::to_string(w == 13 ? 60000 : 1000 * w + 7)),
              "ok");
  const char* const names[] = {"Axis1X", "Axis1Y", "Axis2X", "Axis2Y", "Axis3X", "Axis3Y", "Axis4X",
                               "Axis4Y", "Axis5X", "Axis5Y", "Axis6X", "Axis6Y", "Axis7X", "Axis7Y"};
  for (int s = 4; s <= 17; ++s) {
    EXPECT_STREQ(in->SignalName(s), names[s - 4]);
    EXPECT_EQ(in->SignalUnit(s), 201);
    EXPECT_EQ(Value(in, s), (s == 17 ? 60000.0 : 1000.0 * (s - 4) + 7)) << s;   // unsigned
  }
}

}  // namespace

namespace {

// The model's nodes come and go with a loop restart.
TEST_F(StovSpi, ModelNodesAddedAndTakenAwayAtTheNextStart) {
  // Node additions and removals take effect only at the next loop start, hence the resets below; a
  // node at an address already used, or a loop that does not exist, is refused.
  EXPECT_EQ(Ctl("spiadd 2 9 1 0x0203"), "ok");
  EXPECT_EQ(Ctl("spiadd 2 9 2"), "error node 9 is there");
  EXPECT_EQ(Ctl("spiadd 3 9 2"), "error no such loop");
  EXPECT_EQ(Ctl("spidel 1 2"), "ok");
  EXPECT_EQ(Ctl("spidel 1 2"), "error no node 2");
  for (Spi* l : {spi1, spi2}) {
    l->LoopReset(nullptr);
    for (int i = 0; i < 5 && l->GetState() != SpiConnected; ++i) Step(Spi::kStepMs);
    ASSERT_EQ(l->GetState(), SpiConnected);
  }
  // The node added at address 9 on loop 2 comes up as Horv with version 2.3, and loop 1 no longer
  // has its Gosk.
  SpiNode const horv = spi2->FindNode("Horv", 1);
  ASSERT_TRUE(horv);
  EXPECT_EQ(horv.Address(), 9u);
  EXPECT_EQ(horv.VersionMajor(), 2u);
  EXPECT_EQ(horv.VersionMinor(), 3u);
  EXPECT_FALSE(spi1->FindNode("Gosk", 1));
  EXPECT_TRUE(spi1->FindNode("Horv", 1));
}

}  // namespace
