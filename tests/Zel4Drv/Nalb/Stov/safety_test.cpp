// The safety hub "Safety", its manager and the "saf" command on the
// simulated Stov board.
#include "Zel4Drv/Nalb/Stov/safety.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OS/requester.h"
#include "Zel4/Dev/SysPort/sysport.h"
#include "tests/Zel4Drv/Nalb/Stov/safety_fixture.h"
#include "tests/support/memstream.h"

namespace {

using namespace saftest;
using Strings = std::vector<std::string>;

TEST_F(HubTest, MakesThePortsAndSupervisionsWithTheirNames) {
  for (const char* name : {"Safety", "Safety/InPort1", "Safety/InPort9", "Safety/OutPort1", "Safety/OutPort2",
                           "Safety/OutPort4", "Safety/StovSw", "ChivStatus", "Safety/ErrGroup1",
                           "Safety/ErrGroup5", "Safety/ErrGroup7", "Safety/ErrGroup8"})
    EXPECT_NE(ZelDevice::FindExisting(name), nullptr) << name;
  // No port without a name on bit 0; purge's group is not shown here.
  EXPECT_EQ(ZelDevice::FindExisting("Safety/OutPort3"), nullptr);
  EXPECT_EQ(ZelDevice::FindExisting("Safety/ErrGroup6"), nullptr);

  ZelDevice* in9 = ZelDevice::FindExisting("Safety/InPort9");
  EXPECT_STREQ(in9->SignalName(4 + 8), "NON_EX");
  ZelDevice* in4 = ZelDevice::FindExisting("Safety/InPort4");
  EXPECT_STREQ(in4->SignalName(4 + 10), "PNL_MOF");
  EXPECT_STREQ(ZelDevice::FindExisting("Safety/OutPort4")->SignalName(4 + 14), "UserLED7Red");
  EXPECT_STREQ(ZelDevice::FindExisting("Safety/ErrGroup4")->SignalName(4 + 11), "PARL_SW_WD");

  // The hub's own signals: four that read 0, nothing else.
  double v = -1.0;
  EXPECT_STREQ(hub->SignalName(7), "Gosk1Status");
  EXPECT_EQ(hub->SignalUnit(4), 201);
  EXPECT_TRUE(hub->Read(4, &v));
  EXPECT_EQ(v, 0.0);
  EXPECT_FALSE(hub->Read(3, &v));
  EXPECT_STREQ(hub->SignalName(3), "- undef -");
  EXPECT_EQ(hub->Period(), 250);
}

TEST_F(HubTest, InputPortsReadTheModelsWordsAndOutputsReadBack) {
  board.Ctl("safety in 9 0x0100");
  auto* in9 = dynamic_cast<SystemPort*>(ZelDevice::FindExisting("Safety/InPort9"));
  ASSERT_NE(in9, nullptr);
  EXPECT_EQ(in9->GetBit(8), 1);
  auto* out2 = dynamic_cast<SystemPort*>(ZelDevice::FindExisting("Safety/OutPort2"));
  out2->SetBit(4, true);
  EXPECT_EQ(board.Out(2), 0x10u);
  // ChivStatus: the LED board's words.
  board.Ctl("safety word 105 0xBEEF");
  double v = 0.0;
  ZelDevice* chiv = ZelDevice::FindExisting("ChivStatus");
  EXPECT_TRUE(chiv->Read(5, &v));
  EXPECT_EQ(v, 0xBEEF);
  EXPECT_FALSE(chiv->Read(3, &v));
  EXPECT_FALSE(chiv->Read(12, &v));
}

// The edge inputs: panel monitor, motor-on output, teach-pendant enables.
// Each rising edge forces one report of every reason still set; a held
// input is one edge, not one every step.
TEST_F(HubTest, ARisingEdgeRepostsEveryReasonOnceAndAHeldInputIsOneEdge) {
  auto* horv = ZelDevice::Make<HorvPort>();
  Step();  // finds the Horv port
  stov::SetSwEnableError(stov::kSwExternal | stov::kSwMcOffline, true);
  Step();
  EXPECT_EQ(Events(), (Strings{"2/585", "2/594"}));
  Step(3);
  EXPECT_EQ(Events(), Strings{}) << "reported reasons are not posted again without an edge";

  horv->word.store(1);  // PNL_MON pressed and held
  Step(4);
  EXPECT_EQ(Events(), (Strings{"2/585", "2/594"}));
  horv->word.store(0);
  Step();
  horv->word.store(0x2000);  // TPU_ENA2 rises
  Step();
  EXPECT_EQ(Events(), (Strings{"2/585", "2/594"}));
  auto* out1 = dynamic_cast<SystemPort*>(ZelDevice::FindExisting("Safety/OutPort1"));
  out1->SetBit(8, true);  // SW_MOTOR_ON
  Step(2);
  EXPECT_EQ(Events(), (Strings{"2/585", "2/594"}));
  ZelDevice::Destroy(horv);
}

// An edge pass reads register 0 of the error groups, a normal pass
// register 1.
TEST_F(HubTest, AnEdgeStepReadsTheEdgeRegisterOfTheErrors) {
  auto* horv = ZelDevice::Make<HorvPort>();
  Step();
  board.Ctl("safety err 1 0 0x2");  // PNL_ES, edge register only
  Step();
  EXPECT_EQ(Events(), Strings{});
  horv->word.store(1);
  Step();
  EXPECT_EQ(Events(), Strings{"2/525"});
  EXPECT_EQ(board.Ctl("safety errget 1"), "ok 0x0 0x0 acked 0x2");
  ZelDevice::Destroy(horv);
}

// Without the Horv node there are no edges, but the reasons and the latched
// errors are still reported and acknowledged.
TEST_F(HubTest, WithoutTheHorvNodeFaultsAreStillReported) {
  ASSERT_EQ(ZelDevice::FindExisting("Spi1/Horv1/InPort1"), nullptr);
  board.Ctl("safety err 4 1 0x4");  // HORVComNotOK
  stov::SetSwEnableError(stov::kSwManipulator, true);
  Step(2);
  EXPECT_EQ(Events(), (Strings{"2/589", "2/581"}));
  EXPECT_EQ(board.Ctl("safety errget 4"), "ok 0x0 0x0 acked 0x4");
}

// The safety logic's output ports take writes from the shell's sessions,
// from trusted protocol clients and from threads acting for no session;
// a client at an untrusted address is refused and nothing changes. The LED
// port is not a safety output.
TEST_F(HubTest, SafetyOutputsTakeWritesFromTheShellAndTrustedSendersOnly) {
  struct Row {
    const char* port;
    int sig;
    double value;
    int outPort;
    unsigned written;   // the port's word after a write that is taken
  };
  const Row rows[] = {
      {"Safety/OutPort1", 4 + 8, 1.0, 1, 0x0140},   // SW_MOTOR_ON (the enable is granted)
      {"Safety/OutPort1", 3, 0x4040, 1, 0x4040},    // AUTO_MODE, the enable as it stands
      {"Safety/OutPort2", 4 + 4, 1.0, 2, 0x0010},   // MotOnLamp
      {"Safety/OutPort2", 3, 0x0880, 2, 0x0880},    // EMSTOP, CloseDown
  };
  struct Asker {
    const char* who;
    Requester requester;
    bool taken;
  };
  const Asker askers[] = {
      {"untrusted client", Requester{Requester::NewSession(), false}, false},
      {"shell or trusted client", Requester{Requester::NewSession(), true}, true},
      {"no session", Requester{}, true},
  };
  for (const Asker& a : askers)
    for (const Row& r : rows) {
      ZelDevice* port = ZelDevice::FindExisting(r.port);
      ASSERT_NE(port, nullptr);
      unsigned const before = board.Out(r.outPort);
      {
        RequesterScope const scope(a.requester);
        EXPECT_EQ(port->Write(r.sig, r.value, 0), a.taken) << a.who << " " << r.port << " " << r.sig;
      }
      EXPECT_EQ(board.Out(r.outPort), a.taken ? r.written : before) << a.who << " " << r.port << " " << r.sig;
      // Back to the start for the next row.
      auto* sp = dynamic_cast<SystemPort*>(port);
      sp->SetAt(0, 16, r.outPort == 1 ? 0x0040 : 0);
    }
  RequesterScope const scope(Requester{Requester::NewSession(), false});
  EXPECT_TRUE(ZelDevice::FindExisting("Safety/OutPort4")->Write(4, 1.0, 0));
}

// ------------------------------------------------------------------ manager

TEST(SafetyManagerTest, MakesTheHubOnceOnTheFirstLookUpOfItsNames) {
  Board board;
  board.Ctl("safety in 9 0x0100");  // NON_EX: the booth is not explosion-proof
  {
    stov::SafetyManager mgr(board.Win());
    EXPECT_EQ(mgr.Create(dstr("SafetyX")), nullptr);
    EXPECT_EQ(mgr.Create(dstr("Other")), nullptr);
    EXPECT_EQ(ZelDevice::FindExisting("Safety"), nullptr) << "a foreign name makes nothing";
    ZelDevice* port = mgr.Create(dstr("Safety/InPort3"));
    ASSERT_NE(port, nullptr);
    EXPECT_STREQ(port->Name(), "Safety/InPort3");
    ZelDevice* hub = mgr.Create(dstr("sAfEtY"));
    ASSERT_NE(hub, nullptr);
    EXPECT_EQ(hub, ZelDevice::FindExisting("Safety"));
    EXPECT_EQ(mgr.Create(dstr("Safety/NoSuchPort")), nullptr);
    EXPECT_FALSE(mgr.Allocate(0, 1));
    EXPECT_TRUE(mgr.Allocate(0, 0));
    EXPECT_EQ(mgr.Hub(), hub);
    EXPECT_EQ(ZelDevice::FindExisting("PurgeStatus"), nullptr) << "no purge supervision on a NON_EX booth";
  }
  EXPECT_EQ(ZelDevice::FindExisting("Safety"), nullptr);
}

// ------------------------------------------------------------------ "saf"

int Saf(const char* line, std::string* text) {
  zeltest::MemOut out;
  std::string copy(line);
  TokenList words(copy.data());
  int const r = stov::SafCmd::Instance().Execute(words, stdin, out.get());
  *text = out.Text();
  return r;
}

TEST_F(HubTest, SafAnswersUsageForAnythingButGd) {
  std::string text;
  EXPECT_EQ(Saf("saf", &text), 3);
  EXPECT_EQ(Saf("saf dump", &text), 3);
  EXPECT_EQ(Saf("saf gd nonsense", &text), 3);
  EXPECT_EQ(Saf("saf GD LOG", &text), 0);
  EXPECT_EQ(text, "logging is now : ON\n");
  EXPECT_EQ(Saf("saf gd log", &text), 0);
  EXPECT_EQ(text, "logging is now : OFF\n");
}

TEST_F(HubTest, ANeverWrittenHistoryShowsAHundredEmptyEntries) {
  std::string text;
  ASSERT_EQ(Saf("saf gd", &text), 0);
  size_t n = 0;
  for (size_t p = 0; (p = text.find("\nts 0 : val 0 : (+0 ms)", p)) != std::string::npos; ++p) ++n;
  EXPECT_EQ(n, 100u);
  EXPECT_NE(text.find("\n\nts 0 = "), std::string::npos);
  EXPECT_NE(text.find("signals monitored : [CH1+CH2+ENABLE1+ENABLE2_1+DRV1TEST1+DRV1TEST2+MotorIsOn]\n"),
            std::string::npos);
}

TEST_F(HubTest, TheMonitorKeepsEachChangeInTheHistory) {
  stov::SafCmd& saf = stov::SafCmd::Instance();
  board.Ctl("safety inbit 2 6 1");   // CH1
  board.Ctl("safety inbit 8 1 1");   // MotorIsOn
  saf.MonitorState();
  saf.MonitorState();  // unchanged: nothing new
  linuxHlpClockAdvanceMs(30);
  board.Ctl("safety inbit 2 6 0");
  board.Ctl("safety inbit 3 14 1");  // DRV1TEST2
  saf.MonitorState();
  EXPECT_EQ(stov::SafCmd::RingIndex(), 2u);
  EXPECT_EQ(stov::SafCmd::RingEntry(0).value, 0x41);
  EXPECT_EQ(stov::SafCmd::RingEntry(1).value, 0x60);
  std::string text;
  ASSERT_EQ(Saf("saf gd", &text), 0);
  EXPECT_NE(text.find(" : [CH1+MotorIsOn]=>ON"), std::string::npos) << text;
  EXPECT_NE(text.find("(+30 ms) : [DRV1TEST2]=>ON : [CH1]=>OFF"), std::string::npos) << text;
}

TEST_F(HubTest, TheDumpShowsTheMicroControllersCounters) {
  board.Ctl("safety word 112 0x0001");
  board.Ctl("safety word 113 0x0002");
  board.Ctl("safety word 127 77");
  std::string text;
  ASSERT_EQ(Saf("saf gd dump", &text), 0);
  EXPECT_EQ(text.rfind("*** diagnostics from \xB5" "c ***\nmotor_on_secs    : 65538\n"
                       "enc1_count       : 0     enc1_count_hi    : 0     enc1_count_lo    : 0     \n", 0),
            0u)
      << text;
  EXPECT_NE(text.find("enc2_nok_count   : 77    \n"), std::string::npos) << text;
}

}  // namespace
